/*
 * Repeats an HTTP call while its outcome looks transient, waiting between tries. send_with_retry
 * runs the attempt, lets retry_after_hint turn the outcome into a decision, takes the wait from
 * the server's header or from backoff_delay, and passes it to the sleeper it was given. The other
 * helpers read the Retry-After header and write durations for the log. The only state that
 * outlives a call is one random generator per thread.
 */
#include "platform/retry.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kibo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kTarget = "retry";
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();

// Seeded on a thread's first use; since no two threads share a generator, drawing jitter needs no
// lock.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Whole seconds, unsigned 64-bit decimal; the duration saturates.
std::optional<milliseconds> parse_seconds(std::string_view text) {
  // The largest 64-bit value has 20 digits, so longer text is refused even when it is padded with
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 1844674407370955161 still takes a final
    // 5 but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Beyond this the product with 1000 would overflow int64_t, so the longest wait stands in;
  // send_with_retry cuts it to the cap.
  if (value > static_cast<uint64_t>(kMaxMillis / 1000)) return milliseconds(kMaxMillis);
  return milliseconds(static_cast<int64_t>(value) * 1000);
}

// The server's requested wait, when it names a usable one.
std::optional<milliseconds> retry_after_header(const time::Clock& clock,
                                               const HttpResponse& response) {
  const std::string* header = response.headers.find("Retry-After");
  if (header == nullptr) return std::nullopt;
  const std::string_view value = utf8::trim(*header);
  // "0" is a hint to repeat at once, whereas a date already past gives no hint. For a 403 that
  // decides between trying again and stopping.
  if (auto seconds = parse_seconds(value)) return seconds;
  const auto when = time::parse_http_date(value);
  if (!when.ok()) return std::nullopt;
  const time::Timestamp now = clock.now();
  if (*when <= now) return std::nullopt;
  // The nanosecond part may be negative, hence the signed casts: from 10.5 s to 12 s gives 2000 -
  // 500 = 1500 ms.
  const int64_t diff_millis = (when->seconds - now.seconds) * 1000 +
                              (static_cast<int64_t>(when->nanos) - static_cast<int64_t>(now.nanos)) /
                                  1'000'000;
  return milliseconds(std::max<int64_t>(0, diff_millis));
}

bool repeating_cannot_help(HttpFailureKind kind) {
  return kind == HttpFailureKind::InvalidRequest || kind == HttpFailureKind::BodyTooLarge ||
         kind == HttpFailureKind::HeadersTooLarge;
}

std::string trim_fraction(uint64_t fraction, int digits) {
  std::string text = std::to_string(fraction);
  // Restores the leading zeros the number lost: 50'000'000 of 9 digits becomes "050000000", then
  // "05", so the caller writes 1.05s. The fraction must have at most `digits` digits, or the
  // subtraction wraps.
  text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

milliseconds backoff_delay(const RetryPolicy& policy, uint32_t attempt) {
  // Attempt 0 counts as 1. The doubling stops at 16 steps, which also keeps the shift below the
  // width of the type.
  const uint32_t shift = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  const int64_t base = std::max<int64_t>(0, policy.base.count());
  const int64_t cap = std::max<int64_t>(0, policy.cap.count());
  // Comparing with the shifted maximum finds an overflow before it happens. With the default
  // policy, attempt 3 gives 500 << 2 = 2000 and a wait of 1000 to 2000 ms; attempt 7 gives 32000,
  // cut to 30000.
  int64_t d = (base > (kMaxMillis >> shift)) ? kMaxMillis : (base << shift);
  d = std::min(d, cap);
  // Whole milliseconds throughout: an odd d loses half a millisecond, which no caller notices.
  const int64_t half = d / 2;
  // The distribution needs an upper bound of at least 0, which clamping a negative base and cap to
  // 0 ensures.
  std::uniform_int_distribution<int64_t> jitter(0, half);
  return milliseconds(std::min(half + jitter(thread_random()), cap));
}

RetryDecision retry_after_hint(const time::Clock& clock, const HttpOutcome& outcome,
                               Idempotency idempotency) {
  if (!outcome.ok()) {
    const HttpFailure& failure = outcome.error();
    if (repeating_cannot_help(failure.kind)) return RetryDecision::stop();
    if (idempotency == Idempotency::NonIdempotent && failure.send_state != SendState::NotSent) {
      return RetryDecision::stop();
    }
    return RetryDecision::retry();
  }
  const HttpResponse& response = *outcome;
  const std::optional<milliseconds> hint = retry_after_header(clock, response);
  switch (response.status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return hint ? RetryDecision::retry_after(*hint) : RetryDecision::retry();
    case 403:
      // A 403 counts as final unless the server names a wait, which marks the refusal as
      // temporary.
      return hint ? RetryDecision::retry_after(*hint) : RetryDecision::stop();
    default:
      return RetryDecision::stop();
  }
}

void sleep_for_real(milliseconds delay) { std::this_thread::sleep_for(delay); }

HttpOutcome send_with_retry(const time::Clock& clock, std::string_view label,
                            const RetryPolicy& policy, Idempotency idempotency,
                            const std::function<HttpOutcome()>& attempt,
                            const RetrySleeper& sleep) {
  for (uint32_t n = 1;; ++n) {
    HttpOutcome outcome = attempt();
    const RetryDecision decision = retry_after_hint(clock, outcome, idempotency);
    if (decision.kind == RetryDecision::Kind::Stop) return outcome;
    // The first try counts, so 3 attempts mean at most two waits. The test follows the call, so a
    // policy of 0 still sends once.
    if (n >= policy.max_attempts) {
      log::warn(kTarget, std::string(label) + ": giving up after " + std::to_string(n) +
                             " attempt(s): " + http_outcome_text(outcome));
      return outcome;
    }
    milliseconds delay = decision.kind == RetryDecision::Kind::RetryAfter
                             ? decision.after
                             : backoff_delay(policy, n);
    // The cap binds the server's wish too: with the default policy, a Retry-After of 120 is waited
    // for 30 s.
    delay = std::min(delay, policy.cap);
    log::warn(kTarget, std::string(label) + ": transient failure (attempt " + std::to_string(n) +
                           "/" + std::to_string(policy.max_attempts) +
                           "): " + http_outcome_text(outcome) + "; retrying in " +
                           short_duration_text(delay));
    sleep(delay);
  }
}

std::string short_duration_text(nanoseconds d) {
  // Negative durations read as "0ns". The largest unit with a whole part of at least 1 is chosen:
  // 2'500'000'000 gives secs 2 and sub 500'000'000, so "2.5s".
  const uint64_t total = d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count());
  const uint64_t secs = total / 1'000'000'000;
  const uint64_t sub = total % 1'000'000'000;
  std::string text;
  if (secs > 0) {
    text = std::to_string(secs);
    if (sub > 0) text += "." + trim_fraction(sub, 9);
    return text + "s";
  }
  if (sub >= 1'000'000) {
    text = std::to_string(sub / 1'000'000);
    if (sub % 1'000'000 > 0) text += "." + trim_fraction(sub % 1'000'000, 6);
    return text + "ms";
  }
  if (sub >= 1'000) {
    text = std::to_string(sub / 1'000);
    if (sub % 1'000 > 0) text += "." + trim_fraction(sub % 1'000, 3);
    return text + "\xC2\xB5s";
  }
  return std::to_string(sub) + "ns";
}

}  // namespace kibo::platform
