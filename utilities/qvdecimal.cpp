#include "utilities/qvdecimal.h"

namespace qvdecimal {

namespace {

// The white space the C library's number readers pass over.
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool Digits(std::string_view text, uint64_t most, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c) || !AppendDigit(&value, static_cast<unsigned>(c - '0'), most)) return false;
  }
  *out = value;
  return true;
}

Leading LeadingNumber(std::string_view text, int64_t least, int64_t most, int64_t* out) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size() || !IsDigit(text[at])) return Leading::kNone;
  // The magnitude may reach one past most for the negative side's least.
  const uint64_t bound = negative ? (least < 0 ? 0 - static_cast<uint64_t>(least) : 0)
                                  : (most < 0 ? 0 : static_cast<uint64_t>(most));
  uint64_t magnitude = 0;
  bool outside = false;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    // Past the bound the digits are still read: they belong to the number.
    if (!outside && !AppendDigit(&magnitude, static_cast<unsigned>(text[at] - '0'), bound)) outside = true;
  }
  if (outside) return Leading::kOutside;
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < least || value > most) return Leading::kOutside;
  *out = value;
  return Leading::kFits;
}

}  // namespace qvdecimal
