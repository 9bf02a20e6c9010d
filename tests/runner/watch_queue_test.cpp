// The watch-folder mission queue over real folders: one table of passes (stale claims,
// placeholders, ignored names, the address filter, order, quarantines), retention by the
// variable and its boundary, the claim time, a placeholder that materializes as a dataless
// file (a FIFO, whose read never ends), the delivery of results with return folders, sealed
// keys and results already delivered, and two processes passing over one folder.
#include "runner/watch/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission_result.h"
#include "runner/missions/mission_paths.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/mission_resume.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// This second is 2027-01-15T08:00:00 UTC, the text expected in updated_at below. File ages in the
// tests are given relative to it, so changing it means changing that text too.
constexpr int64_t kQueueNow = 1'800'000'000;

// Sets access and modification time to a whole second, on a link itself and not on its target. The
// assertion returns from this helper only, so the calling test runs on after a failure.
void set_queue_mtime(const fs::path& path, int64_t unix_secs) {
  const struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Whole seconds only; the nanoseconds are dropped. A failed lstat is reported, and the zeroed
// struct then gives 0.
int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

// Without a pair the mission is unaddressed and belongs in a file named by its id alone. With a
// pair, the file name has to carry the pair as well, as the misaddressed row below shows.
core::MissionEnvelope mission(const std::string& id,
                              std::optional<std::string> pair = std::nullopt) {
  core::MissionEnvelope m = testing::research_mission(id);
  m.target_pairing_id = std::move(pair);
  return m;
}

std::string envelope_text(const core::MissionEnvelope& m) { return core::serialize_mission_envelope(m); }

// Fixture for one watch folder on a manual clock. Clock, sleeper and folder are built from members
// declared before them, so the order matters. The lambda in lane captures this, so the fixture
// must not be copied or moved.
struct QueueFx {
  test::TestContext t{"kibo-queue"};
  time::ManualClock& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(kQueueNow));
  time::ManualSleeper sleeper{clock};
  fs::path folder = t.root() / "queue";
  LaneContext lane;
  std::vector<std::string> accepted;

  QueueFx() {
    fs::create_directories(folder);
    fs::create_directories(t.config_dir());
    lane.watch_folder = folder;
    lane.courier_health = core::courier_health_path(t.config_dir());
    lane.config_dir = t.config_dir();
    // Reads accepted at each call, so a row's setup can fill the list after construction and
    // before the pass.
    lane.accepted_pair_ids = [this] { return accepted; };
  }
  // A pending file, written `age` seconds before the clock's now.
  fs::path drop(const std::string& name, const std::string& text, int64_t age = 60) {
    // The default age of 60 seconds lies beyond the 10 seconds during which a file that does not
    // parse is left alone, so a broken file dropped without an age is judged in the first pass.
    const fs::path p = folder / name;
    test::write_file(p, text);
    set_queue_mtime(p, kQueueNow - age);
    return p;
  }
  // Runs one pass with the manual sleeper, so waiting for a placeholder takes no real time. Gives
  // the file names of the claims in the order the pass returned them, and an empty list after a
  // reported failure.
  std::vector<std::string> scan_ids() {
    auto claimed = scan_watch_folder(t.context(), lane, sleeper);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    std::vector<std::string> names;
    if (!claimed) return names;
    for (const auto& c : *claimed) names.push_back(fs::path(c.claimed_path).filename().string());
    return names;
  }
  core::CourierHealth health() const { return core::load_courier_health(lane.courier_health); }
};

using Names = std::vector<std::string>;

struct ScanRow {
  std::string name;
  std::function<void(QueueFx&)> setup;
  Names claimed;                                  // file names, in the returned order
  std::function<void(QueueFx&, const std::string& log)> check;  // may be empty
};

// Each row runs on a fresh fixture: setup fills the folder, one pass runs, and then the claimed
// names are compared before the row's own check looks at files, log and counters.
TEST(WatchQueue, OnePassOverEveryKindOfEntry) {
  const std::string ok = envelope_text(mission("m1"));
  const std::vector<ScanRow> rows = {
      {"a claim modified 7200 s ago stays, 7201 s ago goes back and is claimed again",
       [&](QueueFx& f) {
         fs::create_directories(inflight_dir(f.folder));
         test::write_file(inflight_dir(f.folder) / "x.vornmission", envelope_text(mission("x")));
         // The limit is exclusive: an age of exactly 7200 seconds keeps the claim, and 7201 sends
         // it back. The file put back is an ordinary candidate in the same pass, which is why y
         // appears among the claims. A time in the future gives no age past the limit, so z stays.
         set_queue_mtime(inflight_dir(f.folder) / "x.vornmission", kQueueNow - 7200);
         test::write_file(inflight_dir(f.folder) / "y.vornmission", envelope_text(mission("y")));
         set_queue_mtime(inflight_dir(f.folder) / "y.vornmission", kQueueNow - 7201);
         test::write_file(inflight_dir(f.folder) / "z.vornmission", envelope_text(mission("z")));
         set_queue_mtime(inflight_dir(f.folder) / "z.vornmission", kQueueNow + 9000);  // ahead: left
       },
       {"y.vornmission"},
       [](QueueFx& f, const std::string& log) {
         EXPECT_TRUE(fs::exists(inflight_dir(f.folder) / "x.vornmission"));
         EXPECT_TRUE(fs::exists(inflight_dir(f.folder) / "z.vornmission"));
         EXPECT_NE(log.find("re-queueing stale in-flight mission " +
                            (inflight_dir(f.folder) / "y.vornmission").string() +
                            " (drainer presumed crashed)"),
                   std::string::npos)
             << log;
         EXPECT_EQ(log.find("x.vornmission (drainer"), std::string::npos);
       }},
      {"a placeholder and its downloaded file are one candidate",
       [&](QueueFx& f) {
         // The placeholder's name is the real name with a leading dot and .icloud added. Both
         // entries stand for m1.vornmission, and since the real file is there the pass claims it
         // without a wait or a log line about the placeholder.
         f.drop("m1.vornmission", ok);
         f.drop(".m1.vornmission.icloud", "placeholder");
       },
       {"m1.vornmission"},
       [](QueueFx& f, const std::string& log) {
         EXPECT_TRUE(fs::exists(f.folder / ".m1.vornmission.icloud"));
         EXPECT_EQ(log.find("placeholder"), std::string::npos) << log;
       }},
      {"a placeholder alone waits the window and is looked at again next pass",
       [&](QueueFx& f) { f.drop(".m1.vornmission.icloud", "placeholder"); },
       {},
       [](QueueFx& f, const std::string& log) {
         EXPECT_NE(log.find("pending mission " + (f.folder / "m1.vornmission").string() +
                            " is an unmaterialized .icloud placeholder; requesting materialization"),
                   std::string::npos)
             << log;
         // The window is 5 seconds in slices of at most 250 ms, so at least 20 waits. The sum must
         // be exact: less would give up early, and more would hold up the other missions of the
         // pass.
         std::chrono::nanoseconds waited{0};
         for (auto w : f.sleeper.waits()) {
           EXPECT_LE(w, std::chrono::milliseconds(250));
           waited += w;
         }
         EXPECT_EQ(waited, std::chrono::seconds(5));
         EXPECT_FALSE(fs::exists(inflight_dir(f.folder) / "m1.vornmission"));
       }},
      {"other names are ignored",
       [&](QueueFx& f) {
         // The extension is matched by case, has to end the name and needs something before it.
         // The folder below has a fitting name but is no file, so it is not claimed either.
         f.drop("m1.VORNMISSION", ok);
         f.drop(".vornmission", ok);
         f.drop("m1.vornmission.txt", ok);
         fs::create_directories(f.folder / "dir.vornmission");
       },
       {},
       [](QueueFx& f, const std::string&) {
         EXPECT_TRUE(fs::exists(f.folder / "m1.VORNMISSION"));
         EXPECT_TRUE(fs::exists(f.folder / ".vornmission"));
         EXPECT_TRUE(fs::exists(f.folder / "m1.vornmission.txt"));
       }},
      {"a dotted name only for an accepted pair (after sanitize_file_stem)",
       [&](QueueFx& f) {
         // The accepted id pair.A becomes pair-A when sanitized, and that form is compared with
         // the file name. The mission for pairB stays where it is, for whoever accepts that pair,
         // and the undotted name is taken regardless of the list.
         f.accepted = {"pair.A"};
         f.drop("m1.pair-A.vornmission", envelope_text(mission("m1", "pair-A")));
         f.drop("m2.pairB.vornmission", envelope_text(mission("m2", "pairB")));
         f.drop("m3.vornmission", envelope_text(mission("m3")));
       },
       {"m1.pair-A.vornmission", "m3.vornmission"},
       [](QueueFx& f, const std::string&) { EXPECT_TRUE(fs::exists(f.folder / "m2.pairB.vornmission")); }},
      {"no accepted pairs: every dotted name is left alone",
       [&](QueueFx& f) {
         // The list of accepted pairs is empty here, which means that no address is accepted and
         // not that each one is.
         f.drop("m1.pairA.vornmission", envelope_text(mission("m1", "pairA")));
         f.drop("m3.vornmission", envelope_text(mission("m3")));
       },
       {"m3.vornmission"},
       nullptr},
      {"returned in byte order of the names",
       [&](QueueFx& f) {
         // Dropped in an order that differs from the expected one. In byte order the capital B
         // comes before the small a, so a sort that ignores case would fail this row.
         f.drop("b.vornmission", envelope_text(mission("b")));
         f.drop("a.vornmission", envelope_text(mission("a")));
         f.drop("B.vornmission", envelope_text(mission("B")));
       },
       {"B.vornmission", "a.vornmission", "b.vornmission"},
       nullptr},
      {"a misaddressed file goes to failed/ without log line or counter",
       [&](QueueFx& f) {
         f.accepted = {"pairA"};
         // Three ways to disagree: the envelope holds another id than the name, the envelope names
         // a pair that the file name lacks, and the file name carries a pair that the envelope
         // lacks.
         f.drop("m1.vornmission", envelope_text(mission("m2")));
         f.drop("m3.vornmission", envelope_text(mission("m3", "pairA")));
         f.drop("m4.pairA.vornmission", envelope_text(mission("m4")));
       },
       {},
       [](QueueFx& f, const std::string& log) {
         for (const char* stem : {"m1", "m3", "m4.pairA"}) {
           EXPECT_EQ(test::read_file(failed_dir(f.folder) / (std::string(stem) + ".error.txt")),
                     "mission target and filename address do not match")
               << stem;
           EXPECT_TRUE(fs::exists(failed_dir(f.folder) / (std::string(stem) + ".vornmission")));
         }
         // The health file is first created by a counted event, so its absence shows that neither
         // the invalid nor the unreadable counter was touched.
         EXPECT_FALSE(fs::exists(f.lane.courier_health));
         EXPECT_EQ(log, "");
       }},
      {"a file that is not JSON is quarantined and counted",
       [&](QueueFx& f) { f.drop("bad.vornmission", "not json {"); },
       {},
       [](QueueFx& f, const std::string& log) {
         // The reason file holds a fixed prefix and the parser's message. The size check makes
         // sure that a message follows, without tying the test to its wording.
         const std::string reason = test::read_file(failed_dir(f.folder) / "bad.error.txt");
         EXPECT_TRUE(reason.starts_with("invalid mission envelope: ")) << reason;
         EXPECT_GT(reason.size(), std::string("invalid mission envelope: ").size());
         const core::CourierHealth h = f.health();
         EXPECT_EQ(h.invalid_quarantined, 1u);
         EXPECT_EQ(h.unreadable_skipped, 0u);
         // Health record and log name the path in inflight/, because the file was claimed before
         // it was read. It has since moved on to failed/, so this path no longer exists when
         // someone reads the message.
         const std::string claimed = (inflight_dir(f.folder) / "bad.vornmission").string();
         EXPECT_EQ(h.last_invalid_quarantine,
                   claimed + ": " + reason.substr(std::string("invalid mission envelope: ").size()));
         EXPECT_EQ(h.updated_at, "2027-01-15T08:00:00+00:00");
         EXPECT_NE(log.find("quarantining invalid mission " + claimed + ": "), std::string::npos);
       }},
      // Mended: a file still being written was claimed half-written and quarantined.
      {"a file that does not parse and changed moments ago is left for the next pass",
       [&](QueueFx& f) { f.drop("half.vornmission", "{\"schema\": \"vorn.miss", 9); },
       {},
       [](QueueFx& f, const std::string& log) {
         EXPECT_EQ(test::read_file(f.folder / "half.vornmission"), "{\"schema\": \"vorn.miss");
         // The modification time must survive the look at the file. If a pass renewed it, the 10
         // seconds would start again each time and a file that stays broken would never be
         // quarantined.
         EXPECT_EQ(mtime_of(f.folder / "half.vornmission"), kQueueNow - 9) << "its age keeps counting";
         EXPECT_FALSE(fs::exists(inflight_dir(f.folder) / "half.vornmission"));
         EXPECT_FALSE(fs::exists(failed_dir(f.folder)));
         EXPECT_FALSE(fs::exists(f.lane.courier_health));
         EXPECT_EQ(log.find("quarantining"), std::string::npos) << log;
       }},
      {"a file that does not parse and has not changed for 10 s is quarantined",
       [&](QueueFx& f) { f.drop("half.vornmission", "{\"schema\": \"vorn.miss", 10); },
       {},
       [](QueueFx& f, const std::string&) {
         EXPECT_FALSE(fs::exists(f.folder / "half.vornmission"));
         EXPECT_TRUE(fs::exists(failed_dir(f.folder) / "half.vornmission"));
         EXPECT_EQ(f.health().invalid_quarantined, 1u);
       }},
      {"a file over the bounded-read limit is unreadable",
       [&](QueueFx& f) { f.drop("big.vornmission", std::string((4u << 20) + 1, ' ')); },
       {},
       [](QueueFx& f, const std::string& log) {
         EXPECT_EQ(test::read_file(failed_dir(f.folder) / "big.error.txt"),
                   "unreadable mission file: bounded file read exceeded 4194304 bytes");
         const core::CourierHealth h = f.health();
         EXPECT_EQ(h.unreadable_skipped, 1u);
         const std::string claimed = (inflight_dir(f.folder) / "big.vornmission").string();
         EXPECT_EQ(h.last_unreadable_error, claimed + ": bounded file read exceeded 4194304 bytes");
         EXPECT_NE(log.find("claimed mission " + claimed + " unreadable: "), std::string::npos);
       }},
      {"a quarantined file loses its sealed key",
       [&](QueueFx& f) {
         // Valid JSON but not a full envelope, so it is quarantined. Since it can still be parsed,
         // the key is cut out of the kept copy and a marker put in its place.
         f.drop("sk.vornmission", R"({"schema":"vorn.mission/1","sealed_key":{"k":"secret"}})");
       },
       {},
       [](QueueFx& f, const std::string&) {
         const std::string kept = test::read_file(failed_dir(f.folder) / "sk.vornmission");
         EXPECT_EQ(kept.find("secret"), std::string::npos) << kept;
         EXPECT_NE(kept.find("\"sealed_key_removed\": true"), std::string::npos) << kept;
       }},
  };
  for (const ScanRow& row : rows) {
    SCOPED_TRACE(row.name);
    QueueFx f;
    f.clock.set(time::Timestamp::from_unix_seconds(kQueueNow));
    row.setup(f);
    std::string log;
    Names claimed;
    {
      // The capture spans the pass alone. Some rows expect an empty log, so output from setup or
      // from the checks must stay out of it.
      test::StderrCapture capture;
      claimed = f.scan_ids();
      log = capture.text();
    }
    EXPECT_EQ(claimed, row.claimed) << log;
    for (const std::string& name : claimed) {
      EXPECT_FALSE(fs::exists(f.folder / name)) << name;
      // The claim stamps the file with the current time. The stale rule measures from this stamp,
      // so a claim that kept the time of writing could look abandoned at once.
      EXPECT_EQ(mtime_of(inflight_dir(f.folder) / name), kQueueNow) << "claimed at the clock's now";
    }
    if (row.check) row.check(f, log);
  }
}

TEST(WatchQueue, RetentionDaysAndItsBoundary) {
  struct Row {
    std::optional<std::string> value;
    uint64_t days;
  };
  // An unset, empty, non-numeric, negative or overflowing value falls back to 14 days; the last
  // row is larger than 64 bits can hold. Space around the number is trimmed, the Unicode em space
  // included, and a plus sign is accepted. Zero is a valid value of its own.
  const Row rows[] = {{std::nullopt, 14}, {"", 14}, {"abc", 14}, {"-3", 14}, {" 7 ", 7},
                      {"+7", 7},          {"0", 0}, {"\u20037\u2003", 7}, {"99999999999999999999", 14}};
  for (const Row& row : rows) {
    QueueFx f;
    f.t.set_env("KIBO_MISSION_RETENTION_DAYS", row.value);
    EXPECT_EQ(mission_retention_days(f.t.context()), row.days) << row.value.value_or("(unset)");
    // Files one second inside and one second past the retention, in both folders.
    const int64_t limit = static_cast<int64_t>(row.days == 0 ? 14 : row.days) * 86'400;
    for (const fs::path& sub : {processed_dir(f.folder), failed_dir(f.folder)}) {
      test::write_file(sub / "kept.vornmission", "{}");
      set_queue_mtime(sub / "kept.vornmission", kQueueNow - limit);
      test::write_file(sub / "old.error.txt", "reason");
      set_queue_mtime(sub / "old.error.txt", kQueueNow - limit - 1);
    }
    f.scan_ids();
    for (const fs::path& sub : {processed_dir(f.folder), failed_dir(f.folder)}) {
      EXPECT_TRUE(fs::exists(sub / "kept.vornmission")) << row.value.value_or("(unset)");
      // The old file survives only where the value is 0, in processed/ and failed/ alike.
      EXPECT_EQ(fs::exists(sub / "old.error.txt"), row.days == 0) << row.value.value_or("(unset)");
    }
  }
}

// Mended: the claim is a rename, which keeps the time the file was written; a mission that
// waited three hours in the queue was re-queued by the next pass while it ran.
TEST(WatchQueue, AMissionThatWaitedHoursIsNotRequeuedRightAfterItsClaim) {
  QueueFx f;
  // Three hours is 10800 seconds, beyond the 7200 after which a claim is stale. Only the new time
  // stamp at the claim keeps the second pass, five seconds later, from taking the mission back.
  f.drop("late.vornmission", envelope_text(mission("late")), 3 * 3600);
  EXPECT_EQ(f.scan_ids(), Names{"late.vornmission"});
  f.clock.advance(std::chrono::seconds(5));
  f.drop("next.vornmission", envelope_text(mission("next")));
  EXPECT_EQ(f.scan_ids(), Names{"next.vornmission"});  // another process's pass meanwhile
  EXPECT_TRUE(fs::exists(inflight_dir(f.folder) / "late.vornmission"));
  EXPECT_FALSE(fs::exists(f.folder / "late.vornmission"));
}

// Makes the placeholder's file appear, as a FIFO that no one writes (its read never ends, as
// the read of a dataless file does not), at the first wait; then sleeps for real.
class MaterializingSleeper final : public time::Sleeper {
 public:
  explicit MaterializingSleeper(fs::path fifo) : fifo_(std::move(fifo)) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    if (!made_) {
      made_ = true;
      EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    // A real sleep, because the test measures the window on the steady clock. As a result this
    // test takes at least five seconds.
    std::this_thread::sleep_for(d);
  }

 private:
  fs::path fifo_;
  bool made_ = false;
};

TEST(WatchQueue, AFileThatStaysDatalessGoesBackToTheQueueAfterTheWindow) {
  test::TestContext t{"kibo-queue-fifo"};
  const fs::path folder = t.root() / "queue";
  fs::create_directories(folder);
  test::write_file(folder / ".f1.vornmission.icloud", "placeholder");
  LaneContext lane;
  lane.watch_folder = folder;
  lane.courier_health = core::courier_health_path(t.config_dir());
  lane.config_dir = t.config_dir();
  MaterializingSleeper sleeper(folder / "f1.vornmission");
  std::string log;
  // Starts with an empty success so that the real result can be assigned inside the capture's
  // scope and checked after it.
  Result<std::vector<ClaimedMission>> claimed = std::vector<ClaimedMission>{};
  const auto start = std::chrono::steady_clock::now();
  {
    test::StderrCapture capture;
    claimed = scan_watch_folder(t.context(), lane, sleeper);
    log = capture.text();
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->empty());
  const fs::path inflight = inflight_dir(folder) / "f1.vornmission";
  EXPECT_NE(log.find("claimed mission " + inflight.string() +
                     " is a dataless iCloud placeholder; requesting materialization"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("mission " + inflight.string() +
                     " still dataless after the retry window; re-queueing for a later cycle"),
            std::string::npos)
      << log;
  // Looks at the directory entry without opening it. Opening a FIFO for reading would block the
  // test, as it has no writer.
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "f1.vornmission").c_str(), &st), 0) << "back in the queue";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(inflight));
  // Being dataless is no fault of the mission: the file goes back to the queue, no quarantine
  // folder is made, and nothing is counted, so a later pass can try again.
  EXPECT_FALSE(fs::exists(failed_dir(folder)));
  EXPECT_FALSE(fs::exists(lane.courier_health)) << "not counted as unreadable";
  EXPECT_GE(spent, std::chrono::seconds(5)) << "the whole window was waited";
}

// Mended: a runner that started with claims left in inflight/ said nothing of them.
TEST(WatchQueue, ClaimsFoundAtStartAreLoggedWithWhenTheyRunAgain) {
  QueueFx f;
  test::write_file(inflight_dir(f.folder) / "left.vornmission", envelope_text(mission("left")));
  // The claim is 60 seconds old, so it becomes stale 7140 seconds from now. The log gives that
  // moment as claim time plus 7200, which is not the same as the start of the runner plus 7200.
  set_queue_mtime(inflight_dir(f.folder) / "left.vornmission", kQueueNow - 60);
  // A file in inflight/ without the mission extension is no claim and must not be announced as
  // one.
  test::write_file(inflight_dir(f.folder) / "notes.txt", "not a mission");
  std::string log;
  {
    test::StderrCapture capture;
    log_interrupted_claims(f.t.context(), f.folder);
    log = capture.text();
  }
  EXPECT_NE(log.find("mission " + (inflight_dir(f.folder) / "left.vornmission").string() +
                     " was claimed by a run that ended before it finished; it goes back to the "
                     "queue after " + time::format_rfc3339(time::Timestamp::from_unix_seconds(kQueueNow - 60 + 7200)) +
                     " and runs then"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("notes.txt"), std::string::npos) << log;
}

// Mended: the runner's folder lane knew claims only by their age. A drain of an MCP server
// that was gone left its claims for two hours, and the runner's start called a live drain's
// claims interrupted. Now, at start and in every pass, the claims a gone holder of this boot
// names go back at once, a live holder's and another machine's stay unreported, and claims no
// record names keep the age rule.
TEST(WatchQueue, ClaimsAreJudgedByTheirHoldersRecord) {
  // The identities are those of the machine that runs the test, because the code compares a record
  // with its own. A made-up value stands only in the rows about another boot or another machine.
  const std::string boot = process::boot_identity().value();
  const std::string machine = process::machine_identity().value();
  // BackNow returns the claim to the queue at once. Stays leaves it to the age rule and mentions
  // it at start, and StaysUnreported leaves it without a word.
  enum class Fate : uint8_t { BackNow, Stays, StaysUnreported };
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> record;  // its machine and boot
    // Whether the holder's record is locked while the code runs. The rows for a live and a gone
    // holder differ in nothing else, so the lock decides between them and not the process number
    // in the record.
    bool locked;
    Fate fate;
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, false, Fate::Stays},
      {"a live holder", std::pair{machine, boot}, true, Fate::StaysUnreported},
      {"a holder that is gone", std::pair{machine, boot}, false, Fate::BackNow},
      {"a holder of an earlier boot", std::pair{machine, std::string("an-earlier-boot")}, false,
       Fate::BackNow},
      {"a holder of another machine", std::pair{std::string("elsewhere"), std::string("its-boot")},
       false, Fate::StaysUnreported},
  };
  const std::string interrupted = " was claimed by a run that ended before it finished";
  for (const bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? " at start" : " in a pass"));
      QueueFx f;
      const fs::path claimed = inflight_dir(f.folder) / "left.vornmission";
      test::write_file(claimed, envelope_text(mission("left")));
      // Far younger than the 7200 second limit, so the age rule alone would leave each of these
      // claims in place. Whatever goes back does so because of its record.
      set_queue_mtime(claimed, kQueueNow - 60);
      const fs::path record = holders_dir(f.folder) / "h.holder";
      int lock = -1;
      if (c.record) {
        // The record names its process, machine and boot and then the claim by file name. The
        // number 4242 is only text here; the test finds it again in the log line.
        test::write_file(record, "kibo-holder 1\npid 4242\nmachine " + c.record->first + "\nboot " +
                                     c.record->second + "\nclaim left.vornmission\n");
        if (c.locked) {
          // A flock belongs to the open file and not to the process. This separate open therefore
          // blocks an attempt by the code under test even though both run in one process, just as
          // another process would.
          lock = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
      }
      std::string log;
      std::vector<std::string> ids;
      {
        test::StderrCapture capture;
        if (at_start) {
          log_interrupted_claims(f.t.context(), f.folder);
        } else {
          ids = f.scan_ids();
        }
        log = capture.text();
      }
      // Held until the call has returned, since closing releases the lock and would turn the live
      // holder into a gone one.
      if (lock >= 0) ::close(lock);
      if (c.fate == Fate::BackNow) {
        EXPECT_NE(log.find("re-queueing in-flight mission " + claimed.string() +
                           " of a run that ended before it finished (process 4242)"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fs::exists(record)) << "the gone holder's record is removed";
        if (at_start) {
          EXPECT_TRUE(fs::exists(f.folder / "left.vornmission"));
          EXPECT_FALSE(fs::exists(claimed));
        } else {
          // Back in the queue, and claimed again by this very pass.
          EXPECT_EQ(ids, std::vector<std::string>{"left.vornmission"});
        }
        EXPECT_EQ(log.find(interrupted), std::string::npos) << log;
        continue;
      }
      EXPECT_TRUE(fs::exists(claimed));
      EXPECT_TRUE(ids.empty());
      EXPECT_EQ(fs::exists(record), c.record.has_value());
      EXPECT_EQ(log.find("re-queueing"), std::string::npos) << log;
      if (at_start) {
        // At start only the claim without a record is called interrupted. For a live holder that
        // would be wrong, and for another machine it cannot be known from here.
        EXPECT_EQ(log.find(interrupted) != std::string::npos, c.fate == Fate::Stays) << log;
      }
    }
  }
}

// ---------------------------------------------------------------- delivery

struct Delivery : QueueFx {
  // Puts the file where a pass would have left it, under the sanitized name. A text of its own
  // lets a test store bytes that differ from the envelope in the claim; empty text means the
  // serialized envelope.
  ClaimedMission claim(const core::MissionEnvelope& m, const std::string& text = "") {
    const fs::path p = inflight_dir(folder) / mission_file_name(m.mission_id, m.target_pairing_id);
    test::write_file(p, text.empty() ? envelope_text(m) : text);
    return ClaimedMission{m, p.string()};
  }
  // The engine name ends up in the result file, so tests that deliver twice use it to tell which
  // run's result was kept.
  core::ResultEnvelope result_of(const core::MissionEnvelope& m, std::string engine = "stub") {
    return core::build_result_envelope(clock, m.mission_id, std::move(engine),
                                       json::Value(json::Object{{"topic", m.spec.topic}}),
                                       std::nullopt);
  }
  core::ResultEnvelope read_result(const fs::path& p) {
    auto r = core::parse_result_envelope(test::read_file(p));
    EXPECT_TRUE(r) << p;
    return r ? *r : core::ResultEnvelope{};
  }
};

TEST(WatchQueue, ResultsGoToAllowedReturnFoldersAndRefusalsLeaveANote) {
  const test::TempDir outside_dir("kibo-outside");
  const fs::path outside = outside_dir.path();
  struct Row {
    std::string name;
    std::optional<core::ReturnChannel> ret;
    std::string folder;  // relative to the watch folder
    // Set only where an address is refused, which calls for a note and a log line. Rows that
    // simply fall back to the watch folder leave it empty and expect neither.
    std::optional<std::string> refused_address;
  };
  // Only the folder and icloud channels use the address. An address of spaces or another channel
  // is treated like no return at all, while an address that leads outside is refused. In all of
  // these the result still lands in the watch folder, so it is not lost.
  const std::vector<Row> rows = {
      {"folder channel, sub-folder created", core::ReturnChannel{"folder", "results"}, "results", {}},
      {"icloud channel, absolute inside", core::ReturnChannel{"icloud", "@/deep/er"}, "deep/er", {}},
      {"../elsewhere is outside", core::ReturnChannel{"folder", "../elsewhere"}, "", "../elsewhere"},
      {"an absolute path outside", core::ReturnChannel{"folder", outside.string()}, "",
       outside.string()},
      {"a link inside that leads outside", core::ReturnChannel{"folder", "link/x"}, "", "link/x"},
      {"an address of only spaces", core::ReturnChannel{"folder", "   "}, "", {}},
      {"another channel", core::ReturnChannel{"mail", "results"}, "", {}},
      {"no return", std::nullopt, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Delivery f;
    // Makes link/x look like a path inside the watch folder while it leads outside. A check of the
    // text alone would accept it; the link has to be resolved.
    fs::create_symlink(outside, f.folder / "link");
    core::MissionEnvelope m = mission("a/b c");
    m.return_channel = row.ret;
    if (m.return_channel && m.return_channel->address.starts_with("@")) {
      // The absolute path is known only once the row's folder exists, so the table writes @ for
      // it. Dropping the first two characters turns @/deep/er into deep/er below that folder.
      m.return_channel->address = (f.folder / m.return_channel->address.substr(2)).string();
    }
    const ClaimedMission c = f.claim(m);
    core::ResultEnvelope r = f.result_of(m);
    // One refused row already carries an engine error, to show that the note is appended: "engine
    // said no; return.address refused: ...". The other refused rows have the note alone.
    r.error = row.name == "../elsewhere is outside" ? std::optional<std::string>("engine said no")
                                                    : std::nullopt;
    std::string log;
    {
      test::StderrCapture capture;
      ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, c, r));
      log = capture.text();
    }
    const fs::path dir = row.folder.empty() ? f.folder : f.folder / row.folder;
    const core::ResultEnvelope written = f.read_result(dir / "a-b-c.result.json");
    EXPECT_TRUE(fs::exists(dir / "a-b-c.result.signed.json"));
    EXPECT_NE(test::read_file(dir / "a-b-c.result.signed.json").find("\"payload\""), std::string::npos);
    // The source moves to processed/ even after a refused address, as the result was delivered and
    // the mission must not run again.
    EXPECT_TRUE(fs::exists(processed_dir(f.folder) / "a-b-c.vornmission"));
    EXPECT_FALSE(fs::exists(c.claimed_path));
    if (row.refused_address) {
      const std::string reason =
          "unsigned return.address '" + *row.refused_address + "' is outside the watched folder";
      const std::string note = "return.address refused: " + reason + "; result written to the watch folder";
      EXPECT_EQ(written.error, r.error ? *r.error + "; " + note : note);
      EXPECT_NE(log.find("mission a/b c: " + reason + "; result written to the watch folder instead"),
                std::string::npos)
          << log;
      // Checked in each refused row, so neither the absolute address nor the link may leave even
      // an empty folder outside.
      EXPECT_TRUE(fs::is_empty(outside));
    } else {
      EXPECT_EQ(written.error, std::nullopt);
      EXPECT_EQ(log, "");
    }
  }
}

TEST(WatchQueue, ResultFilesAreNamedByTheSanitizedMissionId) {
  Delivery f;
  // Characters that do not belong in a file stem become hyphens, the dot among them, since a dot
  // in a mission's file name marks a pair. An empty id becomes the word mission. Result, signed
  // twin and source share the stem.
  for (const auto& [id, stem] : std::vector<std::pair<std::string, std::string>>{
           {"a/b c", "a-b-c"}, {"", "mission"}, {"x.y", "x-y"}}) {
    const core::MissionEnvelope m = mission(id);
    ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m), f.result_of(m)));
    EXPECT_TRUE(fs::exists(f.folder / (stem + ".result.json"))) << id;
    EXPECT_TRUE(fs::exists(f.folder / (stem + ".result.signed.json"))) << id;
    EXPECT_TRUE(fs::exists(processed_dir(f.folder) / (stem + ".vornmission"))) << id;
  }
}

TEST(WatchQueue, TheSealedKeyNeverReachesProcessedAndOtherFilesMoveByteForByte) {
  Delivery f;
  core::MissionEnvelope m = mission("sk");
  const std::string with_key = envelope_text(m);
  auto v = json::parse(with_key);
  ASSERT_TRUE(v);
  // Added to the parsed JSON because the mission was built without a key. The claim then holds a
  // file with more in it than the parsed envelope handed to the delivery.
  v->as_object().push_back("sealed_key", json::Value(json::Object{{"ct", json::Value("SECRET")}}));
  ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m, json::write(*v)), f.result_of(m)));
  const std::string kept = test::read_file(processed_dir(f.folder) / "sk.vornmission");
  EXPECT_EQ(kept.find("SECRET"), std::string::npos);
  // Searched with its closing quote, because the marker sealed_key_removed begins with the same
  // letters and is expected to be there.
  EXPECT_EQ(kept.find("\"sealed_key\""), std::string::npos);
  auto parsed = json::parse(kept);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->find("sealed_key_removed"), json::Value(true));
  EXPECT_EQ(parsed->find("mission_id")->as_string(), "sk");

  core::MissionEnvelope plain = mission("plain");
  // Two extra newlines would not survive parsing and writing again. Finding them in processed/
  // proves that a file without a key is moved and not rewritten.
  const std::string odd = envelope_text(plain) + "\n\n";
  ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(plain, odd), f.result_of(plain)));
  EXPECT_EQ(test::read_file(processed_dir(f.folder) / "plain.vornmission"), odd);
}

TEST(WatchQueue, AKeyThatCannotBeStrippedTakesItsFileAlong) {
  Delivery f;
  const fs::path p = inflight_dir(f.folder) / "sk.vornmission";
  test::write_file(p, R"({"mission_id":"sk","sealed_key":"SECRET"})");
  // In a child whose files may not grow past 16 bytes, the rewrite without the key fails.
  const auto outcome = test::run_in_processes(1, [&](int, std::string& out) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The log goes into a pipe: the size limit would stop a file taking it.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 3;
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The limit applies to files that this child writes. With the signal for it ignored, a write
    // past 16 bytes fails with an error instead of ending the process, so the code's own handling
    // of a failed rewrite runs.
    const struct rlimit small {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    const Status moved = strip_sealed_key(f.t.context(), p, processed_dir(f.folder));
    ::close(pipe_fds[1]);
    ::close(STDERR_FILENO);
    // Reading ends only when no write end is open, so both the pipe's own descriptor and the copy
    // on stderr are closed first. The log is read after the call, so it has to fit into the pipe's
    // buffer.
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Exit code 1 is the expected end: the move reports failure. The 3 above stands for a setup
    // that failed, so the two cannot be confused.
    return moved ? 0 : 1;
  });
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].exit_code, 1) << "the move of a deleted file fails";
  // The file is in neither folder afterwards. When the key cannot be taken out, losing the mission
  // file is preferred to keeping the key on disk.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(processed_dir(f.folder) / "sk.vornmission"));
  EXPECT_NE(outcome[0].output.find("could not remove the sealed key from " + p.string() +
                                   "; deleting the file"),
            std::string::npos)
      << outcome[0].output;
}

// Mended: a second delivery of a completed mission answered "kibo-mcp/already-processed" and
// that answer replaced the real result.
TEST(WatchQueue, AMissionDeliveredAgainLeavesTheFirstResultUntouched) {
  Delivery f;
  const core::MissionEnvelope m = mission("twice");
  ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m), f.result_of(m, "real-run")));
  // The exact bytes of the result and its signed twin are kept, so even a rewrite with equal
  // content but a new time would be noticed.
  const std::string first = test::read_file(f.folder / "twice.result.json");
  const std::string first_twin = test::read_file(f.folder / "twice.result.signed.json");

  // The mission arrives again; its run answers with the refusal, and a spool is left.
  const fs::path spool = mission_resume_file(mission_resume_dir(f.t.config_dir()),
                                             mission_resume_marker_for(m), kSpoolSuffix);
  test::write_file(spool, "{}");
  const ClaimedMission again = f.claim(m);
  std::string log;
  {
    test::StderrCapture capture;
    ASSERT_TRUE(persist_folder_result(
        f.t.context(), f.lane, again,
        core::not_run_result(f.clock, m, "kibo-mcp/already-processed", "already", "journal")));
    log = capture.text();
  }
  EXPECT_EQ(test::read_file(f.folder / "twice.result.json"), first);
  EXPECT_EQ(test::read_file(f.folder / "twice.result.signed.json"), first_twin);
  // Although its result is discarded, the second delivery counts as done: the claim moves to
  // processed/ and the spool is removed. A claim left behind would become stale and be run again.
  EXPECT_FALSE(fs::exists(again.claimed_path));
  EXPECT_TRUE(fs::exists(processed_dir(f.folder) / "twice.vornmission"));
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_NE(log.find((f.folder / "twice.result.json").string()), std::string::npos) << log;
}

// Mended: on the plain lane a mission copied back into the folder ran again and its new result
// was thrown away. There the new result replaces the old one; the addressed lane, which runs a
// mission once under the journal, keeps the first.
TEST(WatchQueue, ASecondRunOnThePlainLaneReplacesTheResultAndTheAddressedLaneKeepsTheFirst) {
  for (const bool addressed : {false, true}) {
    SCOPED_TRACE(addressed);
    Delivery f;
    // The one setting that differs between the two rounds. Both deliveries are real runs here, not
    // refusals, and a refusal gives way to an existing result without this flag being set by the
    // test.
    f.lane.keeps_first_result = addressed;
    const core::MissionEnvelope m = mission("again");
    ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m), f.result_of(m, "first-run")));
    const std::string first_twin = test::read_file(f.folder / "again.result.signed.json");
    ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m), f.result_of(m, "second-run")));
    const std::string kept = f.read_result(f.folder / "again.result.json").runner.engine;
    const std::string twin = test::read_file(f.folder / "again.result.signed.json");
    EXPECT_EQ(kept, addressed ? "first-run" : "second-run");
    // The signed twin has to follow the plain file: both kept or both replaced. A mix would pair a
    // result with the signature of another run.
    EXPECT_EQ(twin == first_twin, addressed);
    EXPECT_NE(twin.find(addressed ? "first-run" : "second-run"), std::string::npos) << twin;
    EXPECT_TRUE(fs::exists(processed_dir(f.folder) / "again.vornmission"));
  }
}

// A second delivery refused while the first run was still going wrote its refusal first; the
// first run's real result, arriving later, must not be kept off disk by it.
TEST(WatchQueue, TheRealResultReplacesARefusalWrittenWhileItRan) {
  // Three deliveries of one mission: a refusal, the real result and a refusal again. The first is
  // written because nothing is there yet, the second replaces it, and the third changes nothing.
  // What counts is the kind of result and not which came first.
  Delivery f;
  const core::MissionEnvelope m = mission("racing");
  ASSERT_TRUE(persist_folder_result(
      f.t.context(), f.lane, f.claim(m),
      core::not_run_result(f.clock, m, "kibo-mcp/already-processed", "already", "journal")));
  const std::string refusal = test::read_file(f.folder / "racing.result.json");
  ASSERT_NE(refusal.find("kibo-mcp/already-processed"), std::string::npos);

  ASSERT_TRUE(persist_folder_result(f.t.context(), f.lane, f.claim(m), f.result_of(m, "real-run")));
  const std::string delivered = test::read_file(f.folder / "racing.result.json");
  EXPECT_EQ(delivered.find("kibo-mcp/already-processed"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("real-run"), std::string::npos) << delivered;
  // The twin must lose the refusal as well, or the two files would tell different stories about
  // the same mission.
  EXPECT_EQ(test::read_file(f.folder / "racing.result.signed.json").find("kibo-mcp/already-processed"),
            std::string::npos);

  // A later refusal still leaves the real result alone.
  ASSERT_TRUE(persist_folder_result(
      f.t.context(), f.lane, f.claim(m),
      core::not_run_result(f.clock, m, "kibo-mcp/already-processed", "again", "journal")));
  EXPECT_EQ(test::read_file(f.folder / "racing.result.json"), delivered);
}

TEST(WatchQueue, QuarantineAndDropWriteTheirReasonsUnderTheSanitizedId) {
  Delivery f;
  const core::MissionEnvelope m = mission("q/1");
  // Both calls move the claim to failed/ and write a reason beside it, but with different endings:
  // persist-error.txt for a result that could not be stored and unauthorized.txt for a mission
  // that was refused. The slash in q/1 and the space in d 2 become hyphens in all names.
  ASSERT_TRUE(quarantine_unpersisted_mission(f.t.context(), f.folder, f.claim(m), "persist reason"));
  EXPECT_EQ(test::read_file(failed_dir(f.folder) / "q-1.persist-error.txt"), "persist reason");
  const core::MissionEnvelope d = mission("d 2");
  ASSERT_TRUE(drop_unauthorized_mission(f.t.context(), f.folder, f.claim(d), "drop reason"));
  EXPECT_EQ(test::read_file(failed_dir(f.folder) / "d-2.unauthorized.txt"), "drop reason");
  EXPECT_TRUE(fs::exists(failed_dir(f.folder) / "q-1.vornmission"));
  EXPECT_TRUE(fs::exists(failed_dir(f.folder) / "d-2.vornmission"));
  EXPECT_FALSE(fs::exists(f.folder / "q-1.result.json"));
  // Already gone: nothing to move, the reason is still written.
  ClaimedMission gone{mission("gone"), (inflight_dir(f.folder) / "gone.vornmission").string()};
  // A claim may have been taken back by another pass in the meantime. The missing source is no
  // error, so the caller still gets success and the reason stays on record.
  EXPECT_TRUE(drop_unauthorized_mission(f.t.context(), f.folder, gone, "r"));
  EXPECT_EQ(test::read_file(failed_dir(f.folder) / "gone.unauthorized.txt"), "r");
}

TEST(WatchQueue, TheMissionExtensionAndLexicalNormalization) {
  // The extension is removed as often as it ends the name, so a doubled one leaves just a. A name
  // that does not end in it comes back whole, which means the result alone does not say whether
  // the extension was there.
  EXPECT_EQ(find_mission_extension("a.vornmission.vornmission"), "a");
  EXPECT_EQ(find_mission_extension("m1.pairA.vornmission"), "m1.pairA");
  EXPECT_EQ(find_mission_extension("m1.vornmission.txt"), "m1.vornmission.txt");
  EXPECT_EQ(find_mission_extension(".vornmission"), "");
  // Works on the text without touching the disk. The three .. steps remove b, then a, and then
  // have nothing left, so the path stays at the root and c is added.
  EXPECT_EQ(normalize_path_lexically("/a/./b/../../../c"), fs::path("/c"));
  // A leading .. in a relative path is dropped and not kept, so the result differs from what
  // fs::path::lexically_normal gives.
  EXPECT_EQ(normalize_path_lexically("../a/b/.."), fs::path("a"));
}

// Two processes pass over one folder of many missions at once, each running and delivering
// what it claimed: every mission is claimed by exactly one of them and delivered once.
TEST(WatchQueue, TwoProcessesOverOneFolderClaimEachMissionOnce) {
  test::TestContext t{"kibo-queue-two"};
  const fs::path folder = t.root() / "queue";
  // Enough files for the two processes to meet in the middle of a pass. The context keeps the real
  // clock here, so the files are only moments old, but they parse and are therefore claimed
  // without a waiting time.
  constexpr int kMissions = 60;
  for (int i = 0; i < kMissions; ++i) {
    const std::string id = "m" + std::to_string(i);
    test::write_file(folder / (id + ".vornmission"), envelope_text(mission(id)));
  }
  LaneContext lane;
  lane.watch_folder = folder;
  lane.courier_health = core::courier_health_path(t.config_dir());
  lane.config_dir = t.config_dir();
  const auto outcomes = test::run_in_processes(2, [&](int, std::string& out) {
    // Further passes pick up whatever an earlier one left. They also run while the other process
    // still holds claims, which must not be mistaken for those of a run that ended.
    for (int pass = 0; pass < 3; ++pass) {
      auto claimed = scan_watch_folder(t.context(), lane);
      if (!claimed) return 1;
      for (const ClaimedMission& c : *claimed) {
        // The children share no memory with the test, so each reports its claims as lines of text.
        // The id is noted before the delivery, so a claim counts even if persisting it fails.
        out += c.mission.mission_id + "\n";
        const std::string pid = std::to_string(::getpid());
        auto r = core::build_result_envelope(*t.context().clock, c.mission.mission_id, pid,
                                             json::Value(json::Object{}), std::nullopt);
        if (!persist_folder_result(t.context(), lane, c, r)) return 2;
      }
    }
    return 0;
  });
  // A multiset keeps duplicates, so a mission claimed by both processes shows up as a count of 2
  // instead of vanishing.
  std::multiset<std::string> claimed;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.exit_code, 0);
    size_t start = 0;
    while (start < o.output.size()) {
      // Relies on each id being followed by a newline, as the children write it. Without the last
      // one, end would be npos and start would wrap around to 0.
      const size_t end = o.output.find('\n', start);
      claimed.insert(o.output.substr(start, end - start));
      start = end + 1;
    }
  }
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kMissions));
  for (int i = 0; i < kMissions; ++i) {
    const std::string id = "m" + std::to_string(i);
    EXPECT_EQ(claimed.count(id), 1u) << id;
    EXPECT_TRUE(fs::exists(processed_dir(folder) / (id + ".vornmission"))) << id;
    EXPECT_TRUE(fs::exists(folder / (id + ".result.json"))) << id;
  }
  // No claim is left over and nothing was quarantined, so losing a race for a file is neither an
  // error nor a reason to judge the mission.
  EXPECT_TRUE(fs::is_empty(inflight_dir(folder)));
  EXPECT_FALSE(fs::exists(failed_dir(folder)));
}

}  // namespace
}  // namespace kibo::runner
