// The neighbours of the runner that live elsewhere, and what stands in for them until they
// are built: an unlinked key store and an outcome log that keeps nothing.
#include <atomic>

#include "base/log.h"
#include "runner/coding/runner.h"
#include "runner/keys/probe_provider.h"

namespace kibo::runner {

PriorSpend current_spend(const HostCounters& counters, const time::Clock& clock) {
  PriorSpend spend;
  if (counters.spend) {
    spend.calls = counters.spend->calls.load();
    spend.tokens_reserved = counters.spend->tokens_reserved.load();
    spend.compose_reserve_spent = !counters.spend->reserved_dispatch_available.load();
  }
  const auto elapsed = counters.prior_elapsed +
                       std::chrono::nanoseconds(clock.monotonic_nanos() - counters.start_nanos);
  spend.elapsed_ms = core::duration_ms(elapsed);
  return spend;
}

RunnerServices runner_services(const platform::Context& context) {
  RunnerServices services;
  services.model_access = runner_model_access(context);
  return services;
}

void append_outcome_record(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case) {
  if (services.outcome_records) {
    services.outcome_records(result, use_case);
    return;
  }
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::warn(kRunnerTarget,
              "outcome records are not kept by this runner; finished missions leave no outcome "
              "line",
              {{"mission_id", json::Value(result.mission_id)}});
  }
}

std::optional<core::UnsealedProviderKey> find_pair_provider_capsule(
    const platform::Context& context, const std::filesystem::path& config_dir,
    const DeviceLinkKeyStore& store, const std::optional<PairingScope>& scope,
    std::string_view provider) {
  if (scope) {
    if (auto key = core::unseal_provider_capsule(context, config_dir, scope->pair, provider)) {
      return key;
    }
  }
  for (const core::PairKeyMaterial& pair : list_account_store_pairs(store)) {
    if (scope && pair.pair_id == scope->pair.pair_id) continue;
    if (auto key = core::unseal_provider_capsule(context, config_dir, pair, provider)) return key;
  }
  return std::nullopt;
}

}  // namespace kibo::runner
