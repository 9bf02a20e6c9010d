// The watch loop in this process over a temporary configuration folder and a real watch
// folder: --once beside a live runner, a failing poll, a courier without a lane folder, the
// heartbeat failure count, lane beat cadence (30 s, a changed pair set, an unsafe id), the
// post-mission beat and the folder pass with refused, failed and good missions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "runner/watch/watch.h"
#include "runner/watch/watch_shutdown.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;

// The clock of each Loop starts at this second. A heartbeat file holds the time as plain decimal
// seconds, so the tests compare its text with std::to_string(kLoopNow), and a runner that beat
// five seconds ago is a file holding kLoopNow - 5.
constexpr int64_t kLoopNow = 1'767'323'045;

// Housekeeping that does nothing; each case replaces what it watches.
WatchLoopHooks idle_hooks() {
  // The hooks are passed by position. Four of them share the shape of an empty lambda without
  // arguments and two take only a bool, so swapping two of a kind still compiles. A test that
  // watches a hook assigns it by name instead.
  return WatchLoopHooks(
      [] {}, [] {}, [](const fs::path&) -> Status { return {}; }, [](bool) {}, [] {},
      [](LivenessState) {}, [](bool) {}, [] {}, [](LaneBeatLatch&) -> uint64_t { return 0; });
}

// Fixture for one run of watch_loop on a manual clock. Members are initialized in the order they
// are declared: clock refers into t and sleeper refers to clock, so they must stay in this order.
// The lambdas set up below capture this, so a Loop must not be copied or moved.
struct Loop {
  test::TestContext t{"kibo-watch-loop"};
  time::ManualClock& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(kLoopNow));
  time::ManualSleeper sleeper{clock};
  // The tests set this from inside their poll step, in the cycle that is meant to be the last. A
  // case without once that never sets it would not end.
  std::atomic<bool> stop{false};
  int armed = 0;
  std::vector<std::string> pairs;
  WatchLoopSettings settings;
  WatchLoopHooks hooks = idle_hooks();

  Loop() {
    // Debug level lets the tests see DEBUG lines as well as WARN and INFO, and NO_COLOR keeps
    // escape codes out of the text, since the tests search the captured log for whole phrases.
    log::Config config;
    config.default_level = log::Level::Debug;
    config.environment = test::environment_of({{"NO_COLOR", "1"}});
    log::init(config);
    settings.config_dir = t.config_dir();
    // With no pause between polls, the beat cadence tests move time only by their own
    // clock.advance calls. A case that needs a visible retry interval sets its own.
    settings.interval_secs = 0;
    // Reads the member at each call, so a poll step that changes l.pairs changes what the loop
    // sees in the next cycle.
    settings.pairs = [this]() -> Result<std::vector<std::string>> { return pairs; };
  }
  // The returned seams point at members of this Loop, which must therefore outlive the watch_loop
  // call. Arming the stop path only counts and reports success, so the test process keeps its own
  // signal handling.
  WatchLoopSeams seams() {
    WatchLoopSeams s;
    s.stop = &stop;
    s.sleeper = &sleeper;
    s.arm_stop_path = [this] {
      ++armed;
      return true;
    };
    return s;
  }
  Status run(const PollStep& poll) { return watch_loop(t.context(), settings, poll, hooks, seams()); }
  // Built from the context's folder and not from settings.config_dir; a test that redirects the
  // setting cannot use this path to find the heartbeat.
  fs::path heartbeat() const { return t.config_dir() / "runner.heartbeat"; }
};

PollStep no_missions() {
  return [](PollCycle&) -> Result<std::vector<ProcessedMission>> {
    return std::vector<ProcessedMission>{};
  };
}

// Counts the Drive hook calls of one run. The lambdas capture this, so the object must outlive the
// run it is hooked into.
struct DriveCalls {
  int started = 0, sources = 0, cycles = 0, stopped = 0;
  void hook(WatchLoopHooks& h) {
    h.start_drive_beat = [this] { ++started; };
    // Only a call that permits connecting is counted. The hook may be called with false and
    // sources still stays 0, which is what the live runner case checks.
    h.open_drive_connection = [this](bool may_connect) { sources += may_connect ? 1 : 0; };
    // The comma operator counts the cycle first and then returns 0, the same value the idle hook
    // gives.
    h.drive_mission_cycle = [this](LaneBeatLatch&) -> uint64_t { return ++cycles, 0; };
    h.stop_drive_beat = [this](bool) { ++stopped; };
  }
};

TEST(WatchLoop, OnceBesideALiveRunnerLeavesTheDriveLaneAlone) {
  for (bool live : {true, false}) {
    Loop l;
    l.settings.once = true;
    DriveCalls drive;
    drive.hook(l.hooks);
    // A heartbeat five seconds old is what makes another runner count as live. In the second round
    // there is no file, so the same --once run performs one Drive cycle. In both rounds the run
    // then writes its own heartbeat over whatever was there.
    if (live) test::write_file(l.heartbeat(), std::to_string(kLoopNow - 5));
    ASSERT_TRUE(l.run(no_missions()).ok());
    EXPECT_EQ(test::read_file(l.heartbeat()), std::to_string(kLoopNow)) << "own heartbeat";
    EXPECT_EQ(drive.cycles, live ? 0 : 1);
    EXPECT_EQ(drive.sources, live ? 0 : 1) << "no Drive connection beside a live runner";
    EXPECT_EQ(drive.started, 0) << "no Drive beat thread under --once";
    EXPECT_EQ(l.armed, 0) << "no stop path under --once";
  }
}

TEST(WatchLoop, OnceReturnsTheFailedPollWithoutARetryLine) {
  Loop l;
  l.settings.once = true;
  // A lane is set so that the run has a folder for its liveness file; the last check reads that
  // file.
  l.settings.lane = l.t.root() / "lane";
  test::StderrCapture capture;
  auto ran = l.run([](PollCycle&) -> Result<std::vector<ProcessedMission>> {
    return Err(std::string("folder listing failed"));
  });
  const std::string logged = capture.text();
  ASSERT_FALSE(ran.ok());
  // Under --once the poll's error becomes the return value unchanged. A loop that keeps running
  // logs it and tries again instead, as FailingCyclesAreRetriedUntilAStop shows.
  EXPECT_EQ(ran.error(), "folder listing failed");
  EXPECT_EQ(logged.find("watch cycle failed; retrying"), std::string::npos) << logged;
  // A --once run leaves no stopped state behind in the lane, unlike a loop ended by a stop, which
  // LaneBeatsEveryThirtySecondsOrWhenThePairsChange covers.
  EXPECT_EQ(test::read_file(l.settings.lane.value() / "runner-liveness.json").find("stopped"),
            std::string::npos);
}

TEST(WatchLoop, FailingCyclesAreRetriedUntilAStop) {
  Loop l;
  l.settings.interval_secs = 7;
  int polls = 0;
  test::StderrCapture capture;
  auto ran = l.run([&](PollCycle&) -> Result<std::vector<ProcessedMission>> {
    // Polls 1, 2 and 3 all fail. The third also requests the stop, which the loop notices in the
    // nap after that poll, so there is no fourth. The result is ok because a requested stop is a
    // normal end, even after a failed cycle.
    if (++polls == 3) l.stop.store(true);
    return Err(std::string("listing failed"));
  });
  const std::string logged = capture.text();
  EXPECT_TRUE(ran.ok());
  EXPECT_EQ(polls, 3);
  EXPECT_NE(logged.find("watch cycle failed; retrying error=\"listing failed\" "
                        "retry_interval_secs=7"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("stop requested — leaving the watch loop during the poll nap"),
            std::string::npos);
  // The stop path is armed once for the whole run and not again for each of the three cycles.
  EXPECT_EQ(l.armed, 1);
}

// A failure the courier already warned about is not warned about a second time.
TEST(WatchLoop, AFailureTheCourierReportedIsLoggedAtDebug) {
  Loop l;
  l.settings.once = true;
  test::StderrCapture capture;
  auto ran = l.run([](PollCycle&) -> Result<std::vector<ProcessedMission>> {
    ProcessedMission kept{"INBOX/1", "m-kept", "reply not sent: smtp down (kept for a later cycle)", false};
    // Both missions fail and differ only in this flag: with it the line is logged at DEBUG,
    // without it at WARN. The status text stays "failed" in both, and the run itself is ok because
    // a failed mission is not a failed cycle.
    kept.reported = true;
    return std::vector<ProcessedMission>{
        kept, {"INBOX/2", "m-new", "result persist failed: x (source quarantined)", false}};
  });
  const std::string logged = capture.text();
  ASSERT_TRUE(ran.ok());
  EXPECT_NE(logged.find("DEBUG kibo_mcp::watch: mission processed mission_id=\"m-kept\" status=\"failed\""),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("WARN kibo_mcp::watch: mission processed mission_id=\"m-kept\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("WARN kibo_mcp::watch: mission processed mission_id=\"m-new\" status=\"failed\""),
            std::string::npos)
      << logged;
}

TEST(WatchLoop, ACourierWritesNoLaneBeatsAndRefreshesNoBindings) {
  Loop l;
  // No lane is set, which is what makes this a courier. The pair and the finished missions below
  // would each give a runner with a lane a reason to beat, so finding no file shows that the
  // missing lane decides.
  l.pairs = {"p1"};
  int refreshes = 0;
  l.hooks.refresh_repository_bindings = [&](const fs::path&) -> Status {
    ++refreshes;
    return {};
  };
  int polls = 0;
  ASSERT_TRUE(l.run([&](PollCycle&) -> Result<std::vector<ProcessedMission>> {
                 if (++polls == 2) l.stop.store(true);
                 return std::vector<ProcessedMission>{{"m.json", "m", "ok", true}};
               }).ok());
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(fs::exists(l.heartbeat()));
  // Searches the whole temporary root by substring, so a per-pair file such as
  // runner-liveness.p1.json or one written to the wrong folder is found too.
  for (const auto& e : fs::recursive_directory_iterator(l.t.root())) {
    EXPECT_EQ(e.path().filename().string().find("runner-liveness"), std::string::npos)
        << e.path();
  }
}

TEST(WatchLoop, HeartbeatFailuresAreCountedAndResetBySuccess) {
  Loop l;
  // A file where the configuration folder's parent should be makes the write fail.
  const fs::path blocker = l.t.root() / "blocked";
  l.settings.config_dir = blocker / "config";
  test::write_file(blocker, "");
  // The heartbeat is written before the poll of the same cycle. Cycles 1 to 3 fail and count 1, 2,
  // 3. Poll 3 removes the blocker, so cycle 4 succeeds and resets the count, and poll 4 puts the
  // blocker back, so cycle 5 starts again at 1.
  int polls = 0;
  test::StderrCapture capture;
  ASSERT_TRUE(l.run([&](PollCycle&) -> Result<std::vector<ProcessedMission>> {
                 ++polls;
                 if (polls == 3) fs::remove(blocker);  // cycle 4 succeeds
                 if (polls == 4) {
                   // By now cycle 4 has made a folder here with the heartbeat inside, so a plain
                   // remove would fail on it.
                   fs::remove_all(blocker);
                   test::write_file(blocker, "");  // cycle 5 fails again
                 }
                 if (polls == 5) l.stop.store(true);
                 return std::vector<ProcessedMission>{};
               }).ok());
  const std::string logged = capture.text();
  std::vector<std::string> counts;
  const std::string key = "consecutive_failures=";
  for (size_t at = logged.find(key); at != std::string::npos; at = logged.find(key, at + 1)) {
    // Takes a single digit, which is enough while a case stays below ten failures in a row.
    counts.push_back(logged.substr(at + key.size(), 1));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "1"})) << logged;
  EXPECT_NE(logged.find("heartbeat write failed; double-run prevention is degraded"),
            std::string::npos);
}

TEST(WatchLoop, LaneBeatsEveryThirtySecondsOrWhenThePairsChange) {
  Loop l;
  const fs::path lane = l.t.root() / "lane";
  l.settings.lane = lane;
  l.pairs = {"p1"};
  // Per cycle: seconds to advance after it, and a change of pairs before the next.
  struct Step {
    int64_t advance;
    std::vector<std::string> pairs_next;
    bool beat;  // whether this cycle wrote a lane beat
  };
  // The cycles run at seconds 0, 10, 20, 30, 35, 40 and 45. The beats at 0 and 30 come from the
  // cadence, those at 35 and 40 from a changed pair set, and at 45 the pairs are unchanged and the
  // last beat is only 5 seconds old.
  const std::vector<Step> steps = {
      {10, {"p1"}, true},           // first cycle
      {10, {"p1"}, false},          // 10 s
      {10, {"p1"}, false},          // 20 s
      {5, {"p1", "p2"}, true},      // 30 s
      {5, {"p1", "p2", "../x"}, true},  // pair added at 35 s
      {5, {"p1", "p2", "../x"}, true},  // an unsafe id is a change too, without its file
      {1, {"p1", "p2", "../x"}, false},
  };
  size_t cycle = 0;
  std::vector<bool> beats;
  ASSERT_TRUE(l.run([&](PollCycle&) -> Result<std::vector<ProcessedMission>> {
                 const fs::path file = lane / "runner-liveness.json";
                 beats.push_back(fs::exists(file));
                 // The beat comes before the poll, so a file seen here belongs to this cycle.
                 // Removing it keeps the next cycle from mistaking it for its own. It also means
                 // that the file read after the run was written by the stop.
                 fs::remove(file);
                 l.clock.advance(std::chrono::seconds(steps[cycle].advance));
                 l.pairs = steps[cycle].pairs_next;
                 if (++cycle == steps.size()) l.stop.store(true);
                 return std::vector<ProcessedMission>{};
               }).ok());
  std::vector<bool> expected;
  for (const Step& s : steps) expected.push_back(s.beat);
  EXPECT_EQ(beats, expected);
  EXPECT_TRUE(fs::exists(lane / "runner-liveness.p2.json"));
  // The path that plain joining of the unsafe id would give. The next check looks one level above
  // the lane, where nothing may be written either.
  EXPECT_FALSE(fs::exists(lane / "runner-liveness.../x.json"));
  EXPECT_FALSE(fs::exists(l.t.root() / "runner-liveness.json"));
  // The stop left the stopped beat in the lane and every safe pair's file.
  EXPECT_NE(test::read_file(lane / "runner-liveness.json").find("\"state\": \"stopped\""),
            std::string::npos);
  EXPECT_NE(test::read_file(lane / "runner-liveness.p1.json").find("\"state\": \"stopped\""),
            std::string::npos);
}

TEST(WatchLoop, AFailedPostMissionBeatMakesTheNextCycleBeat) {
  Loop l;
  const fs::path lane = l.t.root() / "lane";
  l.settings.lane = lane;
  // Before each cycle's lane beat the lane is a folder again, without a beat file, so the
  // file seen in the poll is the cycle's own beat.
  l.hooks.doctor_tick = [&] {
    // The file standing in for the lane has to go first; only then can the path below it name a
    // beat file again. The hook runs before the lane beat of each cycle.
    if (fs::is_regular_file(lane)) fs::remove(lane);
    fs::remove(lane / "runner-liveness.json");
  };
  size_t cycle = 0;
  std::vector<bool> beats;
  test::StderrCapture capture;
  ASSERT_TRUE(l.run([&](PollCycle&) -> Result<std::vector<ProcessedMission>> {
                 beats.push_back(fs::exists(lane / "runner-liveness.json"));
                 ++cycle;
                 if (cycle == 2) {
                   fs::remove_all(lane);
                   test::write_file(lane, "");  // the post-mission beat fails
                 }
                 // Four cycles of one second stay far below the 30 second cadence, so after the
                 // first beat only the failed post-mission beat can cause another.
                 l.clock.advance(std::chrono::seconds(1));
                 if (cycle == 4) l.stop.store(true);
                 std::vector<ProcessedMission> done;
                 // Only cycles 1 and 2 report a mission, so only they are followed by a
                 // post-mission beat: the first succeeds, and the second meets a file where the
                 // lane should be.
                 if (cycle <= 2) done.push_back({"a", "m" + std::to_string(cycle), "ok", true});
                 return done;
               }).ok());
  // 1: first beat; 2: the post-mission beat of 1 counts, no beat; 3: beat after the failure;
  // 4: nothing.
  EXPECT_EQ(beats, (std::vector<bool>{true, false, true, false}));
  EXPECT_NE(capture.text().find("post-mission idle lane beat failed"), std::string::npos);
}

TEST(FolderPollStep, RefusedFailedAndGoodMissions) {
  Loop l;
  const fs::path folder = l.t.root() / "queue";
  fs::create_directories(folder);
  for (const char* id : {"a-good", "b-refused", "c-error"}) {
    test::write_file(folder / (std::string(id) + ".vornmission"),
                     core::serialize_mission_envelope(testing::research_mission(id)));
  }
  LaneContext lane;
  lane.watch_folder = folder;
  lane.config_dir = l.t.config_dir();
  lane.courier_health = core::courier_health_path(l.t.config_dir());
  // Gives each mission one of three ends, chosen by its id. A refusal returns without a result and
  // so gets no reply, while an error result is still a reply: the mission counts as failed, yet
  // its result file is written.
  FolderMissionHandler handler = [&](const ClaimedMission& claimed) {
    FolderHandling h;
    const std::string& id = claimed.mission.mission_id;
    if (id == "b-refused") {
      h.refusal = "no target pairing";
      return h;
    }
    const time::Clock& clock = *l.t.context().clock;
    h.result = id == "c-error"
                   ? core::error_result_envelope(clock, id, "test", "model unavailable", {})
                   : core::build_result_envelope(clock, id, "test", json::Value(json::Object{}), {});
    return h;
  };
  l.settings.once = true;
  l.settings.lane = folder;
  test::StderrCapture capture;
  ASSERT_TRUE(
      watch_loop(l.t.context(), l.settings, folder_poll_step(l.t.context(), lane, handler),
                 l.hooks, l.seams())
          .ok());
  const std::string logged = capture.text();
  EXPECT_NE(logged.find("dropping unauthorized mission b-refused without reply: no target "
                        "pairing"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("INFO kibo_mcp::watch: mission processed mission_id=\"a-good\" "
                        "status=\"ok\" note=\"ok\""),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("WARN kibo_mcp::watch: mission processed mission_id=\"b-refused\" "
                        "status=\"failed\" note=\"unauthorized: no target pairing (dropped, no "
                        "reply)\""),
            std::string::npos);
  EXPECT_NE(logged.find("WARN kibo_mcp::watch: mission processed mission_id=\"c-error\" "
                        "status=\"failed\" note=\"model unavailable\""),
            std::string::npos);
  const core::CourierHealth health = core::load_courier_health(lane.courier_health);
  // Only the refusal is counted here. The mission that ended in an error was authorized and does
  // not raise the counter.
  EXPECT_EQ(health.unauthorized_dropped, 1u);
  EXPECT_EQ(health.last_unauthorized_drop, "b-refused: no target pairing");
  EXPECT_TRUE(fs::exists(folder / "a-good.result.json"));
  EXPECT_TRUE(fs::exists(folder / "c-error.result.json"));
  EXPECT_FALSE(fs::exists(folder / "b-refused.result.json"));
  // The refused mission's file is kept in failed/ and not deleted, while no result file tells the
  // sender about it.
  EXPECT_TRUE(fs::exists(folder / "failed" / "b-refused.vornmission"));
}

}  // namespace
}  // namespace kibo::runner
