// Drive beats: the write pass as a table on a manual clock (cadence, flips, held pairs,
// same-second refusals, stopped once), the two setters, the beat thread with its final
// stopped beat and catch-up, and the Drive mission cycle over a stand-in lane.
#include "runner/watch/drive_beat.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "runner/watch/watch_drive_lane.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Beats carry whole unix seconds as their generation, and the manual clock starts exactly on this
// one, so a beat can be rewritten only after the clock has moved a full second.
constexpr int64_t kBeatNow = 1'767'323'045;

// A Drive app-data folder in memory: the generation rule of every link store (a stored
// generation at least the new one refuses the write), chosen pairs failing, every attempt kept.
class MemoryBeatStore final : public link::LinkStore {
 public:
  // Holds the last accepted write of a pair; a failed or refused write leaves it as it was.
  struct Record {
    uint64_t generation = 0;
    std::string bytes;
  };
  // The choice stays until it is changed, and it takes the lock because the beat thread may be
  // inside write() at that moment.
  void fail(const std::string& id, bool failing) {
    std::lock_guard lock(mu_);
    if (failing) {
      failing_.insert(id);
    } else {
      failing_.erase(id);
    }
  }
  // Returns a copy, so the caller can look at it after the lock is released while the beat thread
  // goes on writing.
  std::optional<Record> record(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto found = records_.find(id);
    if (found == records_.end()) return std::nullopt;
    return found->second;
  }
  // The state a pair's record carries, "" without one.
  std::string state(const std::string& id) const {
    // record() takes mu_ itself, so this method must not hold it: a std::mutex cannot be locked
    // twice by one thread. Bytes that do not parse give "?", which equals no state name, so
    // wait_for() would go on waiting.
    auto r = record(id);
    if (!r) return "";
    auto v = json::parse(r->bytes);
    return v ? v->find("state")->as_string() : "?";
  }
  // Includes the writes that failed or were refused, in call order, which is how tests see a try
  // that left no record.
  std::vector<std::string> attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void clear_attempts() {
    std::lock_guard lock(mu_);
    attempts_.clear();
  }

  // Listing, reading and repair answer as an empty folder would. The pairs to beat come from the
  // caller's list, and tests look at the records through record() and state().
  Result<link::ListedIds, link::StoreError> list(link::RecordKind) const override {
    return link::ListedIds{};
  }
  Result<link::IdPage, link::StoreError> list_page(link::RecordKind, const std::optional<std::string>&,
                                                   size_t) const override {
    return link::IdPage{};
  }
  link::RecordRead read(link::RecordKind, std::string_view) const override {
    return std::optional<std::string>{};
  }
  // The interface makes write() const, hence the mutable records and attempts. The steps run in a
  // fixed order: note the attempt, fail a chosen pair, check the generations, and only then store.
  Result<void, link::StoreError> write(link::RecordKind kind, std::string_view id,
                                       uint64_t generation, std::string_view bytes) const override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(kind, link::RecordKind::RunnerBeats);
    attempts_.emplace_back(id);
    // Comes before the generation checks, so a failing pair reports the transient error even when
    // its generation would have been refused too. The log test relies on this for pair-b, whose
    // new beat has the generation already stored.
    if (failing_.count(std::string(id)) > 0) {
      return Err(link::StoreError::transient(std::nullopt, "Drive answered HTTP 503"));
    }
    // The generation travels twice, as the argument and inside the JSON body, so both go to this
    // check before the stored record is looked at.
    if (auto st = link::check_payload_generation(kind, generation, bytes); !st) return st;
    auto found = records_.find(std::string(id));
    if (found != records_.end()) {
      // Compares with the bytes of the stored record: with 1767323045 stored, another 1767323045
      // is refused and 1767323046 is accepted.
      if (auto st = link::check_stored_generation(kind, generation, found->second.bytes); !st) {
        return st;
      }
    }
    records_[std::string(id)] = Record{generation, std::string(bytes)};
    return {};
  }
  Result<void, link::StoreError> remove(link::RecordKind, std::string_view) const override {
    return {};
  }
  Result<bool, link::StoreError> repair(link::RecordKind, std::string_view) const override {
    return false;
  }

 private:
  // Guards the three containers below, which the beat thread fills while the test thread reads
  // them.
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  mutable std::map<std::string, Record> records_;
  mutable std::vector<std::string> attempts_;
};

using test::log_lines;


constexpr LivenessState I = LivenessState::Idle;
constexpr LivenessState E = LivenessState::Executing;
constexpr LivenessState S = LivenessState::Stopped;

// The body is compared as exact text: keys in alphabetical order, no spaces, the generation as a
// plain number. Other tests compare stored bytes with the same builder, so this is the one place
// that pins the format itself.
TEST(DriveRunnerBeat, CompactSortedBody) {
  EXPECT_EQ(build_drive_runner_beat(kBeatNow, LivenessState::Executing),
            "{\"generation\":1767323045,\"schema\":\"vorn.runner_liveness/1\",\"state\":\"executing\"}");
  EXPECT_EQ(build_drive_runner_beat(0, LivenessState::Stopped),
            "{\"generation\":0,\"schema\":\"vorn.runner_liveness/1\",\"state\":\"stopped\"}");
}

// One pass of a scenario: at this many seconds after the start (wall and monotonic move
// together unless `same_second`), with this state and these pairs failing, exactly these
// pairs are written.
struct Pass {
  // In milliseconds, so that a row can fall inside a second: 400 divided by 1000 is 0, which gives
  // the same generation as the start.
  int64_t at_ms;
  LivenessState state;
  // Applies to this pass alone; the loop clears the failure of each listed pair before it sets
  // these.
  std::vector<std::string> failing;
  std::vector<std::string> written;
  // A row gives its own list only to drop a pair, as the last scenario does with pair-b.
  std::vector<std::string> pairs = {"pair-a", "pair-b"};
};

// Runs write_drive_beats() without a thread. What a pass does depends on the marks and records
// left by the passes before it, so the order of rows within a scenario matters.
TEST(DriveBeats, WritePassTable) {
  struct Scenario {
    std::string name;
    std::vector<Pass> passes;
  };
  const std::vector<std::string> both = {"pair-a", "pair-b"};
  const std::vector<std::string> none = {};
  // In the hold scenario with a state change, pair-a fails at 0 and is held until 30'000, so the
  // flip at 10'000 reaches only pair-b. At 30'000 pair-a is written, while pair-b, written 20 s
  // earlier, is not yet due. In the last scenario pair-b returns after 10 s, far short of the idle
  // 300 s, and is written because its mark went when it left the list.
  const std::vector<Scenario> scenarios = {
      {"idle beats every 300 s",
       {{0, I, {}, both}, {5'000, I, {}, none}, {299'000, I, {}, none}, {300'000, I, {}, both},
        {599'000, I, {}, none}, {600'000, I, {}, both}}},
      {"executing beats every 30 s",
       {{0, E, {}, both}, {29'000, E, {}, none}, {30'000, E, {}, both}, {55'000, E, {}, none},
        {60'000, E, {}, both}}},
      {"a flip is written at once, either way",
       {{0, I, {}, both}, {3'000, E, {}, both}, {8'000, I, {}, both}, {13'000, I, {}, none}}},
      {"a failing pair is held 30 s while the other keeps its cadence",
       {{0, E, {"pair-b"}, {"pair-a"}},
        {5'000, E, {}, none},
        {29'000, E, {}, none},
        {30'000, E, {}, both},
        {60'000, E, {}, both}}},
      {"a held pair is tried again after the hold even when the state changed meanwhile",
       {{0, I, {"pair-a"}, {"pair-b"}}, {10'000, E, {}, {"pair-b"}}, {30'000, E, {}, {"pair-a"}}}},
      {"two states in one second: the second is refused and written on a later tick, unheld",
       {{0, I, {}, both}, {400, E, {}, none}, {5'000, E, {}, both}}},
      {"stopped is written once",
       {{0, E, {}, both}, {2'000, S, {}, both}, {7'000, S, {}, none}, {400'000, S, {}, none}}},
      {"a pair no longer listed is forgotten and beats afresh when it comes back",
       {{0, I, {}, both},
        {5'000, I, {}, none, {"pair-a"}},
        {10'000, I, {}, {"pair-b"}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh store and ledger for each scenario; a leftover mark or a stored generation would
    // hold back the first beat of the next one.
    MemoryBeatStore store;
    DriveBeatLedger ledger;
    for (const auto& pass : scenario.passes) {
      SCOPED_TRACE(pass.at_ms);
      store.clear_attempts();
      for (const auto& id : pass.pairs) store.fail(id, false);
      for (const auto& id : pass.failing) store.fail(id, true);
      // The ledger's cadence and holds run on monotonic nanoseconds: 30'000 ms becomes
      // 30'000'000'000.
      const int64_t mono = pass.at_ms * 1'000'000;
      const uint64_t generation = kBeatNow + pass.at_ms / 1000;
      // The result counts accepted writes only, so a pass in which each pair is skipped, refused
      // or failing gives 0.
      const size_t written = write_drive_beats(ledger, store, pass.pairs, pass.state, mono, generation);
      EXPECT_EQ(written, pass.written.size());
      for (const auto& id : pass.written) {
        EXPECT_EQ(store.record(id)->generation, generation) << id;
        EXPECT_EQ(store.record(id)->bytes, build_drive_runner_beat(generation, pass.state));
        // The remembered state moves with an accepted write. After a refusal it keeps the old
        // state, so the next tick still sees a change and tries again.
        EXPECT_EQ(last_drive_beat_state(ledger, id), pass.state);
      }
    }
  }
}

// Two ways of not writing in one pass: pair-a is refused for its generation and pair-b gets the
// store's error.
TEST(DriveBeats, RefusalAndFailureAreLoggedAndOnlyTheFailureHolds) {
  test::log_everything_as_json();
  MemoryBeatStore store;
  DriveBeatLedger ledger;
  const std::vector<std::string> pairs = {"pair-a", "pair-b"};
  ASSERT_EQ(write_drive_beats(ledger, store, pairs, I, 0, kBeatNow), 2u);
  store.fail("pair-b", true);
  // Starts after the first pass, so the two lines counted below belong to the second pass alone.
  test::StderrCapture capture;
  // The monotonic clock is 100 ms on, but the generation is still kBeatNow. The flip to executing
  // makes both pairs due at once, long before the idle period ends.
  EXPECT_EQ(write_drive_beats(ledger, store, pairs, E, 100'000'000, kBeatNow), 0u);
  const auto lines = log_lines(capture.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "DEBUG");
  EXPECT_EQ(lines[0].message, "Drive runner beat fell in the same second; next tick");
  EXPECT_EQ(lines[0].fields.find("pair")->as_string(), "pair-a");
  EXPECT_EQ(lines[1].level, "DEBUG");
  EXPECT_EQ(lines[1].message, "Drive runner beat not written; held for the retry interval");
  EXPECT_EQ(lines[1].fields.find("pair")->as_string(), "pair-b");
  EXPECT_EQ(lines[1].fields.find("error")->as_string(), "transient store error: Drive answered HTTP 503")
      << "the store error's message";
  // The refused pair keeps its last written state; the failed one is held.
  EXPECT_EQ(last_drive_beat_state(ledger, "pair-a"), I);
  EXPECT_TRUE(ledger.marks.at("pair-b").retry_until.has_value());
  EXPECT_FALSE(ledger.marks.at("pair-a").retry_until.has_value());
}

// A clock that went back: the store holds a later generation. That is not the same second, so
// the pair is held like any other failure.
TEST(DriveBeats, StoredLaterGenerationHoldsThePair) {
  MemoryBeatStore store;
  DriveBeatLedger ledger;
  // The first beat is stored ten seconds ahead, so the next pass, with kBeatNow, offers an older
  // generation rather than an equal one.
  ASSERT_EQ(write_drive_beats(ledger, store, {"pair-a"}, I, 0, kBeatNow + 10), 1u);
  EXPECT_EQ(write_drive_beats(ledger, store, {"pair-a"}, E, 1'000'000'000, kBeatNow), 0u);
  EXPECT_TRUE(ledger.marks.at("pair-a").retry_until.has_value());
}

// Works on a bare DriveBeatShared with no thread behind it, so nothing but the test clears dirty
// and each check shows the effect of the setter just called.
TEST(DriveBeatSetters, OnlyChangesWakeAndStoppedIsFinal) {
  auto store = std::make_shared<MemoryBeatStore>();
  DriveBeatShared shared;
  DriveBeatStore target{store, [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }};

  set_drive_beat_state(shared, I);
  EXPECT_FALSE(shared.dirty) << "the same state is no change";
  set_drive_beat_store(shared, target);
  EXPECT_TRUE(shared.dirty) << "absent to present";
  shared.dirty = false;
  // What counts as a change is whether a store is present, not which one it is.
  set_drive_beat_store(shared, DriveBeatStore{std::make_shared<MemoryBeatStore>(), target.pairs});
  EXPECT_FALSE(shared.dirty) << "one store for another";
  set_drive_beat_state(shared, E);
  EXPECT_TRUE(shared.dirty);
  shared.dirty = false;
  set_drive_beat_store(shared, std::nullopt);
  EXPECT_TRUE(shared.dirty) << "present to absent";
  EXPECT_FALSE(shared.store.has_value());

  // After the stop path set stopped, the loop cannot move the state back nor take the store.
  set_drive_beat_store(shared, target);
  set_drive_beat_state(shared, S);
  // Clears the flag raised by the move to stopped, so the last check shows that the three calls
  // after it changed nothing.
  shared.dirty = false;
  set_drive_beat_state(shared, I);
  set_drive_beat_state(shared, E);
  set_drive_beat_store(shared, std::nullopt);
  EXPECT_EQ(shared.state, S);
  EXPECT_TRUE(shared.store.has_value());
  EXPECT_FALSE(shared.dirty);
}

// The beat thread on a manual clock: a short tick so that waits end quickly; every catch-up
// wait moves the clock instead of sleeping.
struct ThreadFixture {
  // Stands first so that it is destroyed last: clock points at the manual clock set up through it,
  // and the sleeper and the running thread use that clock too.
  test::TestContext t;
  time::ManualClock* clock = nullptr;
  std::unique_ptr<time::ManualSleeper> sleeper;
  std::shared_ptr<MemoryBeatStore> store = std::make_shared<MemoryBeatStore>();
  // A test may change the list before start_idle() or target(); a target already handed out keeps
  // its own copy.
  std::vector<std::string> pairs = {"pair-a", "pair-b"};
  DriveBeatPeriods periods;
  ThreadFixture() {
    clock = &t.use_manual_clock(time::Timestamp::from_unix_seconds(kBeatNow));
    sleeper = std::make_unique<time::ManualSleeper>(*clock);
    periods.tick = milliseconds(5);
  }
  DriveBeatStore target() {
    // The lister runs for the beat thread, so it captures a copy and never touches the fixture's
    // vector from there.
    auto ids = pairs;
    return DriveBeatStore{store, [ids] { return Result<std::vector<std::string>>(ids); }};
  }
  // No store is set yet, so the thread has nowhere to write until the test calls
  // set_drive_beat_store(). A tick changed on periods counts only if it is set before this call.
  std::optional<DriveBeatHandle> start() {
    return start_drive_beat(t.context(), false, true, periods, *sleeper);
  }
  // The thread running with the store set, after every pair's idle beat.
  std::optional<DriveBeatHandle> start_idle() {
    auto handle = start();
    set_drive_beat_store(*handle->shared, target());
    EXPECT_TRUE(wait_for("idle"));
    return handle;
  }
  // Waits (without a bound on the test's outcome) until the pairs' records carry `state`.
  bool wait_for(const std::string& state) {
    // At most 4000 looks, 5 ms apart, so about 20 s of real time; the manual clock does not move
    // here. All pairs must show the state in the same look.
    for (int i = 0; i < 4000; ++i) {
      bool all = true;
      for (const auto& id : pairs) all = all && store->state(id) == state;
      if (all) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
};

TEST(DriveBeatThread, NoThreadUnderOnceOrWithoutADriveLane) {
  test::TestContext t;
  // Either flag is enough to prevent the thread: the first line asks for a single run, the second
  // has no Drive lane.
  EXPECT_FALSE(start_drive_beat(t.context(), true, true).has_value());
  EXPECT_FALSE(start_drive_beat(t.context(), false, false).has_value());
  stop_drive_beat(std::nullopt, true);  // nothing to stop
}

TEST(DriveBeatThread, SetterWakesTheThreadWithoutATick) {
  ThreadFixture f;
  f.periods.tick = std::chrono::hours(1);  // only a notification can wake it
  auto handle = f.start();
  ASSERT_TRUE(handle && handle->thread);
  set_drive_beat_store(*handle->shared, f.target());
  ASSERT_TRUE(f.wait_for("idle"));
  set_drive_beat_state(*handle->shared, E);
  // The executing beat falls in the same second as the idle one: refused without a hold, and
  // with an hour's tick the thread waits for the next change.
  for (int i = 0; i < 4000 && f.store->attempts().size() < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Two accepted idle beats and two refused executing beats; the store notes an attempt before it
  // decides.
  ASSERT_EQ(f.store->attempts().size(), 4u);
  EXPECT_EQ(f.store->state("pair-a"), "idle");
  // The second moves on and the state flips back and forth: the executing beat is written.
  f.clock->advance(seconds(1));
  // The shared state is already executing, so setting it again would be no change and would not
  // wake the thread. Going through idle raises the flag. Should the thread wake in between, idle
  // is still the last written state and only a second old, so no idle beat is due.
  set_drive_beat_state(*handle->shared, I);
  set_drive_beat_state(*handle->shared, E);
  ASSERT_TRUE(f.wait_for("executing"));
  // Two idle and two executing beats were accepted; the two refused ones do not count.
  EXPECT_EQ(handle->shared->written.load(), 4u);
  stop_drive_beat(std::move(handle), false);
  EXPECT_EQ(f.store->state("pair-a"), "executing") << "no final beat without a stop";
}

TEST(DriveBeatThread, StopWritesTheFinalStoppedBeatForEveryPair) {
  test::log_everything_as_json();
  ThreadFixture f;
  auto handle = f.start_idle();
  // Puts the stopped beat's generation above the idle one, so the first attempt is accepted and no
  // catch-up wait is needed.
  f.clock->advance(seconds(2));
  test::StderrCapture capture;
  stop_drive_beat(std::move(handle), true);
  const auto lines = log_lines(capture.text());
  EXPECT_EQ(f.store->state("pair-a"), "stopped");
  EXPECT_EQ(f.store->state("pair-b"), "stopped");
  ASSERT_EQ(lines.size(), 1u) << capture.text();
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].message, "stop requested; wrote the final 'stopped' Drive beat");
  // The fallback 999 makes a missing field fail the comparison instead of passing for a count.
  EXPECT_EQ(lines[0].fields.find("pairs")->get_u64().value_or(999), 2u);
  EXPECT_TRUE(f.sleeper->waits().empty()) << "no catch-up needed";
}

TEST(DriveBeatThread, StopInTheSecondOfTheIdleBeatWaitsForTheNextSecond) {
  test::log_everything_as_json();
  ThreadFixture f;
  auto handle = f.start_idle();
  test::StderrCapture capture;
  // The clock still stands at the second of the idle beats, so the first final attempt is refused
  // for both pairs. The waits then move the clock and the retry carries kBeatNow + 1.
  stop_drive_beat(std::move(handle), true);
  const auto lines = log_lines(capture.text());
  EXPECT_EQ(f.store->record("pair-a")->generation, static_cast<uint64_t>(kBeatNow + 1));
  EXPECT_EQ(f.store->state("pair-a"), "stopped");
  EXPECT_EQ(f.store->state("pair-b"), "stopped");
  // 20 waits of 50 ms bring the clock to the next second.
  EXPECT_EQ(f.sleeper->waits(), std::vector<std::chrono::nanoseconds>(20, milliseconds(50)));
  for (const auto& l : lines) {
    EXPECT_NE(l.level, "WARN") << l.message;
    EXPECT_NE(l.level, "INFO") << l.message;  // the second attempt that reaches every pair is silent
  }
}

TEST(DriveBeatThread, PairsStillMissingAfterTheRetryAreCounted) {
  test::log_everything_as_json();
  ThreadFixture f;
  f.pairs = {"pair-a", "pair-b", "pair-c"};
  auto handle = f.start_idle();
  // Leaves the failing pair as the only obstacle: without this second, all three pairs would first
  // be refused for their generation.
  f.clock->advance(seconds(1));
  f.store->fail("pair-b", true);
  test::StderrCapture capture;
  stop_drive_beat(std::move(handle), true);
  const auto lines = log_lines(capture.text());
  EXPECT_EQ(f.store->state("pair-a"), "stopped");
  // The failed writes leave the earlier record in place, so the last thing readable for this pair
  // is still idle.
  EXPECT_EQ(f.store->state("pair-b"), "idle");
  EXPECT_EQ(f.store->state("pair-c"), "stopped");
  // The hold of the first failure is cleared for the retry: pair-b was tried twice.
  size_t tries = 0;
  for (const auto& id : f.store->attempts()) tries += id == "pair-b" ? 1 : 0;
  EXPECT_GE(tries, 2u);
  bool warned = false;
  for (const auto& l : lines) {
    if (l.level != "WARN") continue;
    warned = true;
    EXPECT_EQ(l.message,
              "stop requested but the 'stopped' Drive beat was not written for every pair; the "
              "phone will read staleness");
    EXPECT_EQ(l.fields.find("missed")->get_u64().value_or(999), 1u);
  }
  EXPECT_TRUE(warned);
}

TEST(DriveBeatThread, StopWhileDisconnectedWritesNothingAndSaysNothing) {
  test::log_everything_as_json();
  ThreadFixture f;
  auto handle = f.start_idle();
  // Must come before the stop, because once the state is stopped the store can no longer be taken
  // away.
  set_drive_beat_store(*handle->shared, std::nullopt);
  f.clock->advance(seconds(1));
  // Drops the idle attempts, so anything found below would come from the stop itself.
  f.store->clear_attempts();
  test::StderrCapture capture;
  stop_drive_beat(std::move(handle), true);
  EXPECT_TRUE(f.store->attempts().empty());
  EXPECT_TRUE(log_lines(capture.text()).empty()) << capture.text();
}

// The stop finalizer's forced exit never reaches stop_drive_beat: setting the state to stopped
// is enough for the thread to write the stopped beats, and the loop cannot undo it.
TEST(DriveBeatThread, StoppedStateAloneReachesEveryPairAndStays) {
  ThreadFixture f;
  auto handle = f.start();
  // Set before the store, so the first beats are already executing and no idle beat takes up this
  // second's generation.
  set_drive_beat_state(*handle->shared, E);
  set_drive_beat_store(*handle->shared, f.target());
  ASSERT_TRUE(f.wait_for("executing"));
  // Without this step the stopped beat would share the executing beat's second and be refused.
  f.clock->advance(seconds(1));
  set_drive_beat_state(*handle->shared, S);
  ASSERT_TRUE(f.wait_for("stopped"));
  // The loop, still running in the grace, reports a finished mission.
  f.clock->advance(seconds(1));
  set_drive_beat_state(*handle->shared, I);
  set_drive_beat_store(*handle->shared, std::nullopt);
  {
    // The beat thread is still running and shares these fields, so they are read under the same
    // mutex.
    std::lock_guard lock(handle->shared->mu);
    EXPECT_EQ(handle->shared->state, S);
    EXPECT_TRUE(handle->shared->store.has_value());
  }
  // Longer than the 300 s idle period, so a stopped beat that was repeated like an idle one would
  // show up as a later generation. The last check expects kBeatNow + 1, the one written stop.
  f.clock->advance(seconds(400));
  stop_drive_beat(std::move(handle), false);
  EXPECT_EQ(f.store->state("pair-a"), "stopped");
  EXPECT_EQ(f.store->state("pair-b"), "stopped");
  EXPECT_EQ(f.store->record("pair-a")->generation, static_cast<uint64_t>(kBeatNow + 1));
}

// ---------------------------------------------------------------- Drive mission cycle

class StandInLane final : public WatchDriveLane {
 public:
  Result<std::vector<ProcessedDriveMission>> outcome = std::vector<ProcessedDriveMission>{};
  int passes = 0;
  std::vector<std::pair<std::string, std::string>> failures;
  bool beat_in_pass = false;

  std::optional<DriveConnection> open_drive_connection() override { return std::nullopt; }
  bool connected() override { return true; }
  std::vector<std::string> accepted_pairs() override { return {}; }
  // Not part of the WatchDriveLane interface: it is reached only through the callable that
  // CycleFixture::run() hands to the cycle.
  Result<std::vector<ProcessedDriveMission>> run_mission_lane(const DriveLanePass& pass) {
    ++passes;
    if (beat_in_pass) {
      pulse_beat_once(pass.pulse);
      // The beat is null when the cycle runs without a beat handle, so it is checked before the
      // state is set.
      if (pass.beat != nullptr) set_drive_beat_state(*pass.beat, LivenessState::Executing);
    }
    return outcome;
  }
  void record_poll_failure(std::string_view session, std::string_view error_class) override {
    failures.emplace_back(session, error_class);
  }
};

struct CycleFixture {
  test::TestContext t;
  StandInLane lane;
  fs::path config = t.config_dir();
  fs::path lane_folder = t.root() / "lane";
  AcceptedPairLister pairs = [] {
    return Result<std::vector<std::string>>(std::vector<std::string>{"pair-a"});
  };
  DriveConnection connection(std::optional<std::string> session) {
    return DriveConnection{std::move(session), std::make_shared<MemoryBeatStore>(), pairs};
  }
  HeldDriveResults held;
  // Must stand before beats, which is built from it; members are initialised in the order they are
  // declared.
  std::atomic<bool> stop{false};
  LaneBeatLatch beats{stop};
  uint64_t run(const std::optional<DriveConnection>& conn, DriveBeatHandle* beat = nullptr) {
    return drive_mission_cycle(t.context(), beats, lane, config, lane_folder, pairs, conn, beat, held,
                               [this](const DriveLanePass& pass) {
                                 // Compares addresses: the pass must carry the fixture's own held
                                 // results, not a copy, so that they last from one cycle to the
                                 // next.
                                 EXPECT_EQ(pass.held, &held);
                                 return lane.run_mission_lane(pass);
                               });
  }
};

TEST(DriveMissionCycle, WithoutAConnectionNothingRunsAndNothingIsLogged) {
  test::log_everything_as_json();
  CycleFixture f;
  test::StderrCapture capture;
  EXPECT_EQ(f.run(std::nullopt), 0u);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(f.lane.passes, 0);
  EXPECT_FALSE(fs::exists(f.config / "runner.heartbeat"));
}

TEST(DriveMissionCycle, EachMissionIsLoggedUnderTheDriveLane) {
  test::log_everything_as_json();
  CycleFixture f;
  f.lane.beat_in_pass = true;
  // The last two flags choose the status: true gives ok, false gives failed at WARN, and false
  // with the final flag set gives cancelled at INFO, so an owner's cancellation does not read as a
  // failure.
  f.lane.outcome = std::vector<ProcessedDriveMission>{
      {"drive:m-1", "m-1", "ok", true},
      {"drive:m-2", "m-2", "model refused", false},
      {"drive:m-3", "m-3", "cancelled by the owner; no result delivered", false, true}};
  // No store is set on this handle, so its thread has nothing to write; the test needs only the
  // shared state that the lane changes.
  auto handle = start_drive_beat(f.t.context(), false, true);
  test::StderrCapture capture;
  // The cycle gets a plain pointer into the optional, so the handle must stay in place until run()
  // returns and is moved into the stop only afterwards.
  EXPECT_EQ(f.run(f.connection("session-1"), &*handle), 3u);
  const auto lines = log_lines(capture.text());
  {
    std::lock_guard lock(handle->shared->mu);
    EXPECT_EQ(handle->shared->state, LivenessState::Executing);
  }
  stop_drive_beat(std::move(handle), false);
  std::vector<std::string> processed;
  for (const auto& l : lines) {
    if (l.message != "mission processed") continue;
    processed.push_back(l.level + " " + l.fields.find("mission_id")->as_string() + " " +
                        l.fields.find("lane")->as_string() + " " +
                        l.fields.find("status")->as_string() + " " +
                        l.fields.find("note")->as_string());
  }
  EXPECT_EQ(processed, (std::vector<std::string>{
                           "INFO m-1 drive ok ok", "WARN m-2 drive failed model refused",
                           "INFO m-3 drive cancelled cancelled by the owner; no result delivered"}));
  EXPECT_TRUE(f.lane.failures.empty());
  // The pulse ran around the pass: a heartbeat and the executing beat of the lane.
  EXPECT_TRUE(fs::exists(f.config / "runner.heartbeat"));
  EXPECT_NE(test::read_file(f.lane_folder / "runner-liveness.pair-a.json").find("\"executing\""),
            std::string::npos);
}

// A failed pass counts as 0 missions and warns once in both cases; the failure is recorded with
// the lane only when the connection has a session to name.
TEST(DriveMissionCycle, FailedPassTable) {
  struct Case {
    std::optional<std::string> session;
    std::vector<std::pair<std::string, std::string>> recorded;
  } cases[] = {
      {"session-7", {{"session-7", "mission_lane_error"}}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    test::log_everything_as_json();
    CycleFixture f;
    f.lane.outcome = Result<std::vector<ProcessedDriveMission>>(err("Drive listing failed"));
    test::StderrCapture capture;
    EXPECT_EQ(f.run(f.connection(c.session)), 0u);
    const auto lines = log_lines(capture.text());
    EXPECT_EQ(f.lane.failures, c.recorded);
    size_t warns = 0;
    for (const auto& l : lines) {
      if (l.level != "WARN") continue;
      ++warns;
      EXPECT_EQ(l.message, "Drive mission cycle failed; retrying next cycle");
      EXPECT_EQ(l.fields.find("error")->as_string(), "Drive listing failed");
    }
    EXPECT_EQ(warns, 1u);
  }
}

// The lane from unconnected_drive_lane() offers no connection, and a cycle without one does
// nothing, as the first test of this group shows.
TEST(DriveMissionCycle, TheProgramsLaneIsNotConnected) {
  auto lane = unconnected_drive_lane();
  EXPECT_FALSE(lane->open_drive_connection().has_value());
  EXPECT_FALSE(lane->connected());
  EXPECT_TRUE(lane->accepted_pairs().empty());
}

}  // namespace
}  // namespace kibo::runner
