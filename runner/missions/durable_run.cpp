// The spend of a durable run's counters at a moment of the host's clock.
#include "runner/missions/durable_run.h"

#include "core/llm_client/llm_client.h"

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

}  // namespace kibo::runner
