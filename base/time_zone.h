// Time zones of the system's zone database, read straight from its compiled (TZif) files:
// the UTC offset of a named zone at an instant, and the name of the system's own zone.
// Read only when asked, so that the program's start does no time-zone work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kibo::time {

// Where the system keeps its compiled zone files.
inline constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo";

// A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"): the offsets as seconds east of UTC, and for
// a zone with summer time the day rules and local times of its start and end.
struct ZoneRule {
  struct Day {
    char kind = 'M';   // 'J': day 1..365 without Feb 29; 'D': day 0..365; 'M': month.week.weekday
    int number = 0;    // the day for 'J' and 'D'
    int month = 0;     // 'M' only: 1..12
    int week = 0;      // 'M' only: 1..5, 5 the last
    int weekday = 0;   // 'M' only: 0 Sunday .. 6
    int64_t time = 7200;  // local time of the change, seconds (may be negative or past a day)
  };
  int64_t standard_offset = 0;
  std::optional<int64_t> summer_offset;  // none: no summer time
  Day summer_start;
  Day summer_end;
};

// Reads a POSIX TZ rule; an error text when it is not one.
Result<ZoneRule> parse_zone_rule(std::string_view text);
// The offset the rule gives at the instant.
int64_t rule_offset_at(const ZoneRule& rule, int64_t unix_seconds);

// One zone: its transitions, the offset after each, and the rule past the last one.
struct TimeZone {
  std::string name;
  std::vector<int64_t> transitions;   // Unix seconds, ascending
  std::vector<int32_t> offset_after;  // one per transition
  int32_t initial_offset = 0;         // before the first transition
  std::optional<ZoneRule> rule;       // past the last transition, when the file has one
};

// The zone of that name in the database under `folder`; an error when the name is not a zone
// there (a path that leaves the folder, a file that is not a zone file, a name that is not one).
Result<TimeZone> load_time_zone(std::string_view name, std::string_view folder = kZoneFolder);
// The zone's offset from UTC in seconds at the instant.
int64_t utc_offset_at(const TimeZone& zone, int64_t unix_seconds);

// The system's zone name: where /etc/localtime links to inside a zone folder, else the first
// line of /etc/timezone; none when neither names a zone of the database.
std::optional<std::string> system_zone_name();

}  // namespace kibo::time
