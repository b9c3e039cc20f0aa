// Points in time with their zone offset, and their two text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// An instant with nanosecond precision and the zone offset it is shown in. The default value is
// the unset time, 0001-01-01 00:00:00 UTC. Two times are equal when instant and offset are equal.
class Time {
 public:
  Time() = default;

  // The current wall-clock time, carrying the machine's local offset at that instant.
  static Time Now();
  // The instant `seconds` + `nanos` after the Unix epoch, shown at `offset_seconds` east of UTC.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  // The instant `millis` milliseconds after the Unix epoch, shown at `offset_seconds` east of UTC.
  static Time FromUnixMillis(int64_t millis, int32_t offset_seconds = 0);
  // The instant `millis` milliseconds after the Unix epoch, shown at the machine's local offset
  // of that instant (as Now() would have shown it then).
  static Time LocalFromUnixMillis(int64_t millis);
  // The instant `seconds` + `nanos` after the Unix epoch, shown as LocalFromUnixMillis shows it.
  // The local offset costs a lock the whole process shares: a caller on a hot path may read the
  // clock (UnixNow) there and build the Time elsewhere.
  static Time LocalFromUnix(int64_t seconds, int64_t nanos);
  // The current wall-clock time as seconds and nanoseconds after the Unix epoch.
  static std::pair<int64_t, int64_t> UnixNow();

  // Parses RFC 3339 ("2024-03-09T07:05:02.05+01:00", "Z" for UTC; lower-case "t" and "z" too).
  // Errors quote the rejected text.
  static Result<Time> ParseRfc3339(std::string_view text);
  // Parses the database text form ("2024-03-09 07:05:02.05+01:00"); also accepts a "T" between
  // date and time, "Z" for UTC, and no offset at all (taken as UTC). Errors quote the text.
  static Result<Time> ParseDatabase(std::string_view text);

  // RFC 3339 with a fraction of up to nine digits, trailing zeros dropped (none when zero), and
  // "Z" for a zero offset.
  std::string Rfc3339() const;
  // "2024-03-09 07:05:02.05+01:00": the fraction as in Rfc3339, the offset always as +hh:mm.
  std::string DatabaseText() const;

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  // Whether the text forms show a year from 1 to 9999 at the time's offset: the times that
  // ParseRfc3339 and ParseDatabase read back from them.
  bool InTextRange() const;
  int64_t UnixSeconds() const { return seconds_; }
  int64_t UnixMillis() const;
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_seconds_; }
  // The same instant shown at another offset.
  Time WithOffset(int32_t offset_seconds) const;

  bool operator==(const Time&) const = default;
  // Orders by instant only.
  std::strong_ordering CompareInstant(const Time& other) const;

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos_ = 0;               // 0..999'999'999
  int32_t offset_seconds_ = 0;      // east of UTC
};

}  // namespace platform
