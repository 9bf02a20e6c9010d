// The watch loop: one routine for every mission source, the poll step being the only part that
// differs between them.
#include <algorithm>

#include "base/ident.h"
#include "base/json.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/watch.h"
#include "runner/watch/watch_shutdown.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

// Runs the cycles of a watch runner and supplies the poll step for a folder source. Each cycle
// writes the heartbeat, refreshes controls and bindings, runs the poll step under a liveness
// pulse, lets the Drive lane work and then naps. The folder step claims missions, hands them one
// by one to the handler and settles each run before reporting it. One stop flag and one lane-beat
// latch are shared by the cycles, the pulses and the stop path, so shutdown must close the stop
// gate before the loop's frame goes away.
constexpr std::string_view kTarget = "kibo_mcp::watch";
// Lane beats with an unchanged pair set come at most this often (monotonic seconds).
constexpr int64_t kLaneBeatSkipSecs = 29;

// The accepted pair ids, sorted; a listing error counts as none.
std::vector<std::string> sorted_pair_ids(const AcceptedPairLister& pairs) {
  if (!pairs) return {};
  auto listed = pairs();
  // An error looks the same as an empty list, so a listing that fails after one with pairs counts
  // as a changed set and makes a beat due.
  if (!listed) return {};
  std::vector<std::string> ids = std::move(*listed);
  // Sorting keeps a mere change of listing order from looking like a changed pair set in
  // lane_beat.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// When the last idle beat succeeded and for which pairs; lane_beat compares both to decide whether
// another one is due.
struct LastLaneBeat {
  int64_t monotonic_nanos = 0;
  std::vector<std::string> pair_ids;
};

// The loop's own state across cycles.
class LoopState {
 public:
  // Context, settings and the stop flag are held by reference and must outlive this object.
  LoopState(const platform::Context& context, const WatchLoopSettings& settings,
            const std::atomic<bool>& stop)
      : context_(context), settings_(settings), stop_(stop), beats_(stop) {}

  // Every lane beat of this loop, its pulses' and its stop path's, passes this latch.
  LaneBeatLatch& beats() { return beats_; }

  // A failed write does not end the loop. The count covers failures in a row: two failures, a
  // success and another failure log 1, 2 and then 1.
  void heartbeat() {
    if (auto written = write_heartbeat(context_, settings_.config_dir); !written) {
      heartbeat_failures_ += 1;
      log::warn(kTarget, "heartbeat write failed; double-run prevention is degraded",
                {{"error", json::Value(written.error())},
                 {"consecutive_failures", json::Value(uint64_t{heartbeat_failures_})}});
    } else {
      heartbeat_failures_ = 0;
    }
  }

  // The idle lane beat of a cycle: at 30 s of monotonic time, or when the pair set changed.
  void lane_beat() {
    const std::vector<std::string> ids = sorted_pair_ids(settings_.pairs);
    // Taken before the write, so the time a slow write needs counts towards the next interval.
    const int64_t now = context_.clock->monotonic_nanos();
    // The division drops fractions: 29.9 s after the last beat gives 29 and is skipped, 30.0 s
    // gives 30 and beats. With no last beat on record, a beat is due at once.
    if (last_ && (now - last_->monotonic_nanos) / 1'000'000'000 <= kLaneBeatSkipSecs &&
        last_->pair_ids == ids) {
      return;
    }
    // On failure last_ keeps its old value, so the beat stays due and the next cycle tries again.
    if (auto written = write_idle_beat(); !written) {
      log::debug(kTarget, "lane liveness beat failed (transient iCloud is expected)",
                 {{"error", json::Value(written.error())}});
      return;
    }
    last_ = LastLaneBeat{now, ids};
  }

  // After a poll that processed missions: unconditional; a failure makes the next cycle beat.
  void post_mission_beat() {
    const std::vector<std::string> ids = sorted_pair_ids(settings_.pairs);
    const int64_t now = context_.clock->monotonic_nanos();
    if (auto written = write_idle_beat(); !written) {
      // Without the reset, an earlier beat less than 30 s old would make the next lane_beat skip,
      // and the failed beat would not be made up for.
      last_.reset();
      log::debug(kTarget, "post-mission idle lane beat failed",
                 {{"error", json::Value(written.error())}});
      return;
    }
    last_ = LastLaneBeat{now, ids};
  }

 private:
  // Needs a lane: settings_.lane is dereferenced unchecked, and watch_loop calls both beat methods
  // only when one is set. A beat held back by a stop returns success, so callers log no failure
  // for it.
  Status write_idle_beat() {
    // The phone's last word after a stop is 'stopped': no idle beat may follow it.
    if (stop_.load()) return {};
    auto written = write_lane_state_beat(context_, beats_, *settings_.lane, LivenessState::Idle,
                                         settings_.pairs);
    if (!written) return err(std::move(written).error());
    return {};
  }

  const platform::Context& context_;
  const WatchLoopSettings& settings_;
  const std::atomic<bool>& stop_;
  // Lives in the loop's frame, while the pulses and the stop thread hold references to it; they
  // must be done with it before watch_loop returns.
  LaneBeatLatch beats_;
  uint32_t heartbeat_failures_ = 0;
  std::optional<LastLaneBeat> last_;
};

// Chooses the level by outcome: success is info, a failure already marked as reported is only
// debug, and other failures warn.
void log_processed(const std::vector<ProcessedMission>& missions) {
  for (const ProcessedMission& m : missions) {
    const log::Field id{"mission_id", json::Value(m.mission_id)};
    if (m.status_ok) {
      log::info(kTarget, "mission processed",
                {id, {"status", json::Value("ok")}, {"note", json::Value(m.status)}});
    } else if (m.reported) {
      log::debug(kTarget, "mission processed",
                 {id, {"status", json::Value("failed")}, {"note", json::Value(m.status)}});
    } else {
      log::warn(kTarget, "mission processed",
                {id, {"status", json::Value("failed")}, {"note", json::Value(m.status)}});
    }
  }
}

}  // namespace

// The loop calls the hooks it reaches without testing for an empty function; only
// on_stop_requested is tested, by the stop thread, before it is called.
WatchLoopHooks::WatchLoopHooks(std::function<void()> doctor_tick_in,
                               std::function<void()> refresh_controls_overlay_in,
                               RepositoryBindingsRefresh refresh_repository_bindings_in,
                               std::function<void(bool may_connect)> open_drive_connection_in,
                               std::function<void()> start_drive_beat_in,
                               std::function<void(LivenessState state)> set_drive_beat_state_in,
                               std::function<void(bool stopping)> stop_drive_beat_in,
                               std::function<void()> on_stop_requested_in,
                               std::function<uint64_t(LaneBeatLatch& beats)> drive_mission_cycle_in)
    : doctor_tick(std::move(doctor_tick_in)),
      refresh_controls_overlay(std::move(refresh_controls_overlay_in)),
      refresh_repository_bindings(std::move(refresh_repository_bindings_in)),
      open_drive_connection(std::move(open_drive_connection_in)),
      start_drive_beat(std::move(start_drive_beat_in)),
      set_drive_beat_state(std::move(set_drive_beat_state_in)),
      stop_drive_beat(std::move(stop_drive_beat_in)),
      on_stop_requested(std::move(on_stop_requested_in)),
      drive_mission_cycle(std::move(drive_mission_cycle_in)) {}

void record_unauthorized_drop(const platform::Context& context, const fs::path& courier_health,
                              std::string_view mission_id, std::string_view reason) {
  core::record_unauthorized_drop(context, courier_health, mission_id, reason);
}

// The returned step keeps a reference to the context, which must outlive it, but owns its lane and
// handler and shares ownership of the outcomes.
PollStep folder_poll_step(const platform::Context& context, LaneContext lane,
                          FolderMissionHandler handler, std::shared_ptr<const HeldOutcomes> outcomes) {
  return [&context, lane = std::move(lane), handler = std::move(handler),
          outcomes = std::move(outcomes)](PollCycle& cycle) -> Result<std::vector<ProcessedMission>> {
    auto claimed = scan_watch_folder(context, lane);
    if (!claimed) return Err(std::move(claimed).error());
    // Only a scan that claimed something signals work, so an empty poll does not switch the Drive
    // beat to executing.
    if (!claimed->empty() && cycle.beat_once) cycle.beat_once();
    std::vector<ProcessedMission> processed;
    if (claimed->empty()) return processed;
    auto holder = claim_holder_for(lane.watch_folder);
    if (!holder) return Err(std::move(holder).error());
    for (const ClaimedMission& entry : *claimed) {
      const std::string& id = entry.mission.mission_id;
      const fs::path claimed_path(entry.claimed_path);
      // Tested before each mission, so a stop lets the running one finish its turn. The loop goes
      // on instead of breaking because each remaining claim has to be put back too.
      if (cycle.stop != nullptr && cycle.stop->load()) {
        (*holder)->put_back(claimed_path, "the runner is stopping");
        continue;
      }
      // Earlier missions of this batch may have run for long, and a claim can be lost meanwhile;
      // one no longer held is neither run nor reported.
      if (!(*holder)->holds(claimed_path)) continue;
      // Clears what is left from before, so that the take after the handler yields the outcomes of
      // this mission alone.
      if (outcomes) outcomes->drop();
      FolderHandling handled = handler(entry);
      // The run is settled by one durable mark before any of its effects: its record (the
      // result or the refusal, the outcome lines) is kept, then marked, then finished.
      const std::vector<OutcomeRecord> records =
          outcomes ? outcomes->take() : std::vector<OutcomeRecord>{};
      auto record =
          make_settle_record(context, entry.mission, claimed_path.filename().string(),
                             lane.keeps_first_result, handled.result, handled.refusal, records);
      // With no record there is nothing to settle from, so the claim goes back and the mission is
      // left out of the processed list.
      if (!record) {
        (*holder)->put_back(claimed_path, "its result cannot be kept: " + record.error());
        continue;
      }
      // The pointer is copied for the callback, which reads the flag afresh at each call and
      // treats a null pointer as no stop.
      const std::atomic<bool>* stop = cycle.stop;
      // False means the claim was lost during the run; the result is then dropped here, since the
      // mission is in the queue again and may be run anew.
      const bool recorded = settle_run(context, **holder, claimed_path, *record,
                                       [stop] { return stop != nullptr && stop->load(); });
      if (!recorded) {
        log::info(kTarget, "mission " + ident::strip_control_chars(id) +
                               " was put back in the queue while it ran; this run records nothing");
        continue;
      }
      // A handling without a result is a refusal. It is listed as not ok, so log_processed logs it
      // as failed with the refusal in the note.
      if (!handled.result) {
        processed.push_back({entry.claimed_path, id,
                             "unauthorized: " + handled.refusal + " (dropped, no reply)", false});
      } else {
        const bool ok = handled.result->status == core::ResultStatus::Ok;
        processed.push_back(
            {entry.claimed_path, id, handled.result->error ? *handled.result->error : "ok", ok});
      }
    }
    return processed;
  };
}

// Without once, the loop leaves only through a stop; with once, it returns after a single cycle
// and passes on that cycle's poll error.
Status watch_loop(const platform::Context& context, const WatchLoopSettings& settings,
                  const PollStep& poll, const WatchLoopHooks& hooks, const WatchLoopSeams& seams) {
  // A stop flag or sleeper given through the seams takes the place of the process-wide one.
  std::atomic<bool>& stop = seams.stop != nullptr ? *seams.stop : process_stop_flag();
  time::Sleeper& sleeper = seams.sleeper != nullptr ? *seams.sleeper : time::system_sleeper();
  const fs::path heartbeat = heartbeat_path(settings.config_dir);
  LoopState state(context, settings, stop);

  // Before the first cycle.
  hooks.doctor_tick();
  // A once run installs no signal handlers and starts no stop thread.
  if (!settings.once) {
    const bool armed = seams.arm_stop_path
                           ? seams.arm_stop_path()
                           : arm_stop_path(context, process_stop_path(state.beats(), settings.lane,
                                                                    settings.pairs,
                                                                    hooks.on_stop_requested));
    if (!armed) {
      log::warn(kTarget,
                "stop signals cannot be caught on this host — stopping the runner will not "
                "leave a 'stopped' beat");
    }
  }
  // A failure here does not keep the runner from starting. Each cycle refreshes again and logs
  // failures at debug, so a lasting fault warns once and not at every interval.
  if (settings.lane) {
    if (auto refreshed = hooks.refresh_repository_bindings(*settings.lane); !refreshed) {
      log::warn(kTarget, "live Chat t11 repository binding unavailable",
                {{"error", json::Value(refreshed.error())}});
    }
  }
  // Under --once beside a live runner, the Drive lane is that runner's.
  const bool skip_drive = settings.once && heartbeat_is_fresh(heartbeat, *context.clock);
  const bool drive_beat = !settings.once;
  if (drive_beat) hooks.start_drive_beat();
  // Does nothing in a once run, whose Drive beat was never started.
  auto set_drive_state = [&](LivenessState s) {
    if (drive_beat) hooks.set_drive_beat_state(s);
  };

  for (;;) {
    if (stop.load()) {
      log::info(kTarget, "stop requested — leaving the watch loop between cycles");
      break;
    }
    // The heartbeat's freshness was tested for skip_drive before this first write; tested
    // afterwards, a once run could mistake its own heartbeat for that of a live runner.
    state.heartbeat();
    hooks.doctor_tick();
    hooks.refresh_controls_overlay();
    if (settings.lane) {
      if (auto refreshed = hooks.refresh_repository_bindings(*settings.lane); !refreshed) {
        log::debug(kTarget, "live Chat t11 repository binding refresh failed",
                   {{"error", json::Value(refreshed.error())}});
      }
      state.lane_beat();
    }
    // Called in every cycle, also when the Drive lane is skipped; false then tells the hook not to
    // connect.
    hooks.open_drive_connection(!skip_drive);

    // Covers the poll step alone: started just before it and stopped before the Drive cycle.
    LivenessPulse pulse = start_liveness_pulse(context, state.beats(), heartbeat, settings.lane,
                                               settings.pairs);
    PollCycle cycle{pulse, core::courier_health_path(settings.config_dir), {}, &stop};
    // Captures the pulse by reference, so it may be called only during the poll, before the pulse
    // is moved into stop_liveness_pulse.
    cycle.beat_once = [&pulse, &set_drive_state] {
      pulse_beat_once(pulse);
      set_drive_state(LivenessState::Executing);
    };
    auto polled = poll(cycle);
    // The counters must be read here, because the next step moves the pulse away.
    log::debug(kTarget, "liveness lane beats this cycle",
               {{"lane_beats", json::Value(pulse.counters ? pulse.counters->lane.load() : 0)}});
    const uint64_t in_flight = stop_liveness_pulse(std::move(pulse));
    log::debug(kTarget, "drive cycle complete; liveness pulse joined",
               {{"in_flight_beats", json::Value(in_flight)}});

    uint64_t drive_count = 0;
    // Runs even when the poll failed: the poll's result is looked at only further down, so a
    // broken source does not hold up Drive missions.
    if (!skip_drive) drive_count = hooks.drive_mission_cycle(state.beats());
    set_drive_state(LivenessState::Idle);

    if (!polled) {
      // Skips the shutdown steps below, which is possible because a once run has neither a Drive
      // beat nor a stop path to take down.
      if (settings.once) return Err(std::move(polled).error());
      log::warn(kTarget, "watch cycle failed; retrying",
                {{"error", json::Value(polled.error())},
                 {"retry_interval_secs", json::Value(settings.interval_secs)}});
    } else {
      log_processed(*polled);
      if (settings.once) break;
      // Drive missions count as well: an empty poll with a drive_count of 2 still beats.
      if ((!polled->empty() || drive_count != 0) && settings.lane) state.post_mission_beat();
    }
    // An interval of 0 returns at once, so the next cycle follows directly unless a stop is set.
    if (!poll_nap(stop, settings.interval_secs, *context.clock, sleeper)) {
      log::info(kTarget, "stop requested — leaving the watch loop during the poll nap");
      break;
    }
  }

  // From here the loop writes the stopped beats and takes down the Drive beat itself, and then
  // this frame's hooks and pair lister go: the program's stop thread, which reaches them too,
  // finishes what it is doing and touches them no more.
  if (!settings.once && !seams.arm_stop_path) process_stop_gate().close();
  // A once run that ended without a stop writes no stopped beat. After a stop, the stop thread may
  // already have made this same call before the gate closed; both go through the one latch.
  if (stop.load()) write_final_stopped_beat(context, state.beats(), settings.lane, settings.pairs);
  if (drive_beat) hooks.stop_drive_beat(stop.load());
  return {};
}

}  // namespace kibo::runner
