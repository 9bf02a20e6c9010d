// Durable execution of a mission a linked phone addressed to this Mac: authorized against the
// pair's key, journaled before it runs, delivered from its spool instead of run again, resumed
// from its checkpoint at most three times when it is research, and otherwise refused with a
// result that says why. At most once across crashes, repeated deliveries and cancels.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/mission/mission.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kUnauthorizedCode = "kibo-mcp/unauthorized";
inline constexpr std::string_view kAlreadyProcessedCode = "kibo-mcp/already-processed";
inline constexpr std::string_view kResumeExhaustedCode = "kibo-mcp/resume-exhausted";
// An interrupted research mission resumes at most this many times.
inline constexpr uint32_t kMaxResumeAttempts = 3;
inline constexpr std::string_view kNoTargetPairingText =
    "mission has no target_pairing_id -- device-link-v4 requires an addressed mission on this "
    "platform";

// What the calling lane hands in (read only).
struct DurableLaneContext {
  // The folder the mission came from; repository test requests resolve against it.
  std::optional<std::filesystem::path> watch_folder;
  // Set by the caller's cancel watcher; none: a flag nobody sets.
  const std::atomic<bool>* cancel = nullptr;
  // The transport of a new journal entry; none runs without journal and resume files.
  std::optional<core::JournalTransport> transport;
};

// Either a result to deliver (which may be a refusal) or a failure text (nothing delivered).
struct DurableOutcome {
  std::optional<core::ResultEnvelope> result;
  std::string failure;
  // The failure is the key store's or the journal's, not the mission's: try again later.
  bool temporary = false;

  static DurableOutcome deliver(core::ResultEnvelope result);
  static DurableOutcome failed(std::string text);
  static DurableOutcome deferred(std::string text);
  bool delivers() const { return result.has_value(); }
};

// The signed mission run (`run_mission` of the mission runner): its own gate first, then the
// run with the optional checkpoint and the cancel flag.
using SignedMissionRun = std::function<Result<core::ResultEnvelope, core::MissionAuthorizationError>(
    const core::MissionEnvelope& mission, const core::PairKeyMaterial& pair,
    const std::optional<std::filesystem::path>& watch_folder, const DeviceLinkKeyStore& store,
    const std::filesystem::path& config_dir, DurableRunContext* checkpoint,
    const std::atomic<bool>& cancel)>;

// The signed run of the mission runner (`run_mission`): the gate, then the test request road or
// the execution with the checkpoint (and, for coding missions, the change set and the gates);
// the outcome record appended. The context and services must outlive the returned function.
SignedMissionRun signed_mission_run(const platform::Context& context, const RunnerServices& services);

// The "kibo-mcp/already-processed" refusal of a mission journaled as `state`.
core::ResultEnvelope already_processed_refusal(const time::Clock& clock,
                                               const core::MissionEnvelope& mission,
                                               core::JournalState state,
                                               const std::optional<std::string>& result_digest);

// The whole durable run of one mission for the lane serving `lane_pairing_id`. Nothing is
// locked before the journal says whether the mission is new; a refusal is delivered only when
// the mission's signature verifies. Lock pauses go to `sleeper`.
DurableOutcome execute_mission_durably(const platform::Context& context,
                                       const SignedMissionRun& run_mission,
                                       const core::MissionEnvelope& mission,
                                       const core::PairKeyMaterial& pair,
                                       const DurableLaneContext& lane,
                                       std::string_view lane_pairing_id,
                                       const DeviceLinkKeyStore& store,
                                       const std::filesystem::path& config_dir,
                                       time::Sleeper& sleeper = time::system_sleeper());

// The handler of addressed missions: the pair's key material by the mission's
// `target_pairing_id`, then the durable run (journal transport xul_courier when a watch folder
// is given, none for the couriers).
DurableOutcome run_addressed_mission(const platform::Context& context,
                                     const SignedMissionRun& run_mission,
                                     const core::MissionEnvelope& mission,
                                     const std::optional<std::filesystem::path>& watch_folder,
                                     const DeviceLinkKeyStore& store,
                                     const std::filesystem::path& config_dir,
                                     time::Sleeper& sleeper = time::system_sleeper());

// The handler of the mail and GitHub couriers: as run_addressed_mission without a watch
// folder, but journaled (transport xul_courier), so a mission handed over again after a crash,
// a lost mark or a failed result commit is not run a second time and an interrupted research
// mission resumes.
DurableOutcome run_journaled_courier_mission(const platform::Context& context,
                                             const SignedMissionRun& run_mission,
                                             const core::MissionEnvelope& mission,
                                             const DeviceLinkKeyStore& store,
                                             const std::filesystem::path& config_dir,
                                             time::Sleeper& sleeper = time::system_sleeper());

}  // namespace kibo::runner
