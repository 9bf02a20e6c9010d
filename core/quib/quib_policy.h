// The Quib policy around one decision call: which role and route answer, the daily spend cap
// kept in a small shared file so that concurrent calls and several servers cannot pass it
// together, where the key comes from, and the labelled tool result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/quib/quib.h"
#include "core/settings/engine_settings.h"
#include "platform/context.h"

namespace kibo::core {

// ---------------------------------------------------------------- policy report

struct QuibFeatureStatus {
  bool available = false;
  bool enabled = false;
  std::string reason;  // "not_set_up", "spend_cap", "ready", "disabled_by_user", "mode_off"
};
json::Value write_quib_feature_status(const QuibFeatureStatus& status);

struct QuibSpendBlock {
  bool allowed = false;
  std::optional<double> cap_usd;
  double spent_today_usd = 0;  // reported spend plus the estimate for unreported calls
  double reported_spent_usd = 0;
  double estimated_unknown_spend_usd = 0;
  uint64_t unknown_cost_calls = 0;
  std::string cost_basis;  // "provider_reported" or "estimated_for_unreported_calls"
  std::optional<double> remaining_usd;
  std::string day_key;
  std::string reason;  // "not_set_up", "spend_cap", "within_cap" or "uncapped"
};
json::Value write_quib_spend_block(const QuibSpendBlock& spend);

inline constexpr std::string_view kQuibPolicySchema = "vorn.quib_policy/1";

struct QuibPolicyReport {
  std::string schema = std::string(kQuibPolicySchema);
  bool set_up = false;
  std::string mode;  // "off", "advisory" or "strict"
  bool switch_on = false;
  // model_tools, formalization, triage, evidence, pets
  std::vector<std::pair<std::string, QuibFeatureStatus>> features;
  QuibSpendBlock spend;
  std::vector<std::string> warnings;
};
// Keys come out sorted when written with quib_json_text.
json::Value write_quib_policy_report(const QuibPolicyReport& report);

// What the feature gates are computed from.
struct QuibPolicyEvaluation {
  bool set_up = false;
  bool mode_on = false;
  bool spend_allowed = false;
  std::string spend_reason;
};

// Evaluates the policy on a JSON input ({"set_up", "legacy_switch", "mode_raw", "cap_usd",
// "spent_today_usd", "unknown_cost_calls", "unknown_cost_estimate_usd", "features",
// "day_key"}); members of the wrong type count as absent.
QuibPolicyReport evaluate_quib_policy(const json::Value& input);

// One feature's gate: the override in `overrides` (an object of name to bool) wins over the
// default, except when Quib is not set up or the spend cap is reached.
QuibFeatureStatus quib_feature_status(const json::Value* overrides,
                                      const QuibPolicyEvaluation& evaluation,
                                      std::string_view name, bool default_enabled);

// ---------------------------------------------------------------- daily spend

// A call admitted and not yet settled: the process that sent it, its number there, and when
// it was admitted (Unix seconds).
struct QuibSpendReservation {
  uint64_t pid = 0;
  uint64_t call = 0;
  int64_t since = 0;
  bool operator==(const QuibSpendReservation&) const = default;
};

// quib-spend.json in the configuration folder: today's spend shared by every server process.
struct QuibSpendRecord {
  std::string schema = "kibo-mcp.quib_spend/1";
  std::string day;             // UTC date, "2026-01-31"
  double reported_usd = 0;     // provider-reported costs of today's settled calls
  uint64_t estimated_calls = 0;  // calls in flight, or settled without a reported cost
  double largest_call_usd = 0;   // largest single reported cost today
  std::vector<QuibSpendReservation> in_flight;  // the calls in flight among estimated_calls
};
json::Value write_quib_spend_record(const QuibSpendRecord& record);
Result<QuibSpendRecord> read_quib_spend_record(std::string_view text);

// What a call counts before its cost is known, and what a call whose route reports no cost
// counts for the day: the larger of this and the largest cost reported today.
inline constexpr double kQuibCallEstimateUsd = 0.01;
double quib_call_estimate(const QuibSpendRecord& record);

// The UTC date of the clock, "YYYY-MM-DD".
std::string quib_spend_day(const time::Clock& clock);
// The UTC date one day after the clock's.
std::string quib_spend_day_after(const time::Clock& clock);

// <configuration folder>/quib-spend.json.
std::filesystem::path quib_spend_file(const std::filesystem::path& config_dir);

// A call counted for a day, to be settled once it has its answer.
struct QuibSpendTicket {
  std::string day;
  QuibSpendReservation reservation;
};

// How long a reservation of a live process holds before it counts as abandoned: well past the
// time-out of one call.
inline constexpr int64_t kQuibReservationLifetimeSecs = 180;

struct QuibSpendAdmission {
  QuibPolicyReport report;              // evaluated before this call was counted
  std::optional<QuibSpendTicket> ticket;  // none when the cap refuses the call
};

// How a settled call ended.
struct QuibCallCost {
  bool succeeded = false;
  std::optional<double> reported_usd;  // the provider's cost, when it reported one
};

// The shared daily spend. Each operation holds the process mutex and the file's advisory lock
// only while it reads and rewrites the record, never during a request. A record of an earlier
// day starts afresh (its calls in flight carried over); one dated up to a day after today, left
// by a clock that stepped back, still counts as today's, and one dated further ahead starts a
// fresh day (with a warning naming the file). The day, the reservations' times and the lock
// waits come from the context's clock.
class QuibSpendLedger {
 public:
  QuibSpendLedger(const platform::Context& context, std::filesystem::path file);

  // Today's spend evaluated against the cap; when the call may go it is counted at the
  // estimate until settled. Under a cap one call at a time is in flight: a call waits while
  // another's cost is unknown (a reservation of a process that is gone, or older than
  // kQuibReservationLifetimeSecs, no longer counts as in flight), so that concurrent callers
  // spend no more than the same calls made one after another.
  Result<QuibSpendAdmission> admit(std::optional<double> cap_usd);
  // Replaces the call's estimate by the reported cost; a failed call counts nothing, a call
  // without a reported cost keeps its estimate.
  Status settle(const QuibSpendTicket& ticket, const QuibCallCost& cost);
  // Today's record as stored (a fresh one when none is stored for today).
  Result<QuibSpendRecord> today();

  const std::filesystem::path& file() const { return file_; }

 private:
  platform::Context context_;
  std::filesystem::path file_;
};

// ---------------------------------------------------------------- one call

// An OpenRouter key that a paired phone sent in a provider capsule.
struct ProviderCapsuleKey {
  std::string provider;  // "openrouter"
  std::string base_url;
  std::string key;
};

// Where keys come from; the runner wires the Keychain and the paired phones. Keys in the
// environment are read through the program's context.
struct QuibKeySources {
  // The capsule key for "openrouter" across the paired devices, if any.
  std::function<std::optional<ProviderCapsuleKey>()> openrouter_capsule;
  // The value saved on this Mac for "openrouter", "cloudflare" or "cloudflare-account".
  std::function<std::optional<std::string>(std::string_view id)> mac_key_for;
};

struct QuibCallContext {
  platform::Context program;  // environment, clock, HTTP sender
  DecisionSettings settings;  // the program's, read from the environment at start-up
  QuibEndpoints endpoints;
  QuibKeySources keys;
  std::filesystem::path spend_file;  // quib-spend.json; empty: not available
};

// The context of an MCP server process: the program's context, its decision settings, the
// endpoints of its environment and the configuration folder's spend file, with the given key
// sources.
QuibCallContext quib_call_context(const platform::Context& program, QuibKeySources keys,
                                  DecisionSettings settings);

// One call of quib_noul, quib_choice, quib_score or quib_action: cap check, key choice, the
// call itself and the labelled MCP tool result.
json::Value handle_quib_call(std::string_view tool_name, const json::Value& arguments,
                             const QuibCallContext& context);

}  // namespace kibo::core
