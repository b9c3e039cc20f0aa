#include "platform/base/parse.h"

#include <array>
#include <limits>
#include <optional>

#include "platform/base/utf8.h"

namespace platform {
namespace {

Error SyntaxError(std::string_view text) {
  return MakeError(ErrorKind::kInvalidInput, "parsing {}: invalid syntax", Quote(text));
}

Error RangeError(std::string_view text) {
  return MakeError(ErrorKind::kInvalidInput, "parsing {}: value out of range", Quote(text));
}

// Value of an ASCII digit or letter in bases up to 36; anything else gives 36, which no base
// accepts.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

enum class Underscores { kRejected, kBetweenDigits };

struct Magnitude {
  uint64_t value = 0;
  bool overflow = false;
};

// Reads the digits after sign and prefix. `after_digit` says whether what precedes `digits` (a
// base prefix, or a leading "0") counts as a digit for the underscore rule and for the rule that
// at least one digit is present. Returns nothing on a syntax error; an overflow is reported
// separately so that a malformed text is a syntax error however long it is.
std::optional<Magnitude> ReadDigits(std::string_view digits, int base, Underscores underscores,
                                    bool after_digit) {
  Magnitude magnitude;
  bool seen_digit = after_digit;
  bool last_was_underscore = false;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    if (c == '_') {
      if (underscores == Underscores::kRejected || !after_digit) return std::nullopt;
      after_digit = false;
      last_was_underscore = true;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit >= base) return std::nullopt;
    after_digit = true;
    last_was_underscore = false;
    seen_digit = true;
    const auto ubase = static_cast<uint64_t>(base);
    const auto udigit = static_cast<uint64_t>(digit);
    if (magnitude.value > (max - udigit) / ubase) {
      magnitude.overflow = true;
    } else {
      magnitude.value = magnitude.value * ubase + udigit;
    }
  }
  if (!seen_digit || last_was_underscore) return std::nullopt;
  return magnitude;
}

// Splits off an optional leading sign; returns whether it was "-".
bool TakeSign(std::string_view& rest) {
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return false;
  const bool negative = rest[0] == '-';
  rest.remove_prefix(1);
  return negative;
}

Result<int64_t> ToSigned(std::string_view text, bool negative, Magnitude magnitude) {
  constexpr auto kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude.overflow || magnitude.value > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(RangeError(text));
  }
  // Unsigned negation wraps, so the most negative value needs no special case.
  return negative ? static_cast<int64_t>(0 - magnitude.value)
                  : static_cast<int64_t>(magnitude.value);
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return Fail(SyntaxError(text));
}

Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view rest = text;
  const bool negative = TakeSign(rest);
  int base = 10;
  bool after_digit = false;
  if (!rest.empty() && rest[0] == '0') {
    // The leading "0" counts as a digit, so "0_7" is octal 7 and "0x_1f" is 31.
    after_digit = true;
    base = 8;
    size_t prefix_length = 1;
    // A prefix needs something after it: "0x" alone is octal "x", which is not a number.
    if (rest.size() >= 3) {
      switch (rest[1]) {
        case 'x':
        case 'X':
          base = 16;
          prefix_length = 2;
          break;
        case 'o':
        case 'O':
          prefix_length = 2;
          break;
        case 'b':
        case 'B':
          base = 2;
          prefix_length = 2;
          break;
        default:
          break;
      }
    }
    rest.remove_prefix(prefix_length);
  }
  const std::optional<Magnitude> magnitude =
      ReadDigits(rest, base, Underscores::kBetweenDigits, after_digit);
  if (!magnitude) return Fail(SyntaxError(text));
  return ToSigned(text, negative, *magnitude);
}

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view rest = text;
  const bool negative = TakeSign(rest);
  const std::optional<Magnitude> magnitude =
      ReadDigits(rest, 10, Underscores::kRejected, /*after_digit=*/false);
  if (!magnitude) return Fail(SyntaxError(text));
  return ToSigned(text, negative, *magnitude);
}

std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      quoted += fmt::format("\\x{:02x}", c);
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      quoted.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          quoted += fmt::format("\\u{:04x}", c);
        } else {
          quoted.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace platform
