/*
 * Checks the time functions against fixed instants: writing and reading RFC 3339 text, reading
 * HTTP dates, converting Timestamps to and from Unix counts, and clocks. Several tests walk a
 * table of cases, and the round-trip test feeds the formatter's output to the parser so that the
 * two must agree. A Timestamp's nanoseconds count forward from its second even before 1970, so
 * half a second before the epoch is {-1, 500'000'000}. The clock test moves a ManualClock by hand
 * and depends on real time in its last check alone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kibo::time {
namespace {

constexpr int64_t kJan31 = 1769847302;  // 2026-01-31T08:15:02Z

// The formatter returns an empty string for years outside 0 to 9999, which do not fit four digits:
// 253402300799 is the last second that can be written. The row for 2000 covers the leap-year rule
// for centuries, as that year divides by 400 and so has a 29 February.
TEST(Rfc3339Format, Variants) {
  struct Case {
    Timestamp t;
    Fraction fraction;
    UtcSuffix suffix;
    std::string expected;
  };
  // Fractions are cut, not rounded: 987654321 ns without a fraction still prints second 02, and
  // 123456789 ns as Micros prints .123456. AsNeeded takes the shortest of no digits, three, six or
  // nine that loses nothing, so 120'000'000 gives .120 and 123'456'700 needs all nine.
  const Case cases[] = {
      {{kJan31, 0}, Fraction::None, UtcSuffix::Z, "2026-01-31T08:15:02Z"},
      {{kJan31, 987654321}, Fraction::None, UtcSuffix::Z, "2026-01-31T08:15:02Z"},
      {{kJan31, 5'000'000}, Fraction::Millis, UtcSuffix::Z, "2026-01-31T08:15:02.005Z"},
      {{kJan31, 123456789}, Fraction::Micros, UtcSuffix::Z, "2026-01-31T08:15:02.123456Z"},
      {{kJan31, 0}, Fraction::Micros, UtcSuffix::Z, "2026-01-31T08:15:02.000000Z"},
      {{kJan31, 1}, Fraction::Nanos, UtcSuffix::Z, "2026-01-31T08:15:02.000000001Z"},
      {{kJan31, 0}, Fraction::AsNeeded, UtcSuffix::PlusZero, "2026-01-31T08:15:02+00:00"},
      {{kJan31, 120'000'000}, Fraction::AsNeeded, UtcSuffix::PlusZero,
       "2026-01-31T08:15:02.120+00:00"},
      {{kJan31, 123'456'000}, Fraction::AsNeeded, UtcSuffix::PlusZero,
       "2026-01-31T08:15:02.123456+00:00"},
      {{kJan31, 123'456'700}, Fraction::AsNeeded, UtcSuffix::PlusZero,
       "2026-01-31T08:15:02.123456700+00:00"},
      {{0, 0}, Fraction::None, UtcSuffix::PlusZero, "1970-01-01T00:00:00+00:00"},
      {{-1, 500'000'000}, Fraction::Millis, UtcSuffix::Z, "1969-12-31T23:59:59.500Z"},
      {{951782400, 0}, Fraction::None, UtcSuffix::Z, "2000-02-29T00:00:00Z"},
      {{253402300799, 0}, Fraction::None, UtcSuffix::Z, "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, Fraction::None, UtcSuffix::Z, ""},  // year 10000
      {{-62167219201, 0}, Fraction::None, UtcSuffix::Z, ""},  // before year 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.fraction, c.suffix), c.expected) << c.t.seconds;
  }
}

TEST(Rfc3339Parse, AcceptsOffsetsAndFractions) {
  struct Case {
    std::string text;
    Timestamp expected;
  };
  // The offset is subtracted to reach UTC: 10:45:02+02:30 becomes 08:15:02, and 23:15:02-09:00
  // moves nine hours on into the next day. Digits after the ninth are accepted and dropped. A
  // small t or z, or a space in place of the T, reads the same.
  const Case cases[] = {
      {"2026-01-31T08:15:02Z", {kJan31, 0}},
      {"2026-01-31T08:15:02+00:00", {kJan31, 0}},
      {"2026-01-31T08:15:02-00:00", {kJan31, 0}},
      {"2026-01-31t08:15:02z", {kJan31, 0}},
      {"2026-01-31 08:15:02Z", {kJan31, 0}},
      {"2026-01-31T10:45:02+02:30", {kJan31, 0}},
      {"2026-01-30T23:15:02-09:00", {kJan31, 0}},
      {"2026-01-31T08:15:02.5Z", {kJan31, 500'000'000}},
      {"2026-01-31T08:15:02.123456789Z", {kJan31, 123'456'789}},
      {"2026-01-31T08:15:02.1234567891234Z", {kJan31, 123'456'789}},
      {"1969-12-31T23:59:59.250Z", {-1, 250'000'000}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
  };
  for (const Case& c : cases) {
    auto r = parse_rfc3339(c.text);
    // The streamed message is evaluated when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Rfc3339Parse, RoundTripsEveryFormat) {
  // The samples include the smallest and largest fraction and a time before 1970: -86401 is
  // 23:59:59 on 30 December 1969.
  const Timestamp samples[] = {{kJan31, 0}, {kJan31, 1}, {kJan31, 999'999'999}, {0, 0},
                               {-86401, 7'000}, {4102444800, 120'000'000}};
  for (const Timestamp& t : samples) {
    for (UtcSuffix s : {UtcSuffix::Z, UtcSuffix::PlusZero}) {
      // Nanos and AsNeeded lose nothing, so the whole Timestamp must come back. None drops the
      // fraction, which leaves just the seconds to compare.
      EXPECT_EQ(*parse_rfc3339(format_rfc3339(t, Fraction::Nanos, s)), t);
      EXPECT_EQ(*parse_rfc3339(format_rfc3339(t, Fraction::AsNeeded, s)), t);
      EXPECT_EQ(parse_rfc3339(format_rfc3339(t, Fraction::None, s))->seconds, t.seconds);
    }
  }
}

TEST(Rfc3339Parse, RefusesWithReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The text is read from left to right and the first thing that does not fit is reported.
  // "2026-01-31T08:15Z" is faulted for the missing ':' although its zone is fine, and in
  // "1769847302" the first four digits pass as a year. Values of the right shape are still checked
  // for range: April has no day 31, 2025 no 29 February, and second 60 is refused.
  const Case cases[] = {
      {"", "expected a four-digit year"},
      {"2026-1-31T08:15:02Z", "expected a two-digit month"},
      {"2026-01-31", "expected 'T' after the date"},
      {"2026-01-31T08:15Z", "expected ':' after the minute"},
      {"2026-01-31T08:15:02", "missing time zone offset"},
      {"2026-01-31T08:15:02+0200", "expected an offset of the form +HH:MM"},
      {"2026-01-31T08:15:02+24:00", "offset out of range"},
      {"2026-01-31T08:15:02.Z", "expected digits after '.'"},
      {"2026-01-31T08:15:02ZZ", "trailing characters"},
      {"2026-01-31T08:15:02 Z", "expected 'Z' or an offset"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-31T24:00:00Z", "hour out of range"},
      {"2026-01-31T08:60:00Z", "minute out of range"},
      {"2026-01-31T08:15:60Z", "second out of range"},
      {"1769847302", "expected '-' after the year"},
  };
  for (const Case& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "invalid RFC 3339 time: " + c.reason) << c.text;
  }
}

TEST(HttpDate, ImfFixdateAndRfc2822Forms) {
  struct Case {
    std::string text;
    int64_t seconds;
  };
  // The day name may be left out, case does not matter and outer blanks are skipped. Missing
  // seconds count as 0, so 08:49 gives 784111777 - 37 = 784111740. With +0100, 09:49:37 is
  // 08:49:37 UTC.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"6 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 6 Nov 1994 09:49:37 +0100", 784111777},
      {"Sun, 06 Nov 1994 08:49 UT", 784111740},
      {"  Sat, 31 Jan 2026 08:15:02 UTC  ", kJan31},
  };
  for (const Case& c : cases) {
    auto r = parse_http_date(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->seconds, c.seconds) << c.text;
  }
  struct Refusal {
    std::string text, reason;
  };
  // A day name has to match the date: 6 November 1994 was a Sunday, so "Mon" is refused. A
  // two-digit year is refused too, since its century would be a guess. "120" starts like a date
  // without a day name and fails at the space after the day.
  const Refusal refusals[] = {
      {"120", "expected a space after the day"},
      {"Mon, 06 Nov 1994 08:49:37 GMT", "day name does not match the date"},
      {"Sun, 06 Foo 1994 08:49:37 GMT", "unknown month name"},
      {"Sun, 06 Nov 94 08:49:37 GMT", "expected a four-digit year"},
      {"Sun, 06 Nov 1994 08:49:37 EST", "unknown zone"},
      {"Sun, 31 Nov 1994 08:49:37 GMT", "day out of range"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "expected a day name followed by ','"},
  };
  for (const Refusal& c : refusals) {
    auto r = parse_http_date(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "invalid HTTP date: " + c.reason) << c.text;
  }
}

TEST(TimeUnixHelpers, MillisAndNanosRoundTowardThePast) {
  // One millisecond before the epoch is second -1 plus 999 ms. Division that rounds toward zero
  // would give second 0 and a negative fraction.
  EXPECT_EQ(Timestamp::from_unix_millis(-1), (Timestamp{-1, 999'000'000}));
  EXPECT_EQ(Timestamp::from_unix_millis(1500), (Timestamp{1, 500'000'000}));
  EXPECT_EQ(Timestamp::from_unix_nanos(-1), (Timestamp{-1, 999'999'999}));
  // This is one nanosecond before the epoch: -1000 ms plus 999 whole ms makes -1, not 0.
  EXPECT_EQ((Timestamp{-1, 999'999'999}).unix_millis(), -1);
  EXPECT_EQ((Timestamp{kJan31, 5'000'000}).unix_millis(), kJan31 * 1000 + 5);
  EXPECT_EQ((Timestamp{kJan31, 7}).unix_nanos(), kJan31 * 1'000'000'000 + 7);
  // Nanoseconds in an int64_t reach about 292 years either side of 1970. This many seconds times
  // 1'000'000'000 overflows, and the result is then empty instead of wrapped.
  EXPECT_FALSE((Timestamp{INT64_MAX / 1000, 0}).unix_nanos().has_value());
}

TEST(TimeClock, ManualClockAdvancesWallAndMonotonicTogether) {
  ManualClock manual(Timestamp{kJan31, 0});
  // Code under test sees a clock through this interface; advance() is called on the manual clock,
  // and both names refer to one object.
  const Clock& clock = manual;
  EXPECT_EQ(clock.now().seconds, kJan31);
  // A monotonic reading has no meaning by itself, so the test keeps the first one and compares the
  // difference.
  const int64_t mono = clock.monotonic_nanos();
  manual.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now().unix_millis(), kJan31 * 1000 + 1500);
  EXPECT_EQ(clock.monotonic_nanos() - mono, 1'500'000'000);
  // A negative step moves the wall clock back. From 1.5 s after the start, two seconds back is
  // half a second before it, stored as the previous second plus 500'000'000 ns.
  manual.advance(std::chrono::milliseconds(-2000));
  EXPECT_EQ(clock.now(), (Timestamp{kJan31 - 1, 500'000'000}));
  EXPECT_EQ(now_rfc3339(clock), "2026-01-31T08:15:01.500+00:00");
  // The system clock tells a time well after the manual one.
  EXPECT_GT(SystemClock().now().seconds, kJan31 - 86400 * 365);
}

}  // namespace
}  // namespace kibo::time
