/*
 * Runs execute_process over the research and coding ladders with hosts that answer from a script
 * instead of a model. In most tests an input and a mission go through run, which collects the
 * records handed to the checkpoint callback and returns them with the result. The scripted answers
 * depend on the prompts alone, so two runs can be compared record by record, and a resumed run can
 * be held against an uninterrupted one. Other tests cover refused inputs, cancelling, retries, the
 * steps that work section by section, and the template floor host. The small text helpers are
 * checked at the end.
 */
#include "core/engine/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/binding.h"
#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/plan.h"
#include "core/engine/research.h"
#include "core/engine/sources.h"
#include "core/engine_text/engine_text.h"
#include "core/reasoning/reasoning_template_floor.h"
#include "tests/support/scripted_model_host.h"

namespace kibo::core {
namespace {

using test::ScriptedModelHost;
using test::ScriptedReply;

// The topic comes back in the text of a step that has no output of its own, for example "[Framing]
// Why did the bridge fail?".
constexpr std::string_view kTopic = "Why did the bridge fail?";

// Two tracks holding two and one sections; the third repeats number 1 and leaves its optional
// fields empty.
constexpr std::string_view kPlanAnswer = R"(Here is the plan:
```json
{"thesis": "Fatigue cracking went unnoticed",
 "tracks": [
  {"title": "Structure", "purpose": "What broke",
   "sections": [
    {"number": 1, "title": "Causes", "summary": "Why the girder cracked",
     "leadSourceName": "NTSB report", "targetWordCount": 800,
     "requiredReceipts": ["ntsb-report", "inspection-log"],
     "citationRequirements": ["ntsb"]},
    {"number": 2, "title": "Timeline", "summary": "From inspection to collapse",
     "leadSourceName": "City records", "targetWordCount": 600,
     "requiredReceipts": ["city-minutes"], "citationRequirements": []}]},
  {"title": "Aftermath", "sections": [{"number": 1, "title": "Response"}]}],
 "majorUnknowns": ["load history"], "successCriteria": "Every claim traces to a source."}
```)";

// The list lengths matter: 2 facts, 1 stakeholder, 1 source of truth and 0 contradictions are the
// counts expected in the record's summary text.
constexpr std::string_view kEvidenceAnswer =
    R"({"context": "A steel truss bridge", "establishedFacts": ["collapsed at 6pm", "two lanes"],
        "stakeholders": ["city"], "timeline": ["1967 built"], "sourcesOfTruth": ["ntsb"],
        "openContradictions": [], "terminology": ["gusset"]})";

constexpr std::string_view kSourcesAnswer =
    R"({"sources": [{"name": "NTSB report", "role": "primary"},
                    {"name": "Local paper", "role": "corroborating"}]})";

// The untidy parts are there to be cleaned up: extra blanks in the summary, "./" before the path,
// a line break in the intent and blank lines after the diff. In a raw string a \n stays as two
// characters, so these are JSON escapes and turn into line feeds when the answer is parsed.
constexpr std::string_view kChangeSetAnswer =
    R"({"summary": "  Guard   the gate ",
        "files": [{"path": "./src/gate.rs", "intent": "[PROPOSED] Check the flag\n first.",
                   "diff": "--- a/src/gate.rs\n+++ b/src/gate.rs\n@@ -1,3 +1,3 @@\n)"
    R"( fn gate() {\n-    open()\n+    check()\n }\n\n\n"}]})";

MissionInput mission_of(std::string context = "") {
  MissionInput m;
  m.mission_id = "mission-1";
  m.topic = std::string(kTopic);
  m.context = std::move(context);
  return m;
}

// The depth is narrowed to 8 bits, so a test can pass 0 to 255 faithfully; 256 would arrive as 0.
EngineInput input_of(ProcessBinding binding, int depth) {
  EngineInput input;
  input.binding = binding;
  input.depth = static_cast<uint8_t>(depth);
  return input;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Answers every structured prompt with the record its output format asks for, and composes
// a text determined by the prompt, so two runs over the same prompts give the same records.
void answer_by_prompt(ScriptedModelHost& host) {
  // A prompt is recognised by the example of the output format that it contains. The last answer
  // is not JSON, so a structured prompt without a known example would end as an unreadable answer
  // instead of passing unnoticed.
  host.structured_by_prompt = [](std::string_view prompt) -> std::string {
    if (contains(prompt, plan_example())) return std::string(kPlanAnswer);
    if (contains(prompt, evidence_example())) return std::string(kEvidenceAnswer);
    if (contains(prompt, sources_example())) return std::string(kSourcesAnswer);
    if (contains(prompt, change_set_example())) return std::string(kChangeSetAnswer);
    return "no format";
  };
  host.compose_by_prompt = [](std::string_view prompt) -> std::string {
    // A section check finds nothing to fix.
    if (contains(prompt, "Check section")) return "OK";
    // The number comes from the prompt's hash, so a change in the prompt very likely changes the
    // answer, and with it the record. This lets a comparison of records stand in for a comparison
    // of prompts.
    return "answer " + std::to_string(std::hash<std::string_view>{}(prompt) % 100000) +
           " with four words";
  };
  // Sections are marked verified on the strength of the host's call counters. Without this line
  // none would be, as VerifyWithoutCountersVerifiesNothing shows.
  host.counters = CallCounters{};
}

// One run with its checkpoint calls.
struct Outcome {
  Result<EngineOutput, EngineError> result = err(EngineError{});
  // Copies of the records in the order in which the checkpoint callback received them. On a
  // resumed run the earlier records are not among them.
  std::vector<PhaseRecord> saved;
};

Outcome run(const EngineInput& input, const MissionInput& mission, ModelHost& host,
            const std::optional<ResumePrefix>& resume = std::nullopt,
            const std::function<void(const PhaseRecord&)>& also = {}) {
  // The flag stays false in this helper; the tests that cancel call execute_process themselves
  // with a flag of their own.
  std::atomic<bool> cancel{false};
  Outcome out;
  out.result = execute_process(
      input, mission, host,
      [&](const PhaseRecord& r) {
        out.saved.push_back(r);
        if (also) also(r);
      },
      cancel, resume);
  return out;
}

// A run that succeeded gives a fixed text, so a test that expects an error fails with a readable
// difference instead of reading an error that is not there.
std::string error_text(const Outcome& o) {
  return o.result ? std::string("(no error)") : o.result.error().to_string();
}

// Writes the records as "name:primitive" pairs, the same form that ladder_shape gives for a
// ladder, so that one comparison checks the names, the primitives, their order and their number.
std::string record_shape(const std::vector<PhaseRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ", ";
    out += r.wire_name + ":" + std::string(to_text(r.primitive));
  }
  return out;
}

std::string ladder_shape(const Ladder& ladder) {
  std::string out;
  for (const auto& s : ladder) {
    if (!out.empty()) out += ", ";
    out += std::string(phase_wire_name(s.phase)) + ":" + std::string(to_text(s.primitive));
  }
  return out;
}

// --------------------------------------------------------------------- depths and ladders

TEST(ExecuteProcess, DepthsOutsideTheLaddersEndBeforeAnyCall) {
  for (auto binding : {ProcessBinding::Research, ProcessBinding::Coding}) {
    // 0 and 7 lie just outside the valid depths 1 to 6, and 255 is the largest value the field can
    // hold.
    for (int depth : {0, 7, 255}) {
      ScriptedModelHost host;
      answer_by_prompt(host);
      const Outcome o = run(input_of(binding, depth), mission_of(), host);
      EXPECT_EQ(error_text(o), "invalid process depth: " + std::to_string(depth));
      // The depth is refused before the host is asked for anything and before a record is saved.
      EXPECT_EQ(host.total_calls(), 0u);
      EXPECT_TRUE(o.saved.empty());
    }
  }
}

TEST(ExecuteProcess, EveryDepthOfBothBindings) {
  // One run per row, with the number of prompts of both kinds that it must send and the rule by
  // which its final artifact is chosen.
  struct Row {
    ProcessBinding binding;
    int depth;
    bool auto_revision;
    size_t structured_calls;
    size_t compose_calls;
    std::string artifact_kind;  // "sections", "change set", "last fabric" or "last"
  };
  const auto R = ProcessBinding::Research;
  const auto C = ProcessBinding::Coding;
  // For research at depth 5 or 6 the numbers come from the three planned sections: three
  // structured steps come first, then three drafts and three checks make 6 compose calls. With
  // auto_revision on there are three more, which makes 9.
  const std::vector<Row> rows = {
      {R, 1, false, 0, 1, "last fabric"},  {R, 2, false, 0, 2, "last fabric"},
      {R, 3, false, 0, 1, "last fabric"},  {R, 4, false, 2, 1, "last fabric"},
      {R, 5, false, 3, 6, "sections"},     {R, 6, false, 3, 6, "sections"},
      {R, 5, true, 3, 9, "sections"},      {R, 6, true, 3, 9, "sections"},
      {C, 1, false, 1, 0, "change set"},   {C, 2, false, 1, 1, "change set"},
      {C, 3, false, 1, 0, "change set"},   {C, 4, false, 1, 2, "change set"},
      {C, 5, false, 1, 2, "change set"},   {C, 6, false, 1, 2, "change set"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(to_text(row.binding)) + " depth " + std::to_string(row.depth) +
                 (row.auto_revision ? " auto" : ""));
    ScriptedModelHost host;
    answer_by_prompt(host);
    EngineInput input = input_of(row.binding, row.depth);
    input.auto_revision = row.auto_revision;
    const Outcome o = run(input, mission_of(), host);
    ASSERT_TRUE(o.result) << error_text(o);
    const EngineOutput& out = *o.result;
    EXPECT_EQ(out.schema, "vorn.engine_process/1");
    EXPECT_EQ(out.mission_id, "mission-1");
    EXPECT_EQ(out.depth, row.depth);
    EXPECT_EQ(out.binding, row.binding);
    EXPECT_EQ(record_shape(out.phases_completed),
              ladder_shape(phase_ladder(row.binding, static_cast<uint8_t>(row.depth))));
    // The callback must have received the same records, in the same order, as the result lists.
    EXPECT_EQ(o.saved, out.phases_completed);
    EXPECT_EQ(host.structured_prompts.size(), row.structured_calls);
    EXPECT_EQ(host.compose_prompts.size(), row.compose_calls);
    EXPECT_TRUE(host.unmet_phases.empty());
    // The check works in both directions: a structured step must have an output here, and a step
    // of another kind must not.
    for (const auto& r : out.phases_completed) {
      EXPECT_EQ(r.structured.has_value(), r.primitive == Primitive::StructuredCompletion)
          << r.wire_name;
    }
    if (row.artifact_kind == "sections") {
      EXPECT_TRUE(out.artifact.starts_with("## Causes\n\nanswer ")) << out.artifact;
      // The three structured steps take positions 0 to 2, so drafting is at position 3, with one
      // section record for each section planned.
      EXPECT_EQ(out.phases_completed[3].sections.size(), 3u);
      ASSERT_TRUE(out.plan.has_value());
      ASSERT_TRUE(out.evidence_base.has_value());
      EXPECT_EQ(out.sources.profiles.size(), 2u);
      EXPECT_TRUE(out.sources.passages.empty());
    } else if (row.artifact_kind == "change set") {
      ASSERT_TRUE(out.change_set.has_value());
      EXPECT_TRUE(out.artifact.starts_with("Change-set: Guard the gate\n\nFiles:\n"))
          << out.artifact;
    } else {
      // Searching from the end finds the last reasoning fabric step, whose text is the artifact.
      // Steps of other kinds that come after it do not replace it.
      const auto last_fabric = std::find_if(
          out.phases_completed.rbegin(), out.phases_completed.rend(),
          [](const PhaseRecord& r) { return r.primitive == Primitive::ReasoningFabric; });
      ASSERT_NE(last_fabric, out.phases_completed.rend());
      EXPECT_EQ(out.artifact, last_fabric->artifact_excerpt);
    }
    EXPECT_FALSE(out.calibration_label.has_value());
  }
}

TEST(ExecuteProcess, ResearchDepthThreeRunsTheDepthOneLadder) {
  ScriptedModelHost one, three;
  answer_by_prompt(one);
  answer_by_prompt(three);
  const Outcome a = run(input_of(ProcessBinding::Research, 1), mission_of(), one);
  const Outcome b = run(input_of(ProcessBinding::Research, 3), mission_of(), three);
  ASSERT_TRUE(a.result && b.result);
  ASSERT_EQ(b.result->phases_completed.size(), 1u);
  EXPECT_EQ(b.result->phases_completed[0].wire_name, "drafting");
  // Since the answers follow from the prompts, equal records also suggest that the prompt does not
  // depend on the depth asked for.
  EXPECT_EQ(b.result->phases_completed, a.result->phases_completed);
  EXPECT_EQ(three.hypotheses_calls, 1u);  // the fabric ran
}

// ------------------------------------------------------------------------------- resume

PhaseRecord prefix_record(Phase phase, Primitive primitive, std::string artifact = "earlier") {
  // The record holds text alone, with no structured output, which is enough for the resume checks
  // and for being listed as a prior phase.
  return new_phase_record(primitive, phase, std::move(artifact), std::nullopt, {}, {});
}

TEST(ExecuteProcess, ResumeChecksRunBeforeAnyCall) {
  // A resume request that does not fit the ladder, with the exact error it must give. The prefix
  // holds the records from the earlier attempt, and resume_phase names the step to go on with.
  struct Row {
    std::string name;
    ProcessBinding binding;
    int depth;
    std::vector<PhaseRecord> prefix;
    std::string resume_phase;
    std::string error;
  };
  const auto R = ProcessBinding::Research;
  const auto drafting_rf = prefix_record(Phase::Produce, Primitive::ReasoningFabric);
  const auto drafting_pt = prefix_record(Phase::Produce, Primitive::PassThrough);
  const auto verify_rf = prefix_record(Phase::Verify, Primitive::ReasoningFabric);
  const auto verify_pt = prefix_record(Phase::Verify, Primitive::PassThrough);
  // The rows also fix the order of the checks. The depth comes first, even when the phase is
  // unknown too; then the phase must be in the ladder, spelled exactly, so "Drafting" is refused;
  // then the number of records must equal the position of that phase. The records are compared
  // last, name before primitive: verify_pt is wrong in both, and the error reports the name.
  const std::vector<Row> rows = {
      {"not in ladder", R, 2, {}, "framing",
       "invalid resume: resume phase 'framing' is not in the depth-2 Research ladder"},
      {"not in coding ladder", ProcessBinding::Coding, 4, {}, "Drafting",
       "invalid resume: resume phase 'Drafting' is not in the depth-4 Coding ladder"},
      {"record count", R, 2, {drafting_rf, verify_rf}, "verification",
       "invalid resume: resume checkpoint carries 2 prior phase(s) but the ladder prefix "
       "before index 1 is 1 phase(s)"},
      {"too few", R, 6, {}, "drafting",
       "invalid resume: resume checkpoint carries 0 prior phase(s) but the ladder prefix "
       "before index 3 is 3 phase(s)"},
      {"primitive", R, 2, {drafting_pt}, "verification",
       "invalid resume: resume checkpoint phase 'drafting' has primitive PassThrough but the "
       "ladder expects ReasoningFabric"},
      {"wire name before primitive", R, 2, {verify_pt}, "verification",
       "invalid resume: resume checkpoint phase 0 is 'verification' but the ladder expects "
       "'drafting'"},
      {"structured primitive", ProcessBinding::Coding, 2, {drafting_rf}, "verification",
       "invalid resume: resume checkpoint phase 'drafting' has primitive ReasoningFabric but "
       "the ladder expects StructuredCompletion"},
      {"depth first", R, 0, {}, "nowhere", "invalid process depth: 0"},
  };
  for (const auto& row : rows) {
    ScriptedModelHost host;
    answer_by_prompt(host);
    const Outcome o = run(input_of(row.binding, row.depth), mission_of(), host,
                          ResumePrefix{row.prefix, row.resume_phase});
    EXPECT_EQ(error_text(o), row.error) << row.name;
    // A refused resume costs no call and saves nothing, so the earlier checkpoint is left as it
    // was.
    EXPECT_EQ(host.total_calls(), 0u) << row.name;
    EXPECT_TRUE(o.saved.empty()) << row.name;
  }
}

TEST(ExecuteProcess, ResumeRunsOnlyTheRemainingSteps) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  PhaseRecord drafted = prefix_record(Phase::Produce, Primitive::ReasoningFabric, "old draft");
  // The label is set on the earlier record and not by the run, so finding it in the output shows
  // that records from the prefix are searched as well.
  drafted.calibration_label = "SETTLED-HALF";
  const Outcome o = run(input_of(ProcessBinding::Research, 2), mission_of(), host,
                        ResumePrefix{{drafted}, "verification"});
  ASSERT_TRUE(o.result) << error_text(o);
  ASSERT_EQ(o.result->phases_completed.size(), 2u);
  // The earlier record comes back unchanged at the head of the result.
  EXPECT_EQ(o.result->phases_completed[0], drafted);
  EXPECT_EQ(o.result->phases_completed[1].wire_name, "verification");
  ASSERT_EQ(o.saved.size(), 1u);  // the prefix is not saved again
  EXPECT_EQ(o.saved[0], o.result->phases_completed[1]);
  // One call for the verification step; the draft is not written again.
  EXPECT_EQ(host.compose_prompts.size(), 1u);
  // The earlier draft is a prior phase of the verify prompt.
  EXPECT_TRUE(contains(host.compose_prompts[0], "- Drafting (drafting): old draft"));
  // The label of the last record that has one.
  EXPECT_EQ(o.result->calibration_label, "SETTLED-HALF");
  EXPECT_EQ(o.result->artifact, o.result->phases_completed[1].artifact_excerpt);
}

TEST(ExecuteProcess, ResumingAtEveryStepGivesTheUninterruptedRecords) {
  for (auto binding : {ProcessBinding::Research, ProcessBinding::Coding}) {
    for (int depth = 1; depth <= 6; ++depth) {
      ScriptedModelHost whole_host;
      answer_by_prompt(whole_host);
      const EngineInput input = input_of(binding, depth);
      // The mission has a context here, so the comparison also covers prompts in which one
      // appears.
      const Outcome whole = run(input, mission_of("Context line"), whole_host);
      ASSERT_TRUE(whole.result) << error_text(whole);
      const Ladder ladder = phase_ladder(binding, static_cast<uint8_t>(depth));
      // Step 0 is included: resuming at the first phase with no earlier records must equal a fresh
      // run.
      for (size_t i = 0; i < ladder.size(); ++i) {
        SCOPED_TRACE(std::string(to_text(binding)) + " depth " + std::to_string(depth) +
                     " step " + std::to_string(i));
        ScriptedModelHost host;
        answer_by_prompt(host);
        ResumePrefix prefix;
        // Resuming at step i takes exactly the i records before it, as the resume checks demand.
        prefix.phases.assign(whole.result->phases_completed.begin(),
                             whole.result->phases_completed.begin() + static_cast<long>(i));
        prefix.resume_phase = std::string(phase_wire_name(ladder[i].phase));
        const Outcome resumed = run(input, mission_of("Context line"), host, prefix);
        ASSERT_TRUE(resumed.result) << error_text(resumed);
        // The whole output is compared. Later prompts are built from earlier records, so something
        // lost from the prefix would be likely to change the answers that follow.
        EXPECT_EQ(*resumed.result, *whole.result);
        // Just the steps that ran are saved: for a ladder of five steps resumed at step 3 that
        // would be two.
        EXPECT_EQ(resumed.saved.size(), ladder.size() - i);
      }
    }
  }
}

TEST(ExecuteProcess, ResumedRecordsReadBackFromTheCheckpointText) {
  ScriptedModelHost whole_host;
  answer_by_prompt(whole_host);
  const EngineInput input = input_of(ProcessBinding::Research, 6);
  const Outcome whole = run(input, mission_of(), whole_host);
  ASSERT_TRUE(whole.result);
  // The checkpoint keeps each saved record as text; a restart reads them back.
  ResumePrefix prefix{{}, "verification"};
  // These four records are the three structured steps and the drafting step, so plan, evidence,
  // sources and sections must all survive being written as text and read back.
  for (size_t i = 0; i < 4; ++i) {
    std::string text;
    phase_record_serialize(text, whole.saved[i]);
    auto back = phase_record_from_value(json::record::JsonInput(text));
    ASSERT_TRUE(back) << back.error();
    prefix.phases.push_back(std::move(*back));
  }
  ScriptedModelHost host;
  answer_by_prompt(host);
  const Outcome resumed = run(input, mission_of(), host, prefix);
  ASSERT_TRUE(resumed.result) << error_text(resumed);
  EXPECT_EQ(*resumed.result, *whole.result);
}

// -------------------------------------------------------------------------- composition

TEST(ExecuteProcess, CompositionErrors) {
  struct Row {
    std::string id;
    std::optional<std::string> artifact;
    std::string error;
  };
  // A blank id is refused first, even when an artifact was supplied. An id with blanks around it
  // is used as given, so its error shows them, and an artifact made of white space counts as
  // missing.
  const std::vector<Row> rows = {
      {"   ", std::nullopt, "composition error: seed_from.mission_id must not be empty"},
      {"", "X", "composition error: seed_from.mission_id must not be empty"},
      {" m-0 ", std::nullopt,
       "composition error: unresolved seed_from mission_id= m-0  — host must supply "
       "seed_artifact"},
      {"m-0", " \n", "composition error: unresolved seed_from mission_id=m-0 — host must supply "
                     "seed_artifact"},
  };
  for (const auto& row : rows) {
    ScriptedModelHost host;
    answer_by_prompt(host);
    EngineInput input = input_of(ProcessBinding::Research, 1);
    input.seed_from = SeedFromSpec{row.id, {}};
    MissionInput mission = mission_of();
    mission.seed_artifact = row.artifact;
    const Outcome o = run(input, mission, host);
    EXPECT_EQ(error_text(o), row.error) << row.id;
    EXPECT_EQ(host.total_calls(), 0u);
  }
}

TEST(ExecuteProcess, CompositionSeedsTheContext) {
  struct Row {
    std::string context;
    std::string kind;
    std::optional<std::string> section;
    std::string artifact;
    std::string composed;
  };
  // The heading appears when the kind is exactly "section" and a name is given; "Section" or a
  // missing name leaves the bare artifact. A blank line separates the seed from the context, but
  // none is put in front when the context is empty. The artifact's own white space is kept.
  const std::vector<Row> rows = {
      {"C", "section", "Findings", "X", "C\n\n## Findings\nX"},
      {"C", "Section", "Findings", "X", "C\n\nX"},
      {"C", "section", std::nullopt, "X", "C\n\nX"},
      {"", "section", "Findings", " X\n", "## Findings\n X\n"},
      {"", "full_artifact", std::nullopt, " X\n", " X\n"},
  };
  for (const auto& row : rows) {
    ScriptedModelHost host;
    answer_by_prompt(host);
    EngineInput input = input_of(ProcessBinding::Research, 1);
    input.seed_from = SeedFromSpec{"m-0", OutputSelectorSpec{row.kind, row.section}};
    MissionInput mission = mission_of(row.context);
    mission.seed_artifact = row.artifact;
    const Outcome o = run(input, mission, host);
    ASSERT_TRUE(o.result) << error_text(o);
    // The expected prompt is built by the same functions from a mission that already has the
    // composed context, so what is under test is the composing and not the wording of the prompt.
    MissionInput expected = mission;
    expected.context = row.composed;
    // The seed artifact stays in the mission: the binding shows it under its own heading.
    const std::string prompt =
        compose_phase_prompt(build_research_prompt(PhaseInputs{expected, {}}, Phase::Produce));
    ASSERT_EQ(host.compose_prompts.size(), 1u);
    EXPECT_EQ(host.compose_prompts[0], prompt) << row.composed;
    EXPECT_TRUE(contains(prompt, "Composition seed:\n" + row.artifact));
  }
}

TEST(ExecuteProcess, AResumeComposesNothing) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  EngineInput input = input_of(ProcessBinding::Research, 2);
  input.seed_from = SeedFromSpec{"   ", {}};  // would be refused on a fresh run
  const Outcome o = run(input, mission_of("C"), host,
                        ResumePrefix{{prefix_record(Phase::Produce, Primitive::ReasoningFabric)},
                                     "verification"});
  ASSERT_TRUE(o.result) << error_text(o);
  ASSERT_EQ(host.compose_prompts.size(), 1u);
  // The prior phases follow directly after the context, so no seed was put between them.
  EXPECT_TRUE(contains(host.compose_prompts[0], "Mission context:\nC\n\nPrior phases:"));
}

// ------------------------------------------------------------------------------- cancel

TEST(ExecuteProcess, CancelBeforeTheRun) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  // The flag is already set when the call starts, so a run of valid depth ends without a call or a
  // saved record.
  std::atomic<bool> cancel{true};
  size_t saved = 0;
  const auto r = execute_process(input_of(ProcessBinding::Research, 6), mission_of(), host,
                                 [&](const PhaseRecord&) { ++saved; }, cancel, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "process cancelled");
  EXPECT_EQ(saved, 0u);
  EXPECT_EQ(host.total_calls(), 0u);
}

TEST(ExecuteProcess, CancelBetweenStepsKeepsWhatWasSaved) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  std::atomic<bool> cancel{false};
  std::vector<std::string> saved;
  const auto r = execute_process(
      input_of(ProcessBinding::Coding, 4), mission_of(), host,
      [&](const PhaseRecord& rec) {
        saved.push_back(rec.wire_name);
        // The flag goes up inside the callback for the second record. That record has already been
        // handed over, so it is kept, and the run ends before its third step.
        if (saved.size() == 2) cancel = true;
      },
      cancel, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_EQ(saved, (std::vector<std::string>{"decomposition", "investigation"}));
  EXPECT_TRUE(host.structured_prompts.empty());  // the produce step never started
}

TEST(ExecuteProcess, CancelBeforeEachSection) {
  for (Phase stop_in : {Phase::Produce, Phase::Verify}) {
    ScriptedModelHost host;
    answer_by_prompt(host);
    std::atomic<bool> cancel{false};
    // The copy must be made before the handler is replaced, since the new one passes its prompts
    // on to it. Calling through the host instead would make the handler call itself without end.
    const auto answer = host.compose_by_prompt;
    host.compose_by_prompt = [&](std::string_view prompt) {
      const bool verifying = contains(prompt, "Check section");
      // Raises the flag during the first call of the chosen step: the first draft for Produce, or
      // the first section check for Verify. That call still gets its answer.
      if (verifying == (stop_in == Phase::Verify)) cancel = true;
      return answer(prompt);
    };
    std::vector<std::string> saved;
    const auto r = execute_process(
        input_of(ProcessBinding::Research, 5), mission_of(), host,
        [&](const PhaseRecord& rec) { saved.push_back(rec.wire_name); }, cancel, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "process cancelled");
    // One section was written (or checked), then the flag stopped the step.
    EXPECT_EQ(host.compose_prompts.size(), stop_in == Phase::Produce ? 1u : 4u);
    // The step that was interrupted leaves no record. Stopping in drafting keeps the three
    // structured steps, and stopping in verification keeps drafting as well.
    EXPECT_EQ(saved.size(), stop_in == Phase::Produce ? 3u : 4u);
  }
}

// ----------------------------------------------------------------------- structured step

TEST(ExecuteProcess, StructuredStepRetriesOnceWithTheReframe) {
  const auto provider = ModelCallError::provider("connection reset");
  // The replies are used up by the first structured step. The other fields say how many calls it
  // makes, whether a plan comes out of it, and whether the phase is reported to the host as unmet.
  struct Row {
    std::string name;
    std::vector<ScriptedReply> replies;
    size_t calls;
    bool parsed;
    bool unmet;
  };
  // An answer that cannot be read is asked for once more, and a second one marks the phase as
  // unmet. An error from the host is treated differently: it is not tried again and does not mark
  // the phase, even when it strikes on the retry. In none of these cases does the run fail.
  const std::vector<Row> rows = {
      {"parses", {{std::string(kPlanAnswer), std::nullopt, 1, 0}}, 1, true, false},
      {"reframed",
       {{"not json", std::nullopt, 1, 0}, {std::string(kPlanAnswer), std::nullopt, 1, 0}},
       2,
       true,
       false},
      {"twice unreadable",
       {{"{\"thesis\": 1}", std::nullopt, 1, 0},
        {"```json\n{\"tracks\": []}\n```", std::nullopt, 1, 0}},
       2,
       false,
       true},
      {"host error", {{"", provider, 1, 1}}, 1, false, false},
      {"error on the retry", {{"nope", std::nullopt, 1, 0}, {"", provider, 1, 1}}, 2, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModelHost host;
    answer_by_prompt(host);
    // Scripted replies are used before the handler by prompt, which goes on answering the later
    // structured steps once these have run out.
    host.structured_replies.assign(row.replies.begin(), row.replies.end());
    const Outcome o = run(input_of(ProcessBinding::Research, 5), mission_of(), host);
    ASSERT_TRUE(o.result) << error_text(o);
    const auto& records = o.result->phases_completed;
    // Frame's own calls, then one each for decompose and gather.
    ASSERT_EQ(host.structured_prompts.size(), row.calls + 2);
    // The second prompt is the first one wrapped in the reframe slot, so the model sees the whole
    // request again.
    if (row.calls == 2) {
      EXPECT_EQ(host.structured_prompts[1],
                render_slot("executor.reframe", {{"prompt", host.structured_prompts[0]}}));
    }
    EXPECT_EQ(host.unmet_phases,
              row.unmet ? std::vector<std::string>{"framing"} : std::vector<std::string>{});
    const PhaseRecord& frame = records[0];
    EXPECT_EQ(frame.structured.has_value(), row.parsed);
    EXPECT_EQ(o.result->plan.has_value(), row.parsed);
    if (row.parsed) {
      // The sections keep the numbers the plan gave them, so §1 appears twice, once for each
      // track.
      EXPECT_EQ(frame.artifact_excerpt,
                "Investigation plan — thesis: Fatigue cracking went unnoticed\n2 track(s), 3 "
                "planned section(s): §1 Causes; §2 Timeline; §1 Response");
      EXPECT_EQ(records[3].sections.size(), 3u);
    } else {
      EXPECT_EQ(frame.artifact_excerpt, "[Framing] Why did the bridge fail?");
      // Without a plan, produce and verify run as single steps.
      EXPECT_TRUE(records[3].sections.empty());
      EXPECT_TRUE(records[4].sections.empty());
      // One call for each of the two steps, where a plan with three sections would have led to
      // six. Both also ask for hypotheses, which the section calls do not.
      EXPECT_EQ(host.compose_prompts.size(), 2u);
      EXPECT_EQ(host.hypotheses_calls, 2u);
      EXPECT_EQ(o.result->artifact, records[4].artifact_excerpt);
    }
  }
}

TEST(ExecuteProcess, StructuredOutputsOfEachVariant) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  const Outcome o = run(input_of(ProcessBinding::Research, 4), mission_of(), host);
  ASSERT_TRUE(o.result);
  const auto& records = o.result->phases_completed;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].artifact_excerpt,
            "Evidence base — context: A steel truss bridge\n2 established fact(s), 1 "
            "stakeholder(s), 1 source(s) of truth, 0 open contradiction(s).");
  EXPECT_TRUE(records[0].sources.profiles.empty());
  EXPECT_EQ(records[1].artifact_excerpt,
            "Profiled 2 source(s): NTSB report (primary); Local paper (corroborating)");
  // A sources output is also the record's bundle, without passages.
  EXPECT_EQ(records[1].sources.profiles.size(), 2u);
  EXPECT_EQ(o.result->sources, records[1].sources);
  // Drafting is a pass-through step at this depth, so its text is the phase name and the topic.
  // The one compose call goes to the step after it.
  EXPECT_EQ(records[2].artifact_excerpt, "[Drafting] Why did the bridge fail?");
  EXPECT_EQ(o.result->evidence_base->stakeholders, std::vector<std::string>{"city"});
  // At depth 4 no step asks for a plan, so the output has none although the host could have
  // supplied it.
  EXPECT_FALSE(o.result->plan.has_value());
}

TEST(ExecuteProcess, CodingProduceKeepsTheChangeSet) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  const Outcome o = run(input_of(ProcessBinding::Coding, 1), mission_of(), host);
  ASSERT_TRUE(o.result);
  const PhaseRecord& produce = o.result->phases_completed[0];
  // The record holds a short summary that names the files, while the run's artifact below holds
  // the full text with the diffs.
  EXPECT_EQ(produce.artifact_excerpt, "Change-set — Guard the gate\n1 file(s): src/gate.rs");
  // The line break in the intent has become a blank and the "./" is gone from the path. The blank
  // lines after the diff are reduced to a single line feed.
  EXPECT_EQ(o.result->artifact,
            "Change-set: Guard the gate\n\nFiles:\n- src/gate.rs — [PROPOSED] Check the flag "
            "first.\n\n--- a/src/gate.rs\n+++ b/src/gate.rs\n@@ -1,3 +1,3 @@\n fn gate() {\n-    "
            "open()\n+    check()\n }\n");
  // The produce prompt asks for the change-set example.
  EXPECT_TRUE(contains(host.structured_prompts[0], change_set_example()));
}

TEST(ExecuteProcess, CodingWithoutChangeSetTakesTheLastFabricText) {
  struct Row {
    int depth;
    std::string artifact_from;  // wire name of the record whose excerpt is the artifact
  };
  // At depth 1 no compose call is made, so the text of the drafting step itself is the artifact.
  // At depths 2 and 6 it comes from verification.
  for (const Row& row : std::vector<Row>{{1, "drafting"}, {2, "verification"},
                                         {6, "verification"}}) {
    ScriptedModelHost host;
    answer_by_prompt(host);
    // Replaces the usual handler, so the retry is unreadable too and no change set can come out.
    host.structured_by_prompt = [](std::string_view) { return std::string("no object"); };
    const Outcome o = run(input_of(ProcessBinding::Coding, row.depth), mission_of(), host);
    ASSERT_TRUE(o.result);
    EXPECT_FALSE(o.result->change_set.has_value());
    // The phase is reported once, although two answers were unreadable.
    EXPECT_EQ(host.unmet_phases, std::vector<std::string>{"drafting"});
    for (const auto& r : o.result->phases_completed) {
      if (r.wire_name == row.artifact_from) {
        EXPECT_EQ(o.result->artifact, r.artifact_excerpt);
      }
    }
  }
}

// ------------------------------------------------------------------ per-section phases

TEST(ExecuteProcess, ProduceWritesOneSectionPerPlannedSection) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  // Three replies in the order of the sections. The second is blank and must count as 0 words; in
  // the third the words are parted by U+2003, a space outside ASCII, and must count as 2.
  host.compose_replies = {{"First body text", std::nullopt, 1, 0},
                          {"  ", std::nullopt, 1, 0},
                          {"Third\u2003body", std::nullopt, 1, 0}};
  const Outcome o = run(input_of(ProcessBinding::Research, 6), mission_of(), host);
  ASSERT_TRUE(o.result);
  const PhaseRecord& produce = o.result->phases_completed[3];
  EXPECT_EQ(produce.artifact_excerpt,
            "Drafted 3 section(s): §1 Causes; §2 Timeline; §1 Response");
  ASSERT_EQ(produce.sections.size(), 3u);
  const SectionRecord& first = produce.sections[0];
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.title, "Causes");
  EXPECT_EQ(first.body, "First body text");
  // The summary is taken from the plan and not from the answer.
  EXPECT_EQ(first.summary, "Why the girder cracked");
  EXPECT_EQ(first.word_count, 3u);
  // A draft is unverified until the verification step has checked it.
  EXPECT_FALSE(first.verified);
  EXPECT_EQ(produce.sections[1].word_count, 0u);
  EXPECT_EQ(produce.sections[2].word_count, 2u);
  EXPECT_EQ(produce.sections[2].summary, "");
  EXPECT_FALSE(produce.structured.has_value());
  EXPECT_TRUE(produce.sources.profiles.empty());

  // Each section prompt is the step prompt, a blank line and the filled slot.
  const std::string step_prompt = compose_phase_prompt(build_research_prompt(
      PhaseInputs{mission_of(), std::span<const PhaseRecord>(o.result->phases_completed.data(), 3)},
      Phase::Produce));
  EXPECT_EQ(host.compose_prompts[0],
            step_prompt + "\n\n" +
                render_slot("executor.produce_section",
                            {{"number", "1"},
                             {"title", "Causes"},
                             {"summary", "Why the girder cracked"},
                             {"lead_source", "NTSB report"},
                             {"target_words", "800"},
                             {"receipts", "ntsb-report, inspection-log"},
                             {"citations", "ntsb"}}));
  // The third planned section has just a number and a title, so this prompt shows what stands in
  // for missing fields, such as a target of 1200 words.
  EXPECT_EQ(host.compose_prompts[2],
            step_prompt + "\n\n" +
                render_slot("executor.produce_section", {{"number", "1"},
                                                         {"title", "Response"},
                                                         {"summary", "(none given)"},
                                                         {"lead_source", "(unassigned)"},
                                                         {"target_words", "1200"},
                                                         {"receipts", "(none)"},
                                                         {"citations", "(none)"}}));
  EXPECT_TRUE(host.compose_analyses[0].hypotheses.empty());  // no fabric per section
  EXPECT_EQ(host.hypotheses_calls, 0u);
}

// The check of a section answers with its gaps or "OK"; its words never become the section.
// "OK" keeps the draft; a list of gaps has the draft revised, and the revision is the body.
TEST(ExecuteProcess, VerifySectionKeepsOrRevisesTheDraftAndNeverTakesTheCheck) {
  const std::string gaps = "- The 40 kWh figure has no source.\n- Winter load is missing.";
  // The first section's check, the revision it may lead to, and the state in which the section
  // must end up.
  struct Row {
    std::string name;
    ScriptedReply check;
    std::optional<ScriptedReply> revision;  // asked only when the check lists gaps
    bool verified;
    std::string body;
  };
  // An approval counts when the answer is OK after blanks, emphasis and a full stop are ignored,
  // and when the counters show a new call without a failure. The two numbers in a reply feed those
  // counters: 2 and 1 mean that one try failed, and 0 and 0 that no call was made, so neither
  // verifies. A blank answer does not verify either, and a failed revision leaves the draft in
  // place.
  const std::vector<Row> rows = {
      {"OK keeps the draft", {"OK", std::nullopt, 1, 0}, std::nullopt, true, "draft one"},
      {"OK with emphasis and a full stop", {" **OK.** ", std::nullopt, 1, 0}, std::nullopt, true,
       "draft one"},
      {"gaps drive a revision", {gaps, std::nullopt, 1, 0},
       ScriptedReply{"revised body with sources", std::nullopt, 1, 0}, true,
       "revised body with sources"},
      {"a revision that fails keeps the draft", {gaps, std::nullopt, 1, 0},
       ScriptedReply{"thesis", std::nullopt, 1, 1}, false, "draft one"},
      {"a check after a failed try", {"OK", std::nullopt, 2, 1}, std::nullopt, false,
       "draft one"},
      {"no new call", {"OK", std::nullopt, 0, 0}, std::nullopt, false, "draft one"},
      {"blank answer", {" \u00a0", std::nullopt, 1, 0}, std::nullopt, false, "draft one"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModelHost host;
    answer_by_prompt(host);
    // Three drafts, then the first section's check (and its revision); the other sections'
    // checks are answered by answer_by_prompt.
    host.compose_replies = {{"draft one", std::nullopt, 1, 0},
                            {"draft two", std::nullopt, 1, 0},
                            {"draft three", std::nullopt, 1, 0},
                            row.check};
    if (row.revision) host.compose_replies.push_back(*row.revision);
    const Outcome o = run(input_of(ProcessBinding::Research, 5), mission_of(), host);
    ASSERT_TRUE(o.result);
    const PhaseRecord& verify = o.result->phases_completed[4];
    ASSERT_EQ(verify.sections.size(), 3u);
    const SectionRecord& first = verify.sections[0];
    EXPECT_EQ(first.verified, row.verified);
    EXPECT_EQ(first.body, row.body);
    // The count follows the final body: "draft one" has 2 words and "revised body with sources"
    // has 4, so a revision must recount.
    EXPECT_EQ(first.word_count, row.body == "draft one" ? 2u : 4u);
    EXPECT_NE(first.body, row.check.text);
    // The second section is checked through the prompt handler, which answers OK, so trouble in
    // the first section does not spread to it.
    EXPECT_TRUE(verify.sections[1].verified);
    EXPECT_EQ(verify.artifact_excerpt,
              "Verified 3 section(s): §1 Causes; §2 Timeline; §1 Response");
    // The verify prompt of a section shows its current body.
    EXPECT_TRUE(contains(host.compose_prompts[3],
                         render_slot("executor.verify_section", {{"number", "1"},
                                                                 {"title", "Causes"},
                                                                 {"body", "draft one"}})));
    if (row.revision) {
      // The revision is asked of the draft, with the gaps the check listed.
      EXPECT_TRUE(contains(host.compose_prompts[4], "Current result:\ndraft one"));
      EXPECT_TRUE(contains(host.compose_prompts[4], gaps));
    } else {
      // With no revision, the fifth prompt is the check of the second section.
      EXPECT_FALSE(contains(host.compose_prompts[4], "Current result:\ndraft one"));
    }
    // The final artifact is the checked sections.
    EXPECT_TRUE(o.result->artifact.starts_with("## Causes\n\n" + row.body + "\n\n## Timeline"));
  }
}

TEST(ExecuteProcess, VerifyWithoutCountersVerifiesNothing) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  // The host now reports no counters, so there is no evidence that a real call was made and an OK
  // is not enough to verify.
  host.counters.reset();
  const Outcome o = run(input_of(ProcessBinding::Research, 5), mission_of(), host);
  ASSERT_TRUE(o.result);
  for (const auto& s : o.result->phases_completed[4].sections) EXPECT_FALSE(s.verified);
  // The checked sections equal the drafts in full, since the OK answers changed neither body nor
  // mark.
  EXPECT_EQ(o.result->phases_completed[4].sections, o.result->phases_completed[3].sections);
}

TEST(ExecuteProcess, UntitledSectionsJoinAsTheirBodies) {
  ScriptedModelHost host;
  answer_by_prompt(host);
  host.structured_by_prompt = [](std::string_view prompt) -> std::string {
    if (contains(prompt, plan_example())) {
      // The first title is a single blank, which must be treated as no title: the section appears
      // as its bare body, without an empty heading.
      return R"({"thesis": "T", "tracks": [{"title": "t", "sections": [
                   {"number": 1, "title": " "}, {"number": 2, "title": "Named"}]}]})";
    }
    return "{}";
  };
  // Two drafts, then two blank checks that made no call. The drafts are kept unverified and still
  // form the artifact.
  host.compose_replies = {{"body one", std::nullopt, 1, 0}, {"body two", std::nullopt, 1, 0},
                          {"", std::nullopt, 0, 0}, {"", std::nullopt, 0, 0}};
  const Outcome o = run(input_of(ProcessBinding::Research, 5), mission_of(), host);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->artifact, "body one\n\n## Named\n\nbody two");
}

// ------------------------------------------------------------------- template floor host

TEST(ExecuteProcess, TemplateFloorRecordsPassThroughTexts) {
  for (auto binding : {ProcessBinding::Research, ProcessBinding::Coding}) {
    // Runs one past the valid depths on both sides, so the refusal is checked for this host as
    // well.
    for (int depth = 0; depth <= 7; ++depth) {
      SCOPED_TRACE(std::string(to_text(binding)) + " depth " + std::to_string(depth));
      TemplateFloorHost host;
      std::atomic<bool> cancel{false};
      // An empty function is passed for the callback, so a run must also work when nobody takes
      // the records.
      const auto r = execute_process(input_of(binding, depth), mission_of(), host, {}, cancel,
                                     std::nullopt);
      if (depth == 0 || depth == 7) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, EngineError::Kind::InvalidProcessDepth);
        continue;
      }
      ASSERT_TRUE(r) << r.error().to_string();
      for (const auto& rec : r->phases_completed) {
        // This host gives no structured output, so such a step falls back to its phase name and
        // the topic, and the run goes on. With no plan there are no sections either.
        if (rec.primitive == Primitive::StructuredCompletion) {
          EXPECT_EQ(rec.artifact_excerpt,
                    "[" + rec.display_name + "] Why did the bridge fail?");
          EXPECT_FALSE(rec.structured.has_value());
        }
        EXPECT_TRUE(rec.sections.empty());
      }
      EXPECT_FALSE(r->plan || r->evidence_base || r->change_set);
      // Even without a plan, evidence or a change set, a run must end with some text.
      EXPECT_FALSE(r->artifact.empty());
    }
  }
}

TEST(ExecuteProcess, TemplateFloorVerifiesNoSection) {
  // A plan and drafts from an earlier, model-backed attempt; the floor host checks them.
  ScriptedModelHost scripted;
  answer_by_prompt(scripted);
  const EngineInput input = input_of(ProcessBinding::Research, 6);
  const Outcome earlier = run(input, mission_of(), scripted);
  ASSERT_TRUE(earlier.result);
  ResumePrefix prefix;
  // The first four records reach as far as drafting, so the plan and the three drafts are there
  // and verification works section by section on the floor host.
  prefix.phases.assign(earlier.result->phases_completed.begin(),
                       earlier.result->phases_completed.begin() + 4);
  prefix.resume_phase = "verification";
  TemplateFloorHost host;
  const Outcome o = run(input, mission_of(), host, prefix);
  ASSERT_TRUE(o.result) << error_text(o);
  const PhaseRecord& verify = o.result->phases_completed[4];
  ASSERT_EQ(verify.sections.size(), 3u);
  for (const auto& s : verify.sections) EXPECT_FALSE(s.verified);
  // The sections pass through untouched, so the earlier drafts are not replaced by template text.
  EXPECT_EQ(verify.sections, earlier.result->phases_completed[3].sections);
}

// ----------------------------------------------------------------------- small texts

TEST(ExecutorTexts, SummarizeSectionsTextOrJoinOrNone) {
  SectionRecord a, b;
  a.number = 1;
  a.title = "Causes";
  b.number = 2;
  b.title = "Timeline";
  EXPECT_EQ(summarize_sections("Drafted", {a, b}),
            "Drafted 2 section(s): §1 Causes; §2 Timeline");
  // With no sections the line still ends in a colon and a blank.
  EXPECT_EQ(summarize_sections("Verified", {}), "Verified 0 section(s): ");
  // Text that is not blank comes back as it is, with its outer blanks. The fallback applies to
  // text made of white space, including U+3000, and to empty text.
  EXPECT_EQ(text_or(" x ", "f"), " x ");
  EXPECT_EQ(text_or(" \u3000\n", "f"), "f");
  EXPECT_EQ(text_or("", "f"), "f");
  EXPECT_EQ(join_or_none({}), "(none)");
  EXPECT_EQ(join_or_none({"a"}), "a");
  // An empty entry keeps its place between the commas; just an empty list gives "(none)".
  EXPECT_EQ(join_or_none({"a", "", "b"}), "a, , b");
}

FileChange change(std::string path, std::string intent, std::string diff) {
  FileChange f;
  f.path = std::move(path);
  f.intent = std::move(intent);
  f.diff = std::move(diff);
  return f;
}

TEST(ExecutorTexts, ChangeSetText) {
  struct Row {
    std::string summary;
    std::vector<FileChange> files;
    std::string text;
  };
  // Parts that are missing leave out their heading, so a blank summary with no files gives an
  // empty text. The path .\b/x.c comes out as x.c, with both the dot part and the b/ removed. Each
  // diff ends in exactly one line feed, whether it came with two or none.
  const std::vector<Row> rows = {
      {"  Fix   gate ", {}, "Change-set: Fix gate\n\n"},
      {" ", {}, ""},
      {"", {change("src/a.rs", " \t", "--- a/src/a.rs\n+++ b/src/a.rs\n")},
       "Files:\n- src/a.rs\n\n--- a/src/a.rs\n+++ b/src/a.rs\n"},
      {"S",
       {change(" .\\b/x.c ", " Two\n words ", "d1\n\n"), change("y", "", "d2")},
       "Change-set: S\n\nFiles:\n- x.c — Two words\n- y\n\nd1\nd2\n"},
  };
  for (const auto& row : rows) {
    ChangeSet c;
    c.summary = row.summary;
    c.files = row.files;
    EXPECT_EQ(change_set_text(c), row.text);
  }
}

TEST(ExecutorTexts, ErrorTexts) {
  // The number is shown for an invalid depth, while the resume and composition errors show their
  // detail text after a fixed prefix.
  EXPECT_EQ((EngineError{EngineError::Kind::InvalidProcessDepth, 7, ""}).to_string(),
            "invalid process depth: 7");
  EXPECT_EQ((EngineError{EngineError::Kind::Cancelled, 0, ""}).to_string(), "process cancelled");
  EXPECT_EQ((EngineError{EngineError::Kind::InvalidResume, 0, "d"}).to_string(),
            "invalid resume: d");
  EXPECT_EQ((EngineError{EngineError::Kind::Composition, 0, "d"}).to_string(),
            "composition error: d");
}

}  // namespace
}  // namespace kibo::core
