// Runner beats for phones paired through the owner's Google Drive: one beat record per accepted
// Drive pair, written by their own thread ("kibo-mcp-drive-beat") because every Drive write is a
// network call. The loop feeds the thread two things only: the Drive store (present while the
// Drive lane is connected) and the runner's state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "link/drive_app_data.h"
#include "platform/context.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {

inline constexpr std::string_view kDriveBeatThreadName = "kibo-mcp-drive-beat";

// Where Drive beats go while the Drive lane is connected: its store and the accepted pairs
// cached in the Drive lane state.
struct DriveBeatStore {
  std::shared_ptr<const link::LinkStore> store;
  AcceptedPairLister pairs;
};

// The state the loop shares with the beat thread; every field but `written` under `mu`.
struct DriveBeatShared {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<DriveBeatStore> store;
  LivenessState state = LivenessState::Idle;
  bool dirty = false;  // the store's presence or the state changed since the thread looked
  bool stop = false;
  std::atomic<uint64_t> written{0};  // Drive beats written so far
};

// Replaces the store; only a change of presence wakes the thread. Once the state is stopped
// the store can no longer be taken away, so the final stopped beats still have a target.
void set_drive_beat_store(DriveBeatShared& shared, std::optional<DriveBeatStore> store);
// Sets the state and wakes the thread when it changed. Stopped is final: later states are
// ignored, so a loop still running after a stop cannot report idle or executing again.
void set_drive_beat_state(DriveBeatShared& shared, LivenessState state);

// The thread's periods; tests shorten the tick and the catch-up step.
struct DriveBeatPeriods {
  std::chrono::nanoseconds executing = std::chrono::seconds(30);   // executing beat repeated
  std::chrono::nanoseconds idle = std::chrono::seconds(300);       // idle beat repeated
  std::chrono::nanoseconds retry_hold = std::chrono::seconds(30);  // a failed pair rests
  std::chrono::nanoseconds tick = std::chrono::seconds(5);         // longest wait for a change
  std::chrono::nanoseconds catch_up = std::chrono::milliseconds(1500);  // stop: next second
  std::chrono::nanoseconds catch_up_step = std::chrono::milliseconds(50);
};

// One pair's beat history; monotonic instants in nanoseconds.
struct PairBeatMark {
  std::optional<LivenessState> last_state;  // the state last written, none before a success
  std::optional<int64_t> last_write;
  std::optional<int64_t> retry_until;
};

// The per-pair marks of the beat thread, by pair id.
struct DriveBeatLedger {
  std::map<std::string, PairBeatMark, std::less<>> marks;
  DriveBeatPeriods periods;
};

// The record body: compact JSON with sorted keys `generation`, `schema`, `state`.
std::string build_drive_runner_beat(uint64_t generation, LivenessState state);

// One write pass over the listed pairs in order: due pairs get a "runner-beats" record at
// `generation`; a same-second refusal leaves the mark for the next tick, any other failure
// holds the pair. Marks of pairs no longer listed are forgotten. Returns the beats written.
size_t write_drive_beats(DriveBeatLedger& ledger, const link::LinkStore& store,
                         const std::vector<std::string>& pair_ids, LivenessState state,
                         int64_t now_monotonic, uint64_t generation);

// The state last written for the pair, none when it has none.
std::optional<LivenessState> last_drive_beat_state(const DriveBeatLedger& ledger,
                                                   std::string_view pair_id);

// The thread's body: passes on every change and every tick until `stop`, then the final
// stopped beat (with one retry in the next Unix second) when the state is stopped. The
// catch-up waits go to `sleeper`.
void drive_beat_thread(const platform::Context& context, DriveBeatShared& shared,
                       const DriveBeatPeriods& periods, time::Sleeper& sleeper);

// The shared state and the thread; releasing it stops the thread without a final beat.
struct DriveBeatHandle {
  std::shared_ptr<DriveBeatShared> shared;
  std::optional<std::thread> thread;  // none when the thread could not be started

  DriveBeatHandle() = default;
  DriveBeatHandle(DriveBeatHandle&&) = default;
  DriveBeatHandle& operator=(DriveBeatHandle&&) = delete;
  ~DriveBeatHandle();
};

// None under `--once` or without a Drive lane; otherwise the shared state (no store, idle) and
// the running thread. A thread that cannot start is warned about; the setters still work.
// `sleeper` must outlive the handle.
std::optional<DriveBeatHandle> start_drive_beat(const platform::Context& context, bool once,
                                                bool has_drive_lane, DriveBeatPeriods periods = {},
                                                time::Sleeper& sleeper = time::system_sleeper());

// Ends the thread; with `stopped` the state becomes stopped first and the thread writes the
// final stopped beat before it ends. Nothing without a handle.
void stop_drive_beat(std::optional<DriveBeatHandle> handle, bool stopped);

}  // namespace kibo::runner
