// Numbers that come from outside the process (the wire, link names, record
// files, service records), read with every step checked: a number that does
// not fit the field it is meant for is refused, never wrapped or clamped.
// One reader serves them all, so each keeps only its own syntax and limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qvdecimal {

// value * base + digit, when that is at most most; false, with value left
// as it was, when it would be larger (or wrap).
constexpr bool Append(uint64_t* value, unsigned digit, unsigned base, uint64_t most) {
  if (digit >= base || *value > most / base) return false;
  const uint64_t shifted = *value * base;  // at most most
  if (digit > most - shifted) return false;
  *value = shifted + digit;
  return true;
}

constexpr bool AppendDigit(uint64_t* value, unsigned digit, uint64_t most) { return Append(value, digit, 10, most); }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A field that is decimal digits and nothing else, at most most: false for
// an empty field, any other character, or a larger value.
bool Digits(std::string_view text, uint64_t most, uint64_t* out);

// The number at the start of a text as the C library's strtol reads it:
// white space, an optional sign, decimal digits, up to the first character
// that is not a digit.
enum class Leading {
  kNone,     // no digits: the readers that follow strtol take 0
  kFits,     // *out holds the value, within [least, most]
  kOutside,  // digits whose value lies outside [least, most]
};
Leading LeadingNumber(std::string_view text, int64_t least, int64_t most, int64_t* out);

// A 64-bit count handed to a caller's narrower field: false when the field
// cannot hold it (the field is then left as it was).
template <class Field>
constexpr bool Narrow(int64_t value, Field* out) {
  if (!std::in_range<Field>(value)) return false;
  *out = static_cast<Field>(value);
  return true;
}

}  // namespace qvdecimal
