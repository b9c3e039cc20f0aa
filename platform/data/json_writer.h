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
// The shortest text that reads back as `value`: plain decimal for magnitudes in [1e-6, 1e21),
// exponent form ("1e-7", "1e+21") outside; NaN and infinities, which JSON cannot hold, as null.
void AppendJsonFloat(std::string& out, double value);

}  // namespace platform
