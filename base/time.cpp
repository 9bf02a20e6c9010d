/*
 * Converts between timestamps, civil dates and their text forms, and supplies real and manually
 * driven clocks and sleepers. A timestamp is whole seconds since the Unix epoch plus nanoseconds
 * that count forward, also before 1970, which is why the divisions go through floor_div. Both
 * parsers walk the text with a Reader and hand the numbers to from_fields, which checks ranges and
 * applies the zone offset; formatting goes the other way through civil_from_days. The manual clock
 * guards its wall and monotonic readings with one mutex, and the manual sleeper advances a clock
 * instead of blocking.
 */
#include "base/case_map.h"
#include "base/time.h"

#include <thread>
#include <ctime>

#include <fmt/format.h>

namespace kibo::time {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards negative infinity where C++ division rounds towards zero: -1 / 1000 is 0, but
// floor_div(-1, 1000) is -1, leaving a remainder of 999 rather than -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; from_fields checks the month before calling this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Weekday of days since the epoch: 0 = Sunday (1970-01-01 was a Thursday).
unsigned weekday_from_days(int64_t days) {
  // The remainder is negative for days before the epoch, so 7 is added before the Thursday shift
  // of 4: day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

// A small cursor for the two readers below.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[pos]; }
  bool take(char c) {
    // peek() returns a zero byte at the end, so the at_end() test keeps take('\0') from matching
    // there and moving past the text.
    if (peek() != c || at_end()) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  std::optional<int64_t> digits(size_t n) {
    // pos moves only after all n digits are read, so a failed call can be retried with another
    // width, as parse_http_date does for the day.
    if (pos > s.size() || s.size() - pos < n) return std::nullopt;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
};

Result<Timestamp> from_fields(int64_t year, int64_t month, int64_t day, int64_t hour,
                              int64_t minute, int64_t second, uint32_t nanos,
                              int64_t offset_seconds, std::string_view prefix) {
  auto fail = [&](std::string_view why) { return err(fmt::format("{}: {}", prefix, why)); };
  // The month goes first because days_in_month relies on it. The time fields have no lower check
  // since the parsers read them as unsigned digits.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return fail("second out of range");
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 becomes
  // 10:00.
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds, nanos};
}

}  // namespace

Timestamp Timestamp::from_unix_millis(int64_t ms) {
  // For -1 ms this gives second -1 and 999,000,000 ns, so the nanosecond part is never negative.
  const int64_t s = floor_div(ms, 1000);
  return {s, static_cast<uint32_t>((ms - s * 1000) * 1'000'000)};
}

Timestamp Timestamp::from_unix_nanos(int64_t ns) {
  const int64_t s = floor_div(ns, kNanosPerSecond);
  return {s, static_cast<uint32_t>(ns - s * kNanosPerSecond)};
}

// Digits below a millisecond are dropped, which rounds towards the past because nanos counts
// forward.
int64_t Timestamp::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

// Returns none when the multiplication or the addition leaves int64_t, which happens roughly 292
// years either side of 1970.
std::optional<int64_t> Timestamp::unix_nanos() const {
  int64_t out;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &out)) return std::nullopt;
  if (__builtin_add_overflow(out, static_cast<int64_t>(nanos), &out)) return std::nullopt;
  return out;
}

Timestamp SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// The starting point of this clock is unspecified, so only differences between two readings mean
// something. Unlike now(), it does not jump when the system time is set.
int64_t SystemClock::monotonic_nanos() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

int64_t ManualClock::monotonic_nanos() const {
  std::lock_guard lock(mu_);
  return monotonic_;
}

// Leaves monotonic_ alone, so a test can move the wall time without elapsed time changing.
void ManualClock::set(Timestamp t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  const int64_t total = static_cast<int64_t>(now_.nanos) + d.count();
  // Carries whole seconds out of the sum: 900,000,000 ns plus 200 ms adds one second and leaves
  // 100,000,000 ns. With a negative d, floor_div borrows a second instead.
  now_.seconds += floor_div(total, kNanosPerSecond);
  now_.nanos = static_cast<uint32_t>(total - floor_div(total, kNanosPerSecond) * kNanosPerSecond);
  monotonic_ += d.count();
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // Days before a month counted from March: April is month 1, (153 + 2) / 5 = 31, and May is month
  // 2, (306 + 2) / 5 = 61.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the count from 0000-03-01 to the epoch. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, so the result is 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365. For the epoch, doe 135080 gives (135080
  // - 92 + 3 - 0) / 365 = 369, the year 1969 counted from March.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February move back to the next calendar year, undoing the shift in
  // days_from_civil: 369 + 1600 + 1 = 1970.
  year = yoe + era * 400 + (month <= 2);
}

std::string format_rfc3339(Timestamp t, Fraction fraction, UtcSuffix suffix) {
  const int64_t days = floor_div(t.seconds, 86400);
  const int64_t secs = t.seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // A year that does not fit four digits gives an empty string, which callers must be ready for.
  if (year < 0 || year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  const uint32_t ns = t.nanos % 1'000'000'000u;
  // Fractions are cut, not rounded, so 999,999,999 ns prints as .999 in Millis and never carries
  // into the seconds.
  switch (fraction) {
    case Fraction::None:
      break;
    case Fraction::Millis:
      out += fmt::format(".{:03}", ns / 1'000'000);
      break;
    case Fraction::Micros:
      out += fmt::format(".{:06}", ns / 1'000);
      break;
    case Fraction::Nanos:
      out += fmt::format(".{:09}", ns);
      break;
    case Fraction::AsNeeded:
      // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120,000 ns prints as .000120,
      // and 1,500 ns needs .000001500.
      if (ns == 0) break;
      if (ns % 1'000'000 == 0) {
        out += fmt::format(".{:03}", ns / 1'000'000);
      } else if (ns % 1'000 == 0) {
        out += fmt::format(".{:06}", ns / 1'000);
      } else {
        out += fmt::format(".{:09}", ns);
      }
      break;
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string now_rfc3339(const Clock& clock) {
  return format_rfc3339(clock.now(), Fraction::AsNeeded, UtcSuffix::PlusZero);
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid RFC 3339 time";
  auto fail = [&](std::string_view why) -> Result<Timestamp> {
    return err(fmt::format("{}: {}", kPrefix, why));
  };
  Reader r{text};
  const auto year = r.digits(4);
  if (!year) return fail("expected a four-digit year");
  if (!r.take('-')) return fail("expected '-' after the year");
  const auto month = r.digits(2);
  if (!month) return fail("expected a two-digit month");
  if (!r.take('-')) return fail("expected '-' after the month");
  const auto day = r.digits(2);
  if (!day) return fail("expected a two-digit day");
  if (!(r.take('T') || r.take('t') || r.take(' '))) return fail("expected 'T' after the date");
  const auto hour = r.digits(2);
  if (!hour) return fail("expected a two-digit hour");
  if (!r.take(':')) return fail("expected ':' after the hour");
  const auto minute = r.digits(2);
  if (!minute) return fail("expected a two-digit minute");
  if (!r.take(':')) return fail("expected ':' after the minute");
  const auto second = r.digits(2);
  if (!second) return fail("expected two-digit seconds");
  uint32_t nanos = 0;
  if (r.take('.')) {
    size_t count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, which also keeps nanos within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(r.peek() - '0');
      ++count;
      ++r.pos;
    }
    if (count == 0) return fail("expected digits after '.'");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500,000,000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (r.take('Z') || r.take('z')) {
    offset = 0;
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    ++r.pos;
    const auto oh = r.digits(2);
    if (!oh || !r.take(':')) return fail("expected an offset of the form +HH:MM");
    const auto om = r.digits(2);
    if (!om) return fail("expected an offset of the form +HH:MM");
    if (*oh > 23 || *om > 59) return fail("offset out of range");
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800 seconds.
    offset = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
  } else {
    return fail(r.at_end() ? "missing time zone offset" : "expected 'Z' or an offset");
  }
  if (!r.at_end()) return fail("trailing characters");
  return from_fields(*year, *month, *day, *hour, *minute, *second, nanos, offset, kPrefix);
}

Result<Timestamp> parse_http_date(std::string_view text) {
  constexpr std::string_view kPrefix = "invalid HTTP date";
  auto fail = [&](std::string_view why) -> Result<Timestamp> {
    return err(fmt::format("{}: {}", kPrefix, why));
  };
  static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  auto lower3 = [](std::string_view s) {
    return case_map::ascii_lower(s.substr(0, 3));
  };
  Reader r{text};
  auto skip_spaces = [&] {
    size_t n = 0;
    while (r.peek() == ' ' || r.peek() == '\t') {
      ++r.pos;
      ++n;
    }
    return n;
  };
  skip_spaces();
  int weekday = -1;
  // A text that starts with a digit has no day name; weekday then stays -1 and the check at the
  // end is skipped.
  if (r.peek() < '0' || r.peek() > '9') {
    // The length is tested first so that reading the comma's position stays inside the text.
    if (text.size() - r.pos < 4 || text[r.pos + 3] != ',') {
      return fail("expected a day name followed by ','");
    }
    const std::string name = lower3(text.substr(r.pos, 3));
    for (int i = 0; i < 7; ++i) {
      if (name == kDays[i]) weekday = i;
    }
    if (weekday < 0) return fail("unknown day name");
    r.pos += 4;
    skip_spaces();
  }
  std::optional<int64_t> day = r.digits(2);
  // In "6 Nov" the two-digit read fails on the space without moving, so one digit is tried from
  // the same place.
  if (!day) day = r.digits(1);
  if (!day) return fail("expected the day of the month");
  if (skip_spaces() == 0) return fail("expected a space after the day");
  if (text.size() - r.pos < 3) return fail("expected a month name");
  const std::string mname = lower3(text.substr(r.pos, 3));
  int64_t month = 0;
  for (int i = 0; i < 12; ++i) {
    if (mname == kMonths[i]) month = i + 1;
  }
  if (month == 0) return fail("unknown month name");
  r.pos += 3;
  if (skip_spaces() == 0) return fail("expected a space after the month");
  const auto year = r.digits(4);
  if (!year) return fail("expected a four-digit year");
  if (skip_spaces() == 0) return fail("expected a space after the year");
  const auto hour = r.digits(2);
  if (!hour || !r.take(':')) return fail("expected the time as HH:MM:SS");
  const auto minute = r.digits(2);
  if (!minute) return fail("expected the time as HH:MM:SS");
  int64_t second = 0;
  // Seconds are optional: "08:49 GMT" is read with second 0.
  if (r.take(':')) {
    const auto s = r.digits(2);
    if (!s) return fail("expected the time as HH:MM:SS");
    second = *s;
  }
  if (skip_spaces() == 0) return fail("expected a space before the zone");
  int64_t offset = 0;
  const size_t zone_start = r.pos;
  while (!r.at_end() && r.peek() != ' ' && r.peek() != '\t') ++r.pos;
  const std::string_view zone = text.substr(zone_start, r.pos - zone_start);
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    // Starts after the sign; with the size fixed at 5, the two reads cover the rest of the zone.
    // "-0500" gives -18000.
    Reader z{zone, 1};
    const auto zh = z.digits(2);
    const auto zm = z.digits(2);
    if (!zh || !zm || *zm > 59) return fail("invalid zone offset");
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail(zone.empty() ? "missing zone" : "unknown zone");
  }
  skip_spaces();
  if (!r.at_end()) return fail("trailing characters");
  auto t = from_fields(*year, month, *day, *hour, *minute, second, 0, offset, kPrefix);
  if (!t.ok()) return t;
  if (weekday >= 0) {
    // The day name is compared with the date as written, not the UTC date: "Fri, 01 Mar 2024
    // 00:30:00 +0200" is still Thursday in UTC but is accepted.
    const int64_t local_days = days_from_civil(*year, static_cast<unsigned>(month),
                                               static_cast<unsigned>(*day));
    if (static_cast<int>(weekday_from_days(local_days)) != weekday) {
      return fail("day name does not match the date");
    }
  }
  return t;
}

}  // namespace kibo::time

namespace kibo::time {

void SystemSleeper::sleep_for(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

void ManualSleeper::sleep_for(std::chrono::nanoseconds d) {
  {
    // The inner block releases mu_ before the clock is advanced, so this lock is not held while
    // the clock takes its own.
    std::lock_guard lock(mu_);
    waits_.push_back(d);
  }
  clock_.advance(d);
}

std::vector<std::chrono::nanoseconds> ManualSleeper::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

Sleeper& system_sleeper() {
  // Built on first use, once even if several threads arrive together, and shared by all callers.
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace kibo::time
