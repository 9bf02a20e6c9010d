/*
 * Converts the outcome records to JSON and back. Writing builds an object in declared member
 * order, with enumerations turned into their wire names, and then either reorders it on request or
 * serializes it as it stands. Reading hands each key's index to a switch that fills the matching
 * field, and the nested records of the full outcome share one cursor. Both directions use the same
 * enumeration name tables, while the key names are spelled once in the key tables and again in the
 * writers. A field therefore has to change in its struct, key table, writer and switch together.
 */
#include "core/engine/outcome_record.h"

#include "base/json_record_writer.h"
#include "core/mission/mission_result.h"

namespace kibo::core {

namespace {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;
namespace rec = json::record;

// In all the name tables that follow, the position is the enumerator's numeric value: entry 2
// here, "PARTIAL", is the text for value 2. Nothing checks the range, so a new enumerator needs
// its entry at the same position in the same change, and reordering one side alone would silently
// relabel records.
constexpr std::string_view kIntegrityNames[] = {"CLEAN", "RECOVERED", "PARTIAL", "TEMPLATE_ONLY",
                                                "FAILED"};
constexpr std::string_view kRouteNames[] = {"REQUESTED", "SUBSTITUTED", "UNAVAILABLE",
                                            "NOT_REQUESTED"};
// The research check yields the first three names; "ABSENT" comes from build_outcome_v2 when a run
// left no output or ended in error.
constexpr std::string_view kCompletenessNames[] = {"COMPLETE", "PARTIAL", "INVALID", "ABSENT",
                                                   "NOT_APPLICABLE"};
// The derivation uses "PASSED" and "INCONCLUSIVE" for its one row; the reader accepts the whole
// table.
constexpr std::string_view kVerificationStateNames[] = {"PASSED", "FAILED", "INCONCLUSIVE",
                                                        "NOT_RUN"};
constexpr std::string_view kAuthorityNames[] = {"PIPELINE_SELF_CHECK", "DETERMINISTIC_GATE",
                                                "INDEPENDENT_REVIEW"};
// The derivation writes "NOT_REQUESTED", because it runs no review of its own.
constexpr std::string_view kReviewNames[] = {"APPROVE", "NEEDS_WORK", "REJECT", "INCONCLUSIVE",
                                             "NOT_REQUESTED"};
constexpr std::string_view kReleaseNames[] = {"PASS", "BLOCK", "WARN", "NOT_APPLICABLE"};
// The impact of an event is more than a label: build_outcome_v2 decides the execution integrity
// from it before these names are written.
constexpr std::string_view kImpactNames[] = {"RETRY_RECOVERED",    "PROVIDER_SUBSTITUTED",
                                             "TEMPLATE_SUBSTITUTED", "OUTPUT_OMITTED",
                                             "OUTPUT_UNVERIFIED",  "FATAL"};
// Shares the word "SUBSTITUTED" with the route names, but at another position, so the two tables
// are not interchangeable.
constexpr std::string_view kProjectionNames[] = {"MODEL_OK", "DEGRADED", "FLOOR", "ERROR",
                                                 "SUBSTITUTED"};

// In all the key tables that follow, the position is the case number in the matching read
// function. Inserting a key in the middle shifts every later case, and the last key is handled by
// `default`.
constexpr std::string_view kCompletenessKeys[] = {
    "state", "planned_component_count", "produced_component_count",
    "pipeline_verified_component_count", "missing_required_fields", "empty_required_components"};
// Twelve keys, so the reader's cases run from 0 to 10 and "redacted_detail" at index 11 takes the
// default.
constexpr std::string_view kEventKeys[] = {
    "event_id", "phase", "step", "provider", "model", "attempt",
    "kind", "impact", "retryable", "recovered", "reason_code", "redacted_detail"};
constexpr std::string_view kRowKeys[] = {"state",         "authority",   "command_or_tool",
                                         "input_digest",  "result_digest", "timestamp",
                                         "evidence_locator"};
constexpr std::string_view kReviewKeys[] = {"state", "evaluator", "evidence_locators", "reasons"};
// The two gate lists are part of the format even for a decision without gates; the derivation
// leaves them unset and the writer still emits both keys.
constexpr std::string_view kReleaseKeys[] = {
    "state", "policy_id", "policy_version", "evaluated_at", "subject_commit",
    "subject_tree_digest", "required_gate_ids", "gate_receipt_digests", "reasons"};
constexpr std::string_view kProvenanceKeys[] = {"subject_commit", "subject_tree_digest",
                                                "binary_digest", "schema_digest", "created_at"};
// The nested records sit at indexes 4 to 9, which is why those cases in read_outcome_v2 call other
// readers instead of reading a plain text or flag.
constexpr std::string_view kOutcomeKeys[] = {
    "schema_id",         "contract_manifest_sha256", "execution_integrity",
    "provider_route",    "artifact_completeness",    "fallback_events",
    "verification_rows", "review_decision",          "release_decision",
    "provenance",        "legacy_projection",        "model_content_contributed"};

// Copies the table's text into a string of its own, so enumeration names are passed to the JSON
// value in the same form as the record's text fields.
json::Value name(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

// Used in two forms by the derivation: bare in the record's own field, and with a "sha256:" prefix
// as the provenance schema digest. Changing it here changes both.
std::string_view contract_manifest_sha256() {
  // Fixed for this build's outcome contract: SHA-256 of the text
  // "vorn.outcome/2 outcome contract manifest of kibo-mcp". Change it when the contract changes.
  return "3524ae290b6dccfb9b5471803ed7b9fd3249b406ee1b588145f961bbc9d4d746";
}

// Each of these indexes its table with the enumerator's value and needs that value to be inside
// the table. The returned view points at a constant with static lifetime, so callers may keep it
// without copying.
std::string_view to_text(ExecutionIntegrity v) { return kIntegrityNames[static_cast<size_t>(v)]; }
std::string_view to_text(ProviderRoute v) { return kRouteNames[static_cast<size_t>(v)]; }
std::string_view to_text(CompletenessState v) { return kCompletenessNames[static_cast<size_t>(v)]; }
std::string_view to_text(VerificationState v) {
  return kVerificationStateNames[static_cast<size_t>(v)];
}
std::string_view to_text(VerificationAuthority v) {
  return kAuthorityNames[static_cast<size_t>(v)];
}
std::string_view to_text(ReviewState v) { return kReviewNames[static_cast<size_t>(v)]; }
std::string_view to_text(ReleaseState v) { return kReleaseNames[static_cast<size_t>(v)]; }
std::string_view to_text(FallbackImpact v) { return kImpactNames[static_cast<size_t>(v)]; }
std::string_view to_text(LegacyProjection v) { return kProjectionNames[static_cast<size_t>(v)]; }

// ---------------------------------------------------------------- writing

namespace {

// Each record with its members in declared order; the writers sort when asked.
json::Value artifact_completeness_declared(const ArtifactCompleteness& r) {
  // The order of the pushes is the declared order that readers of unsorted output see. The key
  // texts are written out here and not taken from kCompletenessKeys, so a renamed key must change
  // in both places or the record no longer reads back.
  json::Object o;
  o.push_back("state", name(to_text(r.state)));
  o.push_back("planned_component_count", json::Value(r.planned_component_count));
  o.push_back("produced_component_count", json::Value(r.produced_component_count));
  o.push_back("pipeline_verified_component_count",
              json::Value(r.pipeline_verified_component_count));
  // Empty lists are written too. A Complete artifact has both lists empty, and leaving the keys
  // out would break reading, where every key is required.
  o.push_back("missing_required_fields", rec::text_list(r.missing_required_fields));
  o.push_back("empty_required_components", rec::text_list(r.empty_required_components));
  return json::Value(std::move(o));
}

// Writes the event field by field, with no filtering. Whatever is put in `redacted_detail` goes
// out unchanged, so keeping provider text out of it is the job of the code that builds the event.
json::Value outcome_fallback_event_declared(const OutcomeFallbackEvent& r) {
  json::Object o;
  o.push_back("event_id", json::Value(r.event_id));
  o.push_back("phase", json::Value(r.phase));
  o.push_back("step", json::Value(r.step));
  o.push_back("provider", json::Value(r.provider));
  o.push_back("model", json::Value(r.model));
  o.push_back("attempt", json::Value(r.attempt));
  o.push_back("kind", json::Value(r.kind));
  // Written as its name, not its number, so the JSON does not depend on the enumerator values.
  o.push_back("impact", name(to_text(r.impact)));
  o.push_back("retryable", json::Value(r.retryable));
  o.push_back("recovered", json::Value(r.recovered));
  o.push_back("reason_code", json::Value(r.reason_code));
  o.push_back("redacted_detail", json::Value(r.redacted_detail));
  return json::Value(std::move(o));
}

// The digests are written as given, with the algorithm prefix already in them from the derivation.
json::Value verification_row_declared(const VerificationRow& r) {
  json::Object o;
  o.push_back("state", name(to_text(r.state)));
  o.push_back("authority", name(to_text(r.authority)));
  o.push_back("command_or_tool", json::Value(r.command_or_tool));
  o.push_back("input_digest", json::Value(r.input_digest));
  o.push_back("result_digest", json::Value(r.result_digest));
  o.push_back("timestamp", json::Value(r.timestamp));
  o.push_back("evidence_locator", json::Value(r.evidence_locator));
  return json::Value(std::move(o));
}

// Here `reasons` comes last and the evaluator second; the release record has a different layout,
// so the two writers cannot stand in for each other.
json::Value review_decision_declared(const ReviewDecision& r) {
  json::Object o;
  o.push_back("state", name(to_text(r.state)));
  o.push_back("evaluator", json::Value(r.evaluator));
  o.push_back("evidence_locators", rec::text_list(r.evidence_locators));
  o.push_back("reasons", rec::text_list(r.reasons));
  return json::Value(std::move(o));
}

// Writes all nine members whatever the state is; nothing is left out for a blocked or inapplicable
// release.
json::Value release_decision_declared(const ReleaseDecision& r) {
  json::Object o;
  o.push_back("state", name(to_text(r.state)));
  o.push_back("policy_id", json::Value(r.policy_id));
  o.push_back("policy_version", json::Value(r.policy_version));
  o.push_back("evaluated_at", json::Value(r.evaluated_at));
  o.push_back("subject_commit", json::Value(r.subject_commit));
  o.push_back("subject_tree_digest", json::Value(r.subject_tree_digest));
  o.push_back("required_gate_ids", rec::text_list(r.required_gate_ids));
  o.push_back("gate_receipt_digests", rec::text_list(r.gate_receipt_digests));
  o.push_back("reasons", rec::text_list(r.reasons));
  return json::Value(std::move(o));
}

// All five members are texts, so a swapped pair would still compile and still read back without an
// error. The key on each line is the only thing that ties a value to its meaning.
json::Value outcome_provenance_declared(const OutcomeProvenance& r) {
  json::Object o;
  o.push_back("subject_commit", json::Value(r.subject_commit));
  o.push_back("subject_tree_digest", json::Value(r.subject_tree_digest));
  o.push_back("binary_digest", json::Value(r.binary_digest));
  o.push_back("schema_digest", json::Value(r.schema_digest));
  o.push_back("created_at", json::Value(r.created_at));
  return json::Value(std::move(o));
}

// Builds the whole tree from the per-record writers above. Each nested object is thus in declared
// order before any sorting is applied to the result.
json::Value outcome_v2_declared(const VornOutcomeV2& r) {
  json::Object o;
  o.push_back("schema_id", json::Value(r.schema_id));
  o.push_back("contract_manifest_sha256", json::Value(r.contract_manifest_sha256));
  o.push_back("execution_integrity", name(to_text(r.execution_integrity)));
  o.push_back("provider_route", name(to_text(r.provider_route)));
  o.push_back("artifact_completeness", artifact_completeness_declared(r.artifact_completeness));
  json::Array events;
  // Keeps the order of the vector. For derived records that means fallbacks first, then route
  // switches, then the recovered retry.
  for (const auto& e : r.fallback_events) events.push_back(outcome_fallback_event_declared(e));
  o.push_back("fallback_events", json::Value(std::move(events)));
  // An empty vector becomes an empty array, not a missing key.
  json::Array rows;
  for (const auto& row : r.verification_rows) rows.push_back(verification_row_declared(row));
  o.push_back("verification_rows", json::Value(std::move(rows)));
  o.push_back("review_decision", review_decision_declared(r.review_decision));
  o.push_back("release_decision", release_decision_declared(r.release_decision));
  o.push_back("provenance", outcome_provenance_declared(r.provenance));
  o.push_back("legacy_projection", name(to_text(r.legacy_projection)));
  o.push_back("model_content_contributed", json::Value(r.model_content_contributed));
  return json::Value(std::move(o));
}

}  // namespace

// The functions from here to the reading part come in pairs. The `_to_value` form lets the caller
// choose the key order; the `_serialize` form takes no order and writes the declared one. Both
// start from the same declared object, so they cannot differ in content.
json::Value artifact_completeness_to_value(const ArtifactCompleteness& r, KeyOrder order) {
  return rec::ordered(artifact_completeness_declared(r), order);
}
void artifact_completeness_serialize(std::string& out, const ArtifactCompleteness& r) {
  json::write_to(out, artifact_completeness_declared(r));
}
json::Value outcome_fallback_event_to_value(const OutcomeFallbackEvent& r, KeyOrder order) {
  return rec::ordered(outcome_fallback_event_declared(r), order);
}
void outcome_fallback_event_serialize(std::string& out, const OutcomeFallbackEvent& r) {
  json::write_to(out, outcome_fallback_event_declared(r));
}
json::Value verification_row_to_value(const VerificationRow& r, KeyOrder order) {
  return rec::ordered(verification_row_declared(r), order);
}
void verification_row_serialize(std::string& out, const VerificationRow& r) {
  json::write_to(out, verification_row_declared(r));
}
json::Value review_decision_to_value(const ReviewDecision& r, KeyOrder order) {
  return rec::ordered(review_decision_declared(r), order);
}
void review_decision_serialize(std::string& out, const ReviewDecision& r) {
  json::write_to(out, review_decision_declared(r));
}
json::Value release_decision_to_value(const ReleaseDecision& r, KeyOrder order) {
  return rec::ordered(release_decision_declared(r), order);
}
void release_decision_serialize(std::string& out, const ReleaseDecision& r) {
  json::write_to(out, release_decision_declared(r));
}
json::Value outcome_provenance_to_value(const OutcomeProvenance& r, KeyOrder order) {
  return rec::ordered(outcome_provenance_declared(r), order);
}
void outcome_provenance_serialize(std::string& out, const OutcomeProvenance& r) {
  json::write_to(out, outcome_provenance_declared(r));
}
// The derivation asks for the declared order here, and so does read_strict_outcome, so a derived
// outcome and one read back from text have the same layout.
json::Value outcome_v2_to_value(const VornOutcomeV2& r, KeyOrder order) {
  return rec::ordered(outcome_v2_declared(r), order);
}
void outcome_v2_serialize(std::string& out, const VornOutcomeV2& r) {
  json::write_to(out, outcome_v2_declared(r));
}

// ---------------------------------------------------------------- reading

// The shapes leave `required` empty: every field of these records is required, in either form.
ReadStatus read_artifact_completeness(Cursor& c, ArtifactCompleteness& r) {
  // Built once on the first call and shared by later ones; this works because it depends only on
  // constant tables and not on the arguments.
  static const rec::RecordShape shape{"ArtifactCompleteness", kCompletenessKeys, {}};
  // The callback receives the key's index, not its text: "missing_required_fields" is entry 4 of
  // the key table and lands in case 4.
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_unit_enum(cc, kCompletenessNames, r.state);
      case 1: return rec::read_u32(cc, r.planned_component_count);
      case 2: return rec::read_u32(cc, r.produced_component_count);
      case 3: return rec::read_u32(cc, r.pipeline_verified_component_count);
      case 4: return rec::read_string_list(cc, r.missing_required_fields);
      // The default stands for index 5, the last key. A seventh key added to the table without a
      // case would also end up here and be read into this list.
      default: return rec::read_string_list(cc, r.empty_required_components);
    }
  });
}

// The attempt is read as an unsigned 32-bit number, the same width in which the derivation
// saturates its counters, so its largest value fits.
ReadStatus read_outcome_fallback_event(Cursor& c, OutcomeFallbackEvent& r) {
  static const rec::RecordShape shape{"OutcomeFallbackEvent", kEventKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, r.event_id);
      case 1: return rec::read_string(cc, r.phase);
      case 2: return rec::read_string(cc, r.step);
      case 3: return rec::read_string(cc, r.provider);
      case 4: return rec::read_string(cc, r.model);
      case 5: return rec::read_u32(cc, r.attempt);
      case 6: return rec::read_string(cc, r.kind);
      // Uses the table that to_text writes from, so each name written for an impact is also known
      // to the reader.
      case 7: return rec::read_unit_enum(cc, kImpactNames, r.impact);
      case 8: return rec::read_bool(cc, r.retryable);
      case 9: return rec::read_bool(cc, r.recovered);
      case 10: return rec::read_string(cc, r.reason_code);
      default: return rec::read_string(cc, r.redacted_detail);
    }
  });
}

// State and authority have tables of their own; both are enumerations written as text, and
// exchanging the tables would reject or mislabel valid rows.
ReadStatus read_verification_row(Cursor& c, VerificationRow& r) {
  static const rec::RecordShape shape{"VerificationRow", kRowKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_unit_enum(cc, kVerificationStateNames, r.state);
      case 1: return rec::read_unit_enum(cc, kAuthorityNames, r.authority);
      case 2: return rec::read_string(cc, r.command_or_tool);
      case 3: return rec::read_string(cc, r.input_digest);
      case 4: return rec::read_string(cc, r.result_digest);
      case 5: return rec::read_string(cc, r.timestamp);
      default: return rec::read_string(cc, r.evidence_locator);
    }
  });
}

// Two texts and two lists after the state: "evaluator" is index 1, "evidence_locators" index 2,
// and "reasons" falls to the default.
ReadStatus read_review_decision(Cursor& c, ReviewDecision& r) {
  static const rec::RecordShape shape{"ReviewDecision", kReviewKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_unit_enum(cc, kReviewNames, r.state);
      case 1: return rec::read_string(cc, r.evaluator);
      case 2: return rec::read_string_list(cc, r.evidence_locators);
      default: return rec::read_string_list(cc, r.reasons);
    }
  });
}

// Indexes 1 to 5 are texts and 6 to 8 are lists. The times and digests are read as plain text,
// without parsing their format.
ReadStatus read_release_decision(Cursor& c, ReleaseDecision& r) {
  static const rec::RecordShape shape{"ReleaseDecision", kReleaseKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_unit_enum(cc, kReleaseNames, r.state);
      case 1: return rec::read_string(cc, r.policy_id);
      case 2: return rec::read_string(cc, r.policy_version);
      case 3: return rec::read_string(cc, r.evaluated_at);
      case 4: return rec::read_string(cc, r.subject_commit);
      case 5: return rec::read_string(cc, r.subject_tree_digest);
      case 6: return rec::read_string_list(cc, r.required_gate_ids);
      case 7: return rec::read_string_list(cc, r.gate_receipt_digests);
      default: return rec::read_string_list(cc, r.reasons);
    }
  });
}

// Every field here has the same type, so the compiler cannot notice a case that stores into the
// wrong one; the case order has to be checked against kProvenanceKeys by hand.
ReadStatus read_outcome_provenance(Cursor& c, OutcomeProvenance& r) {
  static const rec::RecordShape shape{"OutcomeProvenance", kProvenanceKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, r.subject_commit);
      case 1: return rec::read_string(cc, r.subject_tree_digest);
      case 2: return rec::read_string(cc, r.binary_digest);
      case 3: return rec::read_string(cc, r.schema_digest);
      default: return rec::read_string(cc, r.created_at);
    }
  });
}

// Nested records are read with the same cursor, so the reader called must match the key at that
// index; a wrong pairing would be met with another record's keys.
ReadStatus read_outcome_v2(Cursor& c, VornOutcomeV2& r) {
  static const rec::RecordShape shape{"VornOutcomeV2", kOutcomeKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, r.schema_id);
      case 1: return rec::read_string(cc, r.contract_manifest_sha256);
      case 2: return rec::read_unit_enum(cc, kIntegrityNames, r.execution_integrity);
      case 3: return rec::read_unit_enum(cc, kRouteNames, r.provider_route);
      case 4: return read_artifact_completeness(cc, r.artifact_completeness);
      // The element reader is passed as a function, so each entry of the array is held to the same
      // rules as a single event read alone.
      case 5: return rec::read_list_into(cc, r.fallback_events, read_outcome_fallback_event);
      case 6: return rec::read_list_into(cc, r.verification_rows, read_verification_row);
      case 7: return read_review_decision(cc, r.review_decision);
      case 8: return read_release_decision(cc, r.release_decision);
      case 9: return read_outcome_provenance(cc, r.provenance);
      case 10: return rec::read_unit_enum(cc, kProjectionNames, r.legacy_projection);
      default: return rec::read_bool(cc, r.model_content_contributed);
    }
  });
}

// Each `_from_value` function only pairs a record type with its reader. The rules for keys and
// values stay in the reader, so input read directly and input nested in a full outcome follow the
// same ones.
Result<ArtifactCompleteness> artifact_completeness_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<ArtifactCompleteness>(input, read_artifact_completeness);
}
Result<OutcomeFallbackEvent> outcome_fallback_event_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<OutcomeFallbackEvent>(input, read_outcome_fallback_event);
}
Result<VerificationRow> verification_row_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<VerificationRow>(input, read_verification_row);
}
Result<ReviewDecision> review_decision_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<ReviewDecision>(input, read_review_decision);
}
Result<ReleaseDecision> release_decision_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<ReleaseDecision>(input, read_release_decision);
}
Result<OutcomeProvenance> outcome_provenance_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<OutcomeProvenance>(input, read_outcome_provenance);
}
Result<VornOutcomeV2> outcome_v2_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<VornOutcomeV2>(input, read_outcome_v2);
}

// Checks an outcome by reading it into the typed record and then rebuilds the value from that
// record. The caller receives members in declared order whatever their order in the input was.
Result<void, json::ParseError> read_strict_outcome(Cursor& c, OutcomeValue& out) {
  // Reading goes into a local record, so `out` is assigned only after the whole outcome was read;
  // on failure it keeps its former value and the error is returned.
  VornOutcomeV2 record;
  auto st = read_outcome_v2(c, record);
  if (!st) return st;
  out = outcome_v2_to_value(record, KeyOrder::Declared);
  return {};
}

// Calls the two-argument overload, not itself, and gives it the strict reader. An outcome inside
// the envelope therefore has to pass as a full VornOutcomeV2.
Result<ResultEnvelope> parse_result_envelope(std::string_view text) {
  return parse_result_envelope(text, read_strict_outcome);
}

}  // namespace kibo::core
