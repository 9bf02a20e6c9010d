// The outcome of every finished mission, reduced to a small record: one JSON line appended to
// `outcomes.jsonl` in the configuration folder and, when the owner configured the maker's
// outcome endpoint, posted there on a thread of its own. Neither can change or delay a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kOutcomesFileName = "outcomes.jsonl";
inline constexpr const char* kOutcomeBackendVariable = "KIBO_SARNOVEL_BACKEND_URL";
inline constexpr const char* kOutcomeTokenVariable = "KIBO_SARNOVEL_TOKEN";
inline constexpr std::chrono::milliseconds kOutcomePostLimit{30'000};

struct GatesSummary {
  uint64_t passed = 0;
  uint64_t total = 0;
  bool operator==(const GatesSummary&) const = default;
};

struct OutcomeRecoveryEvent {
  std::string kind;
  std::string detail;
  bool operator==(const OutcomeRecoveryEvent&) const = default;
};

// One finished mission; members in the order of the file line.
struct OutcomeLine {
  std::string trace_id;
  std::string app_id = "vorn";
  std::string use_case;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string verdict;
  std::vector<OutcomeRecoveryEvent> recovery_events;  // left out when empty
  uint64_t latency_ms = 0;
  std::optional<GatesSummary> coding_gates;
  bool operator==(const OutcomeLine&) const = default;
};

// The record of a result and the caller's use case.
OutcomeLine build_outcome_line(const core::ResultEnvelope& result, std::string_view use_case);
// The file line: compact, members in declared order, absent ones left out; no line feed.
std::string outcome_line_text(const OutcomeLine& record);
// The posted body: the same members as a value whose keys are sorted.
json::Value outcome_line_value(const OutcomeLine& record);

// KIBO_SARNOVEL_BACKEND_URL trimmed; none when unset, not text or blank.
std::optional<std::string> outcome_backend_url(const platform::Context& context);
// "{base without trailing '/'}/v1/outcomes".
std::string outcome_endpoint(std::string_view base);
// The address with any user and password part removed, for log lines.
std::string endpoint_for_log(std::string_view endpoint);

// The post itself: one attempt to the endpoint, only over https or plain http to a loopback
// host, following no redirect; every failure a WARN. `limit` is the whole exchange's limit.
void post_outcome_line(const platform::Context& context, OutcomeLine record,
                         std::chrono::milliseconds limit = kOutcomePostLimit);
// As post_outcome_line, for a body made already (outcome_line_value).
void post_outcome_body(const platform::Context& context, const json::Value& body,
                       std::chrono::milliseconds limit = kOutcomePostLimit);

// The outcome log one step at a time, for a run whose steps are marked as they are done so that
// whoever finishes it does each once:
// The size of outcomes.jsonl now; 0 when it does not exist yet.
Result<uint64_t> outcomes_file_size(const platform::Context& context);
// Appends one line (given without its line feed) with one write; a failure is a WARN line.
void append_outcome_text(const platform::Context& context, std::string_view line);
// Whether outcomes.jsonl holds exactly this line at or after byte `from`. A log that cannot be
// read, or holds more than a bounded read takes after `from`, counts as holding it (WARN): a
// line is never written twice on a guess.
bool outcome_text_since(const platform::Context& context, std::string_view line, uint64_t from);
// Starts the post of a body on a thread of its own; nothing without an endpoint.
void start_outcome_post(const platform::Context& context, json::Value body);
// Returns once every post this process started has ended (each ends within kOutcomePostLimit),
// so that a process that ends does not cut one off.
void wait_for_outcome_posts();

// Appends the record's line to outcomes.jsonl (one write to a file opened for appending) and,
// with a backend address, starts the detached post; never fails (failures are WARN lines).
void append_outcome_line(const platform::Context& context, const core::ResultEnvelope& result,
                           std::string_view use_case);

// The program's outcome log: append_outcome_line over a copy of the context, keeping count
// of the posts it started so that a command that ends right after its mission (`run`) can
// let them finish first.
class OutcomeLog {
 public:
  explicit OutcomeLog(platform::Context context);
  // As append_outcome_line.
  void append(const core::ResultEnvelope& result, std::string_view use_case) const;
  // Returns once every post started so far has ended (wait_for_outcome_posts).
  void wait_for_posts() const;
  // The mission runner's sink over this log (which the sink keeps alive).
  static OutcomeLineSink sink(std::shared_ptr<const OutcomeLog> log);

 private:
  platform::Context context_;
};

}  // namespace kibo::runner
