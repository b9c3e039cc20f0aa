// Letter case of ASCII text, for names that protocols compare without case (header names, tag
// and attribute names, member names). Bytes outside A-Z are left as they are.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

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
