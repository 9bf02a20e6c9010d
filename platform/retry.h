// The shared retry policy of HTTP calls to hosted APIs: a few attempts, doubling back-off with
// jitter, the server's Retry-After honoured within a cap, and no repeat of what cannot succeed
// or must not happen twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/http_client.h"

namespace kibo::platform {

struct RetryPolicy {
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds cap{30'000};
  uint32_t max_attempts = 3;
};

// Whether sending the same request twice is harmless. A call that is not (a mail send, a
// repository write) is repeated only when the earlier attempt certainly never went out.
enum class Idempotency : uint8_t { Idempotent, NonIdempotent };

// What to do after one attempt.
struct RetryDecision {
  enum class Kind : uint8_t {
    Stop,        // hand the outcome to the caller
    Retry,       // wait the computed back-off, then try again
    RetryAfter,  // wait what the server asked (within the cap), then try again
  };
  Kind kind = Kind::Stop;
  std::chrono::milliseconds after{0};  // only for RetryAfter

  static RetryDecision stop() { return {Kind::Stop, {}}; }
  static RetryDecision retry() { return {Kind::Retry, {}}; }
  static RetryDecision retry_after(std::chrono::milliseconds d) { return {Kind::RetryAfter, d}; }
  bool operator==(const RetryDecision&) const = default;
};

// The wait after attempt `attempt` (counted from 1): doubling from `base`, at most `cap`,
// the upper half drawn at random in whole milliseconds.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, uint32_t attempt);

// Classifies one outcome. A response's Retry-After (whole seconds, or an HTTP date in the
// future of the clock) becomes the hint. No response is retried, except a request
// that may already have been sent when it is not idempotent, and except the client's own
// refusals (an invalid request, an oversized response), which repeating cannot mend.
RetryDecision retry_after_hint(const time::Clock& clock, const HttpOutcome& outcome,
                               Idempotency idempotency);

// How send_with_retry waits between attempts; tests record the waits instead.
using RetrySleeper = std::function<void(std::chrono::milliseconds)>;
// Sleeps the calling thread.
void sleep_for_real(std::chrono::milliseconds delay);

// Performs `attempt` (which must build and send a fresh request each time) until an outcome
// is final or the policy's attempts are spent, logging each retry and the giving up at WARN
// under the label. Returns the last outcome unchanged.
HttpOutcome send_with_retry(const time::Clock& clock, std::string_view label,
                            const RetryPolicy& policy, Idempotency idempotency,
                            const std::function<HttpOutcome()>& attempt,
                            const RetrySleeper& sleep = sleep_for_real);

// A duration in its short form: "731ms", "2.5s", "30s", "0ns".
std::string short_duration_text(std::chrono::nanoseconds d);

}  // namespace kibo::platform
