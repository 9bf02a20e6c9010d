// The model route of a mission: model resolution, one route, a fallback ladder over the hosted
// route or the owner's keys, or the template floor, with the budget presets, the checkpoint
// before each model call, the restored spend of a resumed run and the route's labels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/engine/model_host.h"
#include "core/llm_client/llm_client.h"
#include "core/llm_client/llm_routes.h"
#include "core/llm_client/model_catalog.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "core/reasoning/reasoning.h"
#include "platform/context.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/not_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kRouteRefused = "vorn-core/route";

// `spec.provider` trimmed (empty when absent).
std::string requested_provider(const core::MissionEnvelope& mission);
// A target pairing, a named provider and a key that is not blank.
bool is_addressed_with_key(const core::MissionEnvelope& mission,
                           const std::optional<std::string>& key);
// `spec.process.depth` when the mission has a process, else 3.
uint32_t mission_depth(const core::MissionEnvelope& mission);

// The host limits: the deep preset for a process of depth 4 or more, else the standard one.
core::ModelHostLimits engine_budget_preset(bool has_process, uint32_t depth,
                                           bool provider_fallback);

// Without a durable run the call unchanged; with one, every call first saves the checkpoint.
// The durable run must outlive the returned function.
core::ModelBackend checkpointing_model_call(core::ModelBackend call, DurableRunContext* durable);

// With a durable run: the checkpoint's spend (when it carries one) restored into the host, then
// the host's counters handed once to the durable run. Without one nothing happens.
void restore_prior_spend(core::ModelBackedHost& host, DurableRunContext* durable);

// The request options of the mission's constraints.
core::CallOptions mission_call_options(const core::MissionEnvelope& mission);

// The model the mission's key resolves to (only for a named provider with a key that is not
// blank): none when there is nothing to resolve or a failure lets the mission run on; a
// refusal ("vorn-core/route") when the failure refuses the mission.
Result<std::optional<core::CatalogResolution>, NotRun> resolve_mission_model(
    const platform::Context& context, const core::ModelAccessServices& services,
    const core::MissionEnvelope& mission, const ResolvedMissionKey& key);

// The floor's label: no provider, no key configured, a key whose destination missions cannot
// use (with the reason), or unsupported/unavailable.
std::string template_floor_label(const core::MissionEnvelope& mission, std::string_view key_source,
                                 const std::optional<core::KeyDestination>& destination = {});

// The label after the run: the route label when nothing fell back, else the degraded or the
// unreachable-floor label; a floor host keeps its label.
std::string final_route_label(std::string_view route_label, bool model_backed,
                              const core::ExecutionTrace& trace);

// The route chosen for one run.
struct ModelRoute {
  std::optional<core::CatalogResolution> resolution;
  std::shared_ptr<const time::Clock> clock;  // the host's clock, kept alive beside it
  std::unique_ptr<core::ModelHost> host;
  bool model_backed = false;
  std::string label;
  uint32_t rungs = 0;  // 0 for the floor, 1 for a single route
};

// The route step: model resolution, then a ladder (hosted route or owner keys, at least two
// rungs), a single route or the template floor, with the budget preset; on a resume the
// shared trace becomes the checkpoint's. Back-off waits go to `sleeper`.
Result<ModelRoute, NotRun> choose_model_route(const platform::Context& context,
                                               const RunnerServices& services,
                                               const std::filesystem::path& config_dir,
                                               const core::MissionEnvelope& mission,
                                               const MissionKeys& keys,
                                               std::shared_ptr<core::SharedExecutionTrace> trace,
                                               DurableRunContext* durable,
                                               time::Sleeper& sleeper = time::system_sleeper());

// The not-run result of a refusal with the key source the run had.
core::ResultEnvelope not_run(const time::Clock& clock, const core::MissionEnvelope& mission,
                             const NotRun& refusal, std::string_view key_source);

}  // namespace kibo::runner
