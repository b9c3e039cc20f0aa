/*
 * Turns instants into text and back by calendar arithmetic on day counts. Parsing runs a scanner
 * over fixed-width fields, checks their ranges, converts the date to days since 1970 and subtracts
 * the offset to store UTC seconds. Formatting goes the other way: it adds the offset, splits days
 * from seconds by floor division and converts the days to a date. FromUnix brings the nanoseconds
 * into 0..999'999'999, which formatting, comparison and the millisecond conversion rely on. Only
 * the local-time functions ask the C library for an offset.
 */
#include "platform/base/time.h"

#include <time.h>

#include <cstdlib>

#include "platform/base/parse.h"

namespace platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 thus falls
// on day -1, leaving -1 + 86400 = 86399, which is 23:59:59 on 1969-12-31.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar. The year is shifted to
// start in March so that the leap day falls at the end, and counted in 400-year eras of 146097
// days each.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // January and February count as months 10 and 11 of the year before. 1970-01-01 becomes year
  // 1969, so era 4 and year_of_era 369.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;  // 0..399
  // 0..365, counted from March 1st.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  // No term for 400 is needed, as year_of_era stays below 400. For 1970-01-01: 369 * 365 + 92 - 3
  // + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

// The inverse of DaysFromCivil.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t day_of_era = days - era * 146097;  // 0..146096
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of DaysFromCivil: day 306 gives 1532 / 153 = 10, which is January,
  // and the day is then 306 - 306 + 1 = 1.
  const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
  const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February go back to the calendar year that DaysFromCivil took them from.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must already be 1..12, since it indexes the table.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

enum class UtcZone { kLetterZ, kNumeric };

std::string Format(int64_t seconds, int32_t nanos, int32_t offset_seconds, char separator,
                   UtcZone utc_zone) {
  // With the offset added, the UTC calendar arithmetic below yields the wall-clock fields of that
  // zone.
  const int64_t local = seconds + offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t second_of_day = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", date.year, date.month, date.day,
                  separator, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 50'000'000 becomes "050000000", then "05".
    // As nanos is not zero, a non-zero digit is always found.
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  if (offset_seconds == 0 && utc_zone == UtcZone::kLetterZ) {
    text += 'Z';
  } else {
    // Seconds of an offset have no place in either form; they are dropped.
    const int32_t magnitude = std::abs(offset_seconds);
    // The sign comes from the whole offset, because the hours alone can be zero: -1800 gives
    // "-00:30".
    text += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                        magnitude / 60 % 60);
  }
  return text;
}

// Reads the fixed-width text forms. Each Take* step consumes from the front of `rest_` and
// returns false when the text does not have the expected shape there.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  // Takes exactly `width` digits, with no sign or blank. On failure nothing is consumed, but
  // `value` may already have been overwritten.
  bool TakeNumber(size_t width, int& value) {
    if (rest_.size() < width) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return true;
  }

  bool TakeChar(char expected) { return TakeAnyOf(std::string_view(&expected, 1)) != '\0'; }

  // Consumes one character if it is among `choices` and returns it; otherwise returns '\0'.
  char TakeAnyOf(std::string_view choices) {
    if (rest_.empty() || choices.find(rest_[0]) == std::string_view::npos) return '\0';
    const char c = rest_[0];
    rest_.remove_prefix(1);
    return c;
  }

  // Consumes one or more digits as a fraction of a second. Digits past the ninth are below the
  // precision of Time and are dropped.
  bool TakeFraction(int32_t& nanos) {
    size_t count = 0;
    nanos = 0;
    int32_t scale = 100'000'000;
    while (count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') {
      // The first digit is worth 100'000'000, so "05" gives 50'000'000. After the ninth digit
      // `scale` is 0 and later digits add nothing, so the fraction is cut, not rounded.
      nanos += (rest_[count] - '0') * scale;
      scale /= 10;
      ++count;
    }
    rest_.remove_prefix(count);
    return count > 0;
  }

 private:
  std::string_view rest_;
};

// The forms differ in two places in ParseText: kDatabase also takes a blank between date and time,
// and lets the offset be absent.
enum class TextForm { kRfc3339, kDatabase };

Error TimeError(std::string_view text, std::string_view reason) {
  return MakeError(ErrorKind::kInvalidInput, "parsing time {}: {}", Quote(text), reason);
}

}  // namespace

std::pair<int64_t, int64_t> Time::UnixNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec, now.tv_nsec};
}

Time Time::Now() {
  const auto [seconds, nanos] = UnixNow();
  return LocalFromUnix(seconds, nanos);
}

Time Time::LocalFromUnix(int64_t seconds, int64_t nanos) {
  const Time utc = FromUnix(seconds, nanos);
  // Uses the normalized seconds, so nanoseconds that carry into another second are counted before
  // the offset is looked up.
  const time_t whole = static_cast<time_t>(utc.seconds_);
  tm local;
  // Beyond what the C library can show, the instant stays shown in UTC.
  if (localtime_r(&whole, &local) == nullptr) return utc;
  return utc.WithOffset(static_cast<int32_t>(local.tm_gmtoff));
}

Time Time::FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  Time time;
  // Floor division moves whole seconds out of `nanos`, negative ones included: (0, -1) becomes
  // second -1 with 999'999'999 nanoseconds.
  const int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  time.seconds_ = seconds + carry;
  time.nanos_ = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  time.offset_seconds_ = offset_seconds;
  return time;
}

Time Time::FromUnixMillis(int64_t millis, int32_t offset_seconds) {
  // The remainder taken directly: seconds * 1000 overflows for the smallest millis.
  int64_t rest = millis % 1000;
  // Matches the remainder to the floored seconds: -1 ms becomes second -1 plus 999 ms.
  if (rest < 0) rest += 1000;
  return FromUnix(FloorDiv(millis, 1000), rest * 1'000'000, offset_seconds);
}

bool Time::InTextRange() const {
  const int64_t year = CivilFromDays(FloorDiv(seconds_ + offset_seconds_, kSecondsPerDay)).year;
  return year >= 1 && year <= 9999;
}

Time Time::LocalFromUnixMillis(int64_t millis) {
  const int64_t seconds = FloorDiv(millis, 1000);
  return LocalFromUnix(seconds, (millis - seconds * 1000) * 1'000'000);
}

namespace {

// Checks the shape of the whole text before the range of its fields, so a malformed text reports
// "invalid format" even if its month is also out of range.
Result<Time> ParseText(std::string_view text, TextForm form) {
  const auto invalid = [text] { return Fail(TimeError(text, "invalid format")); };
  Scanner scanner(text);
  int year, month, day, hour, minute, second;
  if (!scanner.TakeNumber(4, year) || !scanner.TakeChar('-') || !scanner.TakeNumber(2, month) ||
      !scanner.TakeChar('-') || !scanner.TakeNumber(2, day)) {
    return invalid();
  }
  if (scanner.TakeAnyOf(form == TextForm::kDatabase ? " Tt" : "Tt") == '\0') return invalid();
  if (!scanner.TakeNumber(2, hour) || !scanner.TakeChar(':') || !scanner.TakeNumber(2, minute) ||
      !scanner.TakeChar(':') || !scanner.TakeNumber(2, second)) {
    return invalid();
  }
  int32_t nanos = 0;
  // Without a "." nanos stays 0; a "." with no digit after it is an error.
  if (scanner.TakeChar('.') && !scanner.TakeFraction(nanos)) return invalid();

  int offset_hours = 0, offset_minutes = 0, offset_sign = 1;
  if (scanner.AtEnd()) {
    if (form == TextForm::kRfc3339) return invalid();
  } else if (scanner.TakeAnyOf("Zz") == '\0') {
    const char sign = scanner.TakeAnyOf("+-");
    if (sign == '\0' || !scanner.TakeNumber(2, offset_hours) || !scanner.TakeChar(':') ||
        !scanner.TakeNumber(2, offset_minutes)) {
      return invalid();
    }
    offset_sign = sign == '-' ? -1 : 1;
  }
  if (!scanner.AtEnd()) return invalid();

  if (year < 1) return Fail(TimeError(text, "year out of range"));
  if (month < 1 || month > 12) return Fail(TimeError(text, "month out of range"));
  // Must follow the month check, as DaysInMonth indexes by month. 2024-02-29 passes, 2023-02-29
  // does not.
  if (day < 1 || day > DaysInMonth(year, month)) return Fail(TimeError(text, "day out of range"));
  if (hour > 23) return Fail(TimeError(text, "hour out of range"));
  if (minute > 59) return Fail(TimeError(text, "minute out of range"));
  // A leap second written as 60 is rejected.
  if (second > 59) return Fail(TimeError(text, "second out of range"));
  if (offset_hours > 23 || offset_minutes > 59) {
    return Fail(TimeError(text, "time zone offset out of range"));
  }

  // The sign covers hours and minutes alike: "-01:30" gives -5400.
  const int32_t offset = offset_sign * (offset_hours * 3600 + offset_minutes * 60);
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. The offset is
  // kept so that the time is shown as it was written.
  return Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace

Result<Time> Time::ParseRfc3339(std::string_view text) {
  return ParseText(text, TextForm::kRfc3339);
}

Result<Time> Time::ParseDatabase(std::string_view text) {
  return ParseText(text, TextForm::kDatabase);
}

std::string Time::Rfc3339() const {
  return Format(seconds_, nanos_, offset_seconds_, 'T', UtcZone::kLetterZ);
}

std::string Time::DatabaseText() const {
  return Format(seconds_, nanos_, offset_seconds_, ' ', UtcZone::kNumeric);
}

// As nanos_ is never negative, this rounds toward the earlier millisecond: second -1 with
// 999'000'000 nanoseconds gives -1000 + 999 = -1.
int64_t Time::UnixMillis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time time = *this;
  time.offset_seconds_ = offset_seconds;
  return time;
}

std::strong_ordering Time::CompareInstant(const Time& other) const {
  // Comparing seconds first is enough because nanos_ stays below one second. Times that differ
  // only in offset come out equal here, though operator== tells them apart.
  if (auto order = seconds_ <=> other.seconds_; order != 0) return order;
  return nanos_ <=> other.nanos_;
}

}  // namespace platform
