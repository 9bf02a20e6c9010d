// The unsigned lane: missions from a plain watch folder, the `run` command and the MCP drain.
// Coding missions are refused; every other mission runs through key resolution and mission
// execution, and each leaves an outcome record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/engine/executor.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kRefusedUnsignedCoding = "kibo-mcp/refused-unsigned-coding";

// Why the unsigned lane does not run coding missions, and what to do instead.
std::string unsigned_coding_refusal_text();

// The not-run result (key source "none") of a mission whose `spec.project_type` is "coding";
// none for every other mission (the process binding is not consulted).
std::optional<core::ResultEnvelope> unsigned_lane_refusal(const time::Clock& clock,
                                                          const core::MissionEnvelope& mission);

// Runs an unsigned mission: coding missions refused, every other through key resolution and
// mission execution without a durable run; the outcome record appended for all.
core::ResultEnvelope execute_unsigned_mission(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const std::filesystem::path& config_dir,
                                              const core::PhaseStartHook& phase_started = {});

// execute_unsigned_mission in the context's configuration folder; an error only when the
// configuration folder cannot be found.
Result<core::ResultEnvelope> execute_unsigned_mission_here(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const core::PhaseStartHook& phase_started = {});

}  // namespace kibo::runner
