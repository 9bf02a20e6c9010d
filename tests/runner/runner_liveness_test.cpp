// Heartbeat and liveness beats: byte goldens, the freshness rule (including heartbeats from the
// future), atomic replacement under a concurrent reader, and the pulse driven on a manual clock.
#include "runner/watch/runner_liveness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;

// Checks the files by which a runner shows it is alive: a heartbeat holding bare epoch seconds,
// and JSON lane beats written once for the lane and once per accepted pair. The first tests call
// the builders and writers directly with a fixed time. The pulse tests start a background thread
// whose sleeper waits at a gate, so a test can act at second zero, then open the gate, let manual
// time run to a chosen stop, join the thread and compare files and counters. The last group covers
// the latch, which holds back lane beats after a stop while heartbeats go on.
constexpr int64_t kLivenessNow = 1'767'323'045;  // 2026-01-02T03:04:05Z

// Compares the whole text, so key order, indentation and the final newline are all fixed by this
// test. Second 0 is a real time here and gets a full `beat_at`, unlike the unrepresentable times
// in the next test.
TEST(LivenessBeat, BytesOfSecondZero) {
  EXPECT_EQ(build_liveness_beat(0, LivenessState::Idle),
            "{\n"
            "  \"beat_at\": \"1970-01-01T00:00:00+00:00\",\n"
            "  \"beat_epoch\": 0,\n"
            "  \"beat_interval_secs\": 30,\n"
            "  \"build\": \"0.4.1\",\n"
            "  \"schema\": \"vorn.runner_liveness/1\",\n"
            "  \"state\": \"idle\"\n"
            "}\n");
}

TEST(LivenessBeat, StatesAndUnrepresentableTimes) {
  const std::string executing = build_liveness_beat(kLivenessNow, LivenessState::Executing);
  EXPECT_NE(executing.find("\"beat_at\": \"2026-01-02T03:04:05+00:00\",\n"), std::string::npos);
  EXPECT_NE(executing.find("\"beat_epoch\": 1767323045,\n"), std::string::npos);
  EXPECT_NE(executing.find("\"state\": \"executing\"\n}\n"), std::string::npos);
  EXPECT_NE(build_liveness_beat(5, LivenessState::Stopped).find("\"state\": \"stopped\""),
            std::string::npos);
  // Beyond year 9999 and beyond the signed range there is no RFC 3339 text.
  for (uint64_t secs : {uint64_t{253'402'300'800}, ~uint64_t{0}}) {
    // A time that can't be formatted leaves `beat_at` empty but keeps the exact number. The second
    // value is 18446744073709551615, which would print as -1 if the seconds passed through a
    // signed type.
    const std::string beat = build_liveness_beat(secs, LivenessState::Idle);
    EXPECT_NE(beat.find("\"beat_at\": \"\",\n"), std::string::npos) << beat;
    EXPECT_NE(beat.find("\"beat_epoch\": " + std::to_string(secs) + ",\n"), std::string::npos);
  }
}

TEST(Heartbeat, WriteIsTheBareSecondsAndReplacesTheFile) {
  test::TestContext t;
  t.use_manual_clock(time::Timestamp::from_unix_seconds(kLivenessNow));
  // Neither folder exists yet, so the write has to create the missing parents itself.
  const fs::path folder = t.root() / "nested" / "config";
  ASSERT_TRUE(write_heartbeat(t.context(), folder).ok());
  EXPECT_EQ(test::read_file(folder / "runner.heartbeat"), "1767323045");
  struct stat before {};
  ASSERT_EQ(::stat((folder / "runner.heartbeat").c_str(), &before), 0);
  // The clock hasn't moved, so the text is the same as before and only the inode can show that a
  // second write took place. The old file still holds its inode while the new one is being
  // written, so the two numbers must differ.
  ASSERT_TRUE(write_heartbeat(t.context(), folder).ok());
  struct stat after {};
  ASSERT_EQ(::stat((folder / "runner.heartbeat").c_str(), &after), 0);
  // A new file renamed into place, never the old one rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The in-flight writer replaces it the same way.
  BeatCounters counters;
  std::atomic<bool> stop{false};
  LaneBeatLatch latch(stop);
  // Without a lane path just the heartbeat is written: `in_flight` goes to 1 and `lane` stays at
  // 0. The empty lister is then not needed.
  write_inflight_beat(t.context(), latch, folder / "runner.heartbeat", std::nullopt, counters, {});
  struct stat third {};
  ASSERT_EQ(::stat((folder / "runner.heartbeat").c_str(), &third), 0);
  // Compared with the file just before it, not with the first one, whose inode number is free for
  // reuse by now.
  EXPECT_NE(after.st_ino, third.st_ino);
  EXPECT_EQ(counters.in_flight.load(), 1u);
  EXPECT_EQ(counters.lane.load(), 0u);
}

// The window is lopsided. With age = now - beat, a beat is fresh from age -30 up to and including
// 29: 30 s old is already stale, while 30 s ahead still counts. One leading plus sign and
// surrounding whitespace are accepted; other stray characters make the text stale.
TEST(Heartbeat, FreshnessTable) {
  struct Row {
    std::string text;
    bool fresh;
  };
  const std::string now = std::to_string(kLivenessNow);
  const Row rows[] = {
      {now, true},
      {std::to_string(kLivenessNow - 29), true},
      {std::to_string(kLivenessNow - 30), false},
      {std::to_string(kLivenessNow + 10), true},
      {std::to_string(kLivenessNow + 30), true},
      {std::to_string(kLivenessNow + 31), false},  // a clock stepped back must not keep drains idle
      {"+" + std::to_string(kLivenessNow - 12), true},
      {now + "\n", true},
      {"  " + now + " \t\n", true},
      {"++" + now, false},
      {"-" + now, false},
      {now + "x", false},
      {"abc", false},
      {"", false},
      {"+", false},
      {"99999999999999999999999", false},  // beyond 64 bits
      {"0", false},
  };
  test::TestContext t;
  t.use_manual_clock(time::Timestamp::from_unix_seconds(kLivenessNow));
  const fs::path file = t.root() / "runner.heartbeat";
  for (const auto& row : rows) {
    EXPECT_EQ(heartbeat_text_is_fresh(row.text, kLivenessNow), row.fresh) << "'" << row.text << "'";
    test::write_file(file, row.text);
    // The same text goes through the file path too, with the manual clock standing at the same
    // second, so both entry points must give the same answer for every row.
    EXPECT_EQ(heartbeat_is_fresh(file, *t.context().clock), row.fresh) << "'" << row.text << "'";
  }
  fs::remove(file);
  // A missing file reads as not fresh rather than as an error.
  EXPECT_FALSE(heartbeat_is_fresh(file, *t.context().clock));
  // Not text at all.
  test::write_file(file, std::string("\xff\xfe", 2) + now);
  EXPECT_FALSE(heartbeat_is_fresh(file, *t.context().clock));
}

// A reader that looks while the pulse rewrites the heartbeat never sees a torn file: a plain
// truncate-and-write shows it empty now and then, which reads as "no runner".
TEST(Heartbeat, ConcurrentReaderNeverSeesATornHeartbeat) {
  test::TestContext t;
  const fs::path hb = t.root() / "runner.heartbeat";
  // Written before the thread starts, so the reader can't count a file that doesn't exist yet as
  // stale.
  ASSERT_TRUE(write_heartbeat(t.context(), t.root()).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    BeatCounters counters;
    std::atomic<bool> stop{false};
    LaneBeatLatch latch(stop);
    for (int i = 0; i < 150; ++i) {
      write_inflight_beat(t.context(), latch, hb, std::nullopt, counters, {});
    }
    done = true;
  });
  int reads = 0;
  int stale = 0;
  // Reads go on until the writer has finished and at least 150 have been made. The first condition
  // covers the writer's whole run, the second still gives enough reads if the writer is done
  // quickly.
  while (!done.load() || reads < 150) {
    if (!heartbeat_is_fresh(hb, *t.context().clock)) ++stale;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(stale, 0) << "of " << reads << " reads";
}

// The name with a slash is skipped without failing the write, so three listed pairs give two pair
// files plus the lane's own.
TEST(LaneBeat, ThreePairsOneUnsafeAllIdentical) {
  test::TestContext t;
  const fs::path lane = t.root() / "lane";
  const std::string beat = build_liveness_beat(kLivenessNow, LivenessState::Idle);
  AcceptedPairLister pairs = [] {
    return Result<std::vector<std::string>>(std::vector<std::string>{"pair-a", "bad/pair", "pair_b.2"});
  };
  ASSERT_TRUE(write_lane_beat(t.context(), lane, beat, pairs).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lane)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. The exact list also proves that no temporary
  // file is left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"runner-liveness.json", "runner-liveness.pair-a.json",
                                             "runner-liveness.pair_b.2.json"}));
  for (const auto& n : names) EXPECT_EQ(test::read_file(lane / n), beat) << n;
  // Dots are allowed inside a name, as in `pair_b.2`, but `..` is refused as a whole, and so is an
  // empty name. The longest accepted name has 128 characters.
  EXPECT_FALSE(pair_liveness_path(lane, "..").has_value());
  EXPECT_FALSE(pair_liveness_path(lane, "").has_value());
  EXPECT_FALSE(pair_liveness_path(lane, std::string(129, 'a')).has_value());
  EXPECT_EQ(*pair_liveness_path(lane, std::string(128, 'a')),
            lane / ("runner-liveness." + std::string(128, 'a') + ".json"));
}

// A lister error costs the pair files alone: the call still returns ok and the lane file is the
// single entry in the folder. The beat text is written as given, without being checked as JSON.
TEST(LaneBeat, FailedListingStillWritesTheLaneFile) {
  test::TestContext t;
  const fs::path lane = t.root() / "lane";
  AcceptedPairLister broken = [] { return Result<std::vector<std::string>>(err("store unreadable")); };
  ASSERT_TRUE(write_lane_beat(t.context(), lane, "beat", broken).ok());
  EXPECT_EQ(test::read_file(lane / "runner-liveness.json"), "beat");
  EXPECT_EQ(std::distance(fs::directory_iterator(lane), fs::directory_iterator()), 1);
}

// Moves the manual clock by every slice once the test opens the gate; when the total reaches
// `stop_after` it runs `at_stop` (which sets the pulse's stop flag).
class GatedSleeper final : public time::Sleeper {
 public:
  explicit GatedSleeper(time::ManualClock& clock) : clock_(clock) {}
  // Must be called before joining the pulse thread, which otherwise waits at the gate forever.
  // `stop_after` is measured in slept time, which is still zero while the gate is closed.
  void open(std::chrono::nanoseconds stop_after, std::function<void()> at_stop) {
    std::lock_guard lock(mu_);
    stop_after_ = stop_after;
    at_stop_ = std::move(at_stop);
    open_ = true;
    cv_.notify_all();
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    // The predicate lets a sleep that begins after `open` pass straight through, and sends a
    // spurious wakeup back to waiting.
    cv_.wait(lock, [&] { return open_; });
    clock_.advance(d);
    slept_ += d;
    // The exchange empties `at_stop_` before the call, so it runs once even if more slices follow.
    // It runs with `mu_` held, so the callback must not call back into this sleeper.
    if (slept_ >= stop_after_ && at_stop_) std::exchange(at_stop_, nullptr)();
  }

 private:
  time::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::chrono::nanoseconds stop_after_{0};
  // Counts slices alone. A test that advances the clock directly moves the time but not this
  // total.
  std::chrono::nanoseconds slept_{0};
  std::function<void()> at_stop_;
};

// Member order matters: `latch` is built from `stop_flag`, so the flag must be declared first.
// Setting this flag holds back lane beats through the latch; the tests end the pulse thread
// through `pulse.stop` instead.
struct PulseFixture {
  test::TestContext t;
  time::ManualClock* clock = nullptr;
  fs::path hb;
  fs::path lane;
  std::atomic<bool> stop_flag{false};
  LaneBeatLatch latch{stop_flag};
  // Shared with the listers, which hold their own reference. There is no lock on the vector, so
  // tests read it after joining the thread.
  std::shared_ptr<std::vector<int64_t>> lane_beat_times = std::make_shared<std::vector<int64_t>>();
  PulseFixture() {
    clock = &t.use_manual_clock(time::Timestamp::from_unix_seconds(kLivenessNow));
    hb = t.root() / "config" / "runner.heartbeat";
    lane = t.root() / "lane";
  }
  // The lister runs once per lane beat: it notes when.
  AcceptedPairLister lister() {
    // Captures the pointers by value and not the fixture itself. Times are noted as offsets from
    // the start second, so a beat at the start is 0.
    return [times = lane_beat_times, c = clock] {
      times->push_back(c->now().seconds - kLivenessNow);
      return Result<std::vector<std::string>>(std::vector<std::string>{"pair-a"});
    };
  }
};

TEST(LivenessPulse, SeventyFiveSecondMission) {
  PulseFixture f;
  GatedSleeper sleeper(*f.clock);
  LivenessPulse pulse = start_liveness_pulse(f.t.context(), f.latch, f.hb, f.lane, f.lister(), sleeper);
  EXPECT_EQ(test::read_file(f.hb), std::to_string(kLivenessNow));  // the immediate heartbeat
  EXPECT_FALSE(fs::exists(f.lane));
  // Switches lane beats on and writes the first one at once, together with a heartbeat. This
  // explains the counts below: one lane beat, and two heartbeats with the one from the start.
  pulse_beat_once(pulse);
  pulse_beat_once(pulse);  // the second call does nothing
  EXPECT_EQ(pulse.counters->lane.load(), 1u);
  EXPECT_EQ(pulse.counters->in_flight.load(), 2u);
  // Copied out because `pulse` is moved from later, while the sleeper's callback keeps its own
  // handle to the flag.
  auto stop = pulse.stop;
  sleeper.open(std::chrono::seconds(75), [stop] { stop->store(true); });
  pulse.thread->join();  // ends by itself at 75 s, when the sleeper sets the flag
  BeatCounters* counters = pulse.counters.get();
  // Keeps the counters alive after the pulse is moved away; the raw pointer above relies on it.
  auto keep = pulse.counters;
  const uint64_t in_flight = stop_liveness_pulse(std::move(pulse));
  // Start, the switch, then a heartbeat every 10 s up to 70 s.
  EXPECT_EQ(in_flight, 9u);
  EXPECT_EQ(counters->lane.load(), 3u);
  EXPECT_EQ(*f.lane_beat_times, (std::vector<int64_t>{0, 30, 60}));
  // The stop comes at 75 s, before the heartbeat due at 80, so the one from second 70 stays on
  // disk. Likewise the last lane beat is from 60, as the next would be due at 90.
  EXPECT_EQ(test::read_file(f.hb), std::to_string(kLivenessNow + 70));
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.json"),
            build_liveness_beat(kLivenessNow + 60, LivenessState::Executing));
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.pair-a.json"),
            build_liveness_beat(kLivenessNow + 60, LivenessState::Executing));
}

// `pulse_beat_once` is not called here, so lane beats never begin: the lister isn't run and the
// lane folder isn't even created.
TEST(LivenessPulse, IdlePollWritesHeartbeatsOnly) {
  PulseFixture f;
  GatedSleeper sleeper(*f.clock);
  LivenessPulse pulse = start_liveness_pulse(f.t.context(), f.latch, f.hb, f.lane, f.lister(), sleeper);
  auto stop = pulse.stop;
  sleeper.open(std::chrono::seconds(45), [stop] { stop->store(true); });
  pulse.thread->join();
  auto counters = pulse.counters;
  EXPECT_EQ(stop_liveness_pulse(std::move(pulse)), 5u);  // 0, 10, 20, 30, 40
  EXPECT_EQ(counters->lane.load(), 0u);
  EXPECT_TRUE(f.lane_beat_times->empty());
  EXPECT_FALSE(fs::exists(f.lane));
}

TEST(LivenessPulse, StoppedAfterOneSecondWroteOnlyTheFirstHeartbeat) {
  PulseFixture f;
  GatedSleeper sleeper(*f.clock);
  LivenessPulse pulse = start_liveness_pulse(f.t.context(), f.latch, f.hb, f.lane, f.lister(), sleeper);
  auto stop = pulse.stop;
  sleeper.open(std::chrono::seconds(1), [stop] { stop->store(true); });
  pulse.thread->join();
  auto counters = pulse.counters;
  EXPECT_EQ(stop_liveness_pulse(std::move(pulse)), 1u);
  EXPECT_EQ(counters->lane.load(), 0u);
  EXPECT_EQ(test::read_file(f.hb), std::to_string(kLivenessNow));
  EXPECT_EQ(f.clock->now().seconds, kLivenessNow + 1);  // no slice after the stop was seen
}

TEST(LivenessPulse, RealThreadStopsOnTheFlag) {
  test::TestContext t;
  const fs::path hb = t.root() / "runner.heartbeat";
  std::atomic<bool> stop{false};
  LaneBeatLatch latch(stop);
  // No sleeper is passed, so this pulse runs on the default one and nothing is gated.
  LivenessPulse pulse = start_liveness_pulse(t.context(), latch, hb, std::nullopt, {});
  ASSERT_TRUE(pulse.thread.has_value());
  EXPECT_TRUE(heartbeat_is_fresh(hb, *t.context().clock));
  // The system sees the first 15 bytes of the thread's name.
  bool named = false;
  // The name may not be visible yet when the start call returns, so this polls for up to about a
  // second (200 rounds of 5 ms). The kernel adds the newline when `comm` is read.
  for (int i = 0; i < 200 && !named; ++i) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      named = named || test::read_file(task.path() / "comm") == "kibo-mcp-livene\n";
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  // Nothing else has asked this thread to stop, so the call must do that itself. It returns 1, the
  // immediate heartbeat, as the test ends well before the next one at 10 s.
  EXPECT_EQ(stop_liveness_pulse(std::move(pulse)), 1u);
}


// ---------------------------------------------------------------- stopped latch

TEST(LaneBeatLatch, PulseExecutingAfterTheStoppedBeatLeavesEveryBeatStopped) {
  PulseFixture f;
  GatedSleeper sleeper(*f.clock);
  LivenessPulse pulse = start_liveness_pulse(f.t.context(), f.latch, f.hb, f.lane, f.lister(), sleeper);
  pulse_beat_once(pulse);
  ASSERT_EQ(test::read_file(f.lane / "runner-liveness.json"),
            build_liveness_beat(kLivenessNow, LivenessState::Executing));
  // The stop path writes the stopped beat while the mission still runs.
  f.clock->advance(std::chrono::seconds(1));
  // Runs on the test thread while the pulse waits at the gate, so the stopped beat is on disk
  // before any later round of the pulse.
  ASSERT_TRUE(write_stopped_lane_beat(f.t.context(), f.latch, f.lane, f.lister()).ok());
  const std::string stopped = build_liveness_beat(kLivenessNow + 1, LivenessState::Stopped);
  // The pulse goes on through the grace: its rounds at 30 and 60 s would write executing beats.
  auto stop = pulse.stop;
  sleeper.open(std::chrono::seconds(65), [stop] { stop->store(true); });
  pulse.thread->join();
  (void)stop_liveness_pulse(std::move(pulse));
  // The clock was already at 1 when the gate opened, and rounds follow slept time: the sixth falls
  // after 60 s of sleep, at clock second 61. The stop at 65 s comes before the seventh.
  EXPECT_EQ(test::read_file(f.hb), std::to_string(kLivenessNow + 61));  // heartbeats still written
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.json"), stopped);
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.pair-a.json"), stopped);
  // The loop's idle beat after the mission is skipped as well.
  auto idle = write_lane_state_beat(f.t.context(), f.latch, f.lane, LivenessState::Idle, f.lister());
  ASSERT_TRUE(idle.ok());
  // False inside an ok result means the beat was skipped on purpose; it is not an error.
  EXPECT_FALSE(*idle);
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.pair-a.json"), stopped);
  EXPECT_TRUE(f.latch.stopped());
}

TEST(LaneBeatLatch, MarkedLatchSkipsIdleAndExecutingButNotStopped) {
  PulseFixture f;
  auto idle = write_lane_state_beat(f.t.context(), f.latch, f.lane, LivenessState::Idle, f.lister());
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(*idle);
  // Sets the mark without writing a beat, so the file keeps the idle text from second 0 until the
  // stopped beat below replaces it at second 3.
  f.latch.mark_stopped();
  f.clock->advance(std::chrono::seconds(3));
  auto executing = write_lane_state_beat(f.t.context(), f.latch, f.lane, LivenessState::Executing, f.lister());
  ASSERT_TRUE(executing.ok());
  EXPECT_FALSE(*executing);
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.json"),
            build_liveness_beat(kLivenessNow, LivenessState::Idle));
  ASSERT_TRUE(write_stopped_lane_beat(f.t.context(), f.latch, f.lane, f.lister()).ok());
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.json"),
            build_liveness_beat(kLivenessNow + 3, LivenessState::Stopped));
  EXPECT_TRUE(f.latch.stopped());
  // Another runner's latch is its own.
  LaneBeatLatch other(f.stop_flag);
  EXPECT_FALSE(other.stopped());
}

TEST(LaneBeatLatch, AfterTheStopFlagInFlightBeatsWriteTheHeartbeatOnly) {
  PulseFixture f;
  BeatCounters counters;
  write_inflight_beat(f.t.context(), f.latch, f.hb, f.lane, counters, f.lister());
  const std::string executing = build_liveness_beat(kLivenessNow, LivenessState::Executing);
  ASSERT_EQ(test::read_file(f.lane / "runner-liveness.json"), executing);
  // Sets the flag alone, without marking the latch, to show that the latch also watches the flag
  // it was built with.
  f.stop_flag.store(true);
  f.clock->advance(std::chrono::seconds(5));
  write_inflight_beat(f.t.context(), f.latch, f.hb, f.lane, counters, f.lister());
  EXPECT_EQ(test::read_file(f.hb), std::to_string(kLivenessNow + 5));
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.json"), executing);
  EXPECT_EQ(test::read_file(f.lane / "runner-liveness.pair-a.json"), executing);
  EXPECT_EQ(counters.in_flight.load(), 2u);
  // A held-back lane beat isn't counted: two calls give two heartbeats but one lane beat.
  EXPECT_EQ(counters.lane.load(), 1u);
}

}  // namespace
}  // namespace kibo::runner
