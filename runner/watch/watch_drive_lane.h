// The Google Drive mission lane as the watch loop sees it: a connection per cycle, the pairs its
// state caches, one pass over the missions phones leave in the Drive app-data folder (the
// mission lane of runner/couriers over durable execution), and the loop's wrapper around that
// pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "platform/context.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/couriers/mission_drive_lane.h"
#include "runner/link/device_link.h"
#include "runner/services/program_drive_lane.h"
#include "runner/watch/drive_beat.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {

// The Drive lane of one watch cycle; none while Google Drive is not connected on this Mac.
struct DriveConnection {
  std::optional<std::string> session_id;
  std::shared_ptr<const link::LinkStore> store;  // the Drive app-data folder
  AcceptedPairLister pairs;                      // the accepted pairs of the Drive lane state
};

// Where the beat thread writes for this connection.
DriveBeatStore drive_beat_store_of(const DriveConnection& connection);

// One mission the Drive lane finished: where it came from, its id, the note and whether it
// succeeded.
struct ProcessedDriveMission {
  std::string source;
  std::string mission_id;
  std::string note;
  bool ok = false;
  bool cancelled = false;  // cancelled by the owner; logged as such, not as a result
  bool deferred = false;   // kept for the next cycle; told by the lane, logged at DEBUG here
};

// What one lane pass is handed: the courier-health file, the configuration folder, the
// cycle's connection, the pulse it switches to executing, the beat state it sets before the
// first mission (none without a beat thread) and the results held back across cycles.
struct DriveLanePass {
  std::filesystem::path courier_health;
  std::filesystem::path config_dir;
  const DriveConnection& connection;
  LivenessPulse& pulse;
  DriveBeatShared* beat = nullptr;
  HeldDriveResults* held = nullptr;
};

// One pass over the lane's missions.
using DriveMissionLaneRun =
    std::function<Result<std::vector<ProcessedDriveMission>>(const DriveLanePass& pass)>;

// The program's pass: run_drive_mission_lane over the connection's store and pairs, the pair
// keys of the device-link key store, durable execution (journal transport xul_courier) and the
// resume files of the configuration folder. The arguments must outlive the returned function.
DriveMissionLaneRun durable_drive_mission_lane(const platform::Context& context,
                                               const SignedMissionRun& run_mission,
                                               const DeviceLinkKeyStore& store);

// The Google Drive lane. The program installs the real one when it exists; tests install their
// own.
class WatchDriveLane {
 public:
  virtual ~WatchDriveLane() = default;
  // The connection of this cycle, none while Google Drive is not connected.
  virtual std::optional<DriveConnection> open_drive_connection() = 0;
  // Whether the lane reports itself connected.
  virtual bool connected() = 0;
  // The accepted pairs cached in the lane state, in stored order.
  virtual std::vector<std::string> accepted_pairs() = 0;
  // Records a failed pass of the session in the lane state under an error class.
  virtual void record_poll_failure(std::string_view session_id, std::string_view error_class) = 0;
};

// A lane that is never connected and caches no pairs.
std::shared_ptr<WatchDriveLane> unconnected_drive_lane();
// The mission lane over the program's Google Drive lane (its connected session opened each
// cycle with open_drive_lane, its cached accepted pairs, its poll record).
std::shared_ptr<WatchDriveLane> google_drive_mission_lane(std::shared_ptr<drive::DriveLane> lane);

// The watch loop's lane over the program's one Google Drive lane (`google_drive_mission_lane`,
// or the unconnected one after a warning when there is no lane).
std::shared_ptr<WatchDriveLane> watch_drive_lane(const ProgramDriveLane& drive);

// The error class a failed pass is recorded under.
inline constexpr std::string_view kMissionLaneErrorClass = "mission_lane_error";

// The loop's wrapper around one pass: without a connection 0 and nothing logged; otherwise a
// liveness pulse around the pass, each mission logged with `lane` "drive", a failed pass
// warned and recorded for its session. `held` is the loop's map of results held back across
// cycles. Returns the number of missions processed.
uint64_t drive_mission_cycle(const platform::Context& context, LaneBeatLatch& beats,
                             WatchDriveLane& lane,
                             const std::filesystem::path& config_dir,
                             std::optional<std::filesystem::path> lane_folder,
                             const AcceptedPairLister& accepted_pairs,
                             const std::optional<DriveConnection>& connection,
                             DriveBeatHandle* beat, HeldDriveResults& held,
                             const DriveMissionLaneRun& run_lane,
                             time::Sleeper& sleeper = time::system_sleeper());

}  // namespace kibo::runner
