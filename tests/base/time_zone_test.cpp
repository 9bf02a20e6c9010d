/*
 * Compares the zone loader and the offset lookup with the C library, and checks which names, files
 * and rule texts are accepted. load_time_zone() turns a name into a zone, utc_offset_at() gives
 * its offset at an instant, and LibcZone supplies the expected answer. LibcZone works by changing
 * TZ for the whole process, so use() has to be called for a zone before offset_at() is asked about
 * it, and the zones are compared one after another.
 */
#include "base/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kibo::time {
namespace {

// The C library's offset of the zone at the instant, from the same zone files.
class LibcZone {
 public:
  LibcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Puts TZ back as it was, so that later tests in the same process see the original zone.
  ~LibcZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // The leading colon makes the C library take the rest as the name of a zone file, not as a rule;
  // "EST5EDT" could be read as either. tzset() is needed because localtime_r() need not look at TZ
  // again by itself.
  void use(const std::string& name) {
    ::setenv("TZ", (":" + name).c_str(), 1);
    ::tzset();
  }
  // Static because the zone in force belongs to the process, not to the object. The result is in
  // seconds east of UTC.
  static int64_t offset_at(int64_t t) {
    const time_t when = static_cast<time_t>(t);
    std::tm local{};
    ::localtime_r(&when, &local);
    return local.tm_gmtoff;
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ set to an empty string, so the
  // destructor removes the variable in the one case and restores it in the other.
  std::optional<std::string> saved_;
};

std::vector<std::string> listed_zones() {
  std::ifstream in(std::string(kZoneFolder) + "/zone1970.tab");
  std::vector<std::string> zones;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string codes, place, name;
    // The columns are country codes, coordinates, zone name and an optional remark. The first
    // three contain no blanks, so splitting at white space works and the remark stays unread.
    fields >> codes >> place >> name;
    zones.push_back(name);
  }
  return zones;
}

TEST(TimeZone, EveryListedZoneAgreesWithTheCLibraryFromThePastToBeyondItsTransitions) {
  const auto zones = listed_zones();
  // A table that could not be read gives an empty list, and the loop below would then pass without
  // comparing anything.
  ASSERT_GT(zones.size(), 300u);
  // 1901, 1970, 2001, 2026 summer and winter, 2036, and past the files' last transitions.
  const std::vector<int64_t> instants{-2'000'000'000, 0,          1'000'000'000, 1'782'000'000,
                                      1'798'000'000,  2'100'000'000, 2'300'000'000, 2'310'000'000,
                                      4'102'444'800,  4'118'000'000};
  LibcZone libc;
  for (const std::string& name : zones) {
    auto zone = load_time_zone(name);
    ASSERT_TRUE(zone) << name << ": " << zone.error();
    libc.use(name);
    for (int64_t t : instants) {
      EXPECT_EQ(utc_offset_at(*zone, t), LibcZone::offset_at(t)) << name << " at " << t;
    }
  }
}

TEST(TimeZone, SummerTimeChangesFallOnTheSameHalfHourAsTheCLibrarysUnderTheFooterRule) {
  // Northern and southern summers, summer time in winter (Dublin), half-hour offsets and
  // changes (Lord Howe, Chatham), and a change rule in the footer only, years 2045 to 2047.
  LibcZone libc;
  for (const std::string name : {"America/New_York", "Australia/Sydney", "Europe/Dublin",
                                 "Australia/Lord_Howe", "Pacific/Chatham", "America/Santiago",
                                 "Asia/Gaza", "America/Godthab"}) {
    auto zone = load_time_zone(name);
    ASSERT_TRUE(zone) << name;
    ASSERT_TRUE(zone->rule.has_value()) << name;
    libc.use(name);
    int mismatches = 0;
    // The range is 94'608'000 seconds, or 1095 days, which makes 52'560 half-hour steps for each
    // zone. The scan of a zone ends after three mismatches, so that a wrong rule does not flood
    // the output.
    for (int64_t t = 2'366'841'600; t < 2'461'449'600 && mismatches < 3; t += 1800) {
      const int64_t ours = utc_offset_at(*zone, t);
      const int64_t theirs = LibcZone::offset_at(t);
      if (ours != theirs) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << t << ": " << ours << " against " << theirs;
      }
    }
  }
}

TEST(TimeZone, NamesOutsideTheDatabaseAreNoZones) {
  // Some of these would lead to a real file, such as "America/../UTC", so the name itself has to
  // be checked and not just whether a file opens. Others name a folder, as "America" does, or a
  // table that describes no zone, as "zone1970.tab" does.
  for (const std::string name :
       {"", "Not/AZone", "America", "/etc/localtime", "../zoneinfo/UTC", "America/../UTC",
        "./UTC", "America//New_York", "posix/UTC", "posixrules", "right/UTC", "Factory",
        "zone1970.tab", "tzdata.zi", "UTC/"}) {
    EXPECT_FALSE(load_time_zone(name)) << "'" << name << "'";
  }
  // Older names and aliases load as well, and the zone keeps the name that was asked for:
  // "US/Eastern" is not replaced by "America/New_York".
  for (const std::string name : {"UTC", "Etc/UTC", "Asia/Tokyo", "US/Eastern", "EST5EDT"}) {
    auto zone = load_time_zone(name);
    ASSERT_TRUE(zone) << name;
    EXPECT_EQ(zone->name, name);
  }
}

TEST(TimeZone, AFileThatIsNoZoneFileOrIsCutShortIsRefused) {
  test::TempDir dir;
  std::ifstream source(std::string(kZoneFolder) + "/America/New_York", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  // If the source could not be read, the shortened copies would be empty and be refused for the
  // wrong reason.
  ASSERT_GT(whole.size(), 1000u);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  };
  write("Whole", whole);
  write("Cut", whole.substr(0, whole.size() / 2));
  // A zone file's header is 44 bytes long, so this copy announces data that never follows.
  write("Header", whole.substr(0, 44));
  write("Text", "TZ=UTC\n");
  // The file ends with a newline, the rule and another newline. Searching back from size - 2
  // passes over the last one and finds the one before the rule. Cutting there and adding a rule
  // with month 13 leaves the rest intact, so the rule alone can cause the refusal.
  write("BadRule", whole.substr(0, whole.rfind('\n', whole.size() - 2)) + "\nEST5EDT,M13.1.0,M11.1.0\n");
  const std::string folder = dir.path().string();
  // The full copy has to load from the same folder, which shows that the refusals below come from
  // the contents.
  EXPECT_TRUE(load_time_zone("Whole", folder));
  for (const std::string name : {"Cut", "Header", "Text", "BadRule", "Missing"}) {
    EXPECT_FALSE(load_time_zone(name, folder)) << name;
  }
}

TEST(TimeZone, RulesReadAsPosixWritesThem) {
  struct Case {
    std::string text;
    int64_t standard;
    std::optional<int64_t> summer;
  };
  // The text counts hours west of UTC as positive and the result counts seconds east, so the sign
  // flips: "JST-9" gives 32400 and "<-03>3" gives -10800. A second name without an offset means
  // one hour ahead, so EST5EDT is -5 and -4 hours. An offset of its own may also lie behind:
  // "IST-1GMT0" has 3600 as standard and 0 as summer.
  for (const Case& c : std::vector<Case>{
           {"UTC0", 0, std::nullopt},
           {"JST-9", 9 * 3600, std::nullopt},
           {"<-03>3", -3 * 3600, std::nullopt},
           {"<+0530>-5:30", 5 * 3600 + 1800, std::nullopt},
           {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600},
           {"EST5EDT", -5 * 3600, -4 * 3600},
           {"IST-1GMT0,M10.5.0,M3.5.0/1", 3600, 0},
           {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 10 * 3600 + 1800, 11 * 3600},
           {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", -4 * 3600, -3 * 3600},
           {"EET-2EEST,M3.4.4/-1,M10.4.4/-1", 2 * 3600, 3 * 3600},
           {"XXX3YYY,J60/2,300/1:30:15", -3 * 3600, -2 * 3600},
       }) {
    auto rule = parse_zone_rule(c.text);
    ASSERT_TRUE(rule) << c.text << ": " << rule.error();
    EXPECT_EQ(rule->standard_offset, c.standard) << c.text;
    EXPECT_EQ(rule->summer_offset, c.summer) << c.text;
  }
  // Each text breaks one rule: a name needs three characters, the offset is required and ends at
  // 24 hours, weeks run from 1 to 5, weekdays from 0 to 6, J days start at 1, and a change time
  // stays below 168 hours. A start without an end and leftover characters are refused as well.
  for (const std::string text : {"", "U0", "UTC", "UTC+", "UTC25", "<UT0", "EST5EDT,M3.2.0",
                                 "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
                                 "EST5EDT,J0,J365", "EST5EDT,M3.2.0/168,M11.1.0",
                                 "EST5EDT,M3.2.0,M11.1.0x"}) {
    EXPECT_FALSE(parse_zone_rule(text)) << "'" << text << "'";
  }
}

TEST(TimeZone, TheSystemZoneIsOneTheDatabaseKnows) {
  auto name = system_zone_name();
  ASSERT_TRUE(name.has_value());
  // The system's name has to pass the same checks as a name given by hand, so a path such as
  // "/etc/localtime" would fail here.
  EXPECT_TRUE(load_time_zone(*name)) << *name;
}

}  // namespace
}  // namespace kibo::time
