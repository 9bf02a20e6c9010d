// The model-backed host: the engine's road to a model through one model-call function (a
// single route, or a ladder of routes called rungs), under call, token and latency budgets,
// with retries, back-off, truncation raises, rung switches and accounting in a shared
// execution trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/llm_client/llm_client.h"
#include "core/mission/mission_result.h"
#include "core/providers/model_failure.h"
#include "core/reasoning/reasoning.h"

namespace kibo::core {

// The budgets and retry rules of one run (from the run's budget preset). The defaults are the
// standard preset with a single route.
struct ModelHostLimits {
  std::chrono::nanoseconds backoff_base{std::chrono::milliseconds(250)};  // doubled per retry
  std::chrono::nanoseconds latency_budget{std::chrono::seconds(300)};     // prior time included
  double token_growth = 2.0;            // factor on output tokens after a truncated reply
  uint64_t max_output_tokens = 16384;   // largest number of output tokens ever requested
  uint64_t token_budget = 1'000'000;    // output tokens that may be reserved in all
  uint32_t max_retries = 1;             // of a failed or empty call, per rung
  uint32_t max_token_raises = 1;        // after truncation, per rung
  uint32_t call_budget = 120;           // attempts, admitted or refused
  bool provider_fallback = false;       // a failed call may move to the next rung
  // The two further values the budget presets set (1 and 1 standard, 2 and 2 deep). No host
  // operation reads them; they travel with the limits so a preset is copied whole.
  uint32_t max_reframes = 1;
  uint8_t max_split_depth = 1;
};

// The trace's parts are the result envelope's records (core/mission/mission_result.h):
// RecoveryKind, ModelCalls, ExecutionFallback and ExecutionRecovery.
using FallbackEvent = ExecutionFallback;
using RecoveryEvent = ExecutionRecovery;

// The run's accounting, as the checkpoint keeps it.
struct ExecutionTrace {
  ModelCalls model_calls;
  uint32_t fallback_count = 0;
  std::vector<FallbackEvent> fallbacks;
  uint32_t retry_count = 0;
  uint32_t transport_failure_count = 0;
  uint32_t parse_failure_count = 0;
  uint32_t exhausted_retry_count = 0;
  uint32_t provider_switch_count = 0;
  std::vector<RecoveryEvent> recovery_events;
  bool operator==(const ExecutionTrace&) const = default;
};

// One run's trace behind one lock, shared by the mission execution, the host and the
// checkpoint writer. Each update is one short critical section; none spans a call or a sleep.
class SharedExecutionTrace {
 public:
  SharedExecutionTrace() = default;
  explicit SharedExecutionTrace(ExecutionTrace initial) : trace_(std::move(initial)) {}
  void update(const std::function<void(ExecutionTrace&)>& change);
  ExecutionTrace snapshot() const;
  // A copy only when the lock is free at once: a checkpoint writer never waits on the run.
  std::optional<ExecutionTrace> try_snapshot() const;
  // Replaces the whole trace (a resume hands in the checkpoint's).
  void replace(ExecutionTrace trace);

 private:
  mutable std::mutex mu_;
  ExecutionTrace trace_;
};

// The host's spend that the durable run reads from another thread for its checkpoints.
struct ModelHostSpend {
  std::atomic<uint32_t> calls{0};             // attempts admitted or refused
  std::atomic<uint64_t> tokens_reserved{0};   // output tokens reserved
  std::atomic<bool> reserved_dispatch_available{true};
};

// The fallback reason of an error: the class name for Provider, "parse", "empty",
// "truncated", or the budget's name.
std::string fallback_reason(const ModelCallError& error);
// Counts one fallback and appends {phase, step, reason}; nothing without a trace.
void record_fallback(SharedExecutionTrace* trace, std::string_view phase, std::string_view step,
                     const ModelCallError& error);
// Appends a recovery event; provider_switched also counts a switch. Nothing without a trace.
void trace_push_note(SharedExecutionTrace* trace, RecoveryKind kind, std::string_view detail);

class ModelBackedHost final : public ModelHost {
 public:
  // Rung count 1, nothing spent, the reserved dispatch available, started now on `clock`
  // (the program context's). Back-off waits go to `sleeper`. The clock and sleeper must outlive
  // the host.
  ModelBackedHost(ModelBackend call, std::shared_ptr<SharedExecutionTrace> trace,
                  ModelHostLimits limits, const time::Clock& clock,
                  time::Sleeper& sleeper = time::system_sleeper());

  void set_rung_count(uint32_t rungs) { rung_count_ = rungs; }
  uint32_t rung_count() const { return rung_count_; }
  // Time spent by earlier attempts of the mission (a resume).
  void set_prior_elapsed(std::chrono::nanoseconds prior) { prior_elapsed_ = prior; }
  std::chrono::nanoseconds prior_elapsed() const { return prior_elapsed_; }
  // Spend of an earlier attempt: calls, reserved tokens, whether the reserved dispatch was
  // spent, and its elapsed time.
  void restore_prior_spend(uint32_t calls, uint64_t tokens_reserved, bool compose_reserve_spent,
                           std::chrono::nanoseconds elapsed);
  // Monotonic nanoseconds of the clock when the host was built.
  int64_t start_nanos() const { return start_nanos_; }
  std::shared_ptr<ModelHostSpend> spend() const { return spend_; }
  std::shared_ptr<SharedExecutionTrace> trace() const { return trace_; }
  const ModelHostLimits& limits() const { return limits_; }

  // One call of compose or structured: admission before every attempt, retries, raises and
  // rung switches; the reply untouched or the last error.
  Result<std::string, ModelCallError> dispatch(std::string_view prompt, bool allow_reserved);

  std::vector<Hypothesis> hypotheses(std::string_view problem, std::string_view context) override;
  Critique challenge(const Hypothesis& hypothesis, std::string_view attack_profile) override;
  std::string compose(std::string_view topic, std::string_view prompt,
                      const ReasoningRun& analysis) override;
  Result<std::string, ModelCallError> structured(std::string_view prompt) override;
  void note_contract_unmet(std::string_view phase) override;
  uint32_t fallback_count() const override;
  std::optional<CallCounters> call_counters() const override;
  bool is_model_backed() const override;
  std::vector<std::string> nominations() const override;

 private:
  // Time spent so far, earlier attempts of the mission included.
  std::chrono::nanoseconds elapsed() const;
  // What remains of the latency budget for one call (at least 1 ms).
  std::chrono::milliseconds call_time_limit() const;
  // Whether the provider refused the key of this rung earlier in the run.
  bool key_refused(uint32_t rung) const;
  void refuse_key(uint32_t rung, const ModelCallError& error);
  // The refused budget's name, or none when the attempt is admitted.
  std::optional<std::string_view> admit(std::optional<uint64_t> token_override);
  // One admitted-or-refused attempt at rung 0 without retries (hypotheses, challenge).
  Result<std::string, ModelCallError> single_attempt(std::string_view prompt);
  void count(const std::function<void(ExecutionTrace&)>& change);
  void count_failure(const ModelCallError& error);

  ModelBackend call_;
  std::shared_ptr<SharedExecutionTrace> trace_;
  ModelHostLimits limits_;
  const time::Clock& clock_;
  time::Sleeper& sleeper_;
  uint32_t rung_count_ = 1;
  std::shared_ptr<ModelHostSpend> spend_ = std::make_shared<ModelHostSpend>();
  int64_t start_nanos_ = 0;
  std::chrono::nanoseconds prior_elapsed_{0};
  // Rungs whose key the provider refused (engine thread only), and the refusal.
  std::vector<bool> key_refused_;
  std::optional<ModelCallError> key_refusal_;
};

// The model-backed host over the function, trace and limits.
std::unique_ptr<ModelBackedHost> new_model_host(ModelBackend call,
                                                std::shared_ptr<SharedExecutionTrace> trace,
                                                ModelHostLimits limits,
                                                const time::Clock& clock,
                                                time::Sleeper& sleeper = time::system_sleeper());

// host.dispatch(prompt, allow_reserved).
Result<std::string, ModelCallError> dispatch_model_call(ModelBackedHost& host,
                                                        std::string_view prompt,
                                                        bool allow_reserved);

// The back-off before retry n (1-based): base x 2^(n-1), the multiplier saturating at the
// largest 32-bit value and the product at the largest duration.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, uint32_t retry);
// min(max, old x growth) through floating point: negative or NaN gives 0, beyond 64 bits
// saturates.
uint64_t raised_token_limit(uint64_t old_limit, double growth, uint64_t max_output_tokens);

}  // namespace kibo::core
