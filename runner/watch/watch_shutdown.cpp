/*
 * Turns a stop signal into an orderly end of the process, or a forced one if the watch loop stays
 * busy. The handler only raises a flag, which the loop's naps and a detached stop thread both
 * poll. The thread writes the stopped beat, waits out a grace and then exits the process, while a
 * loop that leaves in time closes the gate and so keeps the thread from touching its frame. Arming
 * happens once per process, handlers first and then the thread.
 */
#include "runner/watch/watch_shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "runner/watch/claim_holders.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

// The stop that SIGTERM and SIGINT raise: a signal handler reaches no object, so the flag is
// the process's, lowered again only by its owner (lower_stop_signal).
std::atomic<bool> stop_signal{false};
// Process-wide like the signal handlers it stands for; cleared again only when the stop thread
// fails to start.
std::atomic<bool> stop_path_armed{false};

std::string lane_text(const std::optional<fs::path>& lane) {
  return lane ? lane->string() : std::string();
}

}  // namespace

std::atomic<bool>& process_stop_flag() { return stop_signal; }

bool stop_requested() { return stop_signal.load(); }

void lower_stop_signal() { stop_signal.store(false); }

// A handler can interrupt code that holds a lock, so logging, allocating or locking here could
// deadlock.
extern "C" void handle_stop_signal(int /*signal_number*/) { stop_signal.exchange(true); }

bool poll_nap(const std::atomic<bool>& stop, uint64_t secs, const time::Clock& clock,
              time::Sleeper& sleeper) {
  const int64_t start = clock.monotonic_nanos();
  // Capped so that the product fits int64_t: INT64_MAX / 1e9 is 9,223,372,036, and any larger secs
  // is treated as that many seconds.
  const int64_t span = static_cast<int64_t>(
      std::min<uint64_t>(secs, static_cast<uint64_t>(INT64_MAX / 1'000'000'000)) * 1'000'000'000);
  const int64_t deadline = start + span;
  for (;;) {
    // Tested before the deadline, so a stop wins even when the time is up or secs is 0.
    if (stop.load()) return false;
    const int64_t now = clock.monotonic_nanos();
    if (now >= deadline) return true;
    const std::chrono::nanoseconds left{deadline - now};
    // With 250 ms left the sleeps are 100, 100 and 50 ms, and the flag is read between them.
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(left, kStopPollSlice));
  }
}

void write_final_stopped_beat(const platform::Context& context, LaneBeatLatch& latch,
                              const std::optional<fs::path>& lane,
                              const AcceptedPairLister& pairs) {
  if (!lane) {
    // Marked even though nothing is written, so the latch knows of the stop in this case too.
    latch.mark_stopped();
    log::info(kTarget, "stop requested; this daemon drains no folder lane, so no final beat");
    return;
  }
  // Through the lane-beat latch: no idle or executing beat of this process lands after it.
  if (auto written = write_stopped_lane_beat(context, latch, *lane, pairs); !written) {
    log::warn(kTarget,
              "stop requested but the final 'stopped' beat could not be written; the phone will "
              "read staleness instead of a clean stop",
              {{"error", json::Value(written.error())}, {"lane", json::Value(lane_text(lane))}});
    return;
  }
  log::info(kTarget, "stop requested; wrote the final 'stopped' liveness beat",
            {{"lane", json::Value(lane_text(lane))}});
}

// The step runs with the mutex held, which is what makes close() wait for it. A step must
// therefore not call this gate again, or it would deadlock.
bool StopGate::run_if_open(const std::function<void()>& step) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  step();
  return true;
}

void StopGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

StopGate& process_stop_gate() {
  // Never destroyed: the stop thread may still wait on it while the process ends.
  static StopGate* gate = new StopGate();
  return *gate;
}

void stop_finalizer(const platform::Context& context, const std::atomic<bool>& stop,
                    StopFinalizer finalizer) {
  auto through_gate = [&finalizer](const std::function<void()>& step) {
    if (finalizer.gate == nullptr) {
      step();
    } else {
      (void)finalizer.gate->run_if_open(step);
    }
  };
  while (!stop.load()) finalizer.sleep(finalizer.poll);
  // Beat and hook form one step, so the loop cannot close the gate and tear down its frame between
  // them.
  through_gate([&] {
    write_final_stopped_beat(context, *finalizer.latch, finalizer.lane, finalizer.pairs);
    if (finalizer.after_stopped_beat) finalizer.after_stopped_beat();
  });
  // Slept outside the gate; inside it, a loop that is leaving would wait in close() for the whole
  // grace.
  finalizer.sleep(finalizer.grace);
  // If the loop has closed the gate meanwhile it is no longer busy, and the warning is left out.
  through_gate([&] {
    const auto grace_secs =
        std::chrono::duration_cast<std::chrono::seconds>(finalizer.grace).count();
    log::warn(kTarget,
              "stop requested but the watch loop is still busy — exiting now so Quit means stop",
              {{"grace_secs", json::Value(static_cast<uint64_t>(grace_secs))}});
  });
  finalizer.exit_process(0);
}

StopPath process_stop_path(LaneBeatLatch& latch, std::optional<fs::path> lane,
                           AcceptedPairLister pairs, std::function<void()> after_stopped_beat) {
  // The two flags are references and have to be bound here; the remaining members are filled in
  // below.
  StopPath path{stop_signal, stop_path_armed, {}, {}, {}};
  path.install_handlers = [] {
    std::signal(SIGTERM, handle_stop_signal);
    std::signal(SIGINT, handle_stop_signal);
  };
  path.start_thread = [](std::function<void()> body) {
    try {
      std::thread thread([body = std::move(body)] {
        // Linux limits a thread name to 15 characters plus the terminator; the present name has 13
        // and stays whole.
        std::string cut(kStopThreadName.substr(0, 15));
        pthread_setname_np(pthread_self(), cut.c_str());
        body();
      });
      thread.detach();
      return true;
    } catch (const std::system_error&) {
      // Reported as false so that arm_stop_path can clear its mark.
      return false;
    }
  };
  path.finalizer.latch = &latch;
  path.finalizer.lane = std::move(lane);
  path.finalizer.pairs = std::move(pairs);
  path.finalizer.after_stopped_beat = std::move(after_stopped_beat);
  path.finalizer.gate = &process_stop_gate();
  path.finalizer.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // _exit runs no static destructors and flushes no stdio buffers, so putting back claims and
  // flushing must both come before it.
  path.finalizer.exit_process = [](int status) {
    // A mission still running records nothing from here: its claim goes back to the queue,
    // and the next runner runs it at once.
    put_back_unrecorded_claims("the runner stopped before the mission finished");
    // Other threads are not unwound: their destructors would wait for the busy mission.
    std::fflush(nullptr);
    ::_exit(status);
  };
  return path;
}

bool arm_stop_path(const platform::Context& context, StopPath path) {
  // The exchange tests and sets in one step, so of two callers at once only one goes on to arm.
  if (path.armed.exchange(true)) {
    log::debug(kTarget, "stop path already armed; not arming twice");
    return true;
  }
  // Installed before the thread starts: a signal arriving in between stays in the flag, and the
  // thread sees it at its first check.
  if (path.install_handlers) path.install_handlers();
  // Refers to the flag itself, not to path, which is gone when this function returns; the flag
  // must outlive the detached thread.
  const std::atomic<bool>& stop = path.stop;
  // The thread outlives the caller's frame: it keeps its own copy of the context.
  auto body = [context_copy = context, &stop, finalizer = std::move(path.finalizer)]() mutable {
    stop_finalizer(context_copy, stop, std::move(finalizer));
  };
  if (!path.start_thread || !path.start_thread(std::move(body))) {
    // Lets a later call try again. The handlers stay installed, so a signal still raises the flag
    // and the loop can leave by its own checks.
    path.armed.exchange(false);
    log::warn(kTarget, "could not spawn the stop finalizer thread; quit will be less graceful");
    return false;
  }
  return true;
}

void child_reaper(process::StartedChild child) {
  (void)child.reap();
}

}  // namespace kibo::runner
