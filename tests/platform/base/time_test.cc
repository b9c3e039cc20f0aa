/*
 * Checks a time value made of Unix seconds, nanoseconds and a UTC offset: its two text forms, its
 * arithmetic, its comparisons and its reading of the local clock. Tables of cases drive most of
 * the tests, and the text table is run in both directions, so writer and parser are held to the
 * same strings. A long walk over the calendar compares the results with the C library as an
 * independent source. Tests of local time change TZ for the whole process and put it back through
 * a guard object, so they must not run beside other threads that read the environment.
 */
#include "platform/base/time.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// `offset` is in seconds east of UTC and changes only how the instant is shown. For example
// 1709964302 is 06:05:02 UTC, so with an offset of 3600 it reads 07:05:02+01:00, and 50'000'000
// nanoseconds read as .05 with the trailing zeros dropped.
struct TextCase {
  int64_t seconds;
  int64_t nanos;
  int32_t offset;
  const char* rfc3339;
  const char* database;
};

// Each instant with both of its text forms; parsing either form must give the instant back.
const TextCase kTextCases[] = {
    {Time::kZeroSeconds, 0, 0, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
    {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
    {1709964302, 50'000'000, 3600, "2024-03-09T07:05:02.05+01:00", "2024-03-09 07:05:02.05+01:00"},
    {1709964302, 123'456'789, 0, "2024-03-09T06:05:02.123456789Z",
     "2024-03-09 06:05:02.123456789+00:00"},
    {1709964302, 1, 0, "2024-03-09T06:05:02.000000001Z", "2024-03-09 06:05:02.000000001+00:00"},
    {1709964302, 100'000'000, 0, "2024-03-09T06:05:02.1Z", "2024-03-09 06:05:02.1+00:00"},
    {-14163140, 0, -19800, "1969-07-20T20:17:40-05:30", "1969-07-20 20:17:40-05:30"},
    {-1, 0, 0, "1969-12-31T23:59:59Z", "1969-12-31 23:59:59+00:00"},
    // The offset moves the shown date across midnight and the year boundary.
    {0, 0, -3600, "1969-12-31T23:00:00-01:00", "1969-12-31 23:00:00-01:00"},
    {1709251199, 0, 0, "2024-02-29T23:59:59Z", "2024-02-29 23:59:59+00:00"},
    {1709251199, 0, 60, "2024-03-01T00:00:59+00:01", "2024-03-01 00:00:59+00:01"},
    {951868800, 0, 0, "2000-03-01T00:00:00Z", "2000-03-01 00:00:00+00:00"},
    {951868800 - 86400, 0, 0, "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},
    {-2203891200, 0, 0, "1900-03-01T00:00:00Z", "1900-03-01 00:00:00+00:00"},
    {-2203891200 - 86400, 0, 0, "1900-02-28T00:00:00Z", "1900-02-28 00:00:00+00:00"},
    {253402300799, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z",
     "9999-12-31 23:59:59.999999999+00:00"},
    {Time::kZeroSeconds, 0, 50400, "0001-01-01T14:00:00+14:00", "0001-01-01 14:00:00+14:00"},
};

TEST(TimeTextTest, WritesBothForms) {
  for (const TextCase& c : kTextCases) {
    // Names the case in a failure message, since the loop runs the same lines for each entry.
    SCOPED_TRACE(c.rfc3339);
    const Time time = Time::FromUnix(c.seconds, c.nanos, c.offset);
    EXPECT_EQ(time.Rfc3339(), c.rfc3339);
    EXPECT_EQ(time.DatabaseText(), c.database);
  }
}

TEST(TimeTextTest, ParsesBothFormsBackToInstantAndOffset) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.rfc3339);
    const Time expected = Time::FromUnix(c.seconds, c.nanos, c.offset);
    const Result<Time> from_rfc = Time::ParseRfc3339(c.rfc3339);
    ASSERT_TRUE(from_rfc.has_value()) << from_rfc.error().message;
    // Equality covers the offset as well as the instant, so a parser that normalised to UTC would
    // fail here.
    EXPECT_EQ(*from_rfc, expected);
    const Result<Time> from_database = Time::ParseDatabase(c.database);
    ASSERT_TRUE(from_database.has_value()) << from_database.error().message;
    EXPECT_EQ(*from_database, expected);
  }
}

// Checks the calendar arithmetic against the C library over the whole range of four-digit years,
// at a stride that visits every weekday, hour and month length.
TEST(TimeTextTest, AgreesWithTheCLibraryFromYearOneToYear9999) {
  constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  // 13 days, one hour and seven seconds. Each step moves the weekday back by one, the hour on by
  // one and the second by seven, and the range takes about 280,000 steps.
  constexpr int64_t kStride = 13 * 86400 + 3607;
  for (int64_t seconds = Time::kZeroSeconds; seconds <= kLast; seconds += kStride) {
    const time_t as_time_t = seconds;
    tm fields;
    ASSERT_NE(gmtime_r(&as_time_t, &fields), nullptr) << seconds;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    const std::string expected = fmt::format(
        "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", fields.tm_year + 1900, fields.tm_mon + 1,
        fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    const Time time = Time::FromUnix(seconds);
    ASSERT_EQ(time.Rfc3339(), expected) << seconds;
    const Result<Time> parsed = Time::ParseRfc3339(expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // Seconds are enough here, because the expected text carries neither a fraction nor an offset
    // other than Z.
    ASSERT_EQ(parsed->UnixSeconds(), seconds) << expected;
  }
}

TEST(TimeTextTest, UnsetTimeIsZero) {
  // The unset value is the start of year one and not the Unix epoch, so a real time of 0 seconds
  // stays distinct from "not set", as the last check confirms.
  const Time unset;
  EXPECT_TRUE(unset.IsZero());
  EXPECT_EQ(unset.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(unset.DatabaseText(), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(*Time::ParseDatabase("0001-01-01 00:00:00+00:00"), unset);
  EXPECT_TRUE(Time::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  // The unset instant shown elsewhere is still unset.
  EXPECT_TRUE(Time::ParseRfc3339("0001-01-01T01:00:00+01:00")->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// The parsed parts are listed one by one, because these texts are accepted but are not what the
// writer would produce, so a round trip could not check them.
struct AcceptedCase {
  const char* text;
  int64_t seconds;
  int32_t nanos;
  int32_t offset;
};

// Shorter and longer fractions are scaled to nanoseconds: .500 gives 500'000'000, and the ten
// digits .1234567899 give 123'456'789. An offset of -00:00 is read as plain zero.
TEST(TimeTextTest, Rfc3339AcceptsLowerCaseAndLongFractions) {
  const AcceptedCase cases[] = {
      {"2024-03-09t06:05:02z", 1709964302, 0, 0},
      {"2024-03-09T06:05:02.500Z", 1709964302, 500'000'000, 0},
      {"2024-03-09T06:05:02.000Z", 1709964302, 0, 0},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-03-09T06:05:02.1234567899Z", 1709964302, 123'456'789, 0},
      {"2024-03-09T06:05:02+00:00", 1709964302, 0, 0},
      {"2024-03-09T06:05:02-00:00", 1709964302, 0, 0},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> time = Time::ParseRfc3339(c.text);
    ASSERT_TRUE(time.has_value()) << time.error().message;
    EXPECT_EQ(time->UnixSeconds(), c.seconds);
    EXPECT_EQ(time->Nanos(), c.nanos);
    EXPECT_EQ(time->OffsetSeconds(), c.offset);
  }
}

// A text without an offset is taken as UTC and not as local time: "2024-03-09 06:05:02" gives the
// same seconds as the form with Z.
TEST(TimeTextTest, DatabaseFormAcceptsTZoneLetterAndNoOffset) {
  const AcceptedCase cases[] = {
      {"2024-03-09 07:05:02.05+01:00", 1709964302, 50'000'000, 3600},
      {"2024-03-09T07:05:02.05+01:00", 1709964302, 50'000'000, 3600},
      {"2024-03-09 06:05:02Z", 1709964302, 0, 0},
      {"2024-03-09 06:05:02", 1709964302, 0, 0},
      {"2024-03-09 06:05:02.25", 1709964302, 250'000'000, 0},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> time = Time::ParseDatabase(c.text);
    ASSERT_TRUE(time.has_value()) << time.error().message;
    EXPECT_EQ(time->UnixSeconds(), c.seconds);
    EXPECT_EQ(time->Nanos(), c.nanos);
    EXPECT_EQ(time->OffsetSeconds(), c.offset);
  }
}

// `error` is the whole message, so changing its wording or its quoting breaks these tests.
struct RejectedCase {
  const char* text;
  const char* error;
};

// Two kinds of refusal are told apart. A wrong shape, such as a one-digit month, is an "invalid
// format"; a right shape with an impossible value, such as month 13 or 29 February 1900, names the
// field that is out of range. Second 60 is refused too, so leap seconds cannot be parsed. The
// quoted input is escaped: a line break in it appears in the message as a backslash and an n.
TEST(TimeTextTest, Rfc3339RejectsWithQuotedText) {
  const RejectedCase cases[] = {
      {"xyz", R"(parsing time "xyz": invalid format)"},
      {"", R"(parsing time "": invalid format)"},
      {"2024-03-09", R"(parsing time "2024-03-09": invalid format)"},
      {"2024-03-09 07:05:02Z", R"(parsing time "2024-03-09 07:05:02Z": invalid format)"},
      {"2024-03-09T07:05:02", R"(parsing time "2024-03-09T07:05:02": invalid format)"},
      {"2024-03-09T07:05:02.Z", R"(parsing time "2024-03-09T07:05:02.Z": invalid format)"},
      {"2024-3-09T07:05:02Z", R"(parsing time "2024-3-09T07:05:02Z": invalid format)"},
      {"2024-03-09T7:05:02Z", R"(parsing time "2024-03-09T7:05:02Z": invalid format)"},
      {"2024-03-09T07:05:02+0100", R"(parsing time "2024-03-09T07:05:02+0100": invalid format)"},
      {"2024-03-09T07:05:02+01", R"(parsing time "2024-03-09T07:05:02+01": invalid format)"},
      {"2024-03-09T07:05:02Z ", R"(parsing time "2024-03-09T07:05:02Z ": invalid format)"},
      {" 2024-03-09T07:05:02Z", R"(parsing time " 2024-03-09T07:05:02Z": invalid format)"},
      {"+024-03-09T07:05:02Z", R"(parsing time "+024-03-09T07:05:02Z": invalid format)"},
      {"0000-01-01T00:00:00Z", R"(parsing time "0000-01-01T00:00:00Z": year out of range)"},
      {"2024-00-09T07:05:02Z", R"(parsing time "2024-00-09T07:05:02Z": month out of range)"},
      {"2024-13-09T07:05:02Z", R"(parsing time "2024-13-09T07:05:02Z": month out of range)"},
      {"2024-03-00T07:05:02Z", R"(parsing time "2024-03-00T07:05:02Z": day out of range)"},
      {"2023-02-29T07:05:02Z", R"(parsing time "2023-02-29T07:05:02Z": day out of range)"},
      {"1900-02-29T07:05:02Z", R"(parsing time "1900-02-29T07:05:02Z": day out of range)"},
      {"2024-04-31T07:05:02Z", R"(parsing time "2024-04-31T07:05:02Z": day out of range)"},
      {"2024-03-09T24:00:00Z", R"(parsing time "2024-03-09T24:00:00Z": hour out of range)"},
      {"2024-03-09T07:60:02Z", R"(parsing time "2024-03-09T07:60:02Z": minute out of range)"},
      {"2024-03-09T07:05:60Z", R"(parsing time "2024-03-09T07:05:60Z": second out of range)"},
      {"2024-03-09T07:05:02+24:00",
       R"(parsing time "2024-03-09T07:05:02+24:00": time zone offset out of range)"},
      {"2024-03-09T07:05:02-01:60",
       R"(parsing time "2024-03-09T07:05:02-01:60": time zone offset out of range)"},
      {"say \"when\"\n", R"(parsing time "say \"when\"\n": invalid format)"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> time = Time::ParseRfc3339(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when there is a value
    // to show.
    ASSERT_FALSE(time.has_value()) << time->Rfc3339();
    EXPECT_EQ(time.error().message, c.error);
  }
}

// This form is looser about the separator and the offset, but still wants exactly one separator
// character, the seconds, and no space before the offset.
TEST(TimeTextTest, DatabaseFormRejectsWithQuotedText) {
  const RejectedCase cases[] = {
      {"xyz", R"(parsing time "xyz": invalid format)"},
      {"2024-03-09", R"(parsing time "2024-03-09": invalid format)"},
      {"2024-03-09  07:05:02", R"(parsing time "2024-03-09  07:05:02": invalid format)"},
      {"2024-03-09 07:05", R"(parsing time "2024-03-09 07:05": invalid format)"},
      {"2024-03-09 07:05:02 +01:00",
       R"(parsing time "2024-03-09 07:05:02 +01:00": invalid format)"},
      {"2024-02-30 07:05:02", R"(parsing time "2024-02-30 07:05:02": day out of range)"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> time = Time::ParseDatabase(c.text);
    ASSERT_FALSE(time.has_value()) << time->DatabaseText();
    EXPECT_EQ(time.error().message, c.error);
  }
}

// Nanoseconds end up in 0 to 999'999'999 whatever the sign of the input, with the seconds rounded
// down to fit. So 10 s and -2'500'000'000 ns make 7.5 s, stored as 7 and 500'000'000.
TEST(TimeConversionTest, NanosCarryIntoSeconds) {
  struct Case {
    int64_t seconds, nanos, want_seconds;
    int32_t want_nanos;
  };
  const Case cases[] = {
      {5, 2'500'000'000, 7, 500'000'000},
      {0, -1, -1, 999'999'999},
      {0, -1'000'000'000, -1, 0},
      {10, -2'500'000'000, 7, 500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanos << "ns");
    const Time time = Time::FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(time.UnixSeconds(), c.want_seconds);
    EXPECT_EQ(time.Nanos(), c.want_nanos);
  }
}

// Negative milliseconds follow the same rule: -1500 becomes -2 s plus 500'000'000 ns, where plain
// integer division would give -1 s and a negative rest.
TEST(TimeConversionTest, MillisBothWays) {
  struct Case {
    int64_t millis, seconds;
    int32_t nanos;
    const char* rfc3339;
  };
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1709964302050, 1709964302, 50'000'000, "2024-03-09T06:05:02.05Z"},
      {-1, -1, 999'000'000, "1969-12-31T23:59:59.999Z"},
      {-1500, -2, 500'000'000, "1969-12-31T23:59:58.5Z"},
      {-1000, -1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    const Time time = Time::FromUnixMillis(c.millis);
    EXPECT_EQ(time.UnixSeconds(), c.seconds);
    EXPECT_EQ(time.Nanos(), c.nanos);
    EXPECT_EQ(time.Rfc3339(), c.rfc3339);
    // Whole milliseconds must survive the trip there and back, below zero too: -2 * 1000 + 500 is
    // -1500.
    EXPECT_EQ(time.UnixMillis(), c.millis);
  }
  EXPECT_EQ(Time::FromUnixMillis(1000, 3600).OffsetSeconds(), 3600);
}

TEST(TimeConversionTest, UnixMillisDropsSubMillisecondPart) {
  // 1'999'999 ns is just short of two milliseconds and still counts as one.
  EXPECT_EQ(Time::FromUnix(0, 1'999'999).UnixMillis(), 1);
  // Below zero the instant moves to the earlier millisecond, as seconds do.
  EXPECT_EQ(Time::FromUnix(0, -1).UnixMillis(), -1);
  // A sum of mixed signs: -1000 ms from the seconds and +500 ms from the nanoseconds.
  EXPECT_EQ(Time::FromUnix(-1, 500'000'000).UnixMillis(), -500);
}

TEST(TimeCompareTest, OffsetChangesEqualityButNotInstant) {
  const Time utc = Time::FromUnix(1709964302, 50'000'000);
  const Time shown_east = utc.WithOffset(3600);
  EXPECT_EQ(shown_east.Rfc3339(), "2024-03-09T07:05:02.05+01:00");
  EXPECT_EQ(shown_east.UnixMillis(), utc.UnixMillis());
  // The equality operator asks for the same instant and the same offset. Code that only wants to
  // know whether two times coincide has to use CompareInstant.
  EXPECT_NE(shown_east, utc);
  EXPECT_EQ(shown_east.CompareInstant(utc), std::strong_ordering::equal);

  // One nanosecond later, yet ten hours west, so its clock shows 20:05:02 of the day before.
  // Comparing the shown text would get the order wrong.
  const Time later_but_west = Time::FromUnix(1709964302, 50'000'001, -36000);
  EXPECT_EQ(later_but_west.CompareInstant(shown_east), std::strong_ordering::greater);
  EXPECT_EQ(Time().CompareInstant(Time::FromUnix(0)), std::strong_ordering::less);
}

// Sets TZ for the lifetime of the object and restores the previous zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* previous = getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again, so that the change takes effect for later conversions.
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // Removing the variable differs from setting it to an empty text, which would select UTC
      // instead of the system's zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> previous_;
};

TEST(TimeNowTest, CarriesLocalOffsetAndCurrentInstant) {
  {
    // POSIX zone syntax counts west as positive: this is five and a half hours east of UTC.
    ScopedTimeZone zone("TEST-05:30");
    EXPECT_EQ(Time::Now().OffsetSeconds(), 19800);
  }
  {
    ScopedTimeZone zone("TEST+03");
    // West of UTC the offset is negative: three hours are -10800 seconds.
    EXPECT_EQ(Time::Now().OffsetSeconds(), -10800);
  }
  const auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read on both sides of the call, so `now` must lie between the two readings. The
  // comparison is made in whole milliseconds on each side and allows equality, since the three
  // readings often share one millisecond.
  const int64_t before = millis();
  const Time now = Time::Now();
  const int64_t after = millis();
  EXPECT_GE(now.UnixMillis(), before);
  EXPECT_LE(now.UnixMillis(), after);
}

TEST(TimeNowTest, LocalFromUnixMillisTakesTheOffsetOfThatInstant) {
  // One hour east of UTC in winter, two in summer (from the last Sunday of March).
  ScopedTimeZone zone("TST-1TDT,M3.5.0,M10.5.0");
  // The offset must come from the given instant and not from the current date; otherwise the
  // winter and summer rows could not both pass on the same day.
  const struct {
    int64_t millis;
    int32_t offset;
  } cases[] = {
      {1000, 3600},           // 1970-01-01 00:00:01Z, winter
      {1704067200123, 3600},  // 2024-01-01 00:00:00.123Z
      {1719792000999, 7200},  // 2024-07-01 00:00:00.999Z, summer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    const Time time = Time::LocalFromUnixMillis(c.millis);
    EXPECT_EQ(time.UnixMillis(), c.millis);
    EXPECT_EQ(time.OffsetSeconds(), c.offset);
  }
  EXPECT_EQ(Time::LocalFromUnixMillis(1704067200123).DatabaseText(),
            "2024-01-01 01:00:00.123+01:00");
}

// The limits apply to the year as shown, so the offset decides at the edges. The last millisecond
// of 9999 is in range at UTC but falls into year 10000 at +01:00, and the first instant of year
// one falls into the year before it at -01:00.
TEST(Time, TextRangeIsTheYearsOneTo9999AtTheTimesOffset) {
  struct Case {
    Time time;
    bool in_range;
  };
  const Case cases[] = {
      {Time(), true},
      {Time::FromUnixMillis(253402300799999), true},  // 9999-12-31T23:59:59.999Z
      {Time::FromUnixMillis(253402300800000), false},
      {Time::FromUnixMillis(253402300799999, 3600), false},  // year 10000 at +01:00
      {Time::FromUnixMillis(-62135596800001), false},
      {Time::FromUnixMillis(-62135596800000, 3600), true},
      {Time::FromUnixMillis(-62135596800000, -3600), false},
      {Time::FromUnixMillis(std::numeric_limits<int64_t>::max()), false},
      {Time::FromUnixMillis(std::numeric_limits<int64_t>::min()), false},
  };
  for (const auto& c : cases) {
    // DatabaseText is called for out-of-range times as well, even for the smallest and largest
    // 64-bit milliseconds, so it has to return some text for them.
    SCOPED_TRACE(c.time.DatabaseText());
    EXPECT_EQ(c.time.InTextRange(), c.in_range);
    // Ties the two together: InTextRange is true exactly for the cases whose text can be parsed
    // again.
    EXPECT_EQ(Time::ParseDatabase(c.time.DatabaseText()).has_value(), c.in_range);
  }
}

}  // namespace
}  // namespace platform
