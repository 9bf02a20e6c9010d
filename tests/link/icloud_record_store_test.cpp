// The iCloud folder store over real folders in a temporary HOME: listing names, bounded reads,
// evicted placeholders with a fake `brctl` that materializes the file and logs its call, stuck
// uploads repaired on a manual clock, staged temporary files, and racing writers.
#include "link/icloud_record_store.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

namespace fs = std::filesystem;
using V = StoreError::Variant;

// Taken relative to HOME. A store rooted below this folder stages its temporary files in a cache
// folder, while one rooted elsewhere keeps them beside the target, so the tests pick their root
// with this path to choose between the two behaviours.
const char* const kContainer = "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents";

// A missing folder gives an empty list, so a check for no leftovers also holds when the folder was
// not created. Hidden names are kept, since temporary files start with a dot, and the sort makes
// the result comparable because directory order is unspecified.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Of the eight files only two count as records. A name must end in ".json" and must not start with
// a dot, and only the last ".json" is cut off, so "a.b.json" gives the id "a.b". ".json" alone is
// hidden and has no id.
TEST(IcloudList, SkipsTemporaryHiddenAndOtherNames) {
  test::TestContext ctx;
  IcloudRecordStore store(ctx.root() / "devices-root", ctx.context());
  const fs::path folder = store.root_dir() / "links";
  for (const char* name : {".x.json", "x.json.tmp-9", "x.txt", ".a.json.icloud", ".json",
                           "a.b.json", "plain.json", ".p.json.tmp-12-3"}) {
    test::write_file(folder / name, "{}");
  }
  // The name alone would pass as the record "sub", so this entry checks that a folder is left out
  // by its type.
  fs::create_directories(folder / "sub.json");
  auto listed = store.list(RecordKind::Links);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // The answer of list is sorted before comparing, so no order is demanded of it. The page further
  // down is compared as it comes, because its cursor depends on the order.
  std::vector<std::string> ids = listed->ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a.b", "plain"}));
  EXPECT_FALSE(listed->truncated);
  auto page = store.list_page(RecordKind::Links, std::nullopt, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->ids, (std::vector<std::string>{"a.b", "plain"}));

  // Nothing has created the acks folder yet. A missing kind folder is an empty listing and not an
  // error, which differs from the unreadable one below.
  auto missing = store.list(RecordKind::Acks);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->ids.empty());

  // A kind "folder" that is a file cannot be read.
  test::write_file(store.root_dir() / "acks", "not a folder");
  auto broken = store.list(RecordKind::Acks);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().variant, V::Io);
}

// The bound is 524,288 bytes (512 * 1024) and is inclusive: a record of that size is answered
// whole, one byte more is refused. The error names the record family, so the approval and mission
// kinds have wording of their own.
TEST(IcloudRead, EveryKindStopsAtTheBound) {
  test::TestContext ctx;
  IcloudRecordStore store(ctx.root() / "root", ctx.context());
  struct Case {
    RecordKind kind;
    size_t size;
    std::string error;  // empty: the bytes are answered
  };
  const std::vector<Case> cases = {
      {RecordKind::RepositoryApprovalRequests, 524'289,
       "io error: approval record exceeds bounded payload limit"},
      {RecordKind::RepositoryGrantIntents, 524'288, ""},
      {RecordKind::MissionResults, 524'289,
       "io error: mission record exceeds bounded payload limit"},
      {RecordKind::Links, 524'289, "io error: Link record exceeds bounded payload limit"},
      {RecordKind::Devices, 600'000, "io error: DeviceCard record exceeds bounded payload limit"},
      {RecordKind::Acks, 524'288, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(folder_name(c.kind));
    // The file is put in place without the store, so the size check met here is the one in read
    // and not the one in write.
    test::write_file(store.record_path(c.kind, "r"), std::string(c.size, 'x'));
    auto r = store.read(c.kind, "r");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->size(), c.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().variant, V::Io);
      // An oversized record shares the Io variant with disk failures. The inner kind InvalidData
      // is what tells the two apart.
      EXPECT_EQ(r.error().io.kind, StoreIoError::Kind::InvalidData);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The single name left in the folder also shows that the temporary file was renamed into place and
// not copied.
TEST(IcloudWrite, RecordFilesAreCreatedPrivate) {
  test::TestContext ctx;
  IcloudRecordStore store(ctx.root() / "root", ctx.context());
  ASSERT_TRUE(store.write(RecordKind::Acks, "p", 1, R"({"generation":1})").ok());
  EXPECT_EQ(test::mode_of(store.record_path(RecordKind::Acks, "p")), 0600u);
  EXPECT_EQ(folder_names(store.root_dir() / "acks"), std::vector<std::string>{"p.json"});
}

// ------------------------------------------------------------------ placeholders

// Reports a file as an evicted placeholder (EDEADLK) while "<file>.evicted" lies beside it.
class EvictingReader final : public platform::RecordFileReader {
 public:
  Result<std::string, platform::IoError> read(const fs::path& path,
                                              std::optional<size_t> max_bytes) const override {
    {
      // Counted before the marker check, so failed tries are included. The block ends the lock
      // before the file is read, which keeps a slow read from holding up other threads.
      std::lock_guard lock(mu_);
      ++reads_[path.string()];
    }
    if (fs::exists(path.string() + ".evicted")) {
      return Err(platform::IoError::from_errno(EDEADLK));
    }
    // The byte limit is handed on, so bounded reads behave through this reader as they do through
    // the system one.
    return platform::system_record_file_reader()->read(path, max_bytes);
  }
  int reads(const fs::path& path) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(path.string());
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  // The reader interface is const, so the counter and its lock have to be mutable to be changed
  // from read.
  mutable std::mutex mu_;
  mutable std::map<std::string, int> reads_;
};

// The system runner, counting the `brctl` children it started.
class CountingRunner final : public process::ProcessRunner {
 public:
  // Passed on without being noted. Only children launched through start appear in started().
  Result<process::Finished, process::SpawnError> run(const process::Command& c) const override {
    return test::process_runner().run(c);
  }
  Result<process::StartedChild, process::SpawnError> start(
      const process::Command& c) const override {
    auto child = test::process_runner().start(c);
    // A launch that failed is not noted. ToolAwareSleeper waits for one log line per noted child,
    // so counting a failed launch would hold each later wait for its full time limit.
    if (child.ok()) {
      std::lock_guard lock(mu_);
      started_.push_back(c.args);
    }
    return child;
  }
  // Returns a copy made under the lock, so the caller can look through it while further children
  // are started.
  std::vector<std::vector<std::string>> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> started_;
};

// Counts newlines, so a last line that lacks its newline is not yet counted as a finished call.
size_t line_count(const fs::path& file) {
  std::string text = test::read_file(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Notes each wait; before returning it lets every started `brctl` finish its work (its log
// line is its last act), so a read's next try sees what the tool did.
class ToolAwareSleeper final : public time::Sleeper {
 public:
  // Only a reference to the runner is kept, so the runner must outlive the sleeper.
  ToolAwareSleeper(const CountingRunner& runner, fs::path log) : runner_(runner), log_(std::move(log)) {}
  // The requested time is noted and not slept. The loop polls until the log has as many lines as
  // there were started children, for at most 3000 * 10 ms = 30 s. With no child started it returns
  // at once.
  void sleep_for(std::chrono::nanoseconds d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    // Read once before the loop. The log is not cleared between reads, so after a second request
    // the wait is for two lines in total.
    const size_t started = runner_.started().size();
    for (int i = 0; i < 3000 && line_count(log_) < started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  const CountingRunner& runner_;
  fs::path log_;
};

// The clock, the tool folder and the runner are set on the context first, and the store is built
// from it last. That order is why the store is an optional filled in by the constructor.
struct PlaceholderRig {
  PlaceholderRig(bool with_brctl = true) {
    clock = &ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
    tools = ctx.root() / "tools";
    fs::create_directories(tools);
    // Without this step the tool folder stays empty, which is how the tests present a machine that
    // has no `brctl`.
    if (with_brctl) {
      // Materializes the file unless told to keep it evicted, then logs its call.
      test::write_file(tools / "brctl",
                       "#!/bin/sh\n"
                       "dir=$(dirname \"$0\")\n"
                       "[ -e \"$dir/keep-evicted\" ] || rm -f \"$2.evicted\"\n"
                       "echo \"$*\" >> \"$dir/brctl.log\"\n");
      // The script is started as a program, so it needs the execute bit. It is called as "download
      // <path>", which makes "$2" the record path whose marker it deletes.
      fs::permissions(tools / "brctl", fs::perms::owner_all);
    }
    ctx.set_tool_dir(tools);
    runner = std::make_shared<CountingRunner>();
    ctx.set_processes(runner);
    sleeper = std::make_shared<ToolAwareSleeper>(*runner, tools / "brctl.log");
    IcloudStoreSeams seams;
    seams.reader = reader;
    seams.sleeper = sleeper;
    store.emplace(ctx.root() / "VornDevices", ctx.context(), seams);
  }
  // The bytes lie in the file all along and only the marker makes it count as evicted. Deleting
  // the marker is therefore enough to materialize it, and a test can still look at the bytes
  // directly. The returned path is also the key for the reader's counts.
  fs::path evict(RecordKind kind, const std::string& id, const std::string& bytes) {
    fs::path path = store->record_path(kind, id);
    test::write_file(path, bytes);
    test::write_file(path.string() + ".evicted", "");
    return path;
  }

  // Members are destroyed in reverse order, so the store goes first, then the sleeper, then the
  // runner the sleeper refers to, and the context last. Keep that order when adding members.
  test::TestContext ctx{"kibo-icloud-placeholder"};
  time::ManualClock* clock = nullptr;
  fs::path tools;
  std::shared_ptr<EvictingReader> reader = std::make_shared<EvictingReader>();
  std::shared_ptr<CountingRunner> runner;
  std::shared_ptr<ToolAwareSleeper> sleeper;
  std::optional<IcloudRecordStore> store;
};

// A waiting kind tries once, asks for the download, then tries again after each 250 ms wait.
// Success on the second try gives 1 wait and 2 reads; a file that stays evicted gives 8 waits and
// 9 reads. The capsule and health kinds request the download but answer at once, with 0 waits and
// 1 read, even when the tool would deliver.
TEST(IcloudPlaceholders, ReadsAskBrctlAndWaitWhereTheKindAllows) {
  struct Case {
    RecordKind kind;
    bool materializes;
    bool tool_present;
    bool answers_bytes;
    size_t waits;
    int reads;
  };
  const std::vector<Case> cases = {
      {RecordKind::Links, true, true, true, 1, 2},
      {RecordKind::RepositoryApprovalSnapshots, true, true, true, 1, 2},
      {RecordKind::Links, false, true, false, 8, 9},
      {RecordKind::Capsules, true, true, false, 0, 1},
      {RecordKind::CapsuleAcks, true, true, false, 0, 1},
      {RecordKind::HealthChallenges, true, true, false, 0, 1},
      {RecordKind::Health, true, true, false, 0, 1},
      {RecordKind::Links, false, false, false, 8, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} materializes={} tool={}", folder_name(c.kind), c.materializes,
                             c.tool_present));
    PlaceholderRig rig(c.tool_present);
    // The script looks for this file beside itself and, when it is there, logs the call without
    // deleting the marker.
    if (!c.materializes) test::write_file(rig.tools / "keep-evicted", "");
    const fs::path path = rig.evict(c.kind, "rec", R"({"generation":1})");
    auto r = rig.store->read(c.kind, "rec");
    if (c.answers_bytes) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, std::optional<std::string>(R"({"generation":1})"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().variant, V::NotMaterialized);
      EXPECT_EQ(r.error().message(),
                fmt::format("record at {} is not yet materialized (iCloud placeholder) -- "
                            "request materialization and retry",
                            path.string()));
    }
    // Compares both the number of waits and their length, so a growing delay between tries would
    // fail here.
    EXPECT_EQ(rig.sleeper->waits,
              std::vector<std::chrono::milliseconds>(c.waits, std::chrono::milliseconds(250)));
    EXPECT_EQ(rig.reader->reads(path), c.reads);
    const auto started = rig.runner->started();
    if (c.tool_present) {
      // One request even after nine reads: the retries within one call do not ask again.
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], (std::vector<std::string>{"download", path.string()}));
      // Kinds that do not wait never enter the sleeper, so the script may still be running when
      // read returns. Polling lets it finish before its log is checked and before the rig is torn
      // down.
      for (int i = 0; i < 3000 && line_count(rig.tools / "brctl.log") < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(test::read_file(rig.tools / "brctl.log"), "download " + path.string() + "\n");
    } else {
      // Only launched children are noted, so the list is empty here. The waits checked above still
      // took place, because the file could also arrive without the tool.
      EXPECT_TRUE(started.empty());
    }
  }
}

// The sleeper leaves the manual clock alone, so the eight waits of the first read take no time on
// it. The 59 s and 60 s below are therefore counted exactly from the first request.
TEST(IcloudPlaceholders, OneDownloadRequestAMinutePerFile) {
  PlaceholderRig rig;
  test::write_file(rig.tools / "keep-evicted", "");
  const fs::path path = rig.evict(RecordKind::Links, "rec", "{}");
  ASSERT_FALSE(rig.store->read(RecordKind::Links, "rec").ok());
  ASSERT_EQ(rig.runner->started().size(), 1u);
  ASSERT_EQ(rig.sleeper->waits.size(), 8u);

  // Within the minute: no second request, and no waiting either.
  rig.clock->advance(std::chrono::seconds(59));
  auto again = rig.store->read(RecordKind::Links, "rec");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().variant, V::NotMaterialized);
  EXPECT_EQ(rig.runner->started().size(), 1u);
  EXPECT_EQ(rig.sleeper->waits.size(), 8u);
  // Nine tries in the first read plus a single one in this read.
  EXPECT_EQ(rig.reader->reads(path), 10);

  // A minute after the first request the file is asked for again.
  rig.clock->advance(std::chrono::seconds(1));
  // With this file gone the second call of the script deletes the marker, so the read succeeds on
  // its retry.
  fs::remove(rig.tools / "keep-evicted");
  auto later = rig.store->read(RecordKind::Links, "rec");
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(*later, std::optional<std::string>("{}"));
  EXPECT_EQ(rig.runner->started().size(), 2u);
}

// Both stored records carry generation 9 and both writes bring generation 2. The plain kind
// accepts the lower number only because the stored one could not be read.
TEST(IcloudPlaceholders, WritesOverAnEvictedRecord) {
  PlaceholderRig rig;
  test::write_file(rig.tools / "keep-evicted", "");
  // A plain kind: the unreadable stored record counts as none and is replaced.
  rig.evict(RecordKind::Acks, "a", R"({"generation":9})");
  ASSERT_TRUE(rig.store->write(RecordKind::Acks, "a", 2, R"({"generation":2})").ok());
  // Read straight from disk and not through the evicting reader, since the marker beside the file
  // is still there.
  EXPECT_EQ(test::read_file(rig.store->record_path(RecordKind::Acks, "a")), R"({"generation":2})");
  // A bounded kind: the write fails with the read's error and the file stays.
  rig.evict(RecordKind::RunnerBeats, "b", R"({"generation":9})");
  auto w = rig.store->write(RecordKind::RunnerBeats, "b", 2, R"({"generation":2})");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().variant, V::NotMaterialized);
  EXPECT_EQ(test::read_file(rig.store->record_path(RecordKind::RunnerBeats, "b")),
            R"({"generation":9})");
}

// ------------------------------------------------------------------ repair

class FixedUbiquity final : public platform::UbiquityProbe {
 public:
  // Gives the same answer for any path, so what repair does depends only on the file's age and on
  // what the store remembers. An empty value stands for a probe that has no answer at all.
  explicit FixedUbiquity(std::optional<platform::UbiquityValues> values) : values_(values) {}
  std::optional<platform::UbiquityValues> probe(const fs::path&) const override { return values_; }

 private:
  std::optional<platform::UbiquityValues> values_;
};

TEST(IcloudRepair, RemovesAStuckUploadThenAnswersFromItsTable) {
  test::TestContext ctx;
  // File times are set relative to this manual clock, so the ages in the test do not drift with
  // the real time the test takes.
  const time::Timestamp start = time::Timestamp::from_unix_seconds(::time(nullptr));
  time::ManualClock& clock = ctx.use_manual_clock(start);
  IcloudStoreSeams seams;
  seams.ubiquity = std::make_shared<FixedUbiquity>(platform::UbiquityValues{true, true, false});
  IcloudRecordStore store(ctx.root() / "root", ctx.context(), seams);
  const fs::path path = store.record_path(RecordKind::RepositoryApprovalRequests, "req");
  // Writes the file and backdates it to the given age. The failed check inside would leave only
  // this lambda and not the test.
  auto place = [&](int64_t age_seconds) {
    test::write_file(path, "{}");
    const time::Timestamp now = clock.now();
    // Both times are set with zero nanoseconds. The clock also starts on a whole second, so 44 and
    // 45 are exact ages and the limit can be tested to the second.
    struct timespec times[2] = {{now.seconds - age_seconds, 0}, {now.seconds - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // A failed repair is reported and then counts as false, so the value is not taken out of an
  // error.
  auto repair = [&] {
    auto r = store.repair(RecordKind::RepositoryApprovalRequests, "req");
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  };

  place(44);
  EXPECT_FALSE(repair());  // changed less than 45 s ago
  EXPECT_TRUE(fs::exists(path));
  // The limit is inclusive: at exactly 45 s the upload counts as stuck and the file is removed.
  place(45);
  EXPECT_TRUE(repair());
  EXPECT_FALSE(fs::exists(path));

  place(100);  // written again by its owner
  clock.advance(std::chrono::seconds(7));
  EXPECT_TRUE(repair());
  EXPECT_TRUE(fs::exists(path));  // answered from the table; the new copy is not touched
  clock.advance(std::chrono::seconds(1));
  // Eight seconds after the repair the remembered success has run out, but the record is still not
  // tested. The copy is 108 s old by now, so a new test would have removed it.
  EXPECT_FALSE(repair());
  clock.advance(std::chrono::seconds(291));  // 299 s after the repair
  EXPECT_FALSE(repair());
  EXPECT_TRUE(fs::exists(path));
  clock.advance(std::chrono::seconds(1));  // 300 s: tested anew
  // The copy was 100 s old when placed and is 400 s old now, well past the 45 s limit, so the new
  // test removes it.
  EXPECT_TRUE(repair());
  EXPECT_FALSE(fs::exists(path));
}

TEST(IcloudRepair, OnlyAnUploadThatIsStuckIsRemoved) {
  struct Case {
    std::optional<platform::UbiquityValues> values;
    bool repaired;
  };
  // Only the combination true, true, false leads to removal. A missing value is not read as false:
  // the fourth row differs from the first only in its unknown third value and is left alone.
  const std::vector<Case> cases = {
      {platform::UbiquityValues{true, true, false}, true},
      {platform::UbiquityValues{true, false, true}, false},  // uploaded normally
      {platform::UbiquityValues{false, true, false}, false},
      {platform::UbiquityValues{true, true, std::nullopt}, false},  // undetermined
      {platform::UbiquityValues{std::nullopt, std::nullopt, std::nullopt}, false},
      {std::nullopt, false},  // no file URL
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    test::TestContext ctx;
    IcloudStoreSeams seams;
    seams.ubiquity = std::make_shared<FixedUbiquity>(cases[i].values);
    IcloudRecordStore store(ctx.root() / "root", ctx.context(), seams);
    const fs::path path = store.record_path(RecordKind::RepositoryApprovalSnapshots, "s");
    test::write_file(path, "{}");
    // Five minutes is past the 45 s limit, so the probe's answer alone decides each row.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(5));
    auto r = store.repair(RecordKind::RepositoryApprovalSnapshots, "s");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, cases[i].repaired);
    // The answer and the disk must agree: the file is gone exactly when repair reports true.
    EXPECT_EQ(fs::exists(path), !cases[i].repaired);
  }
  // The system's probe knows nothing of a plain folder: never a repair.
  test::TestContext ctx;
  IcloudRecordStore store(ctx.root() / "root", ctx.context());
  const fs::path path = store.record_path(RecordKind::RepositoryApprovalRequests, "s");
  test::write_file(path, "{}");
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(5));
  auto r = store.repair(RecordKind::RepositoryApprovalRequests, "s");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // A record that is not there is nothing to repair, so the answer is false and not an error.
  auto absent = store.repair(RecordKind::RepositoryApprovalRequests, "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

// ------------------------------------------------------------------ temporary files

TEST(IcloudWrite, StagedAndBesideTargetTemporaryNames) {
  test::TestContext ctx;
  const std::string pid = std::to_string(::getpid());
  const fs::path icloud_root = ctx.home() / kContainer / "VornDevices";
  const fs::path plain_root = ctx.root() / "plain" / "VornDevices";
  const fs::path stage = ctx.home() / "Library/Caches/net.zentrak.vornp0/atomic-stage";
  struct Case {
    fs::path root;
    std::optional<std::string> home;
    bool staged;
  };
  // Staging needs both a root inside the iCloud container and a HOME that is set and not empty.
  // The first three rows share one root and differ only in HOME; the last has a usable HOME but a
  // root elsewhere.
  const std::vector<Case> cases = {
      {icloud_root, ctx.home().string(), true},
      {icloud_root, std::nullopt, false},
      {icloud_root, std::string(), false},
      {plain_root, ctx.home().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string() + " HOME=" + c.home.value_or("(unset)"));
    // The rows share one context, so HOME is set anew each time and before the store is built. An
    // empty optional removes the variable.
    ctx.set_env("HOME", c.home);
    IcloudRecordStore store(c.root, ctx.context());
    const fs::path folder = c.root / "acks";
    fs::create_directories(folder);
    const fs::path first = store.temporary_path(RecordKind::Acks, "0123", folder);
    const fs::path second = store.temporary_path(RecordKind::Acks, "0123", folder);
    // Two calls for the same record must differ, so that two threads writing it do not share a
    // temporary file. The process id in the name does the same for two processes.
    EXPECT_NE(first, second);
    if (c.staged) {
      // The staged name contains the kind, "acks", because one stage folder serves all kinds and
      // two kinds may hold the same id. Beside the target the folder already tells the kind.
      EXPECT_EQ(first.parent_path(), stage);
      EXPECT_TRUE(std::regex_match(first.filename().string(),
                                   std::regex("\\.acks\\.0123\\.json\\.tmp-" + pid + "-[0-9]+")))
          << first;
      // Nothing in this test creates the stage folder, so asking for a temporary path is what
      // makes it, closed to other users.
      EXPECT_EQ(test::mode_of(stage), 0700u);
    } else {
      // The leading dot matters here, because this file lies in the record folder and list leaves
      // out hidden names.
      EXPECT_EQ(first.parent_path(), folder);
      EXPECT_TRUE(std::regex_match(first.filename().string(),
                                   std::regex("\\.0123\\.json\\.tmp-" + pid + "-[0-9]+")))
          << first;
    }
  }
}

// The names created and moved in a folder while `act` runs (inotify).
std::vector<std::string> folder_events(const std::vector<fs::path>& folders,
                                       const std::function<void()>& act) {
  // The kernel queues events while act runs and they are read afterwards. With the non-blocking
  // flag the read fails once the queue is drained, which ends the loop; otherwise it would hang
  // there.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // An event carries only its watch number, so this map turns it back into a folder name.
  std::map<int, std::string> watched;
  for (const auto& folder : folders) {
    int wd = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
    EXPECT_GE(wd, 0) << folder;
    watched[wd] = folder.filename();
  }
  act();
  std::vector<std::string> events;
  // The buffer is read as event structures, so it must have their alignment.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      const char* what = (e->mask & IN_CREATE) ? "create" : (e->mask & IN_MOVED_FROM) ? "from" : "to";
      // The name is padded with zero bytes and e->len includes the padding, so the text ends at
      // the first zero, while the step to the next event below has to use the full length.
      events.push_back(fmt::format("{} {} {}", watched[e->wd], what, e->len ? e->name : ""));
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  ::close(fd);
  return events;
}

TEST(IcloudWrite, AnICloudWriteIsStagedOutsideTheRecordFolder) {
  test::TestContext ctx;
  const fs::path root = ctx.home() / kContainer / "VornDevices";
  const fs::path stage = ctx.home() / "Library/Caches/net.zentrak.vornp0/atomic-stage";
  IcloudRecordStore store(root, ctx.context());
  // A watch can only be set on an existing folder, so a first write creates both the record folder
  // and the stage folder.
  ASSERT_TRUE(store.write(RecordKind::Acks, "0123", 1, R"({"generation":1})").ok());
  auto events = folder_events({root / "acks", stage}, [&] {
    ASSERT_TRUE(store.write(RecordKind::Acks, "0123", 2, R"({"generation":2})").ok());
  });
  // Three events make up the whole write: a file is created in the stage, moved out of it, and
  // arrives in acks under its final name. The record folder sees no creation, so a partly written
  // file does not appear there.
  ASSERT_EQ(events.size(), 3u) << fmt::format("{}", fmt::join(events, "; "));
  const std::regex created("atomic-stage create (\\.acks\\.0123\\.json\\.tmp-[0-9]+-[0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events[0], m, created)) << events[0];
  // The file that leaves the stage must be the one created there, so the name captured from the
  // first event is used again.
  EXPECT_EQ(events[1], "atomic-stage from " + m[1].str());
  EXPECT_EQ(events[2], "acks to 0123.json");
  EXPECT_TRUE(folder_names(stage).empty());
  EXPECT_EQ(test::read_file(root / "acks/0123.json"), R"({"generation":2})");
}

TEST(IcloudWrite, RemovesThisProcesssLeftoversOfTheRecordOnly) {
  test::TestContext ctx;
  IcloudRecordStore store(ctx.root() / "root", ctx.context());
  const fs::path folder = store.root_dir() / "links";
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> ours = {".rec.json.tmp-" + pid, ".rec.json.tmp-" + pid + "-77"};
  // These check that the process id is matched as a whole and in its own place. With process id
  // 412, ".rec.json.tmp-412" and ".rec.json.tmp-412-77" go, while ".rec.json.tmp-4120-1" and
  // ".rec.json.tmp-1-412" belong to other processes and stay, as does another record's file.
  const std::vector<std::string> kept = {".rec.json.tmp-" + pid + "0-1", ".rec.json.tmp-1-" + pid,
                                         ".other.json.tmp-" + pid + "-3"};
  for (const auto& name : ours) test::write_file(folder / name, "half");
  for (const auto& name : kept) test::write_file(folder / name, "half");
  ASSERT_TRUE(store.write(RecordKind::Links, "rec", 1, R"({"generation":1})").ok());
  std::vector<std::string> expected = kept;
  expected.push_back("rec.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(folder), expected);
}

// ------------------------------------------------------------------ racing writers

constexpr size_t kRacePayload = 96 * 1024;

// Each payload is one letter repeated, so a mix of two different payloads shows up as two letters.
// Writer 1 in round 0 gives 'A' + 7 = 'H', and writer 2 in round 14 gives 28 % 26 = 2, which is
// 'C'. The size stays below the bound for records.
std::string race_payload(int writer, int round) {
  return std::string(kRacePayload, static_cast<char>('A' + (writer * 7 + round) % 26));
}

// The length is checked first, which also keeps front() from being called on an empty string.
bool whole(const std::string& bytes) {
  return bytes.size() == kRacePayload &&
         bytes.find_first_not_of(bytes.front()) == std::string::npos;
}

TEST(IcloudWrite, RacingThreadsNeverTearARecordOrLeaveATemporaryFile) {
  for (bool in_icloud : {false, true}) {
    SCOPED_TRACE(in_icloud ? "iCloud Drive folder" : "plain folder");
    test::TestContext ctx;
    const fs::path root = in_icloud ? ctx.home() / kContainer / "VornDevices"
                                    : ctx.root() / "VornDevices";
    IcloudRecordStore store(root, ctx.context());
    // The first copy is written before the reader starts, because an absent record would count as
    // torn. The Devices kind has no generation order, so no writer can lose for being stale and
    // every write has to succeed.
    ASSERT_TRUE(store.write(RecordKind::Devices, "card", 0, race_payload(0, 0)).ok());
    constexpr int kWriters = 6;
    constexpr int kRounds = 120;
    std::atomic<int> failed_writes{0};
    std::atomic<int> torn_reads{0};
    std::atomic<bool> done{false};
    std::vector<std::string> errors;
    std::mutex errors_mu;
    // A failed read, an absent record and a mixed one all count as torn: readers must find a whole
    // record at each moment of the race.
    std::thread reader([&] {
      while (!done) {
        auto r = store.read(RecordKind::Devices, "card");
        if (!r.ok() || !*r || !whole(**r)) ++torn_reads;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The writer's number is captured by value, since the loop variable changes while the
      // threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          auto wrote = store.write(RecordKind::Devices, "card", 0, race_payload(w, i));
          if (!wrote.ok()) {
            ++failed_writes;
            std::lock_guard lock(errors_mu);
            if (errors.size() < 3) errors.push_back(wrote.error().message());
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    // Set only after all writers are joined, so the reader covers the whole race. Once it is
    // joined too, the error list can be read without its lock.
    done = true;
    reader.join();
    EXPECT_EQ(failed_writes.load(), 0) << fmt::format("{}", fmt::join(errors, "; "));
    EXPECT_EQ(torn_reads.load(), 0);
    auto last = store.read(RecordKind::Devices, "card");
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(*last && whole(**last));
    // Any temporary file that was not renamed or removed after the 720 racing writes would show up
    // here.
    EXPECT_EQ(folder_names(root / "devices"), std::vector<std::string>{"card.json"});
    if (in_icloud) {
      EXPECT_TRUE(
          folder_names(ctx.home() / "Library/Caches/net.zentrak.vornp0/atomic-stage").empty());
    }
  }
}

TEST(IcloudWrite, RacingProcessesNeverTearARecordOrLeaveATemporaryFile) {
  test::TestContext ctx;
  const fs::path root = ctx.home() / kContainer / "VornDevices";
  const fs::path beside_root = ctx.root() / "VornDevices";
  constexpr int kRounds = 80;
  // Each process reports through its exit code and a text, which the parent checks: 1 means a
  // failed write, 2 a torn read.
  auto outcomes = test::run_in_processes(4, [&](int index, std::string& output) {
    // Two processes write into iCloud Drive (staged), two into a plain folder (beside).
    IcloudRecordStore store(index % 2 == 0 ? root : beside_root, ctx.context());
    for (int i = 0; i < kRounds; ++i) {
      auto wrote = store.write(RecordKind::Devices, "card", 0, race_payload(index, i));
      if (!wrote.ok()) {
        output = wrote.error().message();
        return 1;
      }
      // The record may already be the other process's, so only its wholeness is checked and not
      // that it equals the payload just written.
      auto r = store.read(RecordKind::Devices, "card");
      if (!r.ok() || !*r || !whole(**r)) {
        output = "torn read";
        return 2;
      }
    }
    return 0;
  });
  for (const auto& o : outcomes) EXPECT_EQ(o.exit_code, 0) << o.output;
  for (const fs::path& r : {root, beside_root}) {
    IcloudRecordStore store(r, ctx.context());
    auto last = store.read(RecordKind::Devices, "card");
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(*last && whole(**last));
    EXPECT_EQ(folder_names(r / "devices"), std::vector<std::string>{"card.json"});
  }
  EXPECT_TRUE(folder_names(ctx.home() / "Library/Caches/net.zentrak.vornp0/atomic-stage").empty());
}

TEST(IcloudStore, BuiltOverTheContainersDevicesFolder) {
  test::TestContext ctx;
  auto store = icloud_record_store(ctx.context());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->root_dir(), ctx.home() / kContainer / "VornDevices");
  // Without HOME the container folder cannot be located, so no store is built and the caller must
  // handle a null pointer.
  ctx.set_env("HOME", std::nullopt);
  EXPECT_FALSE(icloud_record_store(ctx.context()));
}

}  // namespace
}  // namespace kibo::link
