/*
 * Pins the phase ladders, the primitives that run one phase, the edit slots that revise a phase's
 * text, and the helpers that turn topics and structured results into text. A ScriptedModelHost
 * takes the model's place: it answers compose calls with a queued reply or with "composed 1",
 * "composed 2" and so on, and records the prompts and analyses it was given. The tests therefore
 * check both the returned PhaseResult and the host's counters. Loops that run a primitive build a
 * new host on each pass, because counters and reply numbers carry on from call to call.
 */
#include "core/engine/research.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/engine_text/engine_text.h"
#include "core/reasoning/controls.h"
#include "tests/support/scripted_model_host.h"

namespace kibo::core {
namespace {

using test::ScriptedModelHost;
using test::ScriptedReply;

SourceProfile profile(std::string name, SourceRole role) {
  SourceProfile p;
  p.name = std::move(name);
  p.role = role;
  return p;
}

FileChange file_change(std::string path, std::string diff) {
  FileChange f;
  f.path = std::move(path);
  f.diff = std::move(diff);
  return f;
}

ChangeSet change_set(std::string summary, std::vector<FileChange> files) {
  ChangeSet c;
  c.summary = std::move(summary);
  c.files = std::move(files);
  return c;
}

// "D:sc, G:rf each": a ladder as the tables write it.
std::string ladder_text(const Ladder& ladder) {
  // Both tables are indexed by the enumerator's numeric value, so their order has to follow the
  // declarations of Phase and Primitive. An enumerator added or moved there without a matching
  // change here prints a wrong name or reads past the end of the array.
  static constexpr std::string_view kPhase[] = {"F", "D", "G", "P", "V", "C"};
  static constexpr std::string_view kPrimitive[] = {"pt", "rf", "sc"};
  std::string out;
  for (const auto& s : ladder) {
    // The separator goes before every step but the first, so an empty ladder gives an empty
    // string, which is what the out-of-range depths expect.
    if (!out.empty()) out += ", ";
    out += kPhase[static_cast<size_t>(s.phase)];
    out += ":";
    out += kPrimitive[static_cast<size_t>(s.primitive)];
    if (s.per_section) out += " each";
  }
  return out;
}

TEST(PhaseLadder, BothBindingsAtEveryDepth) {
  struct Row {
    // Held as int so that a failing row prints its depth as a number; a uint8_t would be streamed
    // as a character.
    int depth;
    std::string research;
    std::string coding;
    std::string coding_table;  // coding_phase_ladder, before produce becomes structured
  };
  // Depths 1 to 6 have ladders, while 0, 7 and 255 give empty ones instead of being clamped to the
  // nearest depth. The ladders are not cumulative: depth 2 ends in V:rf, and depth 3 has only the
  // produce step. Between the two coding columns only the primitive of P differs, so P:pt at depth
  // 2 and P:rf at depth 3 both become P:sc.
  const std::vector<Row> rows = {
      {0, "", "", ""},
      {1, "P:rf", "P:sc", "P:pt"},
      {2, "P:rf, V:rf", "P:sc, V:rf", "P:pt, V:rf"},
      {3, "P:rf", "P:sc", "P:rf"},
      {4, "D:sc, G:sc, P:pt, V:rf", "D:pt, G:rf, P:sc, V:rf", "D:pt, G:rf, P:pt, V:rf"},
      {5, "F:sc, D:sc, G:sc, P:rf each, V:rf each", "F:pt, D:pt, G:rf, P:sc, V:rf",
       "F:pt, D:pt, G:rf, P:pt, V:rf"},
      {6, "F:sc, D:sc, G:sc, P:rf each, V:rf each, C:pt", "F:pt, D:pt, G:rf, P:sc, V:rf, C:pt",
       "F:pt, D:pt, G:rf, P:pt, V:rf, C:pt"},
      {7, "", "", ""},
      {255, "", "", ""},
  };
  for (const auto& row : rows) {
    const auto depth = static_cast<uint8_t>(row.depth);
    EXPECT_EQ(ladder_text(phase_ladder(ProcessBinding::Research, depth)), row.research)
        << "research " << row.depth;
    // This function has to agree with the research binding at every depth, the empty ones
    // included, so both are held against the same column.
    EXPECT_EQ(ladder_text(phases_for_process_depth(depth)), row.research) << row.depth;
    EXPECT_EQ(ladder_text(phase_ladder(ProcessBinding::Coding, depth)), row.coding)
        << "coding " << row.depth;
    EXPECT_EQ(ladder_text(coding_phase_ladder(depth)), row.coding_table) << row.depth;
  }
}

TEST(PhaseLadder, PrimitiveNamesOfMessages) {
  EXPECT_EQ(primitive_type_name(Primitive::PassThrough), "PassThrough");
  EXPECT_EQ(primitive_type_name(Primitive::ReasoningFabric), "ReasoningFabric");
  EXPECT_EQ(primitive_type_name(Primitive::StructuredCompletion), "StructuredCompletion");
}

TEST(PhaseRecordBuilding, NamesFromThePhaseAndNoStructuredOutput) {
  SourceBundle sources;
  sources.profiles.push_back(profile("Archive", SourceRole::Primary));
  SectionRecord section;
  section.number = 2;
  section.title = "Timeline";
  section.body = "b";
  // Only the primitive, phase, texts, sources and sections are passed in; the two names checked
  // below are derived from the phase.
  const PhaseRecord r = new_phase_record(Primitive::ReasoningFabric, Phase::Verify, "checked",
                                         "SETTLED-HALF", sources, {section});
  EXPECT_EQ(r.phase, Phase::Verify);
  // The wire name is lower case and the display name capitalised. They are not interchangeable:
  // edit slots are matched against the wire name, while prompts and pass-through text show the
  // display name.
  EXPECT_EQ(r.wire_name, "verification");
  EXPECT_EQ(r.display_name, "Verification");
  EXPECT_EQ(r.primitive, Primitive::ReasoningFabric);
  EXPECT_EQ(r.artifact_excerpt, "checked");
  EXPECT_EQ(r.calibration_label, "SETTLED-HALF");
  EXPECT_EQ(r.sources, sources);
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0], section);
  EXPECT_FALSE(r.structured.has_value());
}

TEST(RunPrimitive, FabricThenCompose) {
  ScriptedModelHost host;
  // A queued reply replaces the numbered default, so the result can be traced to this compose
  // call.
  host.compose_replies.push_back(ScriptedReply{"the draft", std::nullopt, 1, 0});
  const PhaseResult r = run_primitive(Primitive::ReasoningFabric, host, "Topic", "the prompt",
                                      "adversarial", "run-7", Phase::Produce, false);
  // Comparing the whole value also pins the two members after the text as empty.
  EXPECT_EQ(r, (PhaseResult{"the draft", std::nullopt, {}}));
  EXPECT_EQ(host.hypotheses_calls, 1u);
  EXPECT_EQ(host.challenge_calls, 1u);
  // Stops the test before the recorded vectors are indexed, since element 0 exists only if compose
  // was called.
  ASSERT_EQ(host.compose_prompts.size(), 1u);
  EXPECT_EQ(host.compose_topics[0], "Topic");
  EXPECT_EQ(host.compose_prompts[0], "the prompt");
  // The analysis handed to compose carries the caller's run id and attack profile, with the topic
  // as its claim. The host gives a single hypothesis, so the ranking can only pick H1.
  const ReasoningRun& analysis = host.compose_analyses[0];
  EXPECT_EQ(analysis.run_id, "run-7");
  EXPECT_EQ(analysis.claim, "Topic");
  EXPECT_EQ(analysis.attack_profile, "adversarial");
  ASSERT_EQ(analysis.hypotheses.size(), 1u);
  EXPECT_EQ(analysis.ranking.winner.id, "H1");
}

TEST(RunPrimitive, PerSectionComposesOverAnEmptyAnalysis) {
  ScriptedModelHost host;
  const PhaseResult r = run_primitive(Primitive::ReasoningFabric, host, "Bridge collapse",
                                      "Write section 1", "balanced", "run-9", Phase::Produce,
                                      true);
  // The final argument, true, selects the per-section path: it goes straight to compose, so there
  // is one numbered reply and neither a hypotheses nor a challenge call.
  EXPECT_EQ(r.text, "composed 1");
  EXPECT_EQ(host.hypotheses_calls, 0u);
  EXPECT_EQ(host.challenge_calls, 0u);
  ASSERT_EQ(host.compose_analyses.size(), 1u);
  const ReasoningRun& a = host.compose_analyses[0];
  EXPECT_EQ(a.run_id, "run-9");
  EXPECT_EQ(a.claim, "Bridge collapse");
  // With no fabric run to supply a context, the section's prompt takes that place, and the
  // assumption catalog below is computed from the same topic and prompt.
  EXPECT_EQ(a.context, "Write section 1");
  EXPECT_TRUE(a.hypotheses.empty());
  EXPECT_TRUE(a.critiques.empty());
  // The ranking must equal what ranking nothing returns, so the empty analysis has the same form
  // as one that went through the ranker.
  EXPECT_EQ(a.ranking, rank_hypotheses({}, {}));
  EXPECT_EQ(a.catalog, assumption_catalog("Bridge collapse", "Write section 1"));
  // The caller passed "balanced", yet the profile stays empty, because no challenge was run under
  // it.
  EXPECT_TRUE(a.attack_profile.empty());
  EXPECT_TRUE(a.trace.empty());
}

TEST(RunPrimitive, PerSectionWithoutIdGetsFreshUuid) {
  ScriptedModelHost host;
  // The empty string before the phase is the run id. Two identical calls are made so that a fixed
  // or cached fallback id would show up as a repeat.
  run_primitive(Primitive::ReasoningFabric, host, "t", "p", "", "", Phase::Verify, true);
  run_primitive(Primitive::ReasoningFabric, host, "t", "p", "", "", Phase::Verify, true);
  // In a version 4 UUID the third group starts with the version digit 4, and the fourth with 8, 9,
  // a or b for the variant bits.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_EQ(host.compose_analyses.size(), 2u);
  EXPECT_TRUE(std::regex_match(host.compose_analyses[0].run_id, v4))
      << host.compose_analyses[0].run_id;
  EXPECT_NE(host.compose_analyses[0].run_id, host.compose_analyses[1].run_id);
}

TEST(RunPrimitive, PassThroughAndStructuredMakeNoCall) {
  for (auto primitive : {Primitive::PassThrough, Primitive::StructuredCompletion}) {
    ScriptedModelHost host;
    const PhaseResult r =
        run_primitive(primitive, host, "Why?", "p", "", "id", Phase::Converge, false);
    // The text is built from the phase's display name and the topic; the prompt "p" does not
    // appear in it. A structured completion gives the same placeholder here, and neither primitive
    // reaches the host.
    EXPECT_EQ(r, (PhaseResult{"[Convergence] Why?", std::nullopt, {}}));
    EXPECT_EQ(host.total_calls(), 0u);
  }
}

EditSlot slot(std::string after, std::string kind, std::string condition, std::string action) {
  EditSlot s;
  // The id has to be built before action is moved into its field below; after the move the
  // parameter's content is unspecified.
  s.id = "s-" + action;
  s.after = std::move(after);
  s.kind = std::move(kind);
  s.condition = std::move(condition);
  s.action = std::move(action);
  return s;
}

TEST(EditSlots, SelectionByPhaseConditionAndKind) {
  struct Row {
    std::string name;
    EditSlot edit_slot;
    ControlValues controls;
    bool revises;
  };
  const ControlValues on{{"autoRevision", json::Value(true)}};
  const ControlValues off{{"autoRevision", json::Value(false)}};
  // A slot revises only if its kind is "auto", its `after` equals the wire name of the phase with
  // case respected, and its condition holds. The condition is either the word "always" or the name
  // of a control whose value is the JSON boolean true: the text "true", the number 1 and a missing
  // control all count as off.
  const std::vector<Row> rows = {
      {"control true", slot("verification", "auto", "autoRevision", "tighten"), on, true},
      {"control false", slot("verification", "auto", "autoRevision", "tighten"), off, false},
      {"control missing", slot("verification", "auto", "autoRevision", "tighten"), {}, false},
      {"control text true",
       slot("verification", "auto", "autoRevision", "tighten"),
       ControlValues{{"autoRevision", json::Value("true")}},
       false},
      {"control number 1",
       slot("verification", "auto", "autoRevision", "tighten"),
       ControlValues{{"autoRevision", json::Value(uint64_t{1})}},
       false},
      {"always, control off", slot("verification", "auto", "always", "tighten"), off, true},
      {"human kind", slot("verification", "human", "always", "review"), on, false},
      {"other phase", slot("drafting", "auto", "always", "tighten"), on, false},
      {"display name is not the wire name", slot("Verification", "auto", "always", "t"), on,
       false},
  };
  for (const auto& row : rows) {
    ScriptedModelHost host;
    const PhaseResult r =
        apply_edit_slots(Primitive::ReasoningFabric, host, "T", "P", "", "id", Phase::Verify,
                         false, {row.edit_slot}, row.controls);
    // The first compose call is the phase itself and the second its revision, so a row that
    // revises returns "composed 2".
    EXPECT_EQ(host.compose_prompts.size(), row.revises ? 2u : 1u) << row.name;
    EXPECT_EQ(r.text, row.revises ? "composed 2" : "composed 1") << row.name;
    // A revision repeats the whole primitive, fabric included.
    EXPECT_EQ(host.hypotheses_calls, row.revises ? 2u : 1u) << row.name;
  }
}

TEST(EditSlots, AutoSlotsChainOverTheTextLeftBefore) {
  ScriptedModelHost host;
  // The human slot stands between two automatic ones to show that it is passed over without ending
  // the chain.
  const std::vector<EditSlot> slots = {
      slot("drafting", "auto", "always", "first"),
      slot("drafting", "human", "always", "skipped"),
      slot("drafting", "auto", "autoRevision", "second"),
  };
  const PhaseResult r =
      apply_edit_slots(Primitive::ReasoningFabric, host, "T", "Base prompt", "", "id",
                       Phase::Produce, true, slots, {{"autoRevision", json::Value(true)}});
  // One call for the phase and one for each of the two automatic slots. The size is asserted
  // because the prompts are indexed below.
  ASSERT_EQ(host.compose_prompts.size(), 3u);
  EXPECT_EQ(host.compose_prompts[0], "Base prompt");
  EXPECT_EQ(host.compose_prompts[1],
            render_slot("executor.auto_revision", {{"prompt", "Base prompt"},
                                                   {"action", "first"},
                                                   {"phase", "Drafting"},
                                                   {"artifact", "composed 1"}}));
  // The second slot revises the first one's text, still from the original prompt.
  EXPECT_EQ(host.compose_prompts[2],
            render_slot("executor.auto_revision", {{"prompt", "Base prompt"},
                                                   {"action", "second"},
                                                   {"phase", "Drafting"},
                                                   {"artifact", "composed 2"}}));
  EXPECT_EQ(r.text, "composed 3");
  EXPECT_FALSE(r.calibration_label.has_value());
}

TEST(EditSlots, BundledDocumentRevisesDraftsOnlyUnderAutoRevision) {
  // Uses the edit slots that ship with the controls, so a change to the bundled document can
  // change the counts expected here.
  const auto slots = bundled_controls().edit_slots;
  for (bool auto_revision : {false, true}) {
    ScriptedModelHost host;
    apply_edit_slots(Primitive::PassThrough, host, "T", "P", "", "id", Phase::Produce, false,
                     slots, {{"autoRevision", json::Value(auto_revision)}});
    EXPECT_EQ(host.total_calls(), 0u);  // a pass-through revision stays without calls
    ScriptedModelHost drafting;
    apply_edit_slots(Primitive::ReasoningFabric, drafting, "T", "P", "", "id", Phase::Produce,
                     true, slots, {{"autoRevision", json::Value(auto_revision)}});
    // Two prompts with the control on mean that exactly one bundled slot revises a draft; with it
    // off, none does.
    EXPECT_EQ(drafting.compose_prompts.size(), auto_revision ? 2u : 1u);
    ScriptedModelHost framing;  // the framing slot is for a human
    apply_edit_slots(Primitive::ReasoningFabric, framing, "T", "P", "", "id", Phase::Frame,
                     true, slots, {{"autoRevision", json::Value(auto_revision)}});
    EXPECT_EQ(framing.compose_prompts.size(), 1u);
  }
}

TEST(PassThroughText, DisplayNameAndTopic) {
  EXPECT_EQ(pass_through_text(Phase::Produce, "Why did the bridge fail?"),
            "[Drafting] Why did the bridge fail?");
  // Only a topic of length zero is replaced by "scaffold". The blank topic in the next check is
  // kept as it is, so its two spaces follow the separator's one.
  EXPECT_EQ(pass_through_text(Phase::Frame, ""), "[Framing] scaffold");
  EXPECT_EQ(pass_through_text(Phase::Gather, "  "), "[Investigation]   ");
}

TEST(CollapseWhitespace, UnicodeWhiteSpace) {
  struct Row {
    std::string text;
    std::string collapsed;
    size_t words;
  };
  const std::vector<Row> rows = {
      {"", "", 0},
      {" \t\n ", "", 0},
      {"  Fix  gate ", "Fix gate", 2},
      {"a\u00a0b\u2003c\u3000d\u0085e\u2029f", "a b c d e f", 6},
      {"zero\u200bwidth", "zero\u200bwidth", 1},  // not white space
      {"bad\xff \xfe", "bad\xff \xfe", 2},         // invalid bytes stay word bytes
  };
  for (const auto& row : rows) {
    EXPECT_EQ(collapse_whitespace(row.text), row.collapsed) << row.text;
    EXPECT_EQ(word_count(row.text), row.words) << row.text;
  }
}

// Builds one track per inner list, from pairs of section number and title. The thesis is fixed to
// "T" and every track has the same title, which the summary does not show.
Plan plan_of(std::vector<std::vector<std::pair<int64_t, std::string>>> tracks) {
  Plan plan;
  plan.thesis = "T";
  for (auto& t : tracks) {
    Track track;
    track.title = "track";
    for (auto& [n, title] : t) {
      SectionPlan section;
      section.title = title;
      section.number = n;
      track.sections.push_back(std::move(section));
    }
    plan.tracks.push_back(std::move(track));
  }
  return plan;
}

TEST(SummarizeStructured, AllFourVariants) {
  const FileChange a =
      file_change("src/a.rs", "--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-x\n+y\n");
  // Names the same file as `a` with a leading "./" and a different diff header. The summary lists
  // src/a.rs once, but its count of 2 is the number of entries, not of distinct paths.
  const FileChange a_again = file_change(
      "./src/a.rs", "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n");
  const FileChange b = file_change("lib/b.c", "--- /dev/null\n+++ b/lib/b.c\n");
  // Three timeline entries and one term are set although the summary reports neither. Sources of
  // truth are left empty to show that a zero count is still written.
  EvidenceBase evidence;
  evidence.context = "ctx";
  evidence.established_facts = {"f1", "f2"};
  evidence.stakeholders = {"s"};
  evidence.timeline = {"t1", "t2", "t3"};
  evidence.open_contradictions = {"c"};
  evidence.terminology = {"x"};
  // The type of the inner value picks the variant. Section counts run over all tracks, so 1 + 0 +
  // 2 gives 3, and repeated or negative numbers are printed as given. A source without a name
  // leaves a gap before its role. A change summary has its white space collapsed, and one that is
  // blank drops the dash as well.
  const std::vector<std::pair<StructuredOutput, std::string>> rows = {
      {{plan_of({{{1, "A"}, {2, "B"}}})},
       "Investigation plan — thesis: T\n1 track(s), 2 planned section(s): §1 A; §2 B"},
      {{plan_of({{{1, "A"}}, {}, {{1, "A"}, {-3, "C"}}})},
       "Investigation plan — thesis: T\n3 track(s), 3 planned section(s): §1 A; §1 A; §-3 C"},
      {{Plan{}},
       "Investigation plan — thesis: \n0 track(s), 0 planned section(s): "},
      {{evidence},
       "Evidence base — context: ctx\n2 established fact(s), 1 stakeholder(s), 0 source(s) of "
       "truth, 1 open contradiction(s)."},
      {{StructuredOutput::Sources{profile("Archive", SourceRole::Primary),
                                  profile("Blog", SourceRole::Adversarial),
                                  profile("", SourceRole::Other)}},
       "Profiled 3 source(s): Archive (primary); Blog (adversarial);  (other)"},
      {{StructuredOutput::Sources{}}, "Profiled 0 source(s): "},
      {{change_set("  Fix \n the\u00a0gate ", {a, a_again})},
       "Change-set — Fix the gate\n2 file(s): src/a.rs"},
      {{change_set(" \t", {b, a})}, "Change-set\n2 file(s): lib/b.c, src/a.rs"},
      {{change_set("Only", {})}, "Change-set — Only\n0 file(s): "},
  };
  for (const auto& [output, text] : rows) {
    EXPECT_EQ(summarize_structured(output), text);
  }
}

TEST(MentionsAlreadyVerified, KindsAndExclusions) {
  // Keywords match in either case and inside longer words: "Truncated" counts as Run because it
  // contains "run". The phrase "already verified" overrides them, so the first row gives no kind
  // although it also says "run".
  const std::vector<std::pair<std::string, std::optional<CheckKind>>> rows = {
      {"Already verified: run the tests", std::nullopt},
      {"Run the benchmark", CheckKind::Run},
      {"Cite the Source", CheckKind::Sources},
      {"Is it logically sound", CheckKind::Logic},
      {"Measure the latency", CheckKind::Measure},
      {"The claim as stated", CheckKind::Audit},
      {"Nothing here", std::nullopt},
      {"Truncated", CheckKind::Run},
  };
  for (const auto& [text, kind] : rows) EXPECT_EQ(mentions_already_verified(text), kind) << text;
}

}  // namespace
}  // namespace kibo::core
