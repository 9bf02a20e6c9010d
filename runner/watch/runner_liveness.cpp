/*
 * Writes the signs that a runner is alive and judges whether its heartbeat is fresh. The heartbeat
 * is a bare number of Unix seconds, while a lane beat is one JSON text copied to the lane file and
 * to the listed pairs' files. start_liveness_pulse starts a thread that repeats the beats,
 * pulse_beat_once flips the flag that lets the thread add lane beats, and the stop functions set
 * another flag and join. Flags and counters are shared with the thread through shared pointers,
 * and the latch's mutex puts lane beats in order against the stopped beat.
 */
#include "runner/watch/runner_liveness.h"

#include <pthread.h>

#include <limits>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/ident.h"
#include "base/json.h"
#include "base/log.h"
#include "base/number.h"
#include "base/utf8.h"
#include "base/version.h"
#include "runner/watch/watch_shutdown.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";
// A heartbeat is a handful of digits; anything much longer is not one.
constexpr size_t kHeartbeatMaxBytes = 4096;

// A clock before 1970 gives 0; casting -1 directly would give the largest 64-bit number instead.
uint64_t unix_now_secs(const time::Clock& clock) {
  const int64_t s = clock.now().seconds;
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// A folder that already exists is no error to create_directories, so this can run before each
// beat.
Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(folder.string() + ": " + ec.message());
  return {};
}

// The pthread name is cut to 15 bytes; logs carry the full name.
void name_this_thread(std::string_view name) {
  // The copy also supplies the ending null that substr on a view lacks. "kibo-mcp-liveness" has 17
  // characters and becomes "kibo-mcp-livene".
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

std::string_view to_text(LivenessState state) {
  switch (state) {
    case LivenessState::Idle: return "idle";
    case LivenessState::Executing: return "executing";
    case LivenessState::Stopped: return "stopped";
  }
  return "idle";
}

fs::path heartbeat_path(const fs::path& folder) { return folder / kHeartbeatFileName; }

Result<fs::path> config_heartbeat_path(const platform::Context& context) {
  auto dir = context.config_dir();
  if (!dir) return err(std::move(dir).error());
  return heartbeat_path(*dir);
}

bool heartbeat_text_is_fresh(std::string_view text, int64_t now_secs) {
  if (!utf8::is_valid(text)) return false;
  const auto written = number::parse_unsigned(utf8::trim(text));
  if (!written) return false;
  const uint64_t now = now_secs < 0 ? 0 : static_cast<uint64_t>(now_secs);
  // The two cases are split so that the unsigned subtraction cannot wrap. At now = 1000, 1030 is
  // still fresh and 1031 is not; on the older side 971 is fresh and 970, exactly 30 s old, is not.
  if (*written > now) return *written - now <= static_cast<uint64_t>(kHeartbeatAheadSecs);
  return now - *written < static_cast<uint64_t>(kHeartbeatFreshSecs);
}

bool heartbeat_is_fresh(const fs::path& path, const time::Clock& clock) {
  auto text = files::read_whole_file(path, kHeartbeatMaxBytes);
  // The read can fail, or succeed without giving a text; both count as not fresh.
  if (!text || !*text) return false;
  return heartbeat_text_is_fresh(**text, clock.now().seconds);
}

bool runner_heartbeat_fresh(const platform::Context& context) {
  auto path = config_heartbeat_path(context);
  return path && heartbeat_is_fresh(*path, *context.clock);
}

Status write_heartbeat(const platform::Context& context, const fs::path& folder) {
  if (auto made = create_folder(folder); !made) return made;
  return files::atomic_write(heartbeat_path(folder), std::to_string(unix_now_secs(*context.clock)),
                             context.atomic_stage_dir());
}

std::string build_liveness_beat(uint64_t unix_secs, LivenessState state) {
  std::string beat_at;
  // A second above the int64_t maximum cannot become a Timestamp, so beat_at stays empty while
  // beat_epoch still carries the full number.
  if (unix_secs <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    beat_at = time::format_rfc3339(time::Timestamp::from_unix_seconds(static_cast<int64_t>(unix_secs)),
                                   time::Fraction::None, time::UtcSuffix::PlusZero);
  }
  json::Object beat;
  beat.push_back("beat_at", json::Value(std::move(beat_at)));
  beat.push_back("beat_epoch", json::Value(static_cast<unsigned long long>(unix_secs)));
  beat.push_back("beat_interval_secs", json::Value(static_cast<unsigned long long>(kBeatIntervalSecs)));
  beat.push_back("build", json::Value(std::string_view(kVersion)));
  beat.push_back("schema", json::Value(kLivenessSchema));
  beat.push_back("state", json::Value(to_text(state)));
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  options.sort_keys = true;
  std::string text = json::write(json::Value(std::move(beat)), options);
  text += '\n';
  return text;
}

fs::path runner_liveness_path(const fs::path& lane) { return lane / kLivenessFileName; }

// The id becomes part of a file name, so it is checked before a path is built. An accepted id "p1"
// gives "runner-liveness.p1.json".
std::optional<fs::path> pair_liveness_path(const fs::path& lane, std::string_view pair_id) {
  if (!ident::is_safe_identifier(pair_id)) return std::nullopt;
  return lane / ("runner-liveness." + std::string(pair_id) + ".json");
}

Status write_lane_beat(const platform::Context& context, const fs::path& lane,
                       std::string_view beat, const AcceptedPairLister& pairs) {
  if (auto made = create_folder(lane); !made) return made;
  const auto stage = context.atomic_stage_dir();
  // The lane file goes first, so a failure on a pair file leaves the lane's own beat already
  // replaced.
  if (auto st = files::atomic_write(runner_liveness_path(lane), beat, stage); !st) return st;
  if (!pairs) return {};
  auto listed = pairs();
  if (!listed) return {};  // no pair files this time; the lane file is written
  for (const auto& id : *listed) {
    const auto path = pair_liveness_path(lane, id);
    // An id that cannot be a file name is passed over without failing the beat for the other
    // pairs.
    if (!path) continue;
    if (auto st = files::atomic_write(*path, beat, stage); !st) return st;
  }
  return {};
}

Result<bool> write_lane_state_beat(const platform::Context& context, LaneBeatLatch& latch,
                                   const fs::path& lane, LivenessState state,
                                   const AcceptedPairLister& pairs) {
  // The lock is held through the file writes, not just the test. Otherwise an executing beat could
  // pass the test, wait, and land on top of the stopped beat.
  std::lock_guard lock(latch.mu_);
  if (state == LivenessState::Stopped) {
    // Set before the write, so later idle and executing beats are skipped even if the stopped beat
    // fails to write. Another stopped beat is still written.
    latch.stopped_ = true;
  } else if (latch.stopped_) {
    return false;
  }
  const std::string beat = build_liveness_beat(unix_now_secs(*context.clock), state);
  if (auto st = write_lane_beat(context, lane, beat, pairs); !st) return err(std::move(st).error());
  return true;
}

Status write_stopped_lane_beat(const platform::Context& context, LaneBeatLatch& latch,
                               const fs::path& lane, const AcceptedPairLister& pairs) {
  // The flag inside the result is dropped because the latch never skips a stopped beat.
  auto written = write_lane_state_beat(context, latch, lane, LivenessState::Stopped, pairs);
  if (!written) return err(std::move(written).error());
  return {};
}

// Taking the lock waits for a lane beat in progress, so after the return no earlier one can still
// be writing.
void LaneBeatLatch::mark_stopped() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool LaneBeatLatch::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void write_inflight_beat(const platform::Context& context, LaneBeatLatch& latch,
                         const fs::path& heartbeat,
                         const std::optional<fs::path>& lane, BeatCounters& counters,
                         const AcceptedPairLister& pairs) {
  // Replaced whole: a torn heartbeat reads as "no runner" and would start a drain beside us.
  Status hb = {};
  // A bare file name has no parent folder to create, so that step is left out.
  if (heartbeat.has_parent_path() && !heartbeat.parent_path().empty()) {
    hb = create_folder(heartbeat.parent_path());
  }
  if (hb) {
    hb = files::atomic_write(heartbeat, std::to_string(unix_now_secs(*context.clock)),
                             context.atomic_stage_dir());
  }
  // A failed heartbeat is only logged, and the lane beat below is still tried.
  if (!hb) {
    log::warn(kTarget, "in-flight heartbeat write failed; liveness is degraded",
              {{"error", json::Value(hb.error())}});
  }
  // After a stop request the phone's last word must be the stopped beat, not "executing".
  if (!lane || latch.stop_requested()) {
    // Counted as in flight but not as a lane beat, since no lane write was tried.
    counters.in_flight.fetch_add(1);
    return;
  }
  if (auto st = write_lane_state_beat(context, latch, *lane, LivenessState::Executing, pairs); !st) {
    log::debug(kTarget, "lane liveness beat failed (transient iCloud is expected)",
               {{"error", json::Value(st.error())}});
  }
  // Also reached when the latch skipped the beat or the write failed, so this counts attempts, not
  // files written.
  counters.lane.fetch_add(1);
  counters.in_flight.fetch_add(1);
}

void run_liveness_pulse(const platform::Context& context, LaneBeatLatch& latch,
                        const fs::path& heartbeat,
                        const std::optional<fs::path>& lane,
                        std::chrono::nanoseconds heartbeat_period,
                        std::chrono::nanoseconds lane_period, const std::atomic<bool>& stop,
                        const std::atomic<bool>& executing, BeatCounters& counters,
                        const AcceptedPairLister& pairs, time::Sleeper& sleeper) {
  // A slice is never longer than the round: a 10 s period uses 50 ms slices, 200 a round, while a
  // 10 ms period uses one 10 ms slice. The period must be above zero, as the thread sleeps only
  // while a round is unfinished.
  const std::chrono::nanoseconds slice =
      heartbeat_period < kPulseSlice ? heartbeat_period : std::chrono::nanoseconds(kPulseSlice);
  std::chrono::nanoseconds lane_elapsed{0};
  for (;;) {
    std::chrono::nanoseconds elapsed{0};
    while (elapsed < heartbeat_period) {
      if (stop.load()) return;
      sleeper.sleep_for(slice);
      // Adds the time asked for, not the time measured, so a round is a fixed number of slices
      // whichever sleeper is used.
      elapsed += slice;
    }
    // Catches a stop set during the last slice, which would otherwise be followed by one more
    // beat.
    if (stop.load()) return;
    bool with_lane = false;
    if (executing.load()) {
      // With 10 s rounds and a 30 s lane period the sum runs 10, 20, 30, so the third executing
      // round carries the lane beat and the sum starts again.
      lane_elapsed += elapsed;
      if (lane_elapsed >= lane_period) {
        lane_elapsed = std::chrono::nanoseconds{0};
        with_lane = true;
      }
    } else {
      // Rounds that end while not executing do not count towards the next lane beat.
      lane_elapsed = std::chrono::nanoseconds{0};
    }
    write_inflight_beat(context, latch, heartbeat, with_lane ? lane : std::nullopt, counters, pairs);
  }
}

LivenessPulse::~LivenessPulse() {
  // Destroying a joinable std::thread ends the process, hence the join. A moved-from pulse can
  // still hold a thread object that is no longer joinable, so both tests are needed.
  if (thread && thread->joinable()) {
    if (stop) stop->store(true);
    thread->join();
  }
}

LivenessPulse start_liveness_pulse(const platform::Context& context, LaneBeatLatch& latch,
                                   const fs::path& heartbeat,
                                   std::optional<fs::path> lane, AcceptedPairLister pairs,
                                   time::Sleeper& sleeper) {
  LivenessPulse pulse;
  pulse.heartbeat = heartbeat;
  pulse.lane = std::move(lane);
  pulse.stop = std::make_shared<std::atomic<bool>>(false);
  pulse.executing = std::make_shared<std::atomic<bool>>(false);
  pulse.counters = std::make_shared<BeatCounters>();
  pulse.pairs = std::move(pairs);
  pulse.context = context;
  pulse.latch = &latch;
  // Written before the thread exists, because the thread's own first beat comes only after a full
  // round. No lane is passed, as nothing is executing yet.
  write_inflight_beat(pulse.context, latch, pulse.heartbeat, std::nullopt, *pulse.counters, pulse.pairs);
  try {
    // The pulse is moved out to the caller, so the thread gets its own copies of the paths and
    // shared pointers. Only the latch and the sleeper are held by reference.
    pulse.thread.emplace([context = pulse.context, heartbeat = pulse.heartbeat, lane = pulse.lane,
                          stop = pulse.stop, executing = pulse.executing,
                          counters = pulse.counters, pairs = pulse.pairs, &latch, &sleeper] {
      name_this_thread(kLivenessThreadName);
      // An exception that left the thread function would end the whole process.
      try {
        run_liveness_pulse(context, latch, heartbeat, lane, kPulseHeartbeatPeriod, kPulseLanePeriod,
                           *stop, *executing, *counters, pairs, sleeper);
      } catch (...) {
        // An abnormal end only stops the beats; the poll goes on and the stop still joins.
      }
    });
  } catch (const std::system_error&) {
    pulse.thread.reset();  // the poll runs on without in-flight beats
  }
  return pulse;
}

void pulse_beat_once(LivenessPulse& pulse) {
  // The exchange sets the flag and returns its old value in one step, so of several calls just one
  // sees false and writes. The pulse must come from start_liveness_pulse, since a default one has
  // null pointers.
  if (pulse.executing->exchange(true)) return;
  write_inflight_beat(pulse.context, *pulse.latch, pulse.heartbeat, pulse.lane, *pulse.counters, pulse.pairs);
}

void stop_liveness_signal(LivenessPulse& pulse) {
  // The tests let this run on a default pulse, and again on one already joined.
  if (pulse.stop) pulse.stop->store(true);
  if (pulse.thread && pulse.thread->joinable()) pulse.thread->join();
}

uint64_t stop_liveness_pulse(LivenessPulse pulse) {
  stop_liveness_signal(pulse);
  // Read after the join, so the thread can add no more beats to the number returned.
  return pulse.counters ? pulse.counters->in_flight.load() : 0;
}

}  // namespace kibo::runner
