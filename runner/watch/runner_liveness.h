// Proof that a background runner is alive: the heartbeat file other processes on this Mac read,
// the liveness beats the phone reads in the lane folder, and the pulse thread that keeps both
// fresh while one poll of the watch loop runs (a mission may take many minutes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr std::string_view kHeartbeatFileName = "runner.heartbeat";
inline constexpr std::string_view kLivenessFileName = "runner-liveness.json";
inline constexpr std::string_view kLivenessSchema = "vorn.runner_liveness/1";
// A heartbeat younger than this is a live runner.
inline constexpr int64_t kHeartbeatFreshSecs = 30;
// A heartbeat further ahead of the clock than this is not fresh: after the clock steps back,
// a dead runner's heartbeat must not keep every drain idle.
inline constexpr int64_t kHeartbeatAheadSecs = 30;
inline constexpr uint64_t kBeatIntervalSecs = 30;
inline constexpr std::chrono::seconds kPulseHeartbeatPeriod{10};
inline constexpr std::chrono::seconds kPulseLanePeriod{30};
inline constexpr std::chrono::milliseconds kPulseSlice{50};
inline constexpr std::string_view kLivenessThreadName = "kibo-mcp-liveness";

enum class LivenessState : uint8_t { Idle, Executing, Stopped };
// "idle", "executing", "stopped".
std::string_view to_text(LivenessState state);

// The pair ids of the accepted device pairs; an error skips the pair beat files.
using AcceptedPairLister = std::function<Result<std::vector<std::string>>()>;

// `runner.heartbeat` in the folder.
std::filesystem::path heartbeat_path(const std::filesystem::path& folder);
// `runner.heartbeat` in the configuration folder.
Result<std::filesystem::path> config_heartbeat_path(const platform::Context& context);

// Whether a heartbeat text written at some Unix second is fresh at `now_secs`: trimmed, an
// optional "+" and decimal digits (unsigned 64-bit), at most 29 s old and at most 30 s ahead.
bool heartbeat_text_is_fresh(std::string_view text, int64_t now_secs);
// The file's text by the rule above; a missing, unreadable or unparsable file is not fresh.
bool heartbeat_is_fresh(const std::filesystem::path& path, const time::Clock& clock);
// The runner's heartbeat in the configuration folder by the same rule, at the context's clock;
// without a configuration folder it is not fresh.
bool runner_heartbeat_fresh(const platform::Context& context);

// Creates the folder and replaces its heartbeat with the clock's Unix seconds, atomically.
Status write_heartbeat(const platform::Context& context, const std::filesystem::path& folder);

// The beat text: sorted keys, two-space indent, one final line feed; `beat_at` is empty when
// the second has no RFC 3339 form.
std::string build_liveness_beat(uint64_t unix_secs, LivenessState state);

// `runner-liveness.json` in the lane folder.
std::filesystem::path runner_liveness_path(const std::filesystem::path& lane);
// "runner-liveness.{pair}.json" in the lane folder, or none when the pair id is not a safe
// identifier.
std::optional<std::filesystem::path> pair_liveness_path(const std::filesystem::path& lane,
                                                        std::string_view pair_id);

// Writes one beat's bytes into the lane's beat file, then into each listed pair's file in list
// order; the first failure ends the beat and is returned.
Status write_lane_beat(const platform::Context& context, const std::filesystem::path& lane,
                       std::string_view beat, const AcceptedPairLister& pairs);

// Every idle, executing and stopped lane beat of one runner passes one lock with a stopped
// latch: once the stopped beat is written (or the latch is marked), idle and executing beats
// are skipped, so a pulse still running in the stop grace cannot leave "executing" behind. The
// latch also reads the runner's stop flag: once it is set, in-flight beats write the heartbeat
// only. The watch loop owns one; it must outlive every pulse and stop step that uses it.
class LaneBeatLatch {
 public:
  explicit LaneBeatLatch(const std::atomic<bool>& stop) : stop_(stop) {}
  LaneBeatLatch(const LaneBeatLatch&) = delete;
  LaneBeatLatch& operator=(const LaneBeatLatch&) = delete;

  // Sets the latch without writing (a runner without a lane folder, or before a forced exit).
  void mark_stopped();
  // Whether the latch is set.
  bool stopped();
  // Whether the runner's stop flag is set.
  bool stop_requested() const { return stop_.load(); }

 private:
  friend Result<bool> write_lane_state_beat(const platform::Context& context,
                                            LaneBeatLatch& latch,
                                            const std::filesystem::path& lane,
                                            LivenessState state, const AcceptedPairLister& pairs);
  std::mutex mu_;
  bool stopped_ = false;
  const std::atomic<bool>& stop_;
};

// Writes a beat of `state` at the clock's second through the latch; false when the latch
// skipped it.
Result<bool> write_lane_state_beat(const platform::Context& context, LaneBeatLatch& latch,
                                   const std::filesystem::path& lane, LivenessState state,
                                   const AcceptedPairLister& pairs);
// Sets the latch, then writes the stopped beat into the lane file and the pair files.
Status write_stopped_lane_beat(const platform::Context& context, LaneBeatLatch& latch,
                               const std::filesystem::path& lane, const AcceptedPairLister& pairs);

// The counters one pulse shares with its thread.
struct BeatCounters {
  std::atomic<uint64_t> in_flight{0};  // every write_inflight_beat
  std::atomic<uint64_t> lane{0};       // those that had a lane folder
};

// One in-flight beat: the heartbeat (atomically replaced) and, with a lane folder, an executing
// beat; failures are logged (WARN for the heartbeat, DEBUG for the lane) and counted anyway.
// Once the runner's stop flag is set it writes the heartbeat only; the latch skips a lane beat
// that comes after the stopped one.
void write_inflight_beat(const platform::Context& context, LaneBeatLatch& latch,
                         const std::filesystem::path& heartbeat,
                         const std::optional<std::filesystem::path>& lane, BeatCounters& counters,
                         const AcceptedPairLister& pairs);

// The liveness pulse of one poll: its thread rewrites the heartbeat every 10 s and, once the
// poll runs a mission, an executing beat every third round.
struct LivenessPulse {
  std::filesystem::path heartbeat;
  std::optional<std::filesystem::path> lane;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> executing;
  std::shared_ptr<BeatCounters> counters;
  AcceptedPairLister pairs;
  platform::Context context;
  LaneBeatLatch* latch = nullptr;  // the runner's; outlives the pulse
  std::optional<std::thread> thread;  // none when it could not be started

  LivenessPulse() = default;
  LivenessPulse(LivenessPulse&&) = default;
  LivenessPulse& operator=(LivenessPulse&&) = default;
  ~LivenessPulse();  // stops and joins a thread still running
};

// One immediate heartbeat, then the pulse thread. Its 50 ms slices go to `sleeper`, which
// must outlive the pulse (tests pass one that moves a manual clock), as must the latch.
LivenessPulse start_liveness_pulse(const platform::Context& context, LaneBeatLatch& latch,
                                   const std::filesystem::path& heartbeat,
                                   std::optional<std::filesystem::path> lane,
                                   AcceptedPairLister pairs,
                                   time::Sleeper& sleeper = time::system_sleeper());

// Switches the pulse to executing with an immediate heartbeat and executing beat; only the
// first call per pulse does anything.
void pulse_beat_once(LivenessPulse& pulse);

// Sets the stop flag and joins the thread (it sees the flag within one slice).
void stop_liveness_signal(LivenessPulse& pulse);
// Stops the pulse and gives its in-flight beat count.
uint64_t stop_liveness_pulse(LivenessPulse pulse);

// The thread's body, for the pulse above: rounds of 10 s counted in slices, a heartbeat each
// round and an executing beat every 30 s of executing rounds; returns at the stop flag.
void run_liveness_pulse(const platform::Context& context, LaneBeatLatch& latch,
                        const std::filesystem::path& heartbeat,
                        const std::optional<std::filesystem::path>& lane,
                        std::chrono::nanoseconds heartbeat_period,
                        std::chrono::nanoseconds lane_period, const std::atomic<bool>& stop,
                        const std::atomic<bool>& executing, BeatCounters& counters,
                        const AcceptedPairLister& pairs, time::Sleeper& sleeper);

}  // namespace kibo::runner
