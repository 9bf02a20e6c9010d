// The watch-folder mission queue: one pass over a folder of `*.vornmission` files (stale claims
// re-queued, old processed and failed files pruned, pending missions claimed by a rename into
// `inflight/` and parsed), the delivery of a run mission's result beside it, and the moves of a
// mission file into `processed/` or `failed/`. Several processes may pass over one folder; the
// claim rename lets exactly one of them take each file.
#pragma once

#include <atomic>
#include <chrono>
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
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/couriers/github_courier.h"
#include "runner/link/device_link.h"
#include "runner/missions/runner_services.h"
#include "runner/watch/runner_liveness.h"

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
// A claimed file that does not parse and changed less than this long ago may still be being
// written: it goes back to the queue for the next pass instead of into failed/.
inline constexpr int64_t kUnsettledFileSecs = 10;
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
  // The addressed lane, where a mission runs once under the execution journal: a result
  // already delivered stays. On the plain lane a mission sent again runs again and its new
  // result replaces the old one.
  bool keeps_first_result = false;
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

// The claims a runner finds in `inflight/` when it starts: those whose holder is gone go back
// to the queue at once, or are finished when their run was settled; those a live holder or
// another machine's holder names are left alone; every other one (no holder record names it:
// an earlier version's) is logged with the time after which the stale-claim rule puts it back.
void log_interrupted_claims(const platform::Context& context, const std::filesystem::path& folder);

// The time after which a claim whose file was last changed at `claimed` goes back to the queue.
time::Timestamp stale_claim_requeue_time(time::Timestamp claimed);

// One pass over the folder: claims whose holder is gone go back at once, then each pending
// mission is claimed for this process (named in its holder record, which is locked for the
// process's life; see claim_holders.h). Fails only when the folder cannot be listed, or
// `inflight/` or the holder record cannot be made; every other problem is handled per file.
// The waits for iCloud files go to `sleeper`.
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

// ================================================================ the watch loop

// The housekeeping of other parts that the loop runs. The constructor takes every member; a
// part a loop instance lacks (no Drive connection, no lane folder) is a state its hook handles.
struct WatchLoopHooks {
  using RepositoryBindingsRefresh = std::function<Status(const std::filesystem::path& lane)>;
  WatchLoopHooks(std::function<void()> doctor_tick, std::function<void()> refresh_controls_overlay,
                 RepositoryBindingsRefresh refresh_repository_bindings,
                 std::function<void(bool may_connect)> open_drive_connection,
                 std::function<void()> start_drive_beat,
                 std::function<void(LivenessState state)> set_drive_beat_state,
                 std::function<void(bool stopping)> stop_drive_beat,
                 std::function<void()> on_stop_requested,
                 std::function<uint64_t(LaneBeatLatch& beats)> drive_mission_cycle);
  // Before the loop and every cycle.
  std::function<void()> doctor_tick;
  // Every cycle, after the doctor.
  std::function<void()> refresh_controls_overlay;
  // With a lane folder: before the loop (WARN on error) and every cycle (DEBUG on error).
  RepositoryBindingsRefresh refresh_repository_bindings;
  // The Drive lane of a folder instance. Each cycle opens the cycle's Drive connection when
  // it may (not under --once beside a live runner) and, with a Drive beat thread running,
  // hands the thread the connection's store, or none.
  std::function<void(bool may_connect)> open_drive_connection;
  // The Drive beat thread: started before the first cycle (never under --once); given
  // executing or idle; stopped after the loop, with whether a stop was requested.
  std::function<void()> start_drive_beat;
  std::function<void(LivenessState state)> set_drive_beat_state;
  std::function<void(bool stopping)> stop_drive_beat;
  // Run by the stop thread right after its stopped beat, before the grace (the Drive beat
  // state set to stopped, so that a forced exit still leaves a stopped Drive beat).
  std::function<void()> on_stop_requested;
  // The Drive mission lane of one cycle, its lane beats through the loop's latch; the number
  // of missions it finished.
  std::function<uint64_t(LaneBeatLatch& beats)> drive_mission_cycle;
};

// What one poll step is handed: the cycle's liveness pulse and the courier-health file.
struct PollCycle {
  LivenessPulse& pulse;
  std::filesystem::path courier_health;
  // Switches the pulse and the Drive beat to executing (before the first mission runs).
  std::function<void()> beat_once;
  // The loop's stop flag: once it is set, claimed missions not yet started go back to the
  // queue instead of running.
  const std::atomic<bool>* stop = nullptr;
};

// The step that makes one loop instance: the folder pass with its mission handler, or a
// courier cycle. An error is the cycle's failure.
using PollStep = std::function<Result<std::vector<ProcessedMission>>(PollCycle& cycle)>;

// What the loop is handed besides its poll step.
struct WatchLoopSettings {
  bool once = false;
  uint64_t interval_secs = 5;
  // The folder of lane beats (folder instances only); none for the couriers.
  std::optional<std::filesystem::path> lane;
  std::filesystem::path config_dir;
  AcceptedPairLister pairs;
};

// Where the loop's stop flag, naps and arming go; the program's by default.
struct WatchLoopSeams {
  std::atomic<bool>* stop = nullptr;  // none: the flag the stop signals set
  time::Sleeper* sleeper = nullptr;   // naps and the pulse's slices; none: real sleeps
  // Arms the stop path; none: the process's stop path over the lane and the loop's latch.
  std::function<bool()> arm_stop_path;
};

// Counts one refused mission in courier-health.json (failures only warn).
void record_unauthorized_drop(const platform::Context& context,
                              const std::filesystem::path& courier_health,
                              std::string_view mission_id, std::string_view reason);

// A folder mission's handling: a result to deliver, or the refusal to drop it without reply.
struct FolderHandling {
  std::optional<core::ResultEnvelope> result;
  std::string refusal;
};
using FolderMissionHandler = std::function<FolderHandling(const ClaimedMission& claimed)>;

// The folder instances' poll step: one pass, each claimed mission handled, then settled by one
// durable mark before any of its effects (settle_run: its outcome records, given the handler
// runs with `outcomes`' services, its result files, the move, the quarantine or the drop), a
// refused move retried until the folder takes it or the loop stops. A claim put back by a stop
// before its run settled leaves that run recording nothing.
PollStep folder_poll_step(const platform::Context& context, LaneContext lane,
                          FolderMissionHandler handler,
                          std::shared_ptr<const HeldOutcomes> outcomes = nullptr);

// Runs cycles until a stop is requested, or one with --once: heartbeat, housekeeping, lane
// beats, the poll under a liveness pulse, the Drive lane, the log of each mission, the nap.
// Fails only with --once, with the poll step's error.
Status watch_loop(const platform::Context& context, const WatchLoopSettings& settings,
                  const PollStep& poll, const WatchLoopHooks& hooks,
                  const WatchLoopSeams& seams = {});

}  // namespace kibo::runner
