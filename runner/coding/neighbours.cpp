// The neighbours of the runner that live elsewhere: the spend of a durable run's counters, the
// services record and the capsule search over the account store.
#include "runner/coding/runner.h"

namespace kibo::runner {

// Takes a reading of a run's live counters, passes finished results to the sink stored at
// construction, and searches the pairings for a provider key, the scoped pairing first.
PriorSpend current_spend(const HostCounters& counters, const time::Clock& clock) {
  PriorSpend spend;
  // Without spend counters the call, token and reserve fields keep their defaults; elapsed time is
  // still filled in.
  if (counters.spend) {
    spend.calls = counters.spend->calls.load();
    spend.tokens_reserved = counters.spend->tokens_reserved.load();
    // The counter says the reserve is still available, so it is negated here to say spent.
    spend.compose_reserve_spent = !counters.spend->reserved_dispatch_available.load();
  }
  // Time carried in is added to the time since this start: 2 s before and 3 s now give 5 s.
  const auto elapsed = counters.prior_elapsed +
                       std::chrono::nanoseconds(clock.monotonic_nanos() - counters.start_nanos);
  spend.elapsed_ms = core::duration_ms(elapsed);
  return spend;
}

RunnerServices::RunnerServices(core::ModelAccessServices model_access_in,
                               OutcomeRecordSink outcome_records_in)
    : model_access(std::move(model_access_in)), outcome_records(std::move(outcome_records_in)) {}

void append_outcome_record(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case) {
  services.outcome_records(result, use_case);
}

std::optional<capsules::UnsealedProviderKey> find_pair_provider_capsule(
    const platform::Context& context, const std::filesystem::path& config_dir,
    const DeviceLinkKeyStore& store, const std::optional<PairingScope>& scope,
    std::string_view provider) {
  // A key from the scoped pairing wins; if it yields none, the search goes on to the store's other
  // pairings.
  if (scope) {
    if (auto key = capsules::unseal_provider_capsule(context, config_dir, scope->pair, provider)) {
      return key;
    }
  }
  for (const capsules::PairKeyMaterial& pair : list_account_store_pairs(store)) {
    // Already tried above, so it is not unsealed a second time.
    if (scope && pair.pair_id == scope->pair.pair_id) continue;
    if (auto key = capsules::unseal_provider_capsule(context, config_dir, pair, provider)) return key;
  }
  return std::nullopt;
}

}  // namespace kibo::runner
