/*
 * Runs one round of missions over an open Drive connection and supplies the lane used when there
 * is none. A liveness pulse is started before the lane works and ended before the outcome is
 * looked at, so a failed round stops it as well. A failure is logged, reported to the lane when
 * the connection has a session, and counts as zero missions.
 */
#include "runner/watch/drive_lane.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"

namespace kibo::runner {

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

class UnconnectedDriveLane final : public DriveLane {
 public:
  std::optional<DriveConnection> open_drive_connection() override { return std::nullopt; }
  bool connected() override { return false; }
  std::vector<std::string> accepted_pairs() override { return {}; }
  // An error, not an empty list, so a cycle run on this lane would be logged as failed instead of
  // as one without missions.
  Result<std::vector<ProcessedDriveMission>> run_mission_lane(const DriveLanePass&) override {
    return err("the Google Drive mission lane is not built yet");
  }
  void record_poll_failure(std::string_view, std::string_view) override {}
};

}  // namespace

DriveBeatStore drive_beat_store_of(const DriveConnection& connection) {
  return DriveBeatStore{connection.store, connection.pairs};
}

std::shared_ptr<DriveLane> unconnected_drive_lane() {
  return std::make_shared<UnconnectedDriveLane>();
}

uint64_t drive_mission_cycle(const platform::Context& context, DriveLane& lane,
                             const std::filesystem::path& config_dir,
                             std::optional<std::filesystem::path> lane_folder,
                             const AcceptedPairLister& accepted_pairs,
                             const std::optional<DriveConnection>& connection,
                             DriveBeatHandle* beat, time::Sleeper& sleeper) {
  if (!connection) return 0;
  const std::filesystem::path health = core::courier_health_path(config_dir);
  LivenessPulse pulse = start_liveness_pulse(context, heartbeat_path(config_dir),
                                             std::move(lane_folder), accepted_pairs, sleeper);
  // The beat state goes in as a raw pointer, null when no handle was given; the caller's handle
  // keeps it alive through the call.
  DriveLanePass pass{health, config_dir, *connection, pulse,
                     beat != nullptr ? beat->shared.get() : nullptr};
  auto processed = lane.run_mission_lane(pass);
  // The lane count is read here because the pulse is moved away in the stop call below.
  log::debug(kTarget, "liveness lane beats this cycle",
             {{"lane_beats", json::Value(static_cast<unsigned long long>(
                                 pulse.counters ? pulse.counters->lane.load() : 0))}});
  const uint64_t in_flight = stop_liveness_pulse(std::move(pulse));
  log::debug(kTarget, "Drive mission cycle complete",
             {{"in_flight_beats", json::Value(static_cast<unsigned long long>(in_flight))}});
  if (!processed) {
    log::warn(kTarget, "Drive mission cycle failed; retrying next cycle",
              {{"error", json::Value(processed.error())}});
    // Without a session id there is nothing to record the failure against.
    if (connection->session_id) {
      lane.record_poll_failure(*connection->session_id, kMissionLaneErrorClass);
    }
    return 0;
  }
  for (const auto& mission : *processed) {
    log::Fields fields{{"mission_id", json::Value(mission.mission_id)},
                       {"lane", json::Value("drive")},
                       {"status", json::Value(mission.ok ? "ok" : "failed")},
                       {"note", json::Value(mission.note)}};
    if (mission.ok) {
      log::info(kTarget, "mission processed", fields);
    } else {
      log::warn(kTarget, "mission processed", fields);
    }
  }
  // Counts the missions that failed as well as those that went through.
  return processed->size();
}

}  // namespace kibo::runner
