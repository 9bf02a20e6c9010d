/*
 * Runs the Drive missions of one watch cycle and adapts the program's Drive lane to the interface
 * the watch loop polls. A cycle takes the connection it is given, starts a liveness pulse and
 * bundles both with the caller's held results into one pass. The pass function built here feeds
 * that to the courier lane, which executes missions durably with keys from the device-link store.
 * What comes back is either a list of missions to log and count or an error recorded against the
 * connection's session.
 */
#include "runner/watch/watch_drive_lane.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/watch/mission_resume.h"

namespace kibo::runner {

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

// Stands in when there is no Drive lane, so callers always hold a usable object instead of testing
// for null. Its missing connection makes drive_mission_cycle return 0 before it starts a pulse.
class UnconnectedWatchDriveLane final : public WatchDriveLane {
 public:
  std::optional<DriveConnection> open_drive_connection() override { return std::nullopt; }
  bool connected() override { return false; }
  std::vector<std::string> accepted_pairs() override { return {}; }
  void record_poll_failure(std::string_view, std::string_view) override {}
};

// The mission lane over the program's Google Drive lane: each cycle opens the connected
// session's store (none while Google Drive is not connected or needs reconnecting).
class GoogleWatchDriveLane final : public WatchDriveLane {
 public:
  explicit GoogleWatchDriveLane(std::shared_ptr<drive::DriveLane> lane) : lane_(std::move(lane)) {}

  std::optional<DriveConnection> open_drive_connection() override {
    auto handle = drive::open_drive_lane(*lane_);
    if (!handle) return std::nullopt;
    // The lister captures its own copy of the handle's pair source, because the handle is a local
    // that is gone once this function returns. Calling it later reads the pairs at that moment,
    // not a list fixed when the connection was opened.
    AcceptedPairLister pairs = [source = handle->accepted_pairs]() -> Result<std::vector<std::string>> {
      return source();
    };
    return DriveConnection{handle->session_id, handle->store, std::move(pairs)};
  }
  bool connected() override { return drive::drive_lane_snapshot(*lane_).connected; }
  // Needs only the configuration folder, not an open session, so cached pairs can be listed even
  // while open_drive_connection gives none.
  std::vector<std::string> accepted_pairs() override {
    std::vector<std::string> ids;
    for (const auto& pair : drive::drive_accepted_pairs(lane_->config_dir())) ids.push_back(pair.pair_id);
    return ids;
  }
  void record_poll_failure(std::string_view session_id, std::string_view error_class) override {
    drive::record_drive_poll(*lane_, session_id, error_class);
  }

 private:
  std::shared_ptr<drive::DriveLane> lane_;
};

// The pair keys of the device-link key store.
class KeyStorePairKeySource final : public PairKeySource {
 public:
  explicit KeyStorePairKeySource(const DeviceLinkKeyStore& store) : store_(store) {}
  Result<core::PairKeyMaterial, core::PairKeyError> pair_key_material(
      std::string_view pair_id) const override {
    return load_pair_key_material(store_, pair_id);
  }

 private:
  // Held by reference: the key store must outlive each lane context that carries this source.
  const DeviceLinkKeyStore& store_;
};

}  // namespace

DriveMissionLaneRun durable_drive_mission_lane(const platform::Context& context,
                                               const SignedMissionRun& run_mission,
                                               const DeviceLinkKeyStore& store) {
  // The context, mission runner and key store are captured by reference and used again on every
  // pass, while everything built inside the body lives for one pass only.
  return [&context, &run_mission, &store](
             const DriveLanePass& pass) -> Result<std::vector<ProcessedDriveMission>> {
    DriveLaneContext lane;
    lane.courier_health_path = pass.courier_health;
    lane.config_dir = pass.config_dir;
    lane.store = pass.connection.store;
    lane.held_results = pass.held;
    lane.accepted_pairs = pass.connection.pairs;
    lane.pair_key_source = std::make_shared<KeyStorePairKeySource>(store);
    const std::filesystem::path resume = mission_resume_dir(pass.config_dir);
    // Captures the resume folder by value, so this callback does not depend on the pass. The spool
    // file goes on every call; the checkpoint goes only when the caller asks, which lets a
    // checkpoint survive the removal of its spool file.
    lane.remove_resume_files = [resume](std::string_view pair_id, std::string_view mission_id,
                                        bool checkpoint) {
      const std::string marker = runner_resume_marker(pair_id, mission_id);
      remove_spool_file(resume, marker);
      if (checkpoint) remove_checkpoint_file(resume, marker);
    };

    DriveLaneRunner runner;
    runner.load_pair_key_material = [&store](std::string_view pair_id) {
      return load_pair_key_material(store, pair_id);
    };
    // Captures by reference, including the pass and the enclosing locals, so the runner must not
    // be kept beyond this pass. The cancel flag is handed on as a pointer to the lane's own
    // atomic, so a cancellation set during execution can be seen by the durable run.
    runner.execute = [&](const core::MissionEnvelope& mission, const core::PairKeyMaterial& pair,
                         std::string_view target, const std::atomic<bool>& cancel) {
      DurableLaneContext durable;
      durable.cancel = &cancel;
      durable.transport = core::JournalTransport::XulCourier;
      DurableOutcome outcome = execute_mission_durably(context, run_mission, mission, pair, durable,
                                                       target, store, pass.config_dir);
      DriveMissionRun run;
      run.result = std::move(outcome.result);
      run.failure = std::move(outcome.failure);
      run.temporary = outcome.temporary;
      return run;
    };
    // Switches the pulse first and then, if a beat thread exists, the shared Drive beat state, so
    // both report that a mission is executing.
    runner.beat_once = [&pass] {
      pulse_beat_once(pass.pulse);
      if (pass.beat != nullptr) set_drive_beat_state(*pass.beat, LivenessState::Executing);
    };

    auto outcomes = run_drive_mission_lane(context, lane, runner);
    if (!outcomes) return Err(std::move(outcomes).error());
    std::vector<ProcessedDriveMission> processed;
    processed.reserve(outcomes->size());
    for (DriveLaneOutcome& o : *outcomes) {
      // Filled by position, so the order must match the fields of ProcessedDriveMission: the
      // record id becomes the source and the status text becomes the note. The strings are moved
      // out, leaving the outcomes unusable afterwards.
      processed.push_back({std::move(o.record_id), std::move(o.mission_id), std::move(o.status),
                           o.status_ok, o.cancelled, o.deferred});
    }
    return processed;
  };
}

DriveBeatStore drive_beat_store_of(const DriveConnection& connection) {
  return DriveBeatStore{connection.store, connection.pairs};
}

std::shared_ptr<WatchDriveLane> unconnected_drive_lane() {
  return std::make_shared<UnconnectedWatchDriveLane>();
}

std::shared_ptr<WatchDriveLane> google_drive_mission_lane(std::shared_ptr<drive::DriveLane> lane) {
  return std::make_shared<GoogleWatchDriveLane>(std::move(lane));
}

// Without a lane the failure is only logged, and the watch loop can go on serving its other work
// with a lane that never connects.
std::shared_ptr<WatchDriveLane> watch_drive_lane(const ProgramDriveLane& drive) {
  if (drive.lane()) return google_drive_mission_lane(*drive.lane());
  log::warn("kibo_mcp::watch", "Google Drive lane unavailable; Drive missions are not polled",
            {{"error", json::Value(drive.lane().error())}});
  return unconnected_drive_lane();
}

uint64_t drive_mission_cycle(const platform::Context& context, LaneBeatLatch& beats,
                             WatchDriveLane& lane,
                             const std::filesystem::path& config_dir,
                             std::optional<std::filesystem::path> lane_folder,
                             const AcceptedPairLister& accepted_pairs,
                             const std::optional<DriveConnection>& connection,
                             DriveBeatHandle* beat, HeldDriveResults& held,
                             const DriveMissionLaneRun& run_lane, time::Sleeper& sleeper) {
  if (!connection) return 0;
  const std::filesystem::path health = core::courier_health_path(config_dir);
  LivenessPulse pulse = start_liveness_pulse(context, beats, heartbeat_path(config_dir),
                                             std::move(lane_folder), accepted_pairs, sleeper);
  // The pass refers to the connection and the pulse instead of copying them, so both have to stay
  // alive until run_lane returns.
  DriveLanePass pass{health, config_dir, *connection, pulse,
                     beat != nullptr ? beat->shared.get() : nullptr, &held};
  // An empty run function becomes an ordinary error, so it takes the same path as a failed pass:
  // pulse stopped, warning logged, failure recorded.
  auto processed = run_lane ? run_lane(pass)
                            : Result<std::vector<ProcessedDriveMission>>(
                                  err("the Google Drive mission lane is not wired"));
  // The counter is read before the pulse is stopped, because stopping takes the pulse by move.
  log::debug(kTarget, "liveness lane beats this cycle",
             {{"lane_beats", json::Value(static_cast<unsigned long long>(
                                 pulse.counters ? pulse.counters->lane.load() : 0))}});
  // Stopped before the result is examined, so a failed pass does not leave the pulse running
  // through the early return below.
  const uint64_t in_flight = stop_liveness_pulse(std::move(pulse));
  log::debug(kTarget, "Drive mission cycle complete",
             {{"in_flight_beats", json::Value(static_cast<unsigned long long>(in_flight))}});
  if (!processed) {
    log::warn(kTarget, "Drive mission cycle failed; retrying next cycle",
              {{"error", json::Value(processed.error())}});
    // A connection without a session id has nothing to record the failure under, so it gets the
    // warning alone.
    if (connection->session_id) {
      lane.record_poll_failure(*connection->session_id, kMissionLaneErrorClass);
    }
    return 0;
  }
  for (const auto& mission : *processed) {
    log::Fields fields{{"mission_id", json::Value(mission.mission_id)},
                       {"lane", json::Value("drive")},
                       {"status", json::Value(mission.cancelled ? "cancelled"
                                              : mission.ok      ? "ok"
                                                                : "failed")},
                       {"note", json::Value(mission.note)}};
    // Success and cancellation are tested before deferral, so the deferred flag lowers the level
    // only for a mission that is neither.
    if (mission.ok || mission.cancelled) {
      log::info(kTarget, "mission processed", fields);
    } else if (mission.deferred) {
      log::debug(kTarget, "mission processed", fields);
    } else {
      log::warn(kTarget, "mission processed", fields);
    }
  }
  // Counts every mission the pass reported, whatever its status: two successes, one failure and
  // one deferral return 4.
  return processed->size();
}

}  // namespace kibo::runner
