// ASCII character classes, and the letter case of names that protocols compare without case
// (header names, tag and attribute names, member names). Bytes outside A-Z keep their case.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

// Whether `c` is one of A-Z and a-z.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` is an ASCII letter or one of 0-9.
constexpr bool IsAsciiAlphanumeric(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// `c` with A-Z turned into a-z.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy of `text` with A-Z turned into a-z.
inline std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), AsciiLower);
  return lowered;
}

// Whether `a` and `b` are equal once A-Z are turned into a-z; no copy is made.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace platform
