// The clock interface (the program's one clock lives in its context), RFC 3339 formatting and
// parsing, Unix time helpers and HTTP-date parsing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kibo::time {

// A point in UTC time: whole seconds since 1970-01-01T00:00:00Z (negative before) plus a
// fraction 0..999'999'999 ns that always counts forward.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static Timestamp from_unix_seconds(int64_t s) { return {s, 0}; }
  static Timestamp from_unix_millis(int64_t ms);
  static Timestamp from_unix_nanos(int64_t ns);
  // Whole milliseconds, rounded toward the past.
  int64_t unix_millis() const;
  // Nanoseconds since the epoch; empty outside the int64 range (years 1677..2262).
  std::optional<int64_t> unix_nanos() const;

  auto operator<=>(const Timestamp&) const = default;
};

// The source of the current time. Wall time for records, monotonic time for intervals.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
  // Nanoseconds on a clock that never goes back; only differences are meaningful.
  virtual int64_t monotonic_nanos() const = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
  int64_t monotonic_nanos() const override;
};

// A clock that moves only when told to (tests); wall and monotonic time advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = {}) : now_(start) {}
  Timestamp now() const override;
  int64_t monotonic_nanos() const override;
  void set(Timestamp t);  // wall time only; monotonic time is left alone
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Timestamp now_;
  int64_t monotonic_ = 0;
};

// Where a blocking wait goes: the real one sleeps the thread; tests hand in one that only
// advances a manual clock and notes the wait.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// Sleeps the calling thread.
class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override;
};

// Advances its manual clock by each wait instead of sleeping, and keeps the waits in order.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override;
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// The system sleeper, for callers that are not given one.
Sleeper& system_sleeper();
// How many fraction digits a formatted time carries.
enum class Fraction : uint8_t {
  None,      // whole seconds (the fraction is cut off)
  Millis,    // always 3 digits
  Micros,    // always 6 digits
  Nanos,     // always 9 digits
  AsNeeded,  // none for a whole second, else the fewest of 3, 6 or 9 digits that hold it
};
// How UTC is written.
enum class UtcSuffix : uint8_t { Z, PlusZero };  // "Z" or "+00:00"

// "2026-01-31T08:15:02Z" and its variants. Years outside 0000..9999 give the empty text.
std::string format_rfc3339(Timestamp t, Fraction fraction = Fraction::None,
                           UtcSuffix suffix = UtcSuffix::Z);
// The record clock text: the clock's now, fraction as needed, "+00:00"
// (2026-12-15T08:46:30.123456+00:00).
std::string now_rfc3339(const Clock& clock);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t", "z" and a space in place of
// "T" are accepted; fraction digits beyond nine are cut off; leap second 60 is refused).
// Errors read "invalid RFC 3339 time: <reason>".
Result<Timestamp> parse_rfc3339(std::string_view text);

// Reads an HTTP date in the RFC 2822 form, which includes IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"): optional weekday (checked against the date), day,
// month name, four-digit year, HH:MM[:SS], and zone GMT, UT, UTC, Z or +hhmm/-hhmm.
// Errors read "invalid HTTP date: <reason>".
Result<Timestamp> parse_http_date(std::string_view text);

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace kibo::time
