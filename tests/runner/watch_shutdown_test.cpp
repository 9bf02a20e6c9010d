// The stop path: naps that see a stop within one slice, arming once per process, the stop
// thread's stopped beat, grace and exit, the final beat over pairs with an unsafe id, the
// in-flight beat after a stop, and the reaper of a background child.
#include "runner/watch/watch_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kShutdownNow = 1'767'323'045;

// A sleeper that advances the manual clock and sets the flag after `stop_after` waits.
class StoppingSleeper final : public time::Sleeper {
 public:
  StoppingSleeper(time::ManualClock& clock, std::atomic<bool>& stop, size_t stop_after)
      : clock_(clock), stop_(stop), stop_after_(stop_after) {}
  void sleep_for(nanoseconds d) override {
    waits.push_back(d);
    clock_.advance(d);
    if (waits.size() == stop_after_) stop_.store(true);
  }
  std::vector<nanoseconds> waits;

 private:
  time::ManualClock& clock_;
  std::atomic<bool>& stop_;
  size_t stop_after_;
};

TEST(PollNap, SlicesZeroAndAStopMidNap) {
  time::ManualClock clock;
  struct Case {
    uint64_t secs;
    size_t stop_after;  // 0: never
    bool stopped_before = false;
    bool expect;
    size_t waits;
  };
  const std::vector<Case> cases = {
      {0, 0, false, true, 0},    // no time: at once
      {0, 0, true, false, 0},    // already stopped: false even for 0 s
      {2, 0, false, true, 20},   // 2 s in 100 ms slices
      {5, 7, false, false, 7},   // the flag seen right after the slice that set it
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{c.stopped_before};
    StoppingSleeper sleeper(clock, stop, c.stop_after);
    EXPECT_EQ(poll_nap(stop, c.secs, clock, sleeper), c.expect) << c.secs;
    EXPECT_EQ(sleeper.waits.size(), c.waits) << c.secs;
    for (nanoseconds w : sleeper.waits) EXPECT_LE(w, milliseconds(100));
  }
}

struct ArmCase {
  test::TestContext t;
  std::atomic<bool> stop{false};
  std::atomic<bool> armed{false};
  int installs = 0;
  std::vector<std::function<void()>> started;

  StopPath path(bool thread_starts) {
    StopPath p{stop, armed, {}, {}, {}};
    p.install_handlers = [this] { ++installs; };
    p.start_thread = [this, thread_starts](std::function<void()> body) {
      if (!thread_starts) return false;
      started.push_back(std::move(body));
      return true;
    };
    return p;
  }
};

TEST(ArmStopPath, OncePerProcessAndAFailedThreadLeavesItUnarmed) {
  ArmCase c;
  {
    test::StderrCapture capture;
    EXPECT_FALSE(arm_stop_path(c.t.context(), c.path(false)));
    EXPECT_NE(capture.text().find(
                  "could not spawn the stop finalizer thread; quit will be less graceful"),
              std::string::npos);
  }
  EXPECT_FALSE(c.armed.load());
  EXPECT_TRUE(arm_stop_path(c.t.context(), c.path(true)));
  EXPECT_TRUE(arm_stop_path(c.t.context(), c.path(true)));  // the second call starts nothing
  EXPECT_TRUE(c.armed.load());
  EXPECT_EQ(c.started.size(), 1u);
  EXPECT_EQ(c.installs, 2);  // the failed arming had installed them too
}

// Pairs "p1", an unsafe "../up" and "p2".
AcceptedPairLister three_pairs() {
  return []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"p1", "../up", "p2"};
  };
}

TEST(StopFinalizer, StoppedBeatThenGraceThenExitZero) {
  test::TestContext t;
  t.use_manual_clock(time::Timestamp::from_unix_seconds(kShutdownNow));
  const fs::path lane = t.root() / "lane";
  std::atomic<bool> stop{false};
  std::vector<milliseconds> sleeps;
  std::optional<int> exited;
  LaneBeatLatch latch(stop);
  StopFinalizer f;
  f.latch = &latch;
  f.lane = lane;
  f.pairs = three_pairs();
  f.sleep = [&](milliseconds d) {
    sleeps.push_back(d);
    // The stop arrives during the third poll; nothing is written before it.
    if (sleeps.size() == 3) {
      EXPECT_FALSE(fs::exists(lane / "runner-liveness.json"));
      stop.store(true);
    }
  };
  f.exit_process = [&](int status) { exited = status; };
  size_t sleeps_before_hook = 0;
  f.after_stopped_beat = [&] {
    EXPECT_TRUE(fs::exists(lane / "runner-liveness.json"));
    sleeps_before_hook = sleeps.size();
  };
  test::StderrCapture capture;
  stop_finalizer(t.context(), stop, f);
  const std::string logged = capture.text();
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(100),
                                               milliseconds(100), milliseconds(8000)}));
  EXPECT_EQ(exited, 0);
  EXPECT_EQ(sleeps_before_hook, 3u) << "run before the grace";
  EXPECT_NE(logged.find("stop requested but the watch loop is still busy — exiting now so Quit "
                        "means stop"),
            std::string::npos);
  EXPECT_NE(logged.find("grace_secs=8"), std::string::npos) << logged;
  const std::string beat = build_liveness_beat(kShutdownNow, LivenessState::Stopped);
  EXPECT_EQ(test::read_file(lane / "runner-liveness.json"), beat);
  EXPECT_EQ(test::read_file(lane / "runner-liveness.p1.json"), beat);
  EXPECT_EQ(test::read_file(lane / "runner-liveness.p2.json"), beat);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lane)) ++files;
  EXPECT_EQ(files, 3u);
  EXPECT_FALSE(fs::exists(t.root() / "runner-liveness.json"));
}

// Once the watch loop has returned (its gate closed), the stop thread writes no beat, runs no
// hook and logs nothing, as the process is ending normally; it still ends a process that
// lingers after the grace. An open gate changes nothing.
TEST(StopFinalizer, AClosedGateLeavesOnlyTheExit) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    test::TestContext t;
    t.use_manual_clock(time::Timestamp::from_unix_seconds(kShutdownNow));
    const fs::path lane = t.root() / "lane";
    std::atomic<bool> stop{true};
    StopGate gate;
    if (closed) gate.close();
    std::vector<milliseconds> sleeps;
    std::optional<int> exited;
    int hooks = 0;
    LaneBeatLatch latch(stop);
    StopFinalizer f;
    f.latch = &latch;
    f.lane = lane;
    f.pairs = three_pairs();
    f.gate = &gate;
    f.sleep = [&](milliseconds d) { sleeps.push_back(d); };
    f.exit_process = [&](int status) { exited = status; };
    f.after_stopped_beat = [&] { ++hooks; };
    test::StderrCapture capture;
    stop_finalizer(t.context(), stop, f);
    const std::string logged = capture.text();
    EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(8000)});
    EXPECT_EQ(exited, 0);
    EXPECT_EQ(fs::exists(lane / "runner-liveness.json"), !closed);
    EXPECT_EQ(hooks, closed ? 0 : 1);
    EXPECT_EQ(logged.find("still busy") != std::string::npos, !closed) << logged;
    EXPECT_EQ(gate.run_if_open([] {}), !closed);
  }
}

TEST(FinalStoppedBeat, NoLaneAndAnUnwritableLane) {
  test::TestContext t;
  std::atomic<bool> stop{true};
  LaneBeatLatch latch(stop);
  {
    test::StderrCapture capture;
    write_final_stopped_beat(t.context(), latch, std::nullopt, three_pairs());
    // No lane to write into: the latch still holds off any later idle or executing beat.
    EXPECT_TRUE(latch.stopped());
    // INFO is not shown without a logger; nothing fails and nothing is written.
    EXPECT_EQ(capture.text().find("WARN"), std::string::npos);
  }
  test::write_file(t.root() / "file", "");
  test::StderrCapture capture;
  write_final_stopped_beat(t.context(), latch, t.root() / "file" / "lane", three_pairs());
  EXPECT_NE(capture.text().find("stop requested but the final 'stopped' beat could not be "
                                "written; the phone will read staleness instead of a clean stop"),
            std::string::npos);
}

// After a stop, a pulse that goes on during the grace may refresh the heartbeat but must not
// write an executing beat over the stopped one.
TEST(InflightBeat, AfterAStopOnlyTheHeartbeat) {
  test::TestContext t;
  // The latch of a runner stopped by the stop signals.
  LaneBeatLatch latch(process_stop_flag());
  t.use_manual_clock(time::Timestamp::from_unix_seconds(kShutdownNow));
  const fs::path lane = t.root() / "lane";
  const fs::path heartbeat = t.config_dir() / "runner.heartbeat";
  BeatCounters counters;
  write_inflight_beat(t.context(), latch, heartbeat, lane, counters, three_pairs());
  EXPECT_NE(test::read_file(lane / "runner-liveness.json").find("executing"), std::string::npos);

  // This test owns the process's stop flag while it runs: no stop path is armed here.
  struct Lower {
    ~Lower() { lower_stop_signal(); }
  } lower;
  handle_stop_signal(SIGTERM);
  ASSERT_TRUE(stop_requested());
  write_final_stopped_beat(t.context(), latch, lane, three_pairs());
  fs::remove(heartbeat);
  write_inflight_beat(t.context(), latch, heartbeat, lane, counters, three_pairs());
  EXPECT_TRUE(fs::exists(heartbeat));
  const std::string stopped = build_liveness_beat(kShutdownNow, LivenessState::Stopped);
  for (const char* name : {"runner-liveness.json", "runner-liveness.p1.json",
                           "runner-liveness.p2.json"}) {
    EXPECT_EQ(test::read_file(lane / name), stopped) << name;
  }
}

TEST(ChildReaper, LeavesNoZombie) {
  process::Command c;
  c.program = "true";
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  auto child = test::process_runner().start(c);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  // Let it end first, so that it would be a zombie until reaped.
  for (int i = 0; i < 100; ++i) {
    auto ended = child->has_exited();
    if (ended.ok() && *ended) break;
    ::usleep(10'000);
  }
  child_reaper(std::move(*child));
  EXPECT_FALSE(process::is_alive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // nothing left to reap
}

}  // namespace
}  // namespace kibo::runner
