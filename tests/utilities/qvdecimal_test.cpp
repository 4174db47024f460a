// The checked reader of numbers from outside: digits appended up to a limit
// and never past it, whole fields of digits, leading numbers as the C
// library reads them (compared with strtoll), and counts narrowed into a
// caller's field only when they fit.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "utilities/qvdecimal.h"

namespace {

using qvdecimal::Leading;

// Append multiplies by the base and adds the digit only when the result stays at or below most;
// otherwise the value is unchanged. For example, 25 followed by 5 gives 255, which is taken under
// 255, while 25 followed by 6 gives 256 and 26 followed by 0 gives 260, both refused. A digit not
// below the base is refused as well.
TEST(Decimal, AppendStopsAtTheLimitInEveryBase) {
  struct Case {
    uint64_t value;
    unsigned digit, base;
    uint64_t most;
    bool taken;
    uint64_t after;
  };
  const Case cases[] = {
      {0, 7, 10, 9, true, 7},
      {25, 5, 10, 255, true, 255},
      {25, 6, 10, 255, false, 25},
      {26, 0, 10, 255, false, 26},
      {UINT64_MAX / 10, 5, 10, UINT64_MAX, true, UINT64_MAX},
      {UINT64_MAX / 10, 6, 10, UINT64_MAX, false, UINT64_MAX / 10},  // would wrap
      {UINT64_MAX / 10 + 1, 0, 10, UINT64_MAX, false, UINT64_MAX / 10 + 1},
      {0x0FFFFFFFFFFFFFFF, 0xF, 16, UINT64_MAX, true, UINT64_MAX},
      {0x1000000000000000, 0, 16, UINT64_MAX, false, 0x1000000000000000},
      {1, 2, 2, UINT64_MAX, false, 1},  // no digit of the base
      {3, 1, 10, 30, false, 3},
  };
  for (const Case& c : cases) {
    uint64_t value = c.value;
    EXPECT_EQ(qvdecimal::Append(&value, c.digit, c.base, c.most), c.taken) << c.value << " " << c.digit;
    EXPECT_EQ(value, c.after) << c.value << " " << c.digit;
  }
}

TEST(Decimal, WholeFieldsOfDigits) {
  struct Case {
    const char* text;
    uint64_t most;
    bool read;
    uint64_t value;
  };
  // A field is read only if every character is a decimal digit: leading zeros pass, while an empty
  // text, a sign, spaces or trailing letters fail, as does any value above most.
  const Case cases[] = {
      {"0", 65535, true, 0},
      {"65535", 65535, true, 65535},
      {"0000065535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"4294967296", UINT32_MAX, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"", 65535, false, 0},
      {"+1", 65535, false, 0},
      {" 1", 65535, false, 0},
      {"1 ", 65535, false, 0},
      {"12a", 65535, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(qvdecimal::Digits(c.text, c.most, &value), c.read) << c.text;
    // The value is checked only on success, since a refused field promises nothing about what was
    // written.
    if (c.read) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// Each text is read by the C library, then held against the range, and
// must come out the same.
TEST(Decimal, LeadingNumbersAsTheCLibraryReadsThem) {
  const char* texts[] = {"0", "42", "  \t\n+42xyz", "-42", "-0", "+", "-", "", "x1", " -", "2147483647",
                         "2147483648", "-2147483648", "-2147483649", "00000000000000000000000000012",
                         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                         "-9223372036854775809", "99999999999999999999999999", "65535", "65536", "1 2"};
  struct Range {
    int64_t least, most;
  };
  const Range ranges[] = {{INT32_MIN, INT32_MAX}, {0, 65535}, {1, 65535}, {INT64_MIN, INT64_MAX}};
  for (const char* text : texts) {
    // strtoll sets errno only on overflow, so it must be cleared before each call.
    errno = 0;
    char* end = nullptr;
    const long long oracle = std::strtoll(text, &end, 10);
    // An unchanged end pointer means no digits were read, as with "+", "-", " -", "x1" and the
    // empty text.
    const bool digits = end != text;
    // On overflow strtoll clamps to LLONG_MIN or LLONG_MAX, so the flag, not the value, shows that
    // even the full int64 range is exceeded.
    const bool overflowed = errno == ERANGE;
    for (const Range& range : ranges) {
      SCOPED_TRACE(std::string(text) + " in [" + std::to_string(range.least) + ", " + std::to_string(range.most) + "]");
      // The seed -7 fits none of the unsigned ranges and differs from every text, so any store
      // into an outside result would be caught.
      int64_t value = -7;
      const Leading got = qvdecimal::LeadingNumber(text, range.least, range.most, &value);
      if (!digits) {
        EXPECT_EQ(got, Leading::kNone);
      } else if (overflowed || oracle < range.least || oracle > range.most) {
        EXPECT_EQ(got, Leading::kOutside);
        EXPECT_EQ(value, -7) << "nothing is stored";
      } else {
        EXPECT_EQ(got, Leading::kFits);
        EXPECT_EQ(value, oracle);
      }
    }
  }
}

// Narrow stores only when the int64 value fits the destination type exactly; otherwise the field
// keeps its old contents.
TEST(Decimal, NarrowingIntoACallersField) {
  int narrow = 5;
  EXPECT_TRUE(qvdecimal::Narrow(int64_t{INT_MAX}, &narrow));
  EXPECT_EQ(narrow, INT_MAX);
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{9'999'999'999}, &narrow));  // 1,410,065,407 if wrapped
  EXPECT_EQ(narrow, INT_MAX) << "a field that cannot hold the count keeps what it held";
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{INT_MIN} - 1, &narrow));
  EXPECT_TRUE(qvdecimal::Narrow(int64_t{INT_MIN}, &narrow));
  unsigned short port = 0;
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{-1}, &port));
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{65536}, &port));
  EXPECT_TRUE(qvdecimal::Narrow(int64_t{65535}, &port));
  EXPECT_EQ(port, 65535);
  uint64_t wide = 0;
  // -1 does not fit uint64_t even though both types are 64 bits wide; the sign decides.
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{-1}, &wide));
  EXPECT_TRUE(qvdecimal::Narrow(INT64_MAX, &wide));
  long wideSigned = 0;
  EXPECT_TRUE(qvdecimal::Narrow(INT64_MIN, &wideSigned));
  short narrowest = 0;
  EXPECT_FALSE(qvdecimal::Narrow(int64_t{SHRT_MAX} + 1, &narrowest));
}

}  // namespace
