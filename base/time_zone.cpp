// Zone files are read as RFC 8536 describes them: the 64-bit data block of a version 2+ file
// (the 32-bit one of a version 1 file), and the POSIX rule of the footer for instants past
// the last transition.
#include "base/time_zone.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"

namespace kibo::time {

namespace {

// Zone files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 86400 gives -1 here, which puts the last second of 1969 in day -1 and not in day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A cursor over the rule text that moves forward past what it accepts. A read that fails may leave
// the cursor part way, so callers give up at the first failure and do not try another form. The
// text is viewed, not copied, and must outlive the reader.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The end of the text reads as '\0', so callers that must tell the end from a character also ask
  // at_end().
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // A zone abbreviation: three or more letters, or anything but '>' between '<' and '>'.
  bool name() {
    if (take('<')) {
      const size_t close = text_.find('>', pos_);
      // The bracketed form needs at least three characters between the brackets: "<+03>" just
      // passes, and an unclosed bracket fails.
      if (close == std::string_view::npos || close - pos_ < 3) return false;
      pos_ = close + 1;
      return true;
    }
    // Stops at the first character that is not a letter, so "EST5EDT" leaves the cursor on the 5,
    // where the offset is read next.
    const size_t start = pos_;
    while (pos_ < text_.size() && is_letter(text_[pos_])) ++pos_;
    return pos_ - start >= 3;
  }

  // [+-]hh[:mm[:ss]] as seconds; hours up to `max_hours`.
  std::optional<int64_t> duration(int max_hours) {
    int64_t sign = 1;
    if (take('-')) sign = -1;
    else take('+');
    // The limit holds for the hours alone; minutes and seconds may go past it, so a limit of 24
    // still lets "24:59:59" through.
    auto hours = number(0, max_hours);
    if (!hours) return std::nullopt;
    int64_t seconds = *hours * 3600;
    if (take(':')) {
      auto minutes = number(0, 59);
      if (!minutes) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        auto secs = number(0, 59);
        if (!secs) return std::nullopt;
        seconds += *secs;
      }
    }
    // The sign covers the whole sum: "-3:30" is -(10800 + 1800) = -12600, not minus three hours
    // plus thirty minutes.
    return sign * seconds;
  }

  // Reads at most four digits, so the value stays below 10000 and cannot overflow. A fifth digit
  // is left in the text, where the caller's next step meets it. Fails on no digits or a value
  // outside lo..hi; leading zeros are accepted.
  std::optional<int> number(int lo, int hi) {
    const size_t start = pos_;
    int value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 4) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start || value < lo || value > hi) return std::nullopt;
    return value;
  }

  // Reads one change day in one of three forms: "Mm.w.d", "Jn" or a bare "n". Without a "/time"
  // part the time keeps its default of 7200, two in the morning. "M3.2.0/3" gives month 3, week 2,
  // weekday 0 and time 10800.
  std::optional<ZoneRule::Day> day() {
    ZoneRule::Day d;
    if (take('M')) {
      d.kind = 'M';
      auto month = number(1, 12);
      if (!month || !take('.')) return std::nullopt;
      auto week = number(1, 5);
      if (!week || !take('.')) return std::nullopt;
      auto weekday = number(0, 6);
      if (!weekday) return std::nullopt;
      d.month = *month;
      d.week = *week;
      d.weekday = *weekday;
    } else if (take('J')) {
      d.kind = 'J';
      auto n = number(1, 365);
      if (!n) return std::nullopt;
      d.number = *n;
    } else {
      d.kind = 'D';
      auto n = number(0, 365);
      if (!n) return std::nullopt;
      d.number = *n;
    }
    if (take('/')) {
      // RFC 8536 widens the change time to -167..167 hours.
      auto t = duration(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

 private:
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  std::string_view text_;
  size_t pos_ = 0;
};

// Days since 1970-01-01 of the rule's day in the year.
int64_t rule_day(const ZoneRule::Day& d, int year) {
  using namespace std::chrono;
  const sys_days jan1{std::chrono::year{year} / January / 1};
  const bool leap = std::chrono::year{year}.is_leap();
  switch (d.kind) {
    // J60 is March 1 in every year: 59 days after January 1 in a common year, 60 in a leap year.
    case 'J':
      // Day 1..365, February 29 never counted.
      return (jan1 + days{d.number - 1 + (leap && d.number >= 60 ? 1 : 0)}).time_since_epoch().count();
    // Counts from zero and includes February 29: day 59 is February 29 in a leap year and March 1
    // in others.
    case 'D':
      return (jan1 + days{d.number}).time_since_epoch().count();
    default: {
      const auto ym = std::chrono::year{year} / month{static_cast<unsigned>(d.month)};
      const sys_days first{ym / 1};
      const unsigned first_weekday = weekday{first}.c_encoding();
      // Finds the first such weekday of the month, then adds whole weeks; the + 7 keeps the
      // remainder from going negative. M10.5.0 in 2026: October 1 is a Thursday (4), so 1 + 3 + 28
      // = 32, past the 31st, and the loop below steps back to the 25th, the last Sunday.
      int dom = 1 + (d.weekday - static_cast<int>(first_weekday) + 7) % 7 + (d.week - 1) * 7;
      const int last = static_cast<int>(static_cast<unsigned>((ym / std::chrono::last).day()));
      while (dom > last) dom -= 7;
      return (first + days{dom - 1}).time_since_epoch().count();
    }
  }
}

// The caller adds a UTC offset first to get the local year. Floor division keeps instants before
// 1970 in the right year: -1 falls in 1969.
int year_of(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_days day{days{floor_div(unix_seconds, 86400)}};
  return static_cast<int>(year_month_day{day}.year());
}

// Guards the join of the name to the folder path. An absolute name, an empty part or a part that
// starts with a dot is refused, so ".." cannot climb out of the folder.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  size_t start = 0;
  bool first = true;
  // The bound includes size() so that a trailing slash is seen as an empty part: for "Europe/" the
  // start reaches 7, the size, and the name is refused. After a last part without a slash, start
  // is size() + 1 and the loop ends.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part.front() == '.') return false;
    // The database's other trees and its placeholder are not zones of it.
    if (first && (part.starts_with("posix") || part == "right" || part == "Factory")) return false;
    first = false;
    start = slash + 1;
  }
  return true;
}

// Reads big-endian numbers from the file. The reads and skip() do no bounds check: has() must
// first cover every byte that is about to be consumed, and its own subtraction relies on the
// position not being past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool has(size_t n) const { return data_.size() - pos_ >= n; }
  uint32_t u32() {
    uint32_t v = 0;
    // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the bytes
    // already read.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return static_cast<int64_t>(v);
  }
  uint8_t u8() { return static_cast<uint8_t>(data_[pos_++]); }
  void skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Counts {
  uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
  // The size of the data block after a header, with transition times of 4 or 8 bytes. Each
  // transition also has a one-byte type index, each type takes 6 bytes, and each leap record is a
  // time plus 4 bytes. Two transitions, one type and 4 name characters at 8 bytes: 16 + 2 + 6 + 4
  // = 28.
  size_t data_size(size_t time_bytes) const {
    return size_t{time} * time_bytes + time + size_t{type} * 6 + chars +
           size_t{leap} * (time_bytes + 4) + isstd + isut;
  }
};

// Consumes the 44 bytes of a header: 4 of magic, the version, 15 reserved and six counts of 4,
// read in the order the file stores them.
std::optional<Counts> read_header(Bytes& in, char& version) {
  if (!in.has(44) || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(4);
  version = static_cast<char>(in.u8());
  in.skip(15);
  Counts c;
  c.isut = in.u32();
  c.isstd = in.u32();
  c.leap = in.u32();
  c.time = in.u32();
  c.type = in.u32();
  c.chars = in.u32();
  // At least one type is needed because its offset serves as the initial one, and 256 is as many
  // as a one-byte index can reach. The other caps bound the memory reserved and keep the size sums
  // small.
  if (c.type == 0 || c.time > 1'000'000 || c.type > 256 || c.chars > 65'536 || c.leap > 100'000 ||
      c.isut > 256 || c.isstd > 256) {
    return std::nullopt;
  }
  return c;
}

// Reads the arrays in file order: times, type indices, type records. The offsets come after the
// indices, so the indices are held in a list until they can be turned into one offset per
// transition.
Result<TimeZone> parse_zone_file(std::string_view name, std::string_view data) {
  Bytes in(data);
  char version = 0;
  auto counts = read_header(in, version);
  if (!counts) return err("not a zone file");
  size_t time_bytes = 4;
  if (version != '\0') {
    // Skip the 32-bit block: the 64-bit one that follows covers every instant.
    if (!in.has(counts->data_size(4))) return err("not a zone file");
    in.skip(counts->data_size(4));
    // The second block has a header with its own counts, which replace those of the block just
    // skipped.
    counts = read_header(in, version);
    if (!counts) return err("not a zone file");
    time_bytes = 8;
  }
  const Counts c = *counts;
  // This one check covers the fixed-size reads and skips below, down to the footer.
  if (!in.has(c.data_size(time_bytes))) return err("not a zone file");
  TimeZone zone;
  zone.name = std::string(name);
  zone.transitions.reserve(c.time);
  for (uint32_t i = 0; i < c.time; ++i) {
    // A 4-byte time goes through int32_t first so that times before 1970 stay negative: 0xFFFFFFFF
    // becomes -1, not 4294967295.
    zone.transitions.push_back(time_bytes == 8 ? in.i64()
                                               : static_cast<int64_t>(static_cast<int32_t>(in.u32())));
  }
  std::vector<uint8_t> type_index(c.time);
  for (uint32_t i = 0; i < c.time; ++i) {
    type_index[i] = in.u8();
    // Checked here so that the later lookup of offsets[t] stays in range.
    if (type_index[i] >= c.type) return err("not a zone file");
  }
  std::vector<int32_t> offsets(c.type);
  for (uint32_t i = 0; i < c.type; ++i) {
    offsets[i] = static_cast<int32_t>(in.u32());
    in.skip(2);  // summer flag, abbreviation index
  }
  // Steps over the names, leap records and indicators, which are not used, to put the cursor on
  // the footer.
  in.skip(c.chars + size_t{c.leap} * (time_bytes + 4) + c.isstd + c.isut);
  // The format gives type 0 to instants before the first transition.
  zone.initial_offset = offsets[0];
  zone.offset_after.reserve(c.time);
  for (uint8_t t : type_index) zone.offset_after.push_back(offsets[t]);
  if (time_bytes == 8) {
    std::string_view footer = in.rest();
    // The rule stands between two newlines. An empty footer, or one without its closing newline,
    // leaves the zone without a rule; a rule that does not parse refuses the whole file.
    if (footer.size() >= 2 && footer.front() == '\n') {
      footer.remove_prefix(1);
      const size_t end = footer.find('\n');
      if (end != std::string_view::npos && end > 0) {
        auto rule = parse_zone_rule(footer.substr(0, end));
        if (!rule) return err("not a zone file: " + rule.error());
        zone.rule = std::move(*rule);
      }
    }
  }
  return zone;
}

// Loads the zone from the default folder just to prove that it exists and parses; the name comes
// back unchanged.
std::optional<std::string> known_zone(std::string name) {
  if (load_time_zone(name)) return name;
  return std::nullopt;
}

}  // namespace

// Reads left to right and may stop early: "UTC0" ends after the offset and has no summer time.
// "EST5EDT,M3.2.0,M11.1.0" gives a standard offset of -18000, a summer offset of -14400 and two
// change days.
Result<ZoneRule> parse_zone_rule(std::string_view text) {
  RuleReader in(text);
  ZoneRule rule;
  if (!in.name()) return err("zone rule without a standard-time name");
  auto standard = in.duration(24);
  if (!standard) return err("zone rule without a standard offset");
  // POSIX offsets count hours west of Greenwich.
  rule.standard_offset = -*standard;
  if (in.at_end()) return rule;
  if (!in.name()) return err("zone rule with a malformed summer-time name");
  // Summer time is one hour ahead unless the text gives its own offset. Setting the value also
  // marks the rule as one with summer time, which rule_offset_at() tests.
  rule.summer_offset = rule.standard_offset + 3600;
  if (in.peek() != ',' && !in.at_end()) {
    auto summer = in.duration(24);
    if (!summer) return err("zone rule with a malformed summer offset");
    rule.summer_offset = -*summer;
  }
  if (in.at_end()) {
    // No change rules: the United States' since 2007, as the C library assumes.
    rule.summer_start = {.kind = 'M', .month = 3, .week = 2, .weekday = 0};
    rule.summer_end = {.kind = 'M', .month = 11, .week = 1, .weekday = 0};
    return rule;
  }
  if (!in.take(',')) return err("zone rule with a malformed change rule");
  auto start = in.day();
  if (!start || !in.take(',')) return err("zone rule with a malformed change rule");
  auto end = in.day();
  if (!end || !in.at_end()) return err("zone rule with a malformed change rule");
  rule.summer_start = *start;
  rule.summer_end = *end;
  return rule;
}

// Works out both changes for the local year of the instant and tests on which side of them it
// lies.
int64_t rule_offset_at(const ZoneRule& rule, int64_t unix_seconds) {
  if (!rule.summer_offset) return rule.standard_offset;
  const int year = year_of(unix_seconds + rule.standard_offset);
  // Summer time starts at a standard local time and ends at a summer local time.
  const int64_t start =
      rule_day(rule.summer_start, year) * 86400 + rule.summer_start.time - rule.standard_offset;
  // For "EST5EDT,M3.2.0,M11.1.0" in 2026, start is March 8 at 07:00 UTC (2 hours less -5) and end
  // is November 1 at 06:00 UTC (2 hours less -4).
  const int64_t end =
      rule_day(rule.summer_end, year) * 86400 + rule.summer_end.time - *rule.summer_offset;
  // South of the equator summer spans the new year, so start comes after end; then the instants
  // before end or from start on are summer.
  const bool summer = start < end ? (unix_seconds >= start && unix_seconds < end)
                                  : (unix_seconds < end || unix_seconds >= start);
  return summer ? *rule.summer_offset : rule.standard_offset;
}

// The name is checked before it becomes part of a path. A refused name, an unreadable file and a
// malformed one all give an "unknown time zone" error; the last also carries the parser's reason.
Result<TimeZone> load_time_zone(std::string_view name, std::string_view folder) {
  if (!is_zone_name(name)) return err("unknown time zone: " + std::string(name));
  const std::filesystem::path path = std::filesystem::path(folder) / std::string(name);
  auto data = files::read_whole_file(path, kMaxZoneFileBytes);
  if (!data || !*data) return err("unknown time zone: " + std::string(name));
  auto zone = parse_zone_file(name, **data);
  if (!zone) return err("unknown time zone: " + std::string(name) + " (" + zone.error() + ")");
  return zone;
}

int64_t utc_offset_at(const TimeZone& zone, int64_t unix_seconds) {
  const auto& t = zone.transitions;
  if (t.empty() || unix_seconds < t.front()) {
    // Without transitions the rule, if there is one, holds for all time.
    if (t.empty() && zone.rule) return rule_offset_at(*zone.rule, unix_seconds);
    return zone.initial_offset;
  }
  // From the last transition on, that instant included, the rule takes precedence over the stored
  // offset.
  if (unix_seconds >= t.back() && zone.rule) return rule_offset_at(*zone.rule, unix_seconds);
  // The last transition at or before the instant.
  const auto after = std::upper_bound(t.begin(), t.end(), unix_seconds);
  // With transitions 100 and 200, the instant 150 finds index 1 and takes offset 0; so does 100
  // itself. The subtraction cannot go below zero, since instants before the first transition
  // returned above.
  return zone.offset_after[static_cast<size_t>(after - t.begin()) - 1];
}

std::optional<std::string> system_zone_name() {
  char target[4096];
  // readlink() writes no terminating zero, so the view below is built from the returned length.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    std::string_view link(target, static_cast<size_t>(n));
    const size_t at = link.rfind("zoneinfo/");
    if (at != std::string_view::npos) {
      std::string_view name = link.substr(at + 9);
      // These prefixes, both six characters long, name parallel trees that is_zone_name() refuses;
      // without them the rest is the plain zone name.
      if (name.starts_with("posix/")) name.remove_prefix(6);
      else if (name.starts_with("right/")) name.remove_prefix(6);
      // A link into a zone folder settles the answer: if that zone does not load, the result is
      // none and /etc/timezone is not read.
      return known_zone(std::string(name));
    }
  }
  auto text = files::read_whole_file("/etc/timezone", 4096);
  if (!text || !*text) return std::nullopt;
  std::string_view line = **text;
  // Without a newline find() gives npos and the whole text is the line. An empty line ends as
  // none, because an empty name is refused.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return known_zone(std::string(line));
}

}  // namespace kibo::time
