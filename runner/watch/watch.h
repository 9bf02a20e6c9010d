// The watch-folder mission queue: one pass over a folder of `*.vornmission` files (stale claims
// re-queued, old processed and failed files pruned, pending missions claimed by a rename into
// `inflight/` and parsed), the delivery of a run mission's result beside it, and the moves of a
// mission file into `processed/` or `failed/`. Several processes may pass over one folder; the
// claim rename lets exactly one of them take each file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

inline constexpr std::string_view kMissionExtension = "vornmission";
inline constexpr std::string_view kMissionSuffix = ".vornmission";
inline constexpr std::string_view kInflightFolder = "inflight";
inline constexpr std::string_view kProcessedFolder = "processed";
inline constexpr std::string_view kFailedFolder = "failed";
// A claim older than this is presumed abandoned by a crashed drainer.
inline constexpr int64_t kStaleClaimSecs = 7200;
inline constexpr uint64_t kDefaultRetentionDays = 14;
inline constexpr uint64_t kSecondsPerDay = 86'400;
// The longest wait for one iCloud file, and the pause between two looks.
inline constexpr std::chrono::seconds kMaterializationWindow{5};
inline constexpr std::chrono::milliseconds kMaterializationStep{250};
inline constexpr std::string_view kMisaddressedReason =
    "mission target and filename address do not match";

std::filesystem::path inflight_dir(const std::filesystem::path& watch_folder);
std::filesystem::path processed_dir(const std::filesystem::path& watch_folder);
std::filesystem::path failed_dir(const std::filesystem::path& watch_folder);

// The name with every trailing ".vornmission" removed ("a.vornmission.vornmission" gives "a").
std::string find_mission_extension(std::string_view name);

// A watch folder's context: where its courier-health counters go and which pairs are accepted.
struct LaneContext {
  std::filesystem::path watch_folder;
  std::filesystem::path courier_health;  // courier-health.json in the configuration folder
  std::filesystem::path config_dir;
  // The pair ids of the accepted device pairs; asked once per pass.
  std::function<std::vector<std::string>()> accepted_pair_ids;
};

// The lane of a watch folder, its accepted pairs read from the device-link store.
LaneContext courier_health_tracker(const std::filesystem::path& config_dir,
                                   const std::filesystem::path& watch_folder,
                                   const DeviceLinkKeyStore& store);

// One claimed mission: its envelope and the full path of its file in `inflight/`.
struct ClaimedMission {
  core::MissionEnvelope mission;
  std::string claimed_path;
};

// KIBO_MISSION_RETENTION_DAYS: trimmed, an optional "+" and decimal digits; unset, not text or
// not a number gives 14; 0 turns retention off.
uint64_t mission_retention_days(const platform::Context& context);

// One pass over the folder. Fails only when the folder cannot be listed or `inflight/` cannot
// be made; every other problem is handled per file. The waits for iCloud files go to `sleeper`.
Result<std::vector<ClaimedMission>> scan_watch_folder(
    const platform::Context& context, const LaneContext& lane,
    time::Sleeper& sleeper = time::system_sleeper());

// Delivers the result (and its signed twin) into the return folder or the watch folder, then
// moves the mission file to `processed/` and removes its result spool. A result file already
// delivered for the mission is kept, never replaced.
Status persist_folder_result(const platform::Context& context, const LaneContext& lane,
                             const ClaimedMission& claimed, core::ResultEnvelope result);

// The folder persist_folder_result delivers this mission's result into; nothing is created.
std::filesystem::path mission_result_folder(const std::filesystem::path& watch_folder,
                                            const core::MissionEnvelope& mission);

// Moves the claimed file to `failed/` and writes `failed/<mission id>.persist-error.txt`.
Status quarantine_unpersisted_mission(const platform::Context& context,
                                      const std::filesystem::path& watch_folder,
                                      const ClaimedMission& claimed, std::string_view reason);
// Moves the claimed file to `failed/` and writes `failed/<mission id>.unauthorized.txt`.
Status drop_unauthorized_mission(const platform::Context& context,
                                 const std::filesystem::path& watch_folder,
                                 const ClaimedMission& claimed, std::string_view reason);
// Moves a claimed file that never became a mission to `failed/` with `<stem>.error.txt`
// holding the reason; never fails.
void quarantine_mission_file(const platform::Context& context,
                             const std::filesystem::path& watch_folder,
                             const std::filesystem::path& path, std::string_view reason);

// Removes a top-level "sealed_key" from the mission file (marking "sealed_key_removed"), then
// moves the file into the folder. A file whose key cannot be removed is deleted instead.
Status strip_sealed_key(const platform::Context& context, const std::filesystem::path& path,
                        const std::filesystem::path& destination);

}  // namespace kibo::runner
