// How a mission's model calls are made: the model resolution, a fallback ladder over the
// hosted route or the owner's keys, a single resolved route or the template floor, the budget
// presets of the model host, the resume of a durable run's spend, and the route labels.
#include "runner/missions/model_route.h"
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/outcome_derivation.h"
#include "core/llm_client/llm_probe.h"
#include "core/providers/key_destination.h"
#include "core/providers/provider_table.h"
#include "core/reasoning/reasoning_template_floor.h"
#include "core/settings/settings.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/not_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

// The endpoint of a key's destination, for the catalog and the owner-key backends.
core::ProviderEndpoint endpoint_of(const core::KeyDestination& destination) {
  // An address that has no canonical https form is passed on exactly as the destination holds it,
  // so this function always yields an endpoint and leaves any refusal to its callers' own checks.
  return {destination.provider,
          core::canonical_https_endpoint(destination.base_url).value_or(destination.base_url),
          destination.api_style};
}

// `spec.model` trimmed, when it is the owner's choice (not blank, not a stock default).
std::optional<std::string> explicit_model(const core::MissionEnvelope& mission) {
  // An absent, blank or stock default model all come back as none, so resolve_mission_model treats
  // these three cases alike. A name such as " abc " is returned as "abc" unless it is a stock
  // default.
  if (!mission.spec.model) return std::nullopt;
  std::string model(utf8::trim(*mission.spec.model));
  if (model.empty() || core::is_stock_default_model(model)) return std::nullopt;
  return model;
}

constexpr std::string_view kRouteTarget = "runner::runner";

// Why missions cannot send the key to its destination (an address the settings allow but
// missions do not); none when they can or no address is named.
std::optional<std::string> unusable_destination(
    const std::optional<core::KeyDestination>& destination) {
  // A missing destination or an empty address is not a refusal here. A returned refusal therefore
  // implies that the destination is set, which choose_model_route relies on when it dereferences
  // it for the warning.
  if (!destination || destination->base_url.empty()) return std::nullopt;
  return core::mission_address_refusal(destination->base_url);
}

// A ladder of at least one rung: its call, the providers of its rungs and its label.
struct Ladder {
  // Takes one request and works through the rungs.
  core::ModelBackend call;
  // In rung order: choose_model_route reads the size as the number of rungs and the front as rung
  // 0.
  std::vector<std::string> providers;
  std::string label;
};

// Builds its rungs from provider names alone. The owner's keys and the model catalog are not
// consulted, so no rung is dropped here for want of a key.
Ladder hosted_route_ladder(const platform::Context& context, const fs::path& config_dir,
                           const core::MissionEnvelope& mission, const HostedRouteConfig& hosted) {
  core::HostedRouteBackend backend;
  backend.base_url = hosted.base_url;
  backend.token = hosted.token;
  // Lower-cased because the loop below compares it exactly with the ids of the fallback order;
  // "Abc" would otherwise not match "abc" and the provider would get two rungs.
  const std::string first = utf8::ascii_lower(requested_provider(mission));
  // The mission's own model goes with the requested provider's rung only, and goes as written,
  // without the trimming and stock default test of explicit_model.
  backend.entries.push_back({first, mission.spec.model.value_or("")});
  for (const std::string& provider : runner_fallback_order(config_dir)) {
    // The requested provider already has rung 0. With the order a, b, c and b requested, the rungs
    // are b, a, c and the label ends in "b+a+c".
    if (provider != first) backend.entries.push_back({provider, ""});
  }
  Ladder ladder;
  for (const core::HostedRouteEntry& entry : backend.entries) {
    ladder.providers.push_back(entry.provider);
  }
  ladder.label = fmt::format("vorn-core/sarnovel:{}", fmt::join(ladder.providers, "+"));
  // Context and backend are captured by copy, since the call is used after this function's locals
  // are gone.
  ladder.call = [context, backend](const core::ModelCallRequest& request) {
    return core::hosted_route_call(context, backend, request);
  };
  return ladder;
}

// Keeps the order of the given keys but drops candidates, so the ladder can end up with one rung
// or none; the caller has to check its size. The mission's own model is not used: each candidate
// resolves its provider's default with its own key.
Ladder owner_key_ladder(const platform::Context& context, const core::ModelAccessServices& services,
                        const std::vector<FallbackKey>& keys, const core::CallOptions& options) {
  core::BackendList backends;
  std::vector<std::string> labels;
  Ladder ladder;
  for (const FallbackKey& candidate : keys) {
    // A candidate that does not resolve or gives no route is left out without a message.
    auto resolution = core::resolve_model_default(context, services, candidate.provider,
                                                  std::nullopt, candidate.key);
    if (!resolution) continue;
    auto route = core::route_label(context, endpoint_of(candidate.destination),
                                   resolution->resolved_id, candidate.key, options);
    if (!route) continue;
    // The three lists grow together and only after both lookups succeeded, so position i means the
    // same candidate in the backends, the labels and the providers.
    backends.push_back(std::move(route->backend));
    labels.push_back(std::move(route->label));
    ladder.providers.push_back(candidate.provider);
  }
  ladder.label = fmt::format("vorn-core/byok-list:{}", fmt::join(labels, "+"));
  ladder.call = [backends = std::move(backends)](const core::ModelCallRequest& request) {
    return core::backend_list_call(backends, request);
  };
  return ladder;
}

}  // namespace

// Absent and blank both give an empty string, so callers need only test for empty. Letter case is
// kept; code that matches ids has to lower-case or compare without case.
std::string requested_provider(const core::MissionEnvelope& mission) {
  return mission.spec.provider ? std::string(utf8::trim(*mission.spec.provider)) : std::string();
}

// True binds the mission to its one key: choose_model_route then skips the ladder and no other
// provider is tried. An addressed mission whose key is absent or blank is not bound and may still
// get a ladder.
bool is_addressed_with_key(const core::MissionEnvelope& mission,
                           const std::optional<std::string>& key) {
  return mission.target_pairing_id.has_value() && !requested_provider(mission).empty() && key &&
         !utf8::is_blank(*key);
}

// The default of 3 lies just under the limit of 4 at which engine_budget_preset turns to its deep
// values.
uint32_t mission_depth(const core::MissionEnvelope& mission) {
  return mission.spec.process ? mission.spec.process->depth : 3;
}

// Two presets chosen by one test. A process of depth 4 gets 1800 seconds, 600 calls and 4,000,000
// tokens; depth 3, or any depth without a process, gets 300 seconds, 120 calls and 1,000,000
// tokens.
core::ModelHostLimits engine_budget_preset(bool has_process, uint32_t depth,
                                           bool provider_fallback) {
  core::ModelHostLimits limits;
  const bool deep = has_process && depth >= 4;
  limits.backoff_base = deep ? std::chrono::milliseconds(500) : std::chrono::milliseconds(250);
  limits.latency_budget = deep ? std::chrono::seconds(1800) : std::chrono::seconds(300);
  limits.token_growth = 2.0;
  limits.max_output_tokens = deep ? 32'768 : 16'384;
  limits.token_budget = deep ? 4'000'000 : 1'000'000;
  limits.max_retries = deep ? 2 : 1;
  limits.max_token_raises = deep ? 3 : 1;
  limits.call_budget = deep ? 600 : 120;
  limits.provider_fallback = provider_fallback;
  limits.max_reframes = deep ? 2 : 1;
  limits.max_split_depth = deep ? 2 : 1;
  return limits;
}

// Saves a checkpoint before the call, so a run interrupted during a model call has one from just
// before it. A ladder is wrapped as a whole, which means one save per request and not one per
// rung. The durable pointer is kept in the returned call and must outlive it.
core::ModelBackend checkpointing_model_call(core::ModelBackend call, DurableRunContext* durable) {
  if (durable == nullptr) return call;
  return [call = std::move(call), durable](const core::ModelCallRequest& request) {
    durable->save_phase_checkpoint();
    return call(request);
  };
}

// The earlier spend goes into the host before its counters are handed to the durable run, because
// host.prior_elapsed() is read at that point. A durable run without earlier spend still hands its
// counters over.
void restore_prior_spend(core::ModelBackedHost& host, DurableRunContext* durable) {
  if (durable == nullptr) return;
  if (const auto checkpoint = durable->checkpoint(); checkpoint && checkpoint->prior_spend) {
    const PriorSpend& prior = *checkpoint->prior_spend;
    host.restore_prior_spend(prior.calls, prior.tokens_reserved, prior.compose_reserve_spent,
                             std::chrono::milliseconds(prior.elapsed_ms));
  }
  durable->take_host_counters(
      HostCounters{host.spend(), host.trace(), host.start_nanos(), host.prior_elapsed()});
}

core::CallOptions mission_call_options(const core::MissionEnvelope& mission) {
  core::CallOptions options;
  if (const auto& c = mission.spec.constraints) {
    // An unset max_tokens leaves the default of CallOptions in place, while the three fields below
    // are copied as they stand, set or not.
    if (c->max_tokens) options.max_tokens = *c->max_tokens;
    options.temperature = c->temperature;
    options.top_p = c->top_p;
    options.custom_headers = c->custom_headers;
  }
  return options;
}

// Has three outcomes: a resolved model, an empty value, or a NotRun that ends the mission. The
// empty value is no failure; choose_model_route then goes on to a ladder or the template floor.
Result<std::optional<core::CatalogResolution>, NotRun> resolve_mission_model(
    const platform::Context& context, const core::ModelAccessServices& services,
    const core::MissionEnvelope& mission, const ResolvedMissionKey& key) {
  const std::string requested = requested_provider(mission);
  if (requested.empty() || !key.key || utf8::is_blank(*key.key)) {
    return std::optional<core::CatalogResolution>();
  }
  // No route will be built to such an address, so its model list is not asked for either.
  if (unusable_destination(key.destination)) return std::optional<core::CatalogResolution>();
  const std::optional<std::string> model = explicit_model(mission);
  const std::optional<std::string> mission_id = mission.mission_id;
  // Starts as an error only to have a value to assign over; each branch below replaces it.
  core::ModelChoice resolution = Err(core::ChoiceError{});
  if (!key.destination) {
    // Without a destination the requested name is all there is to look up. Such a resolution can
    // still refuse the mission, but step b of choose_model_route builds no route from it, as that
    // needs a destination.
    resolution = model ? core::resolve_model(context, services, requested, model, *key.key,
                                             mission_id)
                       : core::first_pick(context, services, requested, *key.key, mission_id);
  } else if (core::is_builtin_provider(key.destination->provider)) {
    resolution = core::resolve_model(context, services, key.destination->provider, model,
                                     *key.key, mission_id);
  } else {
    resolution =
        core::resolve_route_model(context, endpoint_of(*key.destination), model, *key.key);
    // The route lookup above receives neither the services nor the mission id, so its result is
    // recorded here. The other branches pass both along.
    if (resolution) core::record_model_resolution(context, services, *resolution, mission_id);
  }
  if (resolution) return std::optional<core::CatalogResolution>(std::move(*resolution));
  // Only errors that refuse the mission stop it. Any other lookup failure falls through to the
  // empty value below.
  if (resolution.error().refuses_mission()) {
    return Err(NotRun{std::string(kRouteRefused), resolution.error().message});
  }
  return std::optional<core::CatalogResolution>();
}

std::string template_floor_label(const core::MissionEnvelope& mission, std::string_view key_source,
                                 const std::optional<core::KeyDestination>& destination) {
  // This return also guards the dereference below: a non-empty requested provider means
  // spec.provider is set.
  if (requested_provider(mission).empty()) return "vorn-core/template";
  const std::string& provider = *mission.spec.provider;
  // Tested before the address, so a provider that has neither a key nor a usable address is
  // reported as lacking the key.
  if (key_source == kKeySourceNone) {
    return "vorn-core/template (provider '" + provider +
           "' has no key configured on this runner — ran deterministic floor)";
  }
  if (auto refusal = unusable_destination(destination)) {
    return "vorn-core/template (provider '" + provider + "' left out: " + *refusal +
           " — ran deterministic floor)";
  }
  return "vorn-core/template (provider '" + provider +
         "' is unsupported or unavailable — ran deterministic floor)";
}

std::string final_route_label(std::string_view route_label, bool model_backed,
                              const core::ExecutionTrace& trace) {
  if (!model_backed) return std::string(route_label);
  const uint32_t fell_back = trace.fallback_count;
  // Counted as at least 1, so a fallback recorded with no attempted call reads as 1 of 1, the
  // unreachable case. With 12 attempts, 3 fallbacks give "degraded: 3/12" and 12 give "model
  // unreachable".
  const uint32_t attempted = std::max<uint32_t>(trace.model_calls.attempted, 1);
  if (fell_back == 0) return std::string(route_label);
  if (fell_back >= attempted) return "vorn-core/template (model unreachable — deterministic floor)";
  return fmt::format("vorn-core/model+template (degraded: {}/{} calls fell back)", fell_back,
                     attempted);
}

core::ResultEnvelope not_run(const time::Clock& clock, const core::MissionEnvelope& mission,
                             const NotRun& refusal, std::string_view key_source) {
  return core::not_run_result(clock, mission, refusal.code, refusal.message, key_source);
}

// Tries a ladder, then the single route, then the template floor; a set choice.host is what makes
// the later steps stand aside. Every successful return therefore carries a host.
Result<ModelRoute, NotRun> choose_model_route(const platform::Context& context,
                                               const RunnerServices& services,
                                               const fs::path& config_dir,
                                               const core::MissionEnvelope& mission,
                                               const MissionKeys& keys,
                                               std::shared_ptr<core::SharedExecutionTrace> trace,
                                               DurableRunContext* durable,
                                               time::Sleeper& sleeper) {
  const std::string requested = requested_provider(mission);
  const bool has_process = mission.spec.process.has_value();
  const uint32_t depth = mission_depth(mission);
  const core::CallOptions options = mission_call_options(mission);

  ModelRoute choice;
  choice.clock = context.clock;
  // Resolved ahead of the ladder, so a refusal ends the mission even where other providers could
  // have served it.
  auto resolution = resolve_mission_model(context, services.model_access, mission, keys.key);
  if (!resolution) return Err(std::move(resolution).error());
  choice.resolution = std::move(*resolution);

  // Shared by steps a and b. The rung count and the earlier spend are put on the host before it is
  // moved into the choice.
  auto model_backed = [&](core::ModelBackend call, bool provider_fallback, uint32_t rungs,
                          std::string label) {
    auto host = core::new_model_host(
        checkpointing_model_call(std::move(call), durable), trace,
        engine_budget_preset(has_process, depth, provider_fallback), *choice.clock, sleeper);
    host->set_rung_count(rungs);
    restore_prior_spend(*host, durable);
    choice.host = std::move(host);
    choice.model_backed = true;
    choice.rungs = rungs;
    choice.label = std::move(label);
  };

  // a. A ladder of providers, for a mission that names one and is not bound to its own key.
  if (!requested.empty() && !is_addressed_with_key(mission, keys.key.key)) {
    Ladder ladder =
        keys.hosted_route
            ? hosted_route_ladder(context, config_dir, mission, *keys.hosted_route)
            : owner_key_ladder(context, services.model_access, keys.fallback_keys, options);
    // A single rung offers nothing to fall back to, so it is dropped and step b tries the
    // mission's own resolved route.
    if (ladder.providers.size() >= 2) {
      // Happens only with owner keys, when the requested provider's candidate dropped out; the
      // hosted ladder always starts with the requested one. The comparison ignores case because
      // rung names may be lower-cased.
      if (!utf8::ascii_iequals(ladder.providers.front(), requested)) {
        core::trace_push_note(trace.get(), core::RecoveryKind::ProviderSwitched,
                              "requested " + requested + "->rung0 " + ladder.providers.front() +
                                  " (requested provider unavailable on this runner)");
      }
      const auto rungs = static_cast<uint32_t>(ladder.providers.size());
      model_backed(std::move(ladder.call), true, rungs, std::move(ladder.label));
    }
  }
  // b. The one resolved route.
  if (!choice.host && choice.resolution && keys.key.destination) {
    // A resolution exists only if the key was present and not blank. If no route comes back, the
    // host stays unset and step c takes over.
    if (auto route = core::route_label(context, endpoint_of(*keys.key.destination),
                                       choice.resolution->resolved_id, keys.key.key, options)) {
      model_backed(std::move(route->backend), false, 1, std::move(route->label));
    }
  }
  // c. The template floor.
  if (!choice.host) {
    // Set up without the helper above, so no call is wrapped for checkpoints and the durable run
    // receives no host counters.
    choice.host = std::make_unique<core::TemplateFloorHost>();
    choice.label = template_floor_label(mission, keys.key.source, keys.key.destination);
    if (auto refusal = unusable_destination(keys.key.destination);
        refusal && keys.key.source != kKeySourceNone) {
      log::warn(kRouteTarget,
                "provider " + keys.key.destination->provider +
                    " left out of the mission: " + *refusal + "; ran the template answer",
                {{"mission_id", json::Value(mission.mission_id)},
                 {"provider", json::Value(keys.key.destination->provider)}});
    }
  }

  // A resumed run goes on counting from its checkpoint's accounting.
  if (durable != nullptr) {
    // The contents are replaced, not the pointer, because a model host already holds this same
    // shared trace.
    if (const auto checkpoint = durable->checkpoint(); checkpoint && trace) {
      trace->replace(checkpoint->trace);
    }
  }
  return choice;
}

}  // namespace kibo::runner
