// How the background runner ends: SIGTERM and SIGINT become one process-wide stop flag, the
// watch loop naps in short slices so it sees the flag promptly, and the stop thread writes a
// 'stopped' beat for the phone at once and ends a busy process after a fixed grace, so that a
// stop request always means stop. Also the reaper of a background child and the guard of a
// watch folder's access.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/time.h"
#include "platform/context.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {

inline constexpr std::chrono::milliseconds kStopPollSlice{100};
inline constexpr std::chrono::seconds kStopGrace{8};
inline constexpr std::string_view kStopThreadName = "kibo-mcp-stop";

// The process-wide stop flag: raised by a stop signal; the program never lowers it.
std::atomic<bool>& process_stop_flag();
// Whether a stop was requested in this process.
bool stop_requested();
// Lowers the stop flag, for its owner alone (a test that raised it through the handler); never
// while a stop path is armed.
void lower_stop_signal();
// The signal handler of SIGTERM and SIGINT: one atomic exchange, nothing else.
extern "C" void handle_stop_signal(int signal_number);

// Sleeps `secs` whole seconds in slices of at most 100 ms; false as soon as `stop` is seen
// set, true when the time passed without a stop (at once for 0 s unless already stopped).
bool poll_nap(const std::atomic<bool>& stop, uint64_t secs, const time::Clock& clock,
              time::Sleeper& sleeper);

// Writes the 'stopped' beat through the latch into the lane folder's beat file and every
// safely named pair's file, and logs the outcome; never fails. No lane: the latch is marked
// and only the INFO line is logged.
void write_final_stopped_beat(const platform::Context& context, LaneBeatLatch& latch,
                              const std::optional<std::filesystem::path>& lane,
                              const AcceptedPairLister& pairs);

// What the stop thread reaches lives in the watch loop's frame (the pair lister, the Drive
// hooks, the lane-beat latch) and in the process's static state; once the loop leaves, it takes
// down the Drive beat, returns, and the process ends normally and tears both down. The gate lets the stop thread act
// only until then: the loop closes it on its way out, waiting for a step of the stop thread
// that is under way; after that the stop thread writes and logs nothing.
class StopGate {
 public:
  // Runs `step` unless the gate is closed; true when it ran.
  bool run_if_open(const std::function<void()>& step);
  // Closes the gate for good once no step runs.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// The gate of the program's stop thread.
StopGate& process_stop_gate();

// What the stop thread does, and where its waits and its exit go (tests replace them).
struct StopFinalizer {
  LaneBeatLatch* latch = nullptr;  // the loop's; reached only through the gate
  std::optional<std::filesystem::path> lane;
  AcceptedPairLister pairs;
  std::chrono::milliseconds poll = kStopPollSlice;
  std::chrono::milliseconds grace = kStopGrace;
  // Ends the process at once; the program's flushes the standard streams, then _exit.
  std::function<void(int status)> exit_process;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Run right after the stopped beat, before the grace: what else must read "stopped" even
  // when the process is ended by force (the Drive beat state).
  std::function<void()> after_stopped_beat;
  // The stopped beat, its hook and the warning run only through this gate when one is given;
  // the exit after the grace comes either way.
  StopGate* gate = nullptr;
};

// The stop thread's body: waits for the flag, writes the stopped beat, sleeps the grace,
// warns and ends the process with status 0.
void stop_finalizer(const platform::Context& context, const std::atomic<bool>& stop,
                    StopFinalizer finalizer);

// The once-per-process arming of the stop path.
struct StopPath {
  std::atomic<bool>& stop;
  std::atomic<bool>& armed;
  // Installs the handler for SIGTERM, then SIGINT.
  std::function<void()> install_handlers;
  // Starts the named, detached stop thread running the body; false when it could not start.
  std::function<bool(std::function<void()> body)> start_thread;
  StopFinalizer finalizer;
};

// The program's stop path: the process-wide flags, signal(2), a real detached thread named
// "kibo-mcp-stop", real sleeps, and an exit that first puts back the claims whose runs have
// not recorded (put_back_unrecorded_claims) and flushes.
StopPath process_stop_path(LaneBeatLatch& latch, std::optional<std::filesystem::path> lane,
                           AcceptedPairLister pairs,
                           std::function<void()> after_stopped_beat = {});

// Arms the stop path at most once: the handlers, then the stop thread. True when armed now or
// before; false (armed mark cleared, WARN) when the thread could not start.
bool arm_stop_path(const platform::Context& context, StopPath path);

// The body of the thread that waits for a background child (`brctl download`) so that it never
// lingers unreaped; the exit status is discarded.
void child_reaper(process::StartedChild child);

// The access to a watch folder chosen by the owner; on this host a folder is reached by its
// path alone, so releasing the guard only lets go of the path.
class FolderAccessGuard {
 public:
  FolderAccessGuard() = default;
  explicit FolderAccessGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  FolderAccessGuard(FolderAccessGuard&&) = default;
  FolderAccessGuard& operator=(FolderAccessGuard&&) = default;
  ~FolderAccessGuard() = default;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace kibo::runner
