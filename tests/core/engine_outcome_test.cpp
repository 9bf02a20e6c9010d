// A full research run end to end: the executor over the model-backed host with a scripted
// model-call function, and over the template floor; the execution information built from the
// run as the mission execution builds it; the result envelope with its derived outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/engine/evidence.h"
#include "core/engine/executor.h"
#include "core/engine/model_host.h"
#include "core/engine/outcome_derivation.h"
#include "core/engine/sources.h"
#include "core/engine_text/engine_text.h"
#include "core/reasoning/reasoning_template_floor.h"

namespace kibo::core {
namespace {

// At four bytes or more this topic yields six tokens: texas, power, grid, fail, february and 2021.
// Changing the wording changes the overlap score the run is judged by.
constexpr std::string_view kOutcomeTopic = "Why did the Texas power grid fail in February 2021?";
constexpr std::string_view kContext = "For a state energy committee.";

// Two sections in two tracks, each with what the section prompt needs.
constexpr std::string_view kOutcomePlanAnswer = R"(Here is the plan.
{"thesis": "Frozen gas supply, not demand, took the Texas grid down.",
 "tracks": [
  {"title": "Supply", "purpose": "What failed first.",
   "sections": [{"number": 1, "title": "Gas wellheads", "summary": "Freeze-offs cut fuel.",
                 "leadSourceName": "ERCOT event report", "targetWordCount": 400,
                 "requiredReceipts": ["ercot-2021"], "citationRequirements": ["primary-data"]}]},
  {"title": "Demand", "purpose": "How high load went.",
   "sections": [{"number": 2, "title": "Load peak", "summary": "Record winter demand.",
                 "targetWordCount": 300}]}],
 "majorUnknowns": ["How much weatherization would have saved."],
 "successCriteria": "Every claim cites the event report."})";

// The trailing newline makes the whole role line match, so a role text that is merely the
// beginning of a longer one is not taken for it. A prompt shorter than the head gives a shorter
// substr and compares unequal.
bool starts_with_role(std::string_view prompt, std::string_view phase) {
  const std::string head = "Role: " + slot_text("research.role." + std::string(phase)) + "\n";
  return prompt.substr(0, head.size()) == head;
}

// The scripted model: structured phases get their records, every other prompt (compose of a
// section, revisions) a text that stays on the topic.
ModelCallOutcome scripted_model(const ModelCallRequest& request) {
  const std::string_view prompt = request.prompt;
  // The answer has a line of prose before the JSON object, so the planned count checked later also
  // depends on the plan being read out of surrounding text.
  if (starts_with_role(prompt, "frame")) return ModelCallOutcome::text_of(std::string(kOutcomePlanAnswer));
  if (starts_with_role(prompt, "decompose")) return ModelCallOutcome::text_of(evidence_example());
  if (starts_with_role(prompt, "gather")) return ModelCallOutcome::text_of(sources_example());
  // This sentence holds five of the topic's six tokens, all but "fail", so an artifact with it in
  // scores at least 0.8333 for overlap.
  return ModelCallOutcome::text_of(
      "Texas gas wellheads froze in February 2021 and the power grid lost fuel [VERIFIED] [1].");
}

// Tokens of a text: maximal runs of ASCII letters and digits, lower-cased, at least 4 bytes.
std::set<std::string> tokens(std::string_view text) {
  std::set<std::string> out;
  std::string run;
  // Closes the current run: a short one is dropped, a long one kept once however often it occurs.
  // The run is cleared either way, or the next word would be glued to it.
  auto flush = [&] {
    if (run.size() >= 4) out.insert(run);
    run.clear();
  };
  for (char ch : text) {
    // The cast comes first because passing a negative char to isalnum or tolower is undefined. The
    // 0x80 test then makes each non-ASCII byte a separator, whatever the locale.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80 && std::isalnum(c)) {
      run += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  // A text that ends in a letter or digit has no separator after its last run, so that run would
  // be lost without this call.
  flush();
  return out;
}

// Share of the topic's distinct tokens that also occur in the artifact, from 0 to 1. Extra words
// in the artifact do not lower it. Five of six shared gives 0.83333, rounded to 0.8333.
double topic_token_overlap(std::string_view topic, std::string_view artifact) {
  const std::set<std::string> t = tokens(topic);
  // A topic with no token long enough would otherwise divide zero by zero and give NaN.
  if (t.empty()) return 0.0;
  const std::set<std::string> a = tokens(artifact);
  size_t shared = 0;
  for (const std::string& token : t) shared += a.count(token);
  return std::round(static_cast<double>(shared) / static_cast<double>(t.size()) * 10000.0) /
         10000.0;
}

// The mission execution's accounting of a finished run: the trace copy, the verification and
// the degraded and substituted flags.
ExecutionInfo execution_info(std::optional<std::string> provider, std::optional<std::string> model,
                             std::string key_source, const ExecutionTrace& trace,
                             bool model_backed, const EngineOutput& output) {
  ExecutionInfo x;
  // The parameters are moved from here on, so the checks further down read the provider and key
  // source from x, not from the arguments.
  x.requested_provider = std::move(provider);
  x.requested_model = std::move(model);
  x.requested_mode = "balanced";
  x.key_source = std::move(key_source);
  x.model_calls = trace.model_calls;
  x.fallback_count = trace.fallback_count;
  x.fallbacks = trace.fallbacks;
  x.retry_count = trace.retry_count;
  x.transport_failure_count = trace.transport_failure_count;
  x.parse_failure_count = trace.parse_failure_count;
  x.exhausted_retry_count = trace.exhausted_retry_count;
  x.provider_switch_count = trace.provider_switch_count;
  x.recovery_events = trace.recovery_events;

  // The floor is run again on the same topic, context and mode as the missions below. If these
  // inputs drifted apart, the fingerprint comparison could miss an artifact that is plain template
  // text.
  const ReasoningRun floor = run_reasoning_template_floor(kOutcomeTopic, kContext, "balanced");
  x.verification.method = "fingerprint+topic";
  x.verification.template_fingerprint_match = output.artifact == floor.ranking.winner.thesis;
  x.verification.topic_token_overlap = topic_token_overlap(kOutcomeTopic, output.artifact);

  // Limited to model-backed runs, since a template run has zero successful calls by nature and
  // must not count as degraded for it.
  const bool no_success = model_backed && x.model_calls.succeeded == 0;
  // The two branches differ only in the key source: "none" degrades a run that asked for a
  // provider, but is normal for one that did not. Fallbacks and a lack of successful calls count
  // in both.
  x.degraded = x.requested_provider
                   ? x.key_source == "none" || x.fallback_count > 0 || no_success
                   : x.fallback_count > 0 || no_success;
  // All four conditions must hold. With a six-token topic a single shared token already gives
  // 0.1667 and passes the 0.1 limit, so the successful call and the fingerprint mismatch carry
  // much of the weight.
  x.verified_model_driven = x.verification.topic_token_overlap >= 0.1 &&
                            x.model_calls.succeeded > 0 &&
                            !x.verification.template_fingerprint_match && model_backed;
  for (const auto& e : x.recovery_events) {
    if (e.kind == RecoveryKind::ProviderSwitched) x.substituted = true;
  }
  return x;
}

MissionInput outcome_mission() {
  MissionInput m;
  m.mission_id = "m-texas";
  m.topic = std::string(kOutcomeTopic);
  m.context = std::string(kContext);
  m.analysis_id = m.mission_id;
  return m;
}

// The profile matches the mode that execution_info records and gives to its floor run; change them
// together.
EngineInput full_research() {
  EngineInput input;
  input.attack_profile = "balanced";
  input.binding = ProcessBinding::Research;
  input.depth = 6;
  return input;
}

// GoogleTest builds a new fixture for each test, so neither clock nor cancel flag carries over.
// Both outlive the hosts made in the test bodies, and nothing here raises the flag.
class FullResearchRun : public ::testing::Test {
 protected:
  std::shared_ptr<time::ManualClock> clock_ =
      std::make_shared<time::ManualClock>(time::Timestamp{1797324390, 0});
  std::atomic<bool> cancel_{false};
};

TEST_F(FullResearchRun, ModelBackedHostGivesACompleteModelOkOutcome) {
  // Declared before the host that is given a reference to it, so it is destroyed after the host.
  time::ManualSleeper sleeper(*clock_);
  // Shared with the host so that the test can still read the counts once the run is over.
  auto trace = std::make_shared<SharedExecutionTrace>();
  auto host = new_model_host(&scripted_model, trace, ModelHostLimits{}, *clock_, sleeper);

  auto run = execute_process(full_research(), outcome_mission(), *host, {}, cancel_, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  // The snapshot is taken after execute_process has returned, so it covers the whole run.
  const ExecutionInfo x = execution_info("openai", "gpt-4.1", "mac-keychain", trace->snapshot(),
                                         true, *run);
  EXPECT_TRUE(x.verified_model_driven);
  EXPECT_FALSE(x.degraded);
  EXPECT_EQ(x.fallback_count, 0u);

  const ResultEnvelope envelope = build_result_envelope(
      *clock_, "m-texas", "vorn-core/model:openai:gpt-4.1", engine_output_to_value(*run), x);
  ASSERT_TRUE(envelope.outcome_v2.has_value());
  // The outcome is decoded from the envelope's stored value, so the checks below cover that
  // encoding as well as the derivation.
  auto outcome = outcome_v2_from_value(*envelope.outcome_v2);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const ArtifactCompleteness& a = outcome->artifact_completeness;
  EXPECT_EQ(a.state, CompletenessState::Complete);
  // Two is the number of sections in the scripted plan, one in each track.
  EXPECT_EQ(a.planned_component_count, 2u);
  EXPECT_EQ(a.produced_component_count, 2u);
  EXPECT_EQ(a.pipeline_verified_component_count, 2u);
  EXPECT_TRUE(a.missing_required_fields.empty());
  EXPECT_TRUE(a.empty_required_components.empty());
  EXPECT_EQ(outcome->execution_integrity, ExecutionIntegrity::Clean);
  EXPECT_EQ(outcome->provider_route, ProviderRoute::Requested);
  EXPECT_EQ(outcome->legacy_projection, LegacyProjection::ModelOk);
  EXPECT_TRUE(outcome->model_content_contributed);
  EXPECT_EQ(envelope.agent_verdict, AgentVerdict::ModelOk);
  EXPECT_EQ(outcome->verification_rows.at(0).command_or_tool, "fingerprint+topic");
}

TEST_F(FullResearchRun, TemplateFloorGivesATemplateOnlyFloorOutcome) {
  TemplateFloorHost host;
  auto run = execute_process(full_research(), outcome_mission(), host, {}, cancel_, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  // The floor keeps no trace: its copy is all zeros.
  const ExecutionInfo x = execution_info(std::nullopt, std::nullopt, "none", ExecutionTrace{},
                                         false, *run);
  // Passing false for model_backed settles this alone, however well the template text overlaps the
  // topic.
  EXPECT_FALSE(x.verified_model_driven);
  // No provider was requested, so the key source "none" does not count, and the zeroed trace has
  // no fallbacks.
  EXPECT_FALSE(x.degraded);

  const ResultEnvelope envelope = build_result_envelope(
      *clock_, "m-texas", "vorn-core/template", engine_output_to_value(*run), x);
  ASSERT_TRUE(envelope.outcome_v2.has_value());
  auto outcome = outcome_v2_from_value(*envelope.outcome_v2);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->execution_integrity, ExecutionIntegrity::TemplateOnly);
  EXPECT_EQ(outcome->legacy_projection, LegacyProjection::Floor);
  EXPECT_EQ(envelope.agent_verdict, AgentVerdict::Floor);
  EXPECT_EQ(outcome->provider_route, ProviderRoute::NotRequested);
  EXPECT_FALSE(outcome->model_content_contributed);
  // The floor answers no structured step, so the full-research check finds no plan, no
  // evidence and no sources, though the six phases ran in order.
  const ArtifactCompleteness& a = outcome->artifact_completeness;
  // A run that returns without error can still be incomplete: the ok result above and this state
  // are separate checks.
  EXPECT_EQ(a.state, CompletenessState::Partial);
  EXPECT_EQ(a.missing_required_fields, std::vector<std::string>{"plan"});
  EXPECT_EQ(a.empty_required_components,
            (std::vector<std::string>{"planned_sections", "evidence_base", "source_profiles"}));
}

}  // namespace
}  // namespace kibo::core
