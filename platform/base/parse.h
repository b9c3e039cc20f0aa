// Reading booleans and integers from text, and quoting text for error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// Parses a boolean word: "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false. Any other text, the empty text included, fails with
// `parsing "<text>": invalid syntax`. Thread-safe.
Result<bool> ParseBool(std::string_view text);

// Parses a 64-bit signed integer whose base follows from its prefix: an optional sign, then "0x"
// or "0X" hexadecimal, "0o" or "0O" octal, "0b" or "0B" binary, a lone leading "0" octal,
// otherwise decimal. A single "_" may stand between two digits or between the prefix and a digit.
// Fails with `parsing "<text>": invalid syntax`, or `parsing "<text>": value out of range` when
// the number does not fit. Thread-safe.
Result<int64_t> ParseInteger(std::string_view text);

// Parses a 64-bit signed decimal integer: an optional sign and decimal digits, nothing else (no
// blanks, no "_", no prefix). Fails with the same two messages as ParseInteger. Thread-safe.
Result<int64_t> ParseDecimal(std::string_view text);

// The text between double quotes, with `"` and `\` escaped by a backslash, control characters
// written as \n, \r, \t, \b, \f or \u00XX, and bytes that are not valid UTF-8 written as \xXX,
// so that an error message quoting user input stays one readable, valid UTF-8 line.
std::string Quote(std::string_view text);

}  // namespace platform
