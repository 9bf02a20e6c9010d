/*
 * Derives the outcome record of one mission run and wraps it, with the run's output or error text,
 * in a result envelope. The envelope builders go through derived_outcome, which calls
 * build_outcome_v2 when execution accounting exists; that in turn runs check_research_completeness
 * on the output. Inside build_outcome_v2 the order is fixed by data: completeness, route and retry
 * recovery come first, events are built from them, integrity is judged from completeness and
 * events, and the older verdict is projected from integrity. Nothing is kept between calls, and
 * the clock is the one outside input.
 */
#include "core/engine/outcome_derivation.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/engine/process_output.h"
#include "crypto/hash.h"

namespace kibo::core {

namespace {

// Stands in for the provider or the model in events when the accounting names none.
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kUnavailable = "unavailable";
// The two detail texts are fixed sentences, so a fallback event says what kind of thing happened
// without carrying text from the provider.
constexpr std::string_view kDisclosedDetail =
    "runner fallback disclosed; raw provider detail withheld";
constexpr std::string_view kBoundedRetryDetail =
    "bounded same-provider retry recovered; raw provider detail withheld";
constexpr std::string_view kEvaluator = "vorn-runner";
constexpr std::string_view kReviewReason = "substantive review not requested by the runner";
constexpr std::string_view kPolicyId = "vorn.engine_release";
constexpr std::string_view kPolicyVersion = "2.0.0";
constexpr std::string_view kReleaseReason = "independent policy evaluator has not run";

// The wire names of the depth-6 research ladder, in order.
constexpr Phase kFullResearchPhases[] = {Phase::Frame,   Phase::Decompose, Phase::Gather,
                                         Phase::Produce, Phase::Verify,    Phase::Converge};

// Decides whether the check applies at all. Any mismatch gives false, which the caller turns into
// "no result" rather than INVALID, so the comparisons are exact and every early exit means "not a
// depth-6 research run".
bool claims_full_research(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Value* schema = value.find("schema");
  const json::Value* binding = value.find("binding");
  const json::Value* depth = value.find("depth");
  if (!schema || !schema->is_string() || schema->as_string() != engine_output_schema()) {
    return false;
  }
  if (!binding || !binding->is_string() || binding->as_string() != "research") return false;
  // Only an integer counts: 6.0 or "6" leave the check out.
  if (!depth || !depth->is_integer()) return false;
  // The optional is tested before it is compared, so an integer that has no unsigned form gives
  // false.
  const std::optional<uint64_t> n = depth->get_u64();
  return n && *n == 6;
}

// An empty list and a list of only blank strings both give false; one text with content is enough.
bool has_non_blank(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (!utf8::is_blank(t)) return true;
  }
  return false;
}

// Builds the tagged entries of the completeness lists: numbered("section:", 3) gives "section:3".
std::string numbered(std::string_view prefix, int64_t n) {
  return std::string(prefix) + std::to_string(n);
}

// Saturates instead of wrapping. A plain cast would turn 4294967296 into 0 and report a huge count
// as none; here it becomes 4294967295.
uint32_t count32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

// Maps a fallback reason to a closed set of codes by exact, case-sensitive match. A reason outside
// the table, the empty one included, becomes "runtime_other", so a new reason needs its own row to
// be told apart.
std::string_view reason_code(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"transport", "transient_transport"}, {"parse", "structured_parse"},
      {"empty", "empty_output"},            {"truncated", "output_truncated"},
      {"latency_budget", "latency_budget"}, {"call_budget", "call_budget"},
      {"token_budget", "token_budget"},
  };
  for (const auto& [name, code] : kCodes) {
    if (name == reason) return code;
  }
  return "runtime_other";
}

// The prefix names the algorithm, so a stored digest can be told from the "sha256:" one in the
// same record.
std::string blake3_digest(std::string_view text) {
  return "blake3:" + crypto::digest_hex(crypto::blake3(crypto::as_bytes(text)));
}

}  // namespace

// Collects every shortfall instead of stopping at the first. Absent or unverified things go to
// `missing`, things without usable content go to `empty`, and a single entry in either list makes
// the state Partial. Invalid comes only from a failed read, which returns before any other test.
std::optional<ArtifactCompleteness> check_research_completeness(const json::Value& engine_output) {
  if (!claims_full_research(engine_output)) return std::nullopt;

  ArtifactCompleteness out;
  auto read = engine_output_from_value(json::record::JsonInput(engine_output));
  if (!read) {
    out.state = CompletenessState::Invalid;
    out.missing_required_fields = {"valid_engine_output"};
    return out;
  }
  const EngineOutput& record = *read;
  // Both names are references into `out`, so each push below lands directly in the returned
  // record.
  std::vector<std::string>& missing = out.missing_required_fields;
  std::vector<std::string>& empty = out.empty_required_components;

  // The sizes are compared first, which keeps the index inside both arrays. The match is by
  // position: six correct phases in another order fail, and so does a seventh phase.
  bool phases_match = record.phases_completed.size() == std::size(kFullResearchPhases);
  for (size_t i = 0; phases_match && i < record.phases_completed.size(); ++i) {
    phases_match = record.phases_completed[i].wire_name == phase_wire_name(kFullResearchPhases[i]);
  }
  if (!phases_match) missing.emplace_back("six_research_phases");

  // Flattens the sections of all tracks into one list. The pointers refer into `record`, which
  // lives until the function returns.
  std::vector<const SectionPlan*> planned;
  if (!record.plan) {
    missing.emplace_back("plan");
  } else {
    for (const Track& track : record.plan->tracks) {
      for (const SectionPlan& section : track.sections) planned.push_back(&section);
    }
  }
  // A run without a plan is reported twice, as a missing "plan" and as empty "planned_sections".
  if (planned.empty()) empty.emplace_back("planned_sections");

  const std::optional<EvidenceBase>& evidence = record.evidence_base;
  // An evidence base that is present but holds only blank texts counts as empty; one non-blank
  // text in any of its six lists satisfies the check.
  if (!evidence || !(has_non_blank(evidence->established_facts) ||
                     has_non_blank(evidence->stakeholders) || has_non_blank(evidence->timeline) ||
                     has_non_blank(evidence->sources_of_truth) ||
                     has_non_blank(evidence->open_contradictions) ||
                     has_non_blank(evidence->terminology))) {
    empty.emplace_back("evidence_base");
  }

  bool named_profile = false;
  for (const SourceProfile& profile : record.sources.profiles) {
    if (!utf8::is_blank(profile.name)) named_profile = true;
  }
  if (!named_profile) empty.emplace_back("source_profiles");

  if (utf8::is_blank(record.artifact)) empty.emplace_back("artifact");

  // The produced sections are those of the last phase that holds any: a verify phase's
  // sections supersede the drafts.
  const std::vector<SectionRecord>* produced = nullptr;
  // Walks backwards and stops at the first phase with sections; phases are not merged. If an
  // earlier phase holds sections 1 to 5 and a later one only 1 and 2, then 3, 4 and 5 are reported
  // as empty.
  for (auto it = record.phases_completed.rbegin(); it != record.phases_completed.rend(); ++it) {
    if (!it->sections.empty()) {
      produced = &it->sections;
      break;
    }
  }
  const size_t produced_total = produced ? produced->size() : 0;

  uint32_t produced_count = 0;
  uint32_t verified_count = 0;
  std::set<int64_t> seen;
  // Worked case: sections 1, 2 and 3 are planned and produced, 1 is verified, 2 is not, and 3 has
  // a blank body. That gives a produced count of 2, a verified count of 1, and the entries
  // "verification:2" and "section:3".
  for (const SectionPlan* p : planned) {
    const int64_t n = p->number;
    // A number planned twice is flagged and skipped the second time, so one produced section
    // cannot be counted for two planned ones.
    if (!seen.insert(n).second) {
      empty.push_back(numbered("duplicate_planned_section:", n));
      continue;
    }
    const SectionRecord* match = nullptr;
    size_t matches = 0;
    if (produced) {
      for (const SectionRecord& s : *produced) {
        if (s.number == n) {
          ++matches;
          match = &s;
        }
      }
    }
    // Testing the match count first also guards the pointer: `match` is null when nothing was
    // found. Two produced sections with the same number are ambiguous and are treated like none.
    if (matches != 1 || utf8::is_blank(match->body)) {
      empty.push_back(numbered("section:", n));
      continue;
    }
    ++produced_count;
    if (match->verified) {
      ++verified_count;
    } else {
      missing.push_back(numbered("verification:", n));
    }
  }
  // Compares the raw sizes, because the loop above looks only for planned numbers and would not
  // notice an extra produced section. With 1 and 2 planned and 1, 2 and 9 produced, this is the
  // entry that reports the surplus.
  if (produced_total != planned.size()) missing.emplace_back("section_count_matches_plan");

  out.state = missing.empty() && empty.empty() ? CompletenessState::Complete
                                               : CompletenessState::Partial;
  // Repeated numbers are still included here, so the planned count can exceed the number of
  // distinct sections.
  out.planned_component_count = count32(planned.size());
  out.produced_component_count = produced_count;
  out.pipeline_verified_component_count = verified_count;
  return out;
}

VornOutcomeV2 build_outcome_v2(const time::Clock& clock, std::string_view mission_id,
                               std::string_view engine_label, ResultStatus status,
                               const json::Value* engine_output, const ExecutionInfo& execution) {
  const ExecutionInfo& x = execution;
  const bool has_output = engine_output != nullptr;

  // 1, 2: completeness.
  std::optional<ArtifactCompleteness> checked;
  if (has_output) checked = check_research_completeness(*engine_output);
  CompletenessState completeness = CompletenessState::Complete;
  // This comes before the research check's verdict, so an Error status counts as Absent for
  // integrity even when an output was passed in.
  if (!has_output || status == ResultStatus::Error) {
    completeness = CompletenessState::Absent;
  } else if (checked) {
    completeness = checked->state;
  }

  // 3: provider route.
  ProviderRoute route = ProviderRoute::Requested;
  // The order is a precedence: a substitution is reported even when no provider was requested, and
  // the key source matters only for a requested provider that was not substituted.
  if (x.substituted) {
    route = ProviderRoute::Substituted;
  } else if (!x.requested_provider) {
    route = ProviderRoute::NotRequested;
  } else if (x.key_source == "none") {
    route = ProviderRoute::Unavailable;
  }

  // 4: a bounded retry on the same provider that the run recovered from.
  const bool retry_recovered = has_output && x.verified_model_driven && !x.substituted &&
                               x.fallback_count == 0 && x.retry_count > 0;

  // 5: who the events name.
  const std::string provider(x.requested_provider ? *x.requested_provider : kUnknown);
  std::string model(kUnknown);
  // The resolved model id wins over the requested one, and "unknown" remains when there is
  // neither.
  if (x.model_resolution) {
    model = x.model_resolution->resolved_id;
  } else if (x.requested_model) {
    model = *x.requested_model;
  }

  // 6: events.
  std::vector<OutcomeFallbackEvent> events;
  // For mission "m1" the ids are "m1:fallback:1", "m1:fallback:route-1" and "m1:fallback:retry".
  // The three forms keep ids distinct within a record.
  const std::string id_prefix = std::string(mission_id) + ":fallback:";
  // Every event of a run carries the same provider and model. The initializer is positional, so
  // its order must follow the fields of OutcomeFallbackEvent.
  auto add_event = [&](std::string id, std::string_view phase, std::string_view step,
                       uint32_t attempt, std::string_view kind, FallbackImpact impact,
                       bool retryable, bool recovered, std::string_view code,
                       std::string_view detail) {
    events.push_back({id_prefix + id, std::string(phase), std::string(step), provider, model,
                      attempt, std::string(kind), impact, retryable, recovered,
                      std::string(code), std::string(detail)});
  };
  for (size_t i = 0; i < x.fallbacks.size(); ++i) {
    const ExecutionFallback& f = x.fallbacks[i];
    // A recovered retry requires that nothing was substituted, so the first two cases cannot both
    // hold. What is left is OutputUnverified, which later pulls integrity down to Partial.
    const FallbackImpact impact = x.substituted       ? FallbackImpact::ProviderSubstituted
                                  : retry_recovered ? FallbackImpact::RetryRecovered
                                                    : FallbackImpact::OutputUnverified;
    // Ids and attempts count from 1. The reason is kept as it came in `kind`, while its mapped
    // form goes to the reason code.
    add_event(std::to_string(i + 1), f.phase, f.step, count32(i + 1), f.reason, impact,
              retry_recovered, retry_recovered, reason_code(f.reason),
              retry_recovered ? kBoundedRetryDetail : kDisclosedDetail);
  }
  // A substitution with a switch count of zero still yields one route event, so the event list
  // always shows it.
  if (x.provider_switch_count > 0 || x.substituted) {
    const uint32_t routes = x.provider_switch_count > 0 ? x.provider_switch_count : 1;
    for (uint32_t k = 1; k <= routes; ++k) {
      add_event("route-" + std::to_string(k), "routing", "provider", k, "provider_unavailable",
                FallbackImpact::ProviderSubstituted, false, true, "predeclared_failover",
                "predeclared substitute used");
      // Leaves before the increment: at the largest uint32_t, `++k` would wrap to 0 and `k <=
      // routes` would hold forever.
      if (k == std::numeric_limits<uint32_t>::max()) break;
    }
  }
  if (retry_recovered) {
    // The first request counts as attempt 1, so two retries make attempt 3. At the maximum the
    // value stays put instead of wrapping to 0.
    const uint32_t attempt = x.retry_count == std::numeric_limits<uint32_t>::max()
                                 ? x.retry_count
                                 : x.retry_count + 1;
    add_event("retry", "completion", "request", attempt, "same_provider_retry",
              FallbackImpact::RetryRecovered, true, true, "bounded_retry",
              "bounded same-provider retry recovered");
  }

  // 7: integrity.
  auto any_impact = [&](std::initializer_list<FallbackImpact> impacts) {
    for (const OutcomeFallbackEvent& e : events) {
      for (FallbackImpact i : impacts) {
        if (e.impact == i) return true;
      }
    }
    return false;
  };
  ExecutionIntegrity integrity;
  // The tests run from worst to best and the first hit decides. A complete, model-driven run with
  // one unrecovered "parse" fallback is Partial; the same run with a recovered retry is Recovered;
  // Clean needs an empty event list.
  if (completeness == CompletenessState::Invalid || completeness == CompletenessState::Absent ||
      any_impact({FallbackImpact::Fatal})) {
    integrity = ExecutionIntegrity::Failed;
  } else if (!x.verified_model_driven) {
    integrity = ExecutionIntegrity::TemplateOnly;
  } else if (completeness != CompletenessState::Complete ||
             any_impact({FallbackImpact::ProviderSubstituted, FallbackImpact::TemplateSubstituted,
                         FallbackImpact::OutputOmitted, FallbackImpact::OutputUnverified})) {
    integrity = ExecutionIntegrity::Partial;
  } else if (events.empty()) {
    integrity = ExecutionIntegrity::Clean;
  } else {
    integrity = ExecutionIntegrity::Recovered;
  }

  // 8, 9: one time for the whole record, and the digests.
  const std::string now = time::now_rfc3339(clock);
  // Covers the mission id and the engine label joined by a colon, not the mission's content.
  const std::string input_digest =
      blake3_digest(std::string(mission_id) + ":" + std::string(engine_label));
  json::WriteOptions compact;
  // Sorted keys make the digest independent of member order in the output. A run without output
  // hashes the text "null".
  compact.sort_keys = true;
  const std::string result_digest =
      blake3_digest(has_output ? json::write(*engine_output, compact) : std::string("null"));
  const std::string engine_digest = blake3_digest(engine_label);

  // 10: the older verdict.
  LegacyProjection projection = LegacyProjection::Error;
  // Recovered and Partial both become Degraded, so the older verdict cannot tell them apart; the
  // integrity field can.
  switch (integrity) {
    case ExecutionIntegrity::Clean:
      projection = route == ProviderRoute::Substituted ? LegacyProjection::Substituted
                                                       : LegacyProjection::ModelOk;
      break;
    case ExecutionIntegrity::Recovered:
    case ExecutionIntegrity::Partial:
      projection = LegacyProjection::Degraded;
      break;
    case ExecutionIntegrity::TemplateOnly:
      projection = LegacyProjection::Floor;
      break;
    case ExecutionIntegrity::Failed:
      projection = LegacyProjection::Error;
      break;
  }

  // 11: completeness record.
  ArtifactCompleteness artifact;
  if (checked) {
    artifact = std::move(*checked);
  } else {
    // An output outside the research check is treated as a single component: one planned, one
    // produced if there is output, and one verified if the run was also model-driven.
    artifact.state = completeness;
    artifact.planned_component_count = 1;
    artifact.produced_component_count = has_output ? 1 : 0;
    artifact.pipeline_verified_component_count = has_output && x.verified_model_driven ? 1 : 0;
    if (!has_output) artifact.missing_required_fields = {"artifact"};
  }

  // 12: the record.
  const std::string locator = "mission:" + std::string(mission_id) + "/execution";
  VornOutcomeV2 r;
  r.schema_id = std::string(kOutcomeSchemaId);
  r.contract_manifest_sha256 = std::string(contract_manifest_sha256());
  r.execution_integrity = integrity;
  r.provider_route = route;
  r.artifact_completeness = std::move(artifact);
  // The events may be moved only now, since the integrity test above reads them.
  r.fallback_events = std::move(events);

  VerificationRow row;
  // A run that was not model-driven is Inconclusive rather than Failed: the self-check did not
  // confirm it, which is not the same as disproving it.
  row.state = x.verified_model_driven ? VerificationState::Passed : VerificationState::Inconclusive;
  row.authority = VerificationAuthority::PipelineSelfCheck;
  row.command_or_tool = x.verification.method;
  row.input_digest = input_digest;
  row.result_digest = result_digest;
  row.timestamp = now;
  row.evidence_locator = locator;
  r.verification_rows.push_back(std::move(row));

  r.review_decision.state = ReviewState::NotRequested;
  r.review_decision.evaluator = std::string(kEvaluator);
  r.review_decision.evidence_locators = {locator};
  r.review_decision.reasons = {std::string(kReviewReason)};

  // Fixed for every run, even a Clean one: no release policy is evaluated here, so the record
  // blocks by default and gives that as its reason.
  r.release_decision.state = ReleaseState::Block;
  r.release_decision.policy_id = std::string(kPolicyId);
  r.release_decision.policy_version = std::string(kPolicyVersion);
  r.release_decision.evaluated_at = now;
  r.release_decision.subject_commit = std::string(kUnavailable);
  r.release_decision.subject_tree_digest = std::string(kUnavailable);
  r.release_decision.reasons = {std::string(kReleaseReason)};

  r.provenance.subject_commit = std::string(kUnavailable);
  r.provenance.subject_tree_digest = std::string(kUnavailable);
  // This is the hash of the engine label's text; no file is read for it.
  r.provenance.binary_digest = engine_digest;
  r.provenance.schema_digest = "sha256:" + std::string(contract_manifest_sha256());
  r.provenance.created_at = now;

  r.legacy_projection = projection;
  r.model_content_contributed = x.verified_model_driven;
  return r;
}

namespace {

// Without accounting there is nothing to derive from, so the envelope gets no outcome at all
// rather than an invented one.
std::optional<OutcomeValue> derived_outcome(const time::Clock& clock, std::string_view mission_id,
                                            std::string_view engine, ResultStatus status,
                                            const json::Value* output,
                                            const std::optional<ExecutionInfo>& execution) {
  if (!execution) return std::nullopt;
  return outcome_v2_to_value(build_outcome_v2(clock, mission_id, engine, status, output, *execution),
                             json::record::KeyOrder::Declared);
}

}  // namespace

ResultEnvelope build_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::optional<json::Value> output,
                                     std::optional<ExecutionInfo> execution) {
  // The outcome must be derived before the moves below, because it reads `mission_id`, `output`
  // and `execution` in place. The return then calls the overload that takes a ready outcome, so
  // this function does not call itself.
  std::optional<OutcomeValue> outcome = derived_outcome(
      clock, mission_id, engine, ResultStatus::Ok, output ? &*output : nullptr, execution);
  return build_result_envelope(clock, std::move(mission_id), engine, std::move(output),
                               std::move(execution), std::move(outcome));
}

ResultEnvelope error_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::string error,
                                     std::optional<ExecutionInfo> execution) {
  // The null output makes completeness Absent, hence integrity Failed and the projected verdict
  // Error, whatever the accounting says.
  std::optional<OutcomeValue> outcome =
      derived_outcome(clock, mission_id, engine, ResultStatus::Error, nullptr, execution);
  return error_result_envelope(clock, std::move(mission_id), engine, std::move(error),
                               std::move(execution), std::move(outcome));
}

// Copies the mission id, error and accounting, so the caller's objects stay usable; the overload
// above takes them by value and moves from them.
ResultEnvelope error_result_envelope_str(const time::Clock& clock, std::string_view mission_id,
                                         std::string_view engine, const std::string& error,
                                         const std::optional<ExecutionInfo>& execution) {
  return error_result_envelope(clock, std::string(mission_id), engine, error, execution);
}

// The refusal code takes the place of the engine label, so it also enters the record's input and
// engine digests. The accounting is built from the mission and the key source, so such a result
// does carry an outcome.
ResultEnvelope not_run_result(const time::Clock& clock, const MissionEnvelope& mission,
                              std::string_view refusal_code, std::string error,
                              std::string_view key_source) {
  return error_result_envelope(clock, mission.mission_id, refusal_code, std::move(error),
                               not_run_execution(mission, key_source));
}

ResultEnvelope not_run_result_str(const time::Clock& clock, const MissionEnvelope& mission,
                                  std::string_view refusal_code, const std::string& error,
                                  std::string_view key_source) {
  return not_run_result(clock, mission, refusal_code, error, key_source);
}

}  // namespace kibo::core
