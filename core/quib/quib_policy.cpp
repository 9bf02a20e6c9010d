/*
 * Decides whether a quib call may be sent under the daily spend cap, sends it and records what it
 * cost. A call is first reserved in the spend record on disk, then a key is chosen, the request
 * runs through run_quib_tool, and the reservation is settled from the result; reservation must
 * come before sending and settling after it. The record is shared by threads and processes, so it
 * is loaded, changed and stored under a process mutex and a file lock, neither of which is held
 * while a call runs. The policy evaluator is a separate calculation over JSON input, and admission
 * reuses its spend block to judge the cap.
 */
#include "core/quib/quib_policy.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/quib/quib.h"

namespace kibo::core {

namespace {

constexpr std::string_view kLogTarget = "kibo_mcp::quib";
constexpr const char* kCapVariable = "VORN_QUIB_DAILY_CAP_USD";
constexpr size_t kSpendRecordLimit = 64 * 1024;
// Attempts of lock_file_wait (each waits up to 250 ms) before giving up on the spend lock.
constexpr int kSpendLockAttempts = 40;
// How often a call waiting under a cap looks whether the call in flight has settled.
constexpr auto kSpendWaitPoll = std::chrono::milliseconds(5);

// The report lists features in this order. "model_tools" and "pets" get defaults of their own in
// evaluate_quib_policy, while the other names follow the mode.
const char* const kFeatureNames[] = {"model_tools", "formalization", "triage", "evidence", "pets"};

// A missing value, a non-number, an infinity and NaN all come back as none, so each caller decides
// whether that means a default or an error.
std::optional<double> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const auto d = v->get_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A missing or non-boolean value matches neither true nor false. evaluate_quib_policy relies on
// this: an absent "set_up" counts as not set up, while an absent "legacy_switch" counts as on.
bool exactly(const json::Value* v, bool want) {
  return v != nullptr && v->is_bool() && v->as_bool() == want;
}

// The process mutex over the spend record: held only while the record is read or raised.
std::mutex g_spend_mu;

// Holds out other processes, which the process mutex cannot do. The lock is a sibling of the
// record, so quib-spend.json is guarded by quib-spend.lock. With 40 attempts of up to 250 ms each,
// a caller waits about 10 seconds at the longest before it gets an error.
Result<files::InstanceLock> lock_spend_record(const time::Clock& clock,
                                              const std::filesystem::path& file) {
  std::filesystem::path lock_path = file;
  lock_path.replace_extension(".lock");
  for (int attempt = 0; attempt < kSpendLockAttempts; ++attempt) {
    auto outcome = files::lock_file_wait(lock_path, clock);
    if (!outcome) return err(std::move(outcome).error());
    if (outcome->acquired()) return std::move(*outcome->lock);
  }
  return err("the quib spend record " + file.string() + " stayed locked by another process");
}

// Gives the record to count today's calls on. Only a file that does not exist yields an empty
// record; one that cannot be opened, is too large or does not parse is an error, because reading
// it as zero spend would reopen a cap already reached.
Result<QuibSpendRecord> load_record(const std::filesystem::path& file, const time::Clock& clock) {
  const std::string day = quib_spend_day(clock);
  QuibSpendRecord fresh;
  fresh.day = day;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return fresh;
    return err("could not read " + file.string());
  }
  std::string text;
  // One byte more than the limit is requested, so a file of exactly 64 KiB passes and a longer one
  // shows itself without being read whole.
  text.resize(kSpendRecordLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kSpendRecordLimit) return err(file.string() + " is larger than a spend record");
  auto record = read_quib_spend_record(text);
  if (!record) return err(file.string() + " is unreadable (" + record.error() + "); remove it to reset today's quib spend");
  // A clock that stepped back across midnight finds a record dated after today: up to one day
  // ahead it is still today's spend. A record dated further ahead was written under a wrong
  // clock (or by hand) and would hold the cap shut until that date: a fresh day starts, as
  // does a new UTC day, at 0 with the calls still in flight counted on it.
  if (record->day >= day && record->day <= quib_spend_day_after(clock)) {
    return std::move(record).value();
  }
  if (record->day > day) {
    log::warn(kLogTarget, file.string() + " is dated " + record->day + ", after tomorrow (" +
                              day + " today); its spend is not counted and today starts afresh");
  }
  // Calls still running keep their reservations across the day change, so settle can find them,
  // and each adds one estimated call to the new day.
  fresh.in_flight = std::move(record->in_flight);
  fresh.estimated_calls = fresh.in_flight.size();
  return fresh;
}

// Calls of this process get numbers of their own; with the process id they name a reservation.
std::atomic<uint64_t> g_next_call{1};

bool process_is_gone(uint64_t pid) {
  // Process id 0 would make kill address the caller's own process group, and a larger value would
  // not survive the cast to pid_t, so neither can name a living owner.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  // Signal 0 only tests for existence. Just ESRCH proves the process is gone; a failure such as
  // EPERM means it exists under another user, and its reservation must stand.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Stops counting reservations whose call can no longer settle as in flight; their estimate
// stays in the day's spend. True when one was dropped.
bool drop_abandoned(QuibSpendRecord& record, int64_t now) {
  const size_t before = record.in_flight.size();
  std::erase_if(record.in_flight, [now](const QuibSpendReservation& r) {
    return now - r.since > kQuibReservationLifetimeSecs || process_is_gone(r.pid);
  });
  return record.in_flight.size() != before;
}

// The report of the day's spend against the cap; `unsettled_calls` of the estimated calls are
// left out (calls in flight whose cost a waiting call need not guess).
QuibPolicyReport evaluate_spend(const QuibSpendRecord& record, std::optional<double> cap_usd,
                                uint64_t unsettled_calls) {
  // The smaller of the two numbers is subtracted because the counts are unsigned: a record naming
  // more calls in flight than it has estimated would otherwise wrap to a huge count. With 3
  // estimated calls and 1 unsettled, 2 are counted.
  const uint64_t counted =
      record.estimated_calls - std::min(unsettled_calls, record.estimated_calls);
  // "set_up" and the mode are fixed so that the cap alone decides the spend block, which is the
  // part of the report that admit acts on.
  json::Object input{{"set_up", true},
                     {"mode_raw", "advisory"},
                     {"cap_usd", json::record::number_or_null(cap_usd)},
                     {"spent_today_usd", record.reported_usd},
                     {"unknown_cost_calls", counted},
                     {"unknown_cost_estimate_usd", quib_call_estimate(record)},
                     {"day_key", record.day}};
  return evaluate_quib_policy(json::Value(std::move(input)));
}

// Called with the process mutex and the file lock held, so that nothing changes the record between
// the load it is based on and this store.
Status store_record(const platform::Context& context, const std::filesystem::path& file,
                    const QuibSpendRecord& record) {
  return files::atomic_write_private(file, json::write(write_quib_spend_record(record)),
                                     context.atomic_stage_dir());
}

// Gives the trimmed text, or none when the value is unset or blank, so a blank environment
// variable counts as no key.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || utf8::is_blank(*v)) return std::nullopt;
  return std::string(utf8::trim(*v));
}

std::optional<std::string> mac_key(const QuibKeySources& keys, std::string_view id) {
  if (!keys.mac_key_for) return std::nullopt;
  return keys.mac_key_for(id);
}

struct ChosenKey {
  std::optional<std::string> key;
  std::optional<std::string> account_id;
  std::optional<std::string> source;  // none on route 2
};

// Takes the first source that has a key and names it for the result's "key_source". Saved keys
// come before environment variables on both hosted routes, and the OpenAI route leaves every field
// empty.
ChosenKey choose_key(const QuibCallContext& call, const DecisionRoute& route) {
  const QuibKeySources& keys = call.keys;
  ChosenKey chosen;
  switch (route.kind) {
    case DecisionRoute::Kind::Quib: {
      std::optional<ProviderCapsuleKey> capsule;
      if (keys.openrouter_capsule) capsule = keys.openrouter_capsule();
      // A capsule key counts only when its provider is "openrouter" and its base URL has the
      // OpenRouter API host of these endpoints. A key meant for another host falls through to the
      // saved key instead of being sent here.
      if (capsule && capsule->provider == "openrouter" &&
          has_openrouter_api_host(call.endpoints, capsule->base_url)) {
        chosen.key = capsule->key;
        // A saved key is taken as it stands, even blank, and stops the search; only the
        // environment value is trimmed and skipped when blank.
        chosen.source = "capsule";
      } else if (auto saved = mac_key(keys, "openrouter")) {
        chosen.key = *saved;
        chosen.source = "saved";
      } else if (auto env = non_blank(call.program.variable("KIBO_OPENROUTER_API_KEY"))) {
        chosen.key = *env;
        chosen.source = "env";
      } else {
        chosen.source = "none";
      }
      break;
    }
    case DecisionRoute::Kind::Ulvane: {
      if (auto saved_account = mac_key(keys, "cloudflare-account")) {
        // A saved value wins even when blank: the owner chose it.
        chosen.account_id = non_blank(saved_account);
      } else {
        chosen.account_id = non_blank(call.program.variable("KIBO_CLOUDFLARE_ACCOUNT_ID"));
      }
      if (auto saved = mac_key(keys, "cloudflare")) {
        chosen.key = *saved;
        chosen.source = "saved";
      } else if (auto env = non_blank(call.program.variable("KIBO_CLOUDFLARE_API_TOKEN"))) {
        chosen.key = *env;
        chosen.source = "env";
      } else {
        chosen.source = "none";
      }
      break;
    }
    case DecisionRoute::Kind::Openai:
      break;
  }
  return chosen;
}

// The role is set on every result, but "key_source" only when a key was looked for. Refusals made
// before choose_key pass none.
json::Value labelled_result(json::Object object, const std::optional<std::string>& key_source,
                            const std::string& role) {
  if (key_source) object.set("key_source", *key_source);
  object.set("decision_role", role);
  return quib_tool_result(object);
}

// The reported cost of a finished call, from its result object.
QuibCallCost call_cost(const json::Object& object) {
  QuibCallCost cost;
  const json::Value* ok = object.find("ok");
  cost.succeeded = ok != nullptr && ok->is_bool() && ok->as_bool();
  if (!cost.succeeded) return cost;
  const json::Value* result = object.find("result");
  const json::Value* reported = result != nullptr ? result->find("cost_usd") : nullptr;
  if (auto d = finite_number(reported); d && *d >= 0) cost.reported_usd = *d;
  return cost;
}

}  // namespace

// ---------------------------------------------------------------- policy

json::Value write_quib_feature_status(const QuibFeatureStatus& status) {
  return json::Object{{"available", status.available},
                      {"enabled", status.enabled},
                      {"reason", status.reason}};
}

json::Value write_quib_spend_block(const QuibSpendBlock& spend) {
  json::Object o;
  o.push_back("allowed", spend.allowed);
  o.push_back("cap_usd", json::record::number_or_null(spend.cap_usd));
  o.push_back("spent_today_usd", spend.spent_today_usd);
  o.push_back("reported_spent_usd", spend.reported_spent_usd);
  o.push_back("estimated_unknown_spend_usd", spend.estimated_unknown_spend_usd);
  o.push_back("unknown_cost_calls", spend.unknown_cost_calls);
  o.push_back("cost_basis", spend.cost_basis);
  o.push_back("remaining_usd", json::record::number_or_null(spend.remaining_usd));
  o.push_back("day_key", spend.day_key);
  o.push_back("reason", spend.reason);
  return o;
}

json::Value write_quib_policy_report(const QuibPolicyReport& report) {
  json::Object features;
  for (const auto& [name, status] : report.features) {
    features.push_back(name, write_quib_feature_status(status));
  }
  json::Array warnings(report.warnings.begin(), report.warnings.end());
  json::Object o;
  o.push_back("schema", report.schema);
  o.push_back("set_up", report.set_up);
  o.push_back("mode", report.mode);
  o.push_back("switch_on", report.switch_on);
  o.push_back("features", std::move(features));
  o.push_back("spend", write_quib_spend_block(report.spend));
  o.push_back("warnings", std::move(warnings));
  return o;
}

// Checks run from the broadest obstacle to the narrowest: not set up, cap reached, then mode.
// "enabled" keeps showing the owner's choice or the default while the cap or the mode makes the
// feature unavailable; only before set-up is it forced to false. An override that is not a boolean
// is ignored.
QuibFeatureStatus quib_feature_status(const json::Value* overrides,
                                      const QuibPolicyEvaluation& evaluation,
                                      std::string_view name, bool default_enabled) {
  const json::Value* override_value = overrides != nullptr ? overrides->find(name) : nullptr;
  const bool enabled =
      override_value != nullptr && override_value->is_bool() ? override_value->as_bool() : default_enabled;
  if (!evaluation.set_up) return {false, false, "not_set_up"};
  if (!evaluation.spend_allowed && evaluation.spend_reason == "spend_cap") {
    return {false, enabled, "spend_cap"};
  }
  // "model_tools" is not held back by the mode. With mode "off" its default is false, giving
  // "disabled_by_user", but an override of true gives "ready"; any other feature reports
  // "mode_off" there.
  if (evaluation.mode_on || name == "model_tools") {
    return {enabled, enabled, enabled ? "ready" : "disabled_by_user"};
  }
  return {false, enabled, "mode_off"};
}

// Never fails: a missing or malformed field falls back to a default, and an unknown mode adds a
// warning. All of its input comes from the JSON value, so the caller supplies the day and the
// spend.
QuibPolicyReport evaluate_quib_policy(const json::Value& input) {
  QuibPolicyReport report;
  const bool set_up = exactly(input.find("set_up"), true);
  const bool switch_on = !exactly(input.find("legacy_switch"), false);
  const std::string* mode_raw_ptr = input.find("mode_raw") != nullptr ? input.find("mode_raw")->get_string() : nullptr;
  const std::string mode_raw = mode_raw_ptr != nullptr ? *mode_raw_ptr : std::string();
  std::optional<double> cap = finite_number(input.find("cap_usd"));
  // A cap of zero or less means no cap at all, not a cap that blocks everything.
  if (cap && *cap <= 0) cap.reset();
  double reported = finite_number(input.find("spent_today_usd")).value_or(0);
  if (reported < 0) reported = 0;
  uint64_t unknown_calls = 0;
  if (const json::Value* v = input.find("unknown_cost_calls"); v != nullptr && v->is_integer()) {
    unknown_calls = v->get_u64().value_or(0);
  }
  double estimate = finite_number(input.find("unknown_cost_estimate_usd")).value_or(0);
  if (estimate < 0) estimate = 0;
  const json::Value* features = input.find("features");
  if (features != nullptr && !features->is_object()) features = nullptr;
  const json::Value* day = input.find("day_key");
  const std::string day_key = day != nullptr && day->is_string() ? day->as_string() : "today";

  std::string mode;
  if (!set_up) {
    mode = "off";
  } else {
    // The mode is trimmed and lowercased, so " Strict " is read as "strict". The legacy switch
    // picks the mode only when this word is empty.
    const std::string word = utf8::ascii_lower(utf8::trim(mode_raw));
    if (word.empty()) {
      mode = switch_on ? "advisory" : "off";
    } else if (word == "off" || word == "advisory" || word == "strict") {
      mode = word;
    } else {
      mode = "advisory";
      report.warnings.push_back("unknown quib mode " + utf8::debug_quoted(mode_raw) + "; defaulting to advisory");
    }
  }
  const bool mode_on = set_up && mode != "off";
  // An explicit mode does not override a legacy switch that is off. With mode "strict" and
  // "legacy_switch" false, the mode stays "strict" and "formalization" still defaults to on, but
  // switch_on and the default of "model_tools" are false.
  const bool switch_gate = switch_on && mode_on;

  QuibSpendBlock& spend = report.spend;
  spend.cap_usd = cap;
  spend.reported_spent_usd = reported;
  spend.unknown_cost_calls = unknown_calls;
  // Calls without a reported cost are each charged the estimate. With 0.50 reported, 2 such calls
  // at 0.125 and a cap of 1.00, the estimated part is 0.25, the total 0.75 and the remainder 0.25.
  spend.estimated_unknown_spend_usd = estimate * static_cast<double>(unknown_calls);
  spend.spent_today_usd = spend.estimated_unknown_spend_usd + reported;
  spend.cost_basis = unknown_calls == 0 ? "provider_reported" : "estimated_for_unreported_calls";
  spend.day_key = day_key;
  const double total = spend.spent_today_usd;
  if (!set_up) {
    spend.allowed = false;
    spend.reason = "not_set_up";
    spend.remaining_usd = cap;
  } else if (cap && total >= *cap) {
    spend.allowed = false;
    spend.reason = "spend_cap";
    spend.remaining_usd = 0.0;
  } else if (cap) {
    spend.allowed = true;
    spend.reason = "within_cap";
    spend.remaining_usd = std::max(0.0, *cap - total);
  } else {
    spend.allowed = true;
    spend.reason = "uncapped";
  }

  report.set_up = set_up;
  report.mode = mode;
  // The reported switch also needs spend to be allowed, so it turns off when the cap is reached,
  // although the mode stays as it was.
  report.switch_on = switch_gate && spend.allowed;
  const QuibPolicyEvaluation evaluation{set_up, mode_on, spend.allowed, spend.reason};
  for (const char* name : kFeatureNames) {
    const std::string_view n = name;
    const bool default_enabled = n == "model_tools" ? switch_gate : n == "pets" ? false : mode_on;
    report.features.emplace_back(name, quib_feature_status(features, evaluation, n, default_enabled));
  }
  return report;
}

// ---------------------------------------------------------------- spend record

json::Value write_quib_spend_record(const QuibSpendRecord& record) {
  json::Object o;
  o.push_back("schema", record.schema);
  o.push_back("day", record.day);
  o.push_back("reported_usd", record.reported_usd);
  o.push_back("estimated_calls", record.estimated_calls);
  o.push_back("largest_call_usd", record.largest_call_usd);
  json::Array in_flight;
  for (const QuibSpendReservation& r : record.in_flight) {
    in_flight.push_back(json::Object{{"pid", r.pid}, {"call", r.call}, {"since", r.since}});
  }
  o.push_back("in_flight", std::move(in_flight));
  return o;
}

// Strict where evaluate_quib_policy is lenient: a bad field is an error rather than a default,
// because a damaged record read as zero would understate the day's spend. Only "in_flight" may be
// absent, and one malformed entry in it rejects the whole record.
Result<QuibSpendRecord> read_quib_spend_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(parsed.error().to_string());
  if (!parsed->is_object()) return err(json::invalid_type(*parsed, "a spend record"));
  QuibSpendRecord record;
  const json::Value& v = *parsed;
  const json::Value* schema = v.find("schema");
  if (schema == nullptr || !schema->is_string()) return err(std::string("missing field `schema`"));
  // The accepted schema is the one a newly built record carries, so reader and writer change
  // together.
  if (schema->as_string() != record.schema) return err("unknown schema " + schema->as_string());
  const json::Value* day = v.find("day");
  if (day == nullptr || !day->is_string()) return err(std::string("missing field `day`"));
  record.day = day->as_string();
  const auto reported = finite_number(v.find("reported_usd"));
  if (!reported || *reported < 0) return err(std::string("invalid field `reported_usd`"));
  record.reported_usd = *reported;
  const json::Value* calls = v.find("estimated_calls");
  if (calls == nullptr || !calls->is_integer() || !calls->get_u64()) {
    return err(std::string("invalid field `estimated_calls`"));
  }
  record.estimated_calls = *calls->get_u64();
  const auto largest = finite_number(v.find("largest_call_usd"));
  if (!largest || *largest < 0) return err(std::string("invalid field `largest_call_usd`"));
  record.largest_call_usd = *largest;
  // Records written before calls in flight were named have none.
  if (const json::Value* in_flight = v.find("in_flight"); in_flight != nullptr) {
    const auto invalid = [] { return err(std::string("invalid field `in_flight`")); };
    if (!in_flight->is_array()) return invalid();
    for (const json::Value& item : in_flight->as_array()) {
      const json::Value* pid = item.is_object() ? item.find("pid") : nullptr;
      const json::Value* call = item.is_object() ? item.find("call") : nullptr;
      const json::Value* since = item.is_object() ? item.find("since") : nullptr;
      if (pid == nullptr || call == nullptr || since == nullptr || !pid->is_integer() ||
          !call->is_integer() || !since->is_integer() || !pid->get_u64() || !call->get_u64() ||
          !since->get_i64()) {
        return invalid();
      }
      record.in_flight.push_back({*pid->get_u64(), *call->get_u64(), *since->get_i64()});
    }
  }
  return record;
}

// The dearest reported call of the record raises the estimate for every unreported call, earlier
// ones included, and the constant is the floor. The estimated total can therefore grow without a
// new unreported call.
double quib_call_estimate(const QuibSpendRecord& record) {
  return std::max(kQuibCallEstimateUsd, record.largest_call_usd);
}

namespace {

std::string utc_date(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  // Division rounds toward zero, so times before 1970 need one day less. For -1 the quotient is 0
  // and the remainder -1, which gives day -1, 1969-12-31.
  if (unix_seconds % 86400 < 0) --days;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  // The zero padding matters beyond looks: load_record compares these dates as text.
  time::civil_from_days(days, year, month, day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  return buf;
}

}  // namespace

std::string quib_spend_day(const time::Clock& clock) { return utc_date(clock.now().seconds); }

// Adding 86400 seconds always lands on the next date, because the days are UTC and have no clock
// changes.
std::string quib_spend_day_after(const time::Clock& clock) {
  return utc_date(clock.now().seconds + 86400);
}

std::filesystem::path quib_spend_file(const std::filesystem::path& config_dir) {
  return config_dir / "quib-spend.json";
}

QuibSpendLedger::QuibSpendLedger(const platform::Context& context, std::filesystem::path file)
    : context_(context), file_(std::move(file)) {}

// Reserves a place for one call, or reports why not. An allowed report comes with a ticket that
// must be passed to settle; a refusal has a report and no ticket; a lock, read or store failure is
// an error. Under a cap, calls go one at a time, each waiting until the costs before it are known.
// Without a cap nothing waits, and every call in flight counts at its estimate.
Result<QuibSpendAdmission> QuibSpendLedger::admit(std::optional<double> cap_usd) {
  // Waiting for a call in flight is bounded by how long its reservation can hold.
  const auto patience = std::chrono::steady_clock::now() +
                        std::chrono::seconds(kQuibReservationLifetimeSecs + 5);
  for (;;) {
    {
      // The mutex is taken before the file lock, the same order as in settle and today, so threads
      // of one process cannot block each other by holding one each.
      std::lock_guard guard(g_spend_mu);
      auto lock = lock_spend_record(*context_.clock, file_);
      if (!lock) return err(std::move(lock).error());
      auto record = load_record(file_, *context_.clock);
      if (!record) return err(std::move(record).error());
      const int64_t now = context_.clock->now().seconds;
      const bool dropped = drop_abandoned(*record, now);
      const bool waits = cap_usd.has_value() && !record->in_flight.empty();

      QuibSpendAdmission admission;
      // Calls in flight are left out while waiting, so a refusal here rests on spend that will not
      // shrink when they settle, and it can be returned at once. If the cap still has room, the
      // answer depends on their cost and the loop goes round again.
      admission.report = evaluate_spend(*record, cap_usd, waits ? record->in_flight.size() : 0);
      if (!admission.report.spend.allowed || !waits) {
        if (admission.report.spend.allowed) {
          const QuibSpendReservation reservation{static_cast<uint64_t>(::getpid()),
                                                 g_next_call.fetch_add(1), now};
          // The reservation adds to both the estimate count and the calls in flight. settle undoes
          // both when the cost becomes known; if the process dies first, the estimate remains.
          record->estimated_calls += 1;
          record->in_flight.push_back(reservation);
          admission.ticket = QuibSpendTicket{record->day, reservation};
        }
        if (admission.ticket || dropped) {
          // The reservation must be on disk before the ticket is handed out, or another process
          // could admit a call without seeing this one. A refusal stores the record only when
          // abandoned reservations were dropped.
          if (auto stored = store_record(context_, file_, *record); !stored) {
            return err(stored.error());
          }
        }
        return admission;
      }
      if (dropped) {
        if (auto stored = store_record(context_, file_, *record); !stored) {
          return err(stored.error());
        }
      }
    }
    // Both locks were released at the end of the block above. Sleeping with them held would keep
    // settle from recording the very cost this call is waiting for.
    if (std::chrono::steady_clock::now() >= patience) {
      return err("another quib call's cost was still unknown after " +
                 std::to_string(kQuibReservationLifetimeSecs) + " seconds");
    }
    std::this_thread::sleep_for(kSpendWaitPoll);
  }
}

Status QuibSpendLedger::settle(const QuibSpendTicket& ticket, const QuibCallCost& cost) {
  std::lock_guard guard(g_spend_mu);
  auto lock = lock_spend_record(*context_.clock, file_);
  if (!lock) return err(std::move(lock).error());
  auto record = load_record(file_, *context_.clock);
  if (!record) return err(std::move(record).error());
  const auto held =
      std::find(record->in_flight.begin(), record->in_flight.end(), ticket.reservation);
  const bool releases = !cost.succeeded || cost.reported_usd.has_value();
  if (held != record->in_flight.end()) {
    record->in_flight.erase(held);
    // The test for zero protects the unsigned count when a record lists a call in flight but no
    // estimated calls.
    if (releases && record->estimated_calls > 0) record->estimated_calls -= 1;
  } else if (cost.succeeded && !cost.reported_usd) {
    // Its reservation is gone (abandoned, or the record was removed): count it again.
    record->estimated_calls += 1;
  }
  if (cost.succeeded && cost.reported_usd && *cost.reported_usd > 0) {
    record->reported_usd += *cost.reported_usd;
    record->largest_call_usd = std::max(record->largest_call_usd, *cost.reported_usd);
  }
  return store_record(context_, file_, *record);
}

// A read under the same locks as the writers. Abandoned reservations are not dropped, and a new
// day started by load_record is not written back.
Result<QuibSpendRecord> QuibSpendLedger::today() {
  std::lock_guard guard(g_spend_mu);
  auto lock = lock_spend_record(*context_.clock, file_);
  if (!lock) return err(std::move(lock).error());
  return load_record(file_, *context_.clock);
}

// ---------------------------------------------------------------- one call

QuibCallContext quib_call_context(const platform::Context& program, QuibKeySources keys,
                                  DecisionSettings settings) {
  QuibCallContext context;
  context.program = program;
  context.settings = std::move(settings);
  context.endpoints = quib_endpoints(program);
  context.keys = std::move(keys);
  // Without a configuration folder the path stays empty, which handle_quib_call takes as a spend
  // that cannot be recorded.
  if (auto dir = program.config_dir()) context.spend_file = quib_spend_file(*dir);
  return context;
}

// Every outcome is a labelled tool result, refusals included. A tool without a role of its own is
// handled as "judge".
json::Value handle_quib_call(std::string_view tool_name, const json::Value& arguments,
                             const QuibCallContext& context) {
  const std::optional<std::string> role_name = quib_decision_role(tool_name);
  const std::string role = role_name.value_or("judge");
  const DecisionRoute& route = role == "router" ? context.settings.router : context.settings.judge;
  const std::optional<double> cap = context.settings.daily_cap_usd;

  // Count the call before it goes, so that concurrent calls see each other.
  std::optional<QuibSpendLedger> ledger;
  std::optional<QuibSpendTicket> ticket;
  std::string ledger_error;
  if (!context.spend_file.empty()) {
    ledger.emplace(context.program, context.spend_file);
    auto admission = ledger->admit(cap);
    if (!admission) {
      ledger_error = admission.error();
    } else if (!admission->ticket) {
      json::Object refusal{
          {"ok", false},
          {"error", json::Object{{"class", "spend_cap"},
                                 {"message", std::string("daily quib spend cap reached (") + kCapVariable + ")"}}},
          {"display", std::string("quib daily spend cap reached (") + kCapVariable +
                          "); increase or unset " + kCapVariable +
                          " to continue; today's spend is recorded in " +
                          context.spend_file.string()},
          {"spend", write_quib_spend_block(admission->report.spend)}};
      set_decision_provider(refusal, route.kind);
      return labelled_result(std::move(refusal), std::nullopt, role);
    } else {
      ticket = admission->ticket;
    }
  } else {
    ledger_error = "no configuration folder for the quib spend record";
  }
  // Failing to record the spend blocks the call only when a cap is set. Without one, the call is
  // sent and the failure is just logged.
  if (!ticket && cap) {
    // A cap that cannot be checked must not be passed.
    const std::string message = "the quib spend record could not be checked: " + ledger_error;
    json::Object refusal{
        {"ok", false},
        {"error", json::Object{{"class", "spend_cap"}, {"message", message}}},
        {"display", "quib daily spend cap could not be checked (" + ledger_error + "); not sent"}};
    set_decision_provider(refusal, route.kind);
    return labelled_result(std::move(refusal), std::nullopt, role);
  }
  if (!ticket) log::warn(kLogTarget, "quib spend not recorded", {{"error", ledger_error}});

  ChosenKey chosen = choose_key(context, route);
  DecisionRoute call_route = route;
  // The model setting belongs to the Ulvane route, so it is cleared for OpenRouter, on a copy
  // because the settings must stay as they are.
  if (route.kind == DecisionRoute::Kind::Quib) call_route.model.clear();
  json::Object result = run_quib_tool(context.program, context.endpoints, tool_name, arguments,
                                      call_route, chosen.account_id, chosen.key);

  // run_quib_tool reports failures inside its result, so a failed call also gets here and releases
  // its estimate. The cost has to be read before the result is moved into the reply. If settling
  // fails, the finished answer is still returned and the reservation stays until it is dropped as
  // abandoned.
  if (ticket) {
    if (auto settled = ledger->settle(*ticket, call_cost(result)); !settled) {
      log::warn(kLogTarget, "quib spend not settled", {{"error", settled.error()}});
    }
  }
  return labelled_result(std::move(result), chosen.source, role);
}

}  // namespace kibo::core
