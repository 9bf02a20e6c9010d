// The `run` command: one mission file in the foreground on the unsigned lane, its result
// written beside it (or into its return folder), a five-line summary and an exit status that
// tells a script how the mission went.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/link/device_link.h"
#include "runner/missions/runner_services.h"
#include "runner/services/outcome_log.h"

namespace kibo::runner {

// A mission file larger than this cannot be read.
inline constexpr size_t kMissionFileMaxBytes = 4u << 20;

// The result file: "{sanitized id}.result.json" in the return folder of a folder or icloud
// channel with a non-blank address, else "{stem}.result.json" beside the mission file.
std::filesystem::path run_result_path(const std::filesystem::path& mission_file,
                                      const core::MissionEnvelope& mission);

// The process status for a verdict: 0 for MODEL_OK and SUBSTITUTED, 2 for DEGRADED and FLOOR,
// 1 for ERROR.
int run_exit_status(core::AgentVerdict verdict);

// The handler, over the program's runner services, key store and outcome log. A mission that
// ran but did not succeed ends the process at once with its status after the summary (and
// after the outcome post, which may take up to its own limit); failures before the summary
// are the command's error.
Result<void> run_main(const platform::Context& context, const commands::Run& run,
                      const RunnerServices& services, const DeviceLinkKeyStore& store,
                      const OutcomeLog& outcome_log);

}  // namespace kibo::runner
