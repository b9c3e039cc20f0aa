/*
 * Reads loosely typed values as numbers for service mode and words the errors for values that do
 * not fit. LenientInteger tries text as an exact integer first, then falls back on LenientNumber,
 * which maps the scalar kinds to a double and passes text to NumberFromText. Results are returned,
 * not stored, so a failure here changes no member.
 */
#include "platform/data/json.h"

#include <cstdlib>

namespace platform::json_detail {

Error Mismatch(JsonView view, std::string_view wanted, std::string_view member) {
  if (member.empty())
    return MakeError(ErrorKind::kInvalidInput, "cannot decode {} into {}",
                     JsonKindName(view.kind()), wanted);
  return MakeError(ErrorKind::kInvalidInput, "cannot decode {} into {} member \"{}\"",
                   JsonKindName(view.kind()), wanted, member);
}

Error OutOfRange(JsonView view, std::string_view member) {
  if (member.empty())
    return MakeError(ErrorKind::kInvalidInput, "number {} out of range", view.text());
  return MakeError(ErrorKind::kInvalidInput, "number {} out of range for member \"{}\"",
                   view.text(), member);
}

namespace {

// Parses a whole JSON-style number text; empty text is 0.
Result<double> NumberFromText(std::string_view text, JsonView view, std::string_view member) {
  // from_chars would report empty text as an error.
  if (text.empty()) return 0.0;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return Fail(OutOfRange(view, member));
  // The end check rejects text with a tail, such as "12abc".
  if (error != std::errc() || end != text.data() + text.size()) {
    return Fail(MakeError(ErrorKind::kInvalidInput, "invalid number text \"{}\" for member \"{}\"",
                          text, member));
  }
  return value;
}

}  // namespace

Result<double> LenientNumber(JsonView view, std::string_view member) {
  switch (view.kind()) {
    case JsonKind::kInteger:
    case JsonKind::kFloat:
      return view.AsDouble();
    case JsonKind::kString:
      return NumberFromText(view.text(), view, member);
    case JsonKind::kNull:
    case JsonKind::kFalse:
      return 0.0;
    case JsonKind::kTrue:
      return 1.0;
    default:
      return Fail(Mismatch(view, "number", member));
  }
}

Result<int64_t> LenientInteger(JsonView view, std::string_view member) {
  if (view.kind() == JsonKind::kString) {
    // A double would round "9007199254740993" to 9007199254740992, so integer text is parsed
    // directly; "12.7" stops at the point and goes on to be cut to 12.
    std::string_view text = view.text();
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return value;
  }
  double value = TRY(LenientNumber(view, member));
  double whole = std::trunc(value);
  // Negated so that NaN, which the text "nan" yields, fails too. The upper bound is exclusive
  // because 2^63 does not fit int64_t.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return Fail(OutOfRange(view, member));
  }
  return static_cast<int64_t>(whole);
}

}  // namespace platform::json_detail
