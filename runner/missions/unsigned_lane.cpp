// The unsigned lane: missions from a plain watch folder, the `run` command and the MCP drain.
// They may research but never change a repository: gates run only behind a verified mission
// signature, so a coding mission here would end as prose about a change nobody made.
#include "runner/missions/unsigned_lane.h"
#include "core/engine/outcome_derivation.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/missions/mission_execution.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

std::string unsigned_coding_refusal_text() {
  return "coding missions require the authorized (signed) lane: gates can only run behind a "
         "verified mission signature, so this unsigned lane cannot produce gate receipts for "
         "the change. Running it as research would return prose about a change no one made. "
         "Submit the mission through mission_submit (project_type 'coding' with repo_root) or "
         "through the signed courier instead.";
}

std::optional<core::ResultEnvelope> unsigned_lane_refusal(const time::Clock& clock,
                                                          const core::MissionEnvelope& mission) {
  if (mission.spec.project_type != "coding") return std::nullopt;
  return core::not_run_result(clock, mission, kRefusedUnsignedCoding,
                              unsigned_coding_refusal_text(), kKeySourceNone);
}

core::ResultEnvelope execute_unsigned_mission(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const std::filesystem::path& config_dir,
                                              const core::PhaseStartHook& phase_started) {
  core::ResultEnvelope result;
  if (auto refused = unsigned_lane_refusal(*context.clock, mission)) {
    result = std::move(*refused);
  } else {
    // Nothing cancels an unsigned run: its flag is its own and never set.
    const std::atomic<bool> cancel{false};
    result = resolve_keys_and_execute(context, services, mission, store, config_dir, nullptr,
                                      cancel,
                                      mission_execution(context, services, config_dir,
                                                        phase_started));
  }
  append_outcome_line(services, result, outcome_use_case(mission));
  return result;
}

Result<core::ResultEnvelope> execute_unsigned_mission_here(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const core::PhaseStartHook& phase_started) {
  auto config_dir = context.config_dir();
  if (!config_dir) return err(std::move(config_dir).error());
  return execute_unsigned_mission(context, services, mission, store, *config_dir, phase_started);
}

}  // namespace kibo::runner
