/*
 * Turns the result of a mission into JSON text, reads such text back, and builds the envelopes for
 * missions that finished, failed or did not run. Writers build a JSON tree in a fixed member
 * order, and the compact text of that tree is also what the result digest hashes. Readers walk a
 * cursor through nested records, each driven by a table of keys and a parallel table of required
 * flags. Both directions share one name table per enum. The builders fill the struct that the
 * writers later serialize, with the engine's outcome carried along as plain JSON.
 */
#include "core/mission/mission_result.h"

#include <cmath>

#include "base/log.h"
#include "base/time.h"
#include "core/mission/mission_wire.h"
#include "crypto/hash.h"

namespace kibo::core {

using wire::Cursor;
using wire::read_optional;
using wire::ReadStatus;
using wire::RecordShape;

namespace {

// In each of these tables the position of a name is the numeric value of its enumerator. Both
// `to_text` and `read_enum` rely on that, so a new enumerator needs its name at the same position,
// and reordering a table changes what is written and how stored text is read. Here the value 1 is
// written "error", and "error" reads back as 1.
constexpr std::string_view kStatusNames[] = {"ok", "error", "partial"};
// Also searched by `verdict_from_outcome`, so a name changed here changes which outcome
// projections are recognised as well as the envelope text.
constexpr std::string_view kVerdictNames[] = {"MODEL_OK", "SUBSTITUTED", "DEGRADED", "FLOOR",
                                              "ERROR"};
constexpr std::string_view kRecoveryNames[] = {"token_raised", "reframed", "split",
                                               "provider_switched", "compose_reserved"};
// The order differs from `kVerdictNames`: "ERROR" is 1 here and 4 there, so neither the two tables
// nor the two enums' numbers can be exchanged.
constexpr std::string_view kCodingVerdictNames[] = {"MODEL_OK", "ERROR", "DEGRADED"};
constexpr std::string_view kGateNames[] = {"build", "test", "lint", "type_check", "logic"};
constexpr std::string_view kProbeNames[] = {"truth_table", "source_check", "execution",
                                            "floor_audit", "measurement"};
constexpr std::string_view kClaimSourceNames[] = {"contract", "run"};
constexpr std::string_view kBarrierNames[] = {"needs_user", "needs_world"};
// Read by `read_pairing_refusal_code`, which searches the table itself because it starts from a
// parsed value and not from a cursor.
constexpr std::string_view kRefusalCodeNames[] = {"cannot_unseal", "wrong_pairing", "unusable",
                                                  "already_paired"};

// Reads a name and converts its table position to the enum. With `kRecoveryNames`, "split" gives
// index 2 and so the enumerator of value 2. When the name does not read, `out` keeps its earlier
// value and the failure is returned. The table size is deduced from the argument, so the table
// passed must be the one that belongs to E.
template <typename E, size_t N>
ReadStatus read_enum(Cursor& c, const std::string_view (&names)[N], E& out) {
  size_t index = 0;
  auto st = wire::read_variant(c, names, index);
  if (st) out = static_cast<E>(index);
  return st;
}

json::Value text(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

// The value indexes the table directly, so it must be a declared enumerator; a number cast from
// elsewhere has to be checked first. The returned view points into a constant table and stays
// valid for the life of the program.
std::string_view to_text(ResultStatus v) { return kStatusNames[static_cast<size_t>(v)]; }
std::string_view to_text(AgentVerdict v) { return kVerdictNames[static_cast<size_t>(v)]; }
std::string_view to_text(RecoveryKind v) { return kRecoveryNames[static_cast<size_t>(v)]; }
std::string_view to_text(CodingVerdict v) { return kCodingVerdictNames[static_cast<size_t>(v)]; }
std::string_view to_text(GateKind v) { return kGateNames[static_cast<size_t>(v)]; }
std::string_view to_text(ProbeKind v) { return kProbeNames[static_cast<size_t>(v)]; }
std::string_view to_text(ClaimSource v) { return kClaimSourceNames[static_cast<size_t>(v)]; }
std::string_view to_text(Barrier v) { return kBarrierNames[static_cast<size_t>(v)]; }
std::string_view to_text(PairingRefusalCode v) { return kRefusalCodeNames[static_cast<size_t>(v)]; }

// Two NaN overlaps count as equal here. Floating-point comparison makes NaN unequal to itself, so
// without the second test a verification holding NaN would differ from its own copy. 0.5 equals
// 0.5 and NaN equals NaN, but NaN does not equal 0.5.
bool ExecutionVerification::operator==(const ExecutionVerification& o) const {
  const bool same_overlap =
      topic_token_overlap == o.topic_token_overlap ||
      (std::isnan(topic_token_overlap) && std::isnan(o.topic_token_overlap));
  return method == o.method && template_fingerprint_match == o.template_fingerprint_match &&
         same_overlap;
}

// ---------------------------------------------------------------- writing

json::Value execution_info_value(const ExecutionInfo& x) {
  // Members are pushed in the order of `kExecutionKeys`. The order matters beyond looks, because
  // this object is part of the compact text that `result_digest` hashes: moving a line changes the
  // digest of an otherwise equal result.
  json::Object o;
  // An absent provider or model is written as an explicit null, unlike `model_resolution`,
  // `routed_to` and `routing` further down, which are left out when absent. The reader takes a
  // null or a missing key for these two.
  o.push_back("requested_provider", wire::text_or_null(x.requested_provider));
  o.push_back("requested_model", wire::text_or_null(x.requested_model));
  o.push_back("requested_mode", json::Value(x.requested_mode));
  o.push_back("key_source", json::Value(x.key_source));
  o.push_back("duration_ms", json::Value(static_cast<unsigned long long>(x.duration_ms)));
  json::Object calls;
  calls.push_back("attempted", json::Value(x.model_calls.attempted));
  calls.push_back("succeeded", json::Value(x.model_calls.succeeded));
  calls.push_back("failed", json::Value(x.model_calls.failed));
  o.push_back("model_calls", json::Value(std::move(calls)));
  // The count is a field of its own and is not computed from the size of `fallbacks`; whoever
  // fills the struct sets both.
  o.push_back("fallback_count", json::Value(x.fallback_count));
  json::Array fallbacks;
  for (const auto& f : x.fallbacks) {
    json::Object fo;
    fo.push_back("phase", json::Value(f.phase));
    fo.push_back("step", json::Value(f.step));
    fo.push_back("reason", json::Value(f.reason));
    fallbacks.emplace_back(std::move(fo));
  }
  // Written even when the list is empty, because `kExecutionRequired` marks this key as required
  // and a text without it would not read back.
  o.push_back("fallbacks", json::Value(std::move(fallbacks)));
  o.push_back("retry_count", json::Value(x.retry_count));
  o.push_back("transport_failure_count", json::Value(x.transport_failure_count));
  o.push_back("parse_failure_count", json::Value(x.parse_failure_count));
  o.push_back("exhausted_retry_count", json::Value(x.exhausted_retry_count));
  o.push_back("provider_switch_count", json::Value(x.provider_switch_count));
  o.push_back("degraded", json::Value(x.degraded));
  o.push_back("verified_model_driven", json::Value(x.verified_model_driven));
  json::Object ver;
  ver.push_back("method", json::Value(x.verification.method));
  ver.push_back("template_fingerprint_match", json::Value(x.verification.template_fingerprint_match));
  // The float writer spells a non-finite value as null; the reader takes that null back.
  ver.push_back("topic_token_overlap", json::Value(x.verification.topic_token_overlap));
  o.push_back("verification", json::Value(std::move(ver)));
  if (x.model_resolution) {
    json::Object mr;
    mr.push_back("requested", json::Value(x.model_resolution->requested));
    mr.push_back("resolved_id", json::Value(x.model_resolution->resolved_id));
    mr.push_back("catalog_fetched_at", json::Value(x.model_resolution->catalog_fetched_at));
    mr.push_back("catalog_freshness", json::Value(x.model_resolution->catalog_freshness));
    o.push_back("model_resolution", json::Value(std::move(mr)));
  }
  o.push_back("substituted", json::Value(x.substituted));
  // An empty list is left out altogether. Its key is optional on reading, so the missing member
  // comes back as an empty list and the round trip loses nothing.
  if (!x.recovery_events.empty()) {
    json::Array events;
    for (const auto& e : x.recovery_events) {
      json::Object eo;
      eo.push_back("kind", text(to_text(e.kind)));
      eo.push_back("detail", json::Value(e.detail));
      events.emplace_back(std::move(eo));
    }
    o.push_back("recovery_events", json::Value(std::move(events)));
  }
  if (x.routed_to) o.push_back("routed_to", json::Value(*x.routed_to));
  if (x.routing) o.push_back("routing", route_provenance_value(*x.routing));
  return json::Value(std::move(o));
}

// All three lists are written even when empty, though `kNone3` lets the reader do without any of
// them.
json::Value knowability_value(const Knowability& k) {
  json::Array settled;
  for (const auto& s : k.settled) {
    json::Object o;
    o.push_back("claim", json::Value(s.claim));
    o.push_back("probe", text(to_text(s.probe)));
    o.push_back("verdict", json::Value(s.verdict));
    o.push_back("referent", json::Value(s.referent));
    settled.emplace_back(std::move(o));
  }
  json::Array open;
  for (const auto& s : k.open) {
    json::Object o;
    o.push_back("claim", json::Value(s.claim));
    o.push_back("probe", text(to_text(s.probe)));
    o.push_back("source", text(to_text(s.source)));
    open.emplace_back(std::move(o));
  }
  json::Array unknowable;
  for (const auto& s : k.unknowable) {
    json::Object o;
    o.push_back("claim", json::Value(s.claim));
    o.push_back("barrier", text(to_text(s.barrier)));
    unknowable.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("settled", json::Value(std::move(settled)));
  o.push_back("open", json::Value(std::move(open)));
  o.push_back("unknowable", json::Value(std::move(unknowable)));
  return json::Value(std::move(o));
}

// Writes every member, including the ones `kCodingRequired` treats as optional, so empty receipts
// and warnings appear as empty arrays.
json::Value coding_mission_result_value(const CodingMissionResult& g) {
  json::Object o;
  o.push_back("verdict", text(to_text(g.verdict)));
  o.push_back("summary", json::Value(g.summary));
  json::Array receipts;
  for (const auto& r : g.gate_receipts) {
    json::Object ro;
    ro.push_back("kind", text(to_text(r.kind)));
    ro.push_back("passed", json::Value(r.passed));
    ro.push_back("label", json::Value(r.label));
    // A gate without detail or exit code keeps both keys with null values, which the optional
    // readers in `read_gate` turn back into absent fields. An exit code of 0 therefore stays
    // distinct from no exit code.
    ro.push_back("detail", wire::text_or_null(r.detail));
    ro.push_back("argv", wire::text_list(r.argv));
    ro.push_back("exit_code", wire::number_or_null(r.exit_code));
    receipts.emplace_back(std::move(ro));
  }
  o.push_back("gate_receipts", json::Value(std::move(receipts)));
  o.push_back("warnings", wire::text_list(g.warnings));
  o.push_back("knowability", knowability_value(g.knowability));
  return json::Value(std::move(o));
}

// Absent fields take two forms here: `exit_code` is written as null, while `unified_diff` and
// `refusal` are omitted. Changing either form alters the envelope bytes, and with them the digest,
// even though the reader would give the same struct.
json::Value change_set_receipt_value(const ChangeSetReceipt& r) {
  json::Object o;
  o.push_back("attempted", json::Value(r.attempted));
  o.push_back("applied", json::Value(r.applied));
  o.push_back("argv", wire::text_list(r.argv));
  o.push_back("exit_code", wire::number_or_null(r.exit_code));
  o.push_back("output_tail", json::Value(r.output_tail));
  o.push_back("files", wire::text_list(r.files));
  if (r.unified_diff) o.push_back("unified_diff", json::Value(*r.unified_diff));
  if (r.refusal) o.push_back("refusal", json::Value(*r.refusal));
  return json::Value(std::move(o));
}

namespace {

// The envelope in declared member order; `output` with its object keys sorted, `outcome_v2`
// as the engine built it.
json::Value envelope_value_in_order(const ResultEnvelope& e) {
  json::Object o;
  o.push_back("schema", json::Value(e.schema));
  o.push_back("mission_id", json::Value(e.mission_id));
  o.push_back("status", text(to_text(e.status)));
  o.push_back("agent_verdict", text(to_text(e.agent_verdict)));
  o.push_back("produced_at", json::Value(e.produced_at));
  json::Object runner;
  runner.push_back("version", json::Value(e.runner.version));
  runner.push_back("engine", json::Value(e.runner.engine));
  if (e.runner.execution) runner.push_back("execution", execution_info_value(*e.runner.execution));
  o.push_back("runner", json::Value(std::move(runner)));
  // Sorting makes the text independent of the order in which the output was assembled:
  // {"b":1,"a":2} is written as {"a":2,"b":1}, so both orders give the same digest.
  if (e.output) o.push_back("output", wire::sorted_copy(*e.output));
  if (e.error) o.push_back("error", json::Value(*e.error));
  if (e.signature) o.push_back("signature", json::Value(*e.signature));
  if (e.coding_gates) o.push_back("coding_gates", coding_mission_result_value(*e.coding_gates));
  if (e.coding_change_set) {
    o.push_back("coding_change_set", change_set_receipt_value(*e.coding_change_set));
  }
  // Copied without sorting, so the order of keys in the outcome does reach the text and the
  // digest.
  if (e.outcome_v2) o.push_back("outcome_v2", *e.outcome_v2);
  return json::Value(std::move(o));
}

}  // namespace

// The sink gets the whole compact text in a single call. Returning false from it is the one way
// this function reports an error.
Status write_result_envelope_json(const ResultEnvelope& envelope, const ByteSink& sink) {
  const std::string text = result_envelope_compact(envelope);
  if (!sink(text)) return err(std::string("result envelope sink refused the bytes"));
  return {};
}

// The canonical text of an envelope: `write_result_envelope_json` emits it and `result_digest`
// hashes it. A change to the member order or to the compact options changes every digest computed
// afterwards, so digests stored earlier would no longer match.
std::string result_envelope_compact(const ResultEnvelope& envelope) {
  return json::write(envelope_value_in_order(envelope), wire::compact_options());
}

// The same tree and member order as the compact form, with other layout options. Its bytes differ,
// so hashing this text does not give the value of `result_digest`.
Result<std::string> render_result_envelope_pretty(const ResultEnvelope& envelope) {
  return json::write(envelope_value_in_order(envelope), wire::pretty_options());
}

// Sorts the assembled envelope as well, so `agent_verdict` comes before `schema` here although the
// written text starts with `schema`. Use it where a key-sorted value is needed, not to reproduce
// the compact text.
Result<json::Value> serialize_result_envelope_value(const ResultEnvelope& envelope) {
  return wire::sorted_copy(envelope_value_in_order(envelope));
}

// ---------------------------------------------------------------- reading

namespace {

// From here on, a key's position in its table is the index `i` that the record callback receives,
// and the flag at the same position in the bool table says whether the key must be present.
// Inserting a key means shifting the flags and the cases of the callback too.
constexpr std::string_view kCallsKeys[] = {"attempted", "succeeded", "failed"};
// Shared by the three-key records whose members are all mandatory. A record that gains an optional
// key needs a flag table of its own, or the others would be loosened with it.
constexpr bool kAll3[] = {true, true, true};
constexpr std::string_view kFallbackKeys[] = {"phase", "step", "reason"};
constexpr std::string_view kRecoveryKeys[] = {"kind", "detail"};
constexpr bool kAll2[] = {true, true};
constexpr std::string_view kVerificationKeys[] = {"method", "template_fingerprint_match",
                                                  "topic_token_overlap"};
constexpr std::string_view kResolutionKeys[] = {"requested", "resolved_id", "catalog_fetched_at",
                                                "catalog_freshness"};
constexpr bool kAll4[] = {true, true, true, true};

constexpr std::string_view kExecutionKeys[] = {
    "requested_provider",    "requested_model",       "requested_mode",
    "key_source",            "duration_ms",           "model_calls",
    "fallback_count",        "fallbacks",             "retry_count",
    "transport_failure_count", "parse_failure_count", "exhausted_retry_count",
    "provider_switch_count", "degraded",              "verified_model_driven",
    "verification",          "model_resolution",      "substituted",
    "recovery_events",       "routed_to",             "routing"};
// The flags that are true cover positions 2 to 7, `requested_mode` to `fallbacks`, and 13 to 15,
// `degraded` to `verification`. The other keys may be missing and leave their fields at the
// starting values.
constexpr bool kExecutionRequired[] = {false, false, true,  true,  true,  true,  true,
                                       true,  false, false, false, false, false, true,
                                       true,  true,  false, false, false, false, false};

ReadStatus read_model_calls(Cursor& c, ModelCalls& m) {
  return wire::read_record(c, {"ModelCalls", kCallsKeys, kAll3},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             // The pointers stand in the order of `kCallsKeys`, so the index picks
                             // the field to fill: 1 is "succeeded" and writes `m.succeeded`.
                             // `read_fallback` and `read_resolution` use the same device for
                             // strings.
                             uint32_t* f[] = {&m.attempted, &m.succeeded, &m.failed};
                             return wire::read_u32(cc, *f[i]);
                           });
}

ReadStatus read_fallback(Cursor& c, ExecutionFallback& f) {
  return wire::read_record(c, {"ExecutionFallback", kFallbackKeys, kAll3},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             std::string* s[] = {&f.phase, &f.step, &f.reason};
                             return wire::read_string(cc, *s[i]);
                           });
}

ReadStatus read_recovery(Cursor& c, ExecutionRecovery& r) {
  return wire::read_record(c, {"ExecutionRecovery", kRecoveryKeys, kAll2},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             if (i == 0) return read_enum(cc, kRecoveryNames, r.kind);
                             return wire::read_string(cc, r.detail);
                           });
}

ReadStatus read_verification(Cursor& c, ExecutionVerification& v) {
  return wire::read_record(c, {"ExecutionVerification", kVerificationKeys, kAll3},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             if (i == 0) return wire::read_string(cc, v.method);
                             if (i == 1) return wire::read_bool(cc, v.template_fingerprint_match);
                             // The final argument admits the null that the writer produces for a
                             // non-finite overlap. Without it, an envelope written with such a
                             // value could not be read back.
                             return wire::read_f64(cc, v.topic_token_overlap, true);
                           });
}

ReadStatus read_resolution(Cursor& c, ModelResolution& m) {
  return wire::read_record(c, {"ModelResolution", kResolutionKeys, kAll4},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             std::string* s[] = {&m.requested, &m.resolved_id,
                                                 &m.catalog_fetched_at, &m.catalog_freshness};
                             return wire::read_string(cc, *s[i]);
                           });
}

// Replaces the contents of `out` with the elements of a JSON list. An element is appended only
// once its reader has succeeded. On a failure the earlier elements remain in `out`, so a caller
// must pass the error on and not use the list; the record readers here do so.
template <typename T, typename F>
ReadStatus read_vector(Cursor& c, std::vector<T>& out, F reader) {
  out.clear();
  return wire::read_list(c, [&](Cursor& cc) -> ReadStatus {
    T value;
    auto st = reader(cc, value);
    if (!st) return st;
    out.push_back(std::move(value));
    return {};
  });
}

ReadStatus read_execution(Cursor& c, ExecutionInfo& x) {
  return wire::read_record(
      c, {"ExecutionInfo", kExecutionKeys, kExecutionRequired},
      [&](Cursor& cc, size_t i) -> ReadStatus {
        // The case numbers are positions in `kExecutionKeys`, with `default` standing for the last
        // one, 20, `routing`. A key appended to the table needs `routing` to get its own case
        // first, or the new key would be read as route provenance.
        switch (i) {
          case 0: return wire::read_opt_string(cc, x.requested_provider);
          case 1: return wire::read_opt_string(cc, x.requested_model);
          case 2: return wire::read_string(cc, x.requested_mode);
          case 3: return wire::read_string(cc, x.key_source);
          case 4: return wire::read_u64(cc, x.duration_ms);
          case 5: return read_model_calls(cc, x.model_calls);
          case 6: return wire::read_u32(cc, x.fallback_count);
          case 7: return read_vector(cc, x.fallbacks, read_fallback);
          case 8: return wire::read_u32(cc, x.retry_count);
          case 9: return wire::read_u32(cc, x.transport_failure_count);
          case 10: return wire::read_u32(cc, x.parse_failure_count);
          case 11: return wire::read_u32(cc, x.exhausted_retry_count);
          case 12: return wire::read_u32(cc, x.provider_switch_count);
          case 13: return wire::read_bool(cc, x.degraded);
          case 14: return wire::read_bool(cc, x.verified_model_driven);
          case 15: return read_verification(cc, x.verification);
          case 16: return read_optional(cc, x.model_resolution, read_resolution);
          case 17: return wire::read_bool(cc, x.substituted);
          case 18: return read_vector(cc, x.recovery_events, read_recovery);
          case 19: return wire::read_opt_string(cc, x.routed_to);
          default: return read_optional(cc, x.routing, wire::read_route_provenance);
        }
      });
}

constexpr std::string_view kRunnerKeys[] = {"version", "engine", "execution"};
constexpr bool kRunnerRequired[] = {true, true, false};

ReadStatus read_runner(Cursor& c, RunnerInfo& r) {
  return wire::read_record(c, {"RunnerInfo", kRunnerKeys, kRunnerRequired},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             if (i == 0) return wire::read_string(cc, r.version);
                             if (i == 1) return wire::read_string(cc, r.engine);
                             // An envelope may lack `execution`, as the writer omits it when the
                             // runner has none.
                             return read_optional(cc, r.execution, read_execution);
                           });
}

constexpr std::string_view kSettledKeys[] = {"claim", "probe", "verdict", "referent"};
constexpr std::string_view kOpenKeys[] = {"claim", "probe", "source"};
// `source` may be missing, in which case the field keeps the value it had when the element was
// created. The writer puts the key in every time.
constexpr bool kOpenRequired[] = {true, true, false};
constexpr std::string_view kUnknowableKeys[] = {"claim", "barrier"};
constexpr std::string_view kKnowabilityKeys[] = {"settled", "open", "unknowable"};
// No list is mandatory, so an empty object {} reads as a knowability with nothing settled, open or
// unknowable.
constexpr bool kNone3[] = {false, false, false};

ReadStatus read_settled(Cursor& c, Settled& s) {
  return wire::read_record(c, {"Settled", kSettledKeys, kAll4},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             switch (i) {
                               case 0: return wire::read_string(cc, s.claim);
                               case 1: return read_enum(cc, kProbeNames, s.probe);
                               case 2: return wire::read_string(cc, s.verdict);
                               default: return wire::read_string(cc, s.referent);
                             }
                           });
}

ReadStatus read_open(Cursor& c, Open& s) {
  return wire::read_record(c, {"Open", kOpenKeys, kOpenRequired},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             switch (i) {
                               case 0: return wire::read_string(cc, s.claim);
                               case 1: return read_enum(cc, kProbeNames, s.probe);
                               default: return read_enum(cc, kClaimSourceNames, s.source);
                             }
                           });
}

ReadStatus read_unknowable(Cursor& c, Unknowable& s) {
  return wire::read_record(c, {"Unknowable", kUnknowableKeys, kAll2},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             if (i == 0) return wire::read_string(cc, s.claim);
                             return read_enum(cc, kBarrierNames, s.barrier);
                           });
}

ReadStatus read_knowability(Cursor& c, Knowability& k) {
  return wire::read_record(c, {"Knowability", kKnowabilityKeys, kNone3},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             if (i == 0) return read_vector(cc, k.settled, read_settled);
                             if (i == 1) return read_vector(cc, k.open, read_open);
                             return read_vector(cc, k.unknowable, read_unknowable);
                           });
}

constexpr std::string_view kGateKeys[] = {"kind", "passed", "label", "detail", "argv", "exit_code"};
// Only `kind`, `passed` and `label` must be present. A receipt of just these three reads with no
// detail, no arguments and no exit code.
constexpr bool kGateRequired[] = {true, true, true, false, false, false};

ReadStatus read_gate(Cursor& c, GateReceipt& g) {
  return wire::read_record(c, {"GateReceipt", kGateKeys, kGateRequired},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             switch (i) {
                               case 0: return read_enum(cc, kGateNames, g.kind);
                               case 1: return wire::read_bool(cc, g.passed);
                               case 2: return wire::read_string(cc, g.label);
                               case 3: return wire::read_opt_string(cc, g.detail);
                               case 4: return wire::read_string_list(cc, g.argv);
                               default: return wire::read_opt_i32(cc, g.exit_code);
                             }
                           });
}

constexpr std::string_view kCodingKeys[] = {"verdict", "summary", "gate_receipts", "warnings",
                                            "knowability"};
// `verdict` and `summary` suffice. The lists and the knowability are optional on reading, even
// though the writer emits them each time.
constexpr bool kCodingRequired[] = {true, true, false, false, false};

ReadStatus read_coding(Cursor& c, CodingMissionResult& g) {
  return wire::read_record(c, {"CodingMissionResult", kCodingKeys, kCodingRequired},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             switch (i) {
                               case 0: return read_enum(cc, kCodingVerdictNames, g.verdict);
                               case 1: return wire::read_string(cc, g.summary);
                               case 2: return read_vector(cc, g.gate_receipts, read_gate);
                               case 3: return wire::read_string_list(cc, g.warnings);
                               default: return read_knowability(cc, g.knowability);
                             }
                           });
}

constexpr std::string_view kChangeKeys[] = {"attempted",   "applied", "argv",         "exit_code",
                                            "output_tail", "files",   "unified_diff", "refusal"};
// {"attempted":true,"applied":false} is already a complete receipt for the reader; the remaining
// fields keep their starting values.
constexpr bool kChangeRequired[] = {true, true, false, false, false, false, false, false};

ReadStatus read_change_set(Cursor& c, ChangeSetReceipt& r) {
  return wire::read_record(c, {"ChangeSetReceipt", kChangeKeys, kChangeRequired},
                           [&](Cursor& cc, size_t i) -> ReadStatus {
                             switch (i) {
                               case 0: return wire::read_bool(cc, r.attempted);
                               case 1: return wire::read_bool(cc, r.applied);
                               case 2: return wire::read_string_list(cc, r.argv);
                               case 3: return wire::read_opt_i32(cc, r.exit_code);
                               case 4: return wire::read_string(cc, r.output_tail);
                               case 5: return wire::read_string_list(cc, r.files);
                               case 6: return wire::read_opt_string(cc, r.unified_diff);
                               default: return wire::read_opt_string(cc, r.refusal);
                             }
                           });
}

constexpr std::string_view kEnvelopeKeys[] = {"schema",      "mission_id",  "status",
                                              "agent_verdict", "produced_at", "runner",
                                              "output",      "error",       "signature",
                                              "coding_gates", "coding_change_set", "outcome_v2"};
// The one false flag among the first six is `agent_verdict`, at position 3, which has a default
// set in `read_envelope`. The six keys from `output` on are optional, matching the members the
// writer leaves out when absent.
constexpr bool kEnvelopeRequired[] = {true, true, true, false, true, true,
                                      false, false, false, false, false, false};

// null reads as absent; anything else through the reader.
ReadStatus read_outcome(Cursor& c, std::optional<OutcomeValue>& out, const OutcomeReader& reader) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  // Read into a local first, so a reader that fails leaves `out` as it was.
  OutcomeValue v;
  auto st = reader(c, v);
  if (!st) return st;
  out = std::move(v);
  return {};
}

// The outcome reader is handed in by the caller, who thereby decides how strictly `outcome_v2` is
// checked; the rest of the envelope is read the same way for everyone.
ReadStatus read_envelope(Cursor& c, ResultEnvelope& e, const OutcomeReader& read_outcome_value) {
  // This must come before the record is read: a verdict in the text then overwrites the default,
  // whereas setting it afterwards would erase the verdict just read.
  e.agent_verdict = AgentVerdict::Floor;  // an envelope without a verdict reads as FLOOR
  return wire::read_record(
      c, {"ResultEnvelope", kEnvelopeKeys, kEnvelopeRequired},
      [&](Cursor& cc, size_t i) -> ReadStatus {
        switch (i) {
          case 0: return wire::read_string(cc, e.schema);
          case 1: return wire::read_string(cc, e.mission_id);
          case 2: return read_enum(cc, kStatusNames, e.status);
          case 3: return read_enum(cc, kVerdictNames, e.agent_verdict);
          case 4: return wire::read_string(cc, e.produced_at);
          case 5: return read_runner(cc, e.runner);
          // An explicit null is stored as no output, the same rule `build_result_envelope`
          // applies. An envelope holding "output": null therefore loses that key when it is
          // written again, which also changes its bytes.
          case 6: {
            json::Value v;
            auto st = wire::read_value(cc, v);
            if (!st) return st;
            if (v.is_null()) e.output.reset();
            else e.output = std::move(v);
            return {};
          }
          case 7: return wire::read_opt_string(cc, e.error);
          case 8: return wire::read_opt_string(cc, e.signature);
          case 9: return read_optional(cc, e.coding_gates, read_coding);
          case 10: return read_optional(cc, e.coding_change_set, read_change_set);
          default: return read_outcome(cc, e.outcome_v2, read_outcome_value);
        }
      });
}

// Runs one of the record readers over a text. The value is value-initialized, so optional keys
// that are missing leave defaults and not indeterminate numbers. On an error the partly filled
// value is dropped and only the error is returned.
template <typename T, typename F>
Result<T> parse_whole(std::string_view text, F reader) {
  T value{};
  auto r = wire::read_text(text, [&](Cursor& c) { return reader(c, value); });
  if (!r) return err(std::move(r).error());
  return value;
}

}  // namespace

// Gives the position of a top-level key in the declared order, which is also its case number in
// `read_envelope`: "runner" gives 5, and an unknown key gives nothing. The match is exact,
// including case.
std::optional<size_t> result_envelope_field_index(std::string_view key) {
  for (size_t i = 0; i < std::size(kEnvelopeKeys); ++i) {
    if (kEnvelopeKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Accepts an outcome as plain JSON without checking its members. It can be passed to
// `parse_result_envelope` by callers that do not need the outcome's shape enforced.
Result<void, json::ParseError> read_any_outcome(Cursor& c, OutcomeValue& out) {
  return wire::read_value(c, out);
}

Result<ResultEnvelope> parse_result_envelope(std::string_view text,
                                             const OutcomeReader& read_outcome) {
  // The lambda binds the outcome reader, since `parse_whole` calls its reader with just the cursor
  // and the value.
  return parse_whole<ResultEnvelope>(
      text, [&](Cursor& c, ResultEnvelope& e) { return read_envelope(c, e, read_outcome); });
}
// This parser and the ones below use the same readers that `read_envelope` reaches for nested
// records, so a part parsed on its own follows the same key and requirement rules as inside an
// envelope. Tightening a reader affects both.
Result<ExecutionInfo> parse_execution_info(std::string_view text) {
  return parse_whole<ExecutionInfo>(text, read_execution);
}
Result<CodingMissionResult> parse_coding_mission_result(std::string_view text) {
  return parse_whole<CodingMissionResult>(text, read_coding);
}
Result<ChangeSetReceipt> parse_change_set_receipt(std::string_view text) {
  return parse_whole<ChangeSetReceipt>(text, read_change_set);
}
Result<Knowability> parse_knowability(std::string_view text) {
  return parse_whole<Knowability>(text, read_knowability);
}
Result<GateReceipt> parse_gate_receipt(std::string_view text) {
  return parse_whole<GateReceipt>(text, read_gate);
}

// ---------------------------------------------------------------- building

namespace {

// Maps the outcome's `legacy_projection` string to a verdict by exact comparison. "DEGRADED" is
// found at index 2, while "degraded", a missing member or a value that is not a string all end as
// Floor, so an unrecognised outcome is never reported as MODEL_OK.
AgentVerdict verdict_from_outcome(const OutcomeValue& outcome) {
  const json::Value* projection = outcome.find("legacy_projection");
  if (projection && projection->is_string()) {
    for (size_t i = 0; i < std::size(kVerdictNames); ++i) {
      if (kVerdictNames[i] == projection->as_string()) return static_cast<AgentVerdict>(i);
    }
  }
  return AgentVerdict::Floor;
}

}  // namespace

RunnerInfo make_runner_info(std::string_view engine, std::optional<ExecutionInfo> execution) {
  RunnerInfo r;
  r.version = std::string(kRunnerVersion);
  r.engine = std::string(engine);
  r.execution = std::move(execution);
  return r;
}

// Builds the envelope of a mission that produced a result. The status is Ok whatever the outcome
// says: a projection of "ERROR" gives status "ok" with verdict "ERROR", so a consumer has to look
// at both fields.
ResultEnvelope build_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::optional<json::Value> output,
                                     std::optional<ExecutionInfo> execution,
                                     std::optional<OutcomeValue> outcome) {
  ResultEnvelope e;
  e.schema = std::string(kResultSchema);
  e.status = ResultStatus::Ok;
  // The outcome must be inspected here, before it is moved into the envelope below; after the move
  // its members could no longer be relied on.
  e.agent_verdict = outcome ? verdict_from_outcome(*outcome) : AgentVerdict::Floor;
  e.produced_at = time::now_rfc3339(clock);
  e.runner = make_runner_info(engine, std::move(execution));
  // A JSON null counts as no output and the member is left out of the text, which keeps a built
  // envelope equal to what the reader would make of it.
  if (output && !output->is_null()) e.output = std::move(*output);
  e.outcome_v2 = std::move(outcome);
  e.mission_id = std::move(mission_id);
  return e;
}

// The failing counterpart of `build_result_envelope`. The verdict is fixed to Error and is not
// derived from the outcome, which is still carried along for the record. Output is left unset, so
// the written text has an `error` member and no `output`.
ResultEnvelope error_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::string error,
                                     std::optional<ExecutionInfo> execution,
                                     std::optional<OutcomeValue> outcome) {
  ResultEnvelope e;
  e.schema = std::string(kResultSchema);
  e.status = ResultStatus::Error;
  e.agent_verdict = AgentVerdict::Error;
  e.produced_at = time::now_rfc3339(clock);
  e.runner = make_runner_info(engine, std::move(execution));
  e.error = std::move(error);
  e.outcome_v2 = std::move(outcome);
  e.mission_id = std::move(mission_id);
  return e;
}

// Describes a mission that never reached execution: it repeats what the mission asked for and
// claims nothing about a model. Duration, call counts and fallbacks are not touched and keep their
// starting values.
ExecutionInfo not_run_execution(const MissionEnvelope& mission, std::string_view key_source) {
  ExecutionInfo x;
  x.requested_provider = mission.spec.provider;
  x.requested_model = mission.spec.model;
  // The mode is the effective one worked out from the mission, whereas provider and model are
  // copied from the spec as they are, absent or not.
  x.requested_mode = effective_mission_mode(mission);
  x.key_source = std::string(key_source);
  x.degraded = true;
  x.verified_model_driven = false;
  x.verification.method = "not_run";
  x.verification.template_fingerprint_match = false;
  // A finite zero, so it is written as a number; a NaN would come out as null.
  x.verification.topic_token_overlap = 0.0;
  x.routed_to = mission.spec.routed_to;
  x.routing = mission.spec.routing;
  return x;
}

// Hex SHA-256 of the compact envelope text. The text includes `signature` when there is one, so
// adding or changing a signature after the digest was taken gives a different digest.
// `produced_at` is covered too, so two envelopes alike except for their time differ.
Result<std::string> result_digest(const ResultEnvelope& envelope) {
  std::string bytes;
  auto st = write_result_envelope_json(envelope, [&](std::string_view b) {
    bytes.append(b);
    // Accepts every chunk; appending means the digest would stay right if the writer came to
    // deliver its text in several pieces.
    return true;
  });
  if (!st) return err(st.error());
  return crypto::digest_hex(crypto::sha256(bytes));
}

// Converts a JSON value that is already parsed, so it cannot go through `read_enum`. A value that
// is not a string gives a type error, and an unknown string gives an error that repeats the string
// and lists the accepted names. "unusable" matches at index 2 and returns the enumerator of that
// value.
Result<PairingRefusalCode> read_pairing_refusal_code(const json::Value& value) {
  if (!value.is_string()) {
    return err(json::invalid_type(value, "a string"));
  }
  for (size_t i = 0; i < std::size(kRefusalCodeNames); ++i) {
    if (kRefusalCodeNames[i] == value.as_string()) return static_cast<PairingRefusalCode>(i);
  }
  return err("unknown variant `" + value.as_string() + "`, expected " +
             wire::one_of(kRefusalCodeNames));
}

}  // namespace kibo::core
