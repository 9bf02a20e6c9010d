// The outcome record "vorn.outcome/2" (`VornOutcomeV2`): how one mission's run went, in
// checkable terms. Its part records and enums, the two writers (a JSON value with sorted keys,
// and the declared-order form the result envelope and its texts carry) and the strict reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/mission/mission_result.h"

namespace kibo::core {

inline constexpr std::string_view kOutcomeSchemaId = "vorn.outcome/2";

// This build's digest of the outcome contract's manifest: 64 lowercase hexadecimal characters,
// the same in every record the build writes.
std::string_view contract_manifest_sha256();

enum class ExecutionIntegrity : uint8_t { Clean, Recovered, Partial, TemplateOnly, Failed };
enum class ProviderRoute : uint8_t { Requested, Substituted, Unavailable, NotRequested };
enum class CompletenessState : uint8_t { Complete, Partial, Invalid, Absent, NotApplicable };
enum class VerificationState : uint8_t { Passed, Failed, Inconclusive, NotRun };
enum class VerificationAuthority : uint8_t {
  PipelineSelfCheck,
  DeterministicGate,
  IndependentReview,
};
enum class ReviewState : uint8_t { Approve, NeedsWork, Reject, Inconclusive, NotRequested };
enum class ReleaseState : uint8_t { Pass, Block, Warn, NotApplicable };
enum class FallbackImpact : uint8_t {
  RetryRecovered,
  ProviderSubstituted,
  TemplateSubstituted,
  OutputOmitted,
  OutputUnverified,
  Fatal,
};
enum class LegacyProjection : uint8_t { ModelOk, Degraded, Floor, Error, Substituted };

// The wire names ("CLEAN", "NOT_REQUESTED", ...).
std::string_view to_text(ExecutionIntegrity v);
std::string_view to_text(ProviderRoute v);
std::string_view to_text(CompletenessState v);
std::string_view to_text(VerificationState v);
std::string_view to_text(VerificationAuthority v);
std::string_view to_text(ReviewState v);
std::string_view to_text(ReleaseState v);
std::string_view to_text(FallbackImpact v);
std::string_view to_text(LegacyProjection v);

// How complete the artifact is: planned, produced and self-verified components, and what is
// missing or empty.
struct ArtifactCompleteness {
  CompletenessState state = CompletenessState::Absent;
  uint32_t planned_component_count = 0;
  uint32_t produced_component_count = 0;
  uint32_t pipeline_verified_component_count = 0;
  std::vector<std::string> missing_required_fields;
  std::vector<std::string> empty_required_components;
  bool operator==(const ArtifactCompleteness&) const = default;
};

// One disclosed fallback, route switch or recovered retry.
struct OutcomeFallbackEvent {
  std::string event_id;
  std::string phase;
  std::string step;
  std::string provider;
  std::string model;
  uint32_t attempt = 0;
  std::string kind;
  FallbackImpact impact = FallbackImpact::OutputUnverified;
  bool retryable = false;
  bool recovered = false;
  std::string reason_code;
  std::string redacted_detail;
  bool operator==(const OutcomeFallbackEvent&) const = default;
};

// One check made on the run and its result.
struct VerificationRow {
  VerificationState state = VerificationState::NotRun;
  VerificationAuthority authority = VerificationAuthority::PipelineSelfCheck;
  std::string command_or_tool;
  std::string input_digest;
  std::string result_digest;
  std::string timestamp;
  std::string evidence_locator;
  bool operator==(const VerificationRow&) const = default;
};

// The state of a substantive review.
struct ReviewDecision {
  ReviewState state = ReviewState::NotRequested;
  std::string evaluator;
  std::vector<std::string> evidence_locators;
  std::vector<std::string> reasons;
  bool operator==(const ReviewDecision&) const = default;
};

// The release policy's decision.
struct ReleaseDecision {
  ReleaseState state = ReleaseState::Block;
  std::string policy_id;
  std::string policy_version;
  std::string evaluated_at;
  std::string subject_commit;
  std::string subject_tree_digest;
  std::vector<std::string> required_gate_ids;
  std::vector<std::string> gate_receipt_digests;
  std::vector<std::string> reasons;
  bool operator==(const ReleaseDecision&) const = default;
};

// What the result was made from and when.
struct OutcomeProvenance {
  std::string subject_commit;
  std::string subject_tree_digest;
  std::string binary_digest;
  std::string schema_digest;
  std::string created_at;
  bool operator==(const OutcomeProvenance&) const = default;
};

// The outcome record of one mission run.
struct VornOutcomeV2 {
  std::string schema_id;
  std::string contract_manifest_sha256;
  ExecutionIntegrity execution_integrity = ExecutionIntegrity::Failed;
  ProviderRoute provider_route = ProviderRoute::NotRequested;
  ArtifactCompleteness artifact_completeness;
  std::vector<OutcomeFallbackEvent> fallback_events;
  std::vector<VerificationRow> verification_rows;
  ReviewDecision review_decision;
  ReleaseDecision release_decision;
  OutcomeProvenance provenance;
  LegacyProjection legacy_projection = LegacyProjection::Error;
  bool model_content_contributed = false;
  bool operator==(const VornOutcomeV2&) const = default;
};

// ---------------------------------------------------------------- writing

// Each record as a JSON value: keys sorted at every level unless asked otherwise (the result
// envelope carries the outcome in declared order and sorts it when it becomes a value).
json::Value artifact_completeness_to_value(
    const ArtifactCompleteness& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value outcome_fallback_event_to_value(
    const OutcomeFallbackEvent& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value verification_row_to_value(
    const VerificationRow& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value review_decision_to_value(
    const ReviewDecision& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value release_decision_to_value(
    const ReleaseDecision& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value outcome_provenance_to_value(
    const OutcomeProvenance& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value outcome_v2_to_value(
    const VornOutcomeV2& r, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Each record appended as compact JSON text in declared order.
void artifact_completeness_serialize(std::string& out, const ArtifactCompleteness& r);
void outcome_fallback_event_serialize(std::string& out, const OutcomeFallbackEvent& r);
void verification_row_serialize(std::string& out, const VerificationRow& r);
void review_decision_serialize(std::string& out, const ReviewDecision& r);
void release_decision_serialize(std::string& out, const ReleaseDecision& r);
void outcome_provenance_serialize(std::string& out, const OutcomeProvenance& r);
void outcome_v2_serialize(std::string& out, const VornOutcomeV2& r);

// ---------------------------------------------------------------- reading

// Readers over a cursor, for records that hold these (the result envelope's `outcome_v2`).
json::record::ReadStatus read_artifact_completeness(json::Cursor& c, ArtifactCompleteness& out);
json::record::ReadStatus read_outcome_fallback_event(json::Cursor& c,
                                                     OutcomeFallbackEvent& out);
json::record::ReadStatus read_verification_row(json::Cursor& c, VerificationRow& out);
json::record::ReadStatus read_review_decision(json::Cursor& c, ReviewDecision& out);
json::record::ReadStatus read_release_decision(json::Cursor& c, ReleaseDecision& out);
json::record::ReadStatus read_outcome_provenance(json::Cursor& c, OutcomeProvenance& out);
json::record::ReadStatus read_outcome_v2(json::Cursor& c, VornOutcomeV2& out);

// Each record from a parsed value (errors without a position) or a whole JSON text (errors
// end with " at line L column C").
Result<ArtifactCompleteness> artifact_completeness_from_value(const json::record::JsonInput& input);
Result<OutcomeFallbackEvent> outcome_fallback_event_from_value(
    const json::record::JsonInput& input);
Result<VerificationRow> verification_row_from_value(const json::record::JsonInput& input);
Result<ReviewDecision> review_decision_from_value(const json::record::JsonInput& input);
Result<ReleaseDecision> release_decision_from_value(const json::record::JsonInput& input);
Result<OutcomeProvenance> outcome_provenance_from_value(const json::record::JsonInput& input);
Result<VornOutcomeV2> outcome_v2_from_value(const json::record::JsonInput& input);

// The result envelope's strict reader of `outcome_v2`: read_outcome_v2, so that a malformed
// outcome fails the envelope read and a good one is kept in declared order.
Result<void, json::ParseError> read_strict_outcome(json::Cursor& c, OutcomeValue& out);

// A result envelope as the program reads one anywhere: its `outcome_v2` through the strict
// reader; errors carry " at line L column C".
Result<ResultEnvelope> parse_result_envelope(std::string_view text);

}  // namespace kibo::core
