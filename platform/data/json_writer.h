// The primitive writers of the result JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends `text` as a JSON string: quotes; escapes for '"', '\\', \b \f \n \r \t and other
// control characters (\u00XX); "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
// \u2028, \u2029; every byte that does not start valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Append `value` in plain decimal, with a leading "-" when negative.
void AppendJsonInteger(std::string& out, int64_t value);
void AppendJsonUnsigned(std::string& out, uint64_t value);
// The shortest text that reads back as `value` in its own precision: plain decimal for
// magnitudes in [1e-6, 1e21), exponent form ("1e-7", "1e+21") outside; NaN and infinities, which
// JSON cannot hold, as null. A float is written as a float ("12.3"), not as the double it widens
// to ("12.300000190734863").
void AppendJsonFloat(std::string& out, double value);
void AppendJsonFloat(std::string& out, float value);

}  // namespace platform
