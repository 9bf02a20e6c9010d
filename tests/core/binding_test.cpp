// Prompt bindings: whole prompts against hand-written golden texts, the fixed output formats,
// the parts of the body, the prior-phase lines of both bindings and the excerpt clip.
#include "core/engine/binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/plan.h"
#include "core/engine/sources.h"
#include "core/engine_text/engine_text.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line ends are compared byte for byte. A missing file is reported by
// name with EXPECT, because ASSERT cannot be used in a function that returns a value; the result
// is then empty and the caller's comparison fails as well.
std::string golden(std::string_view name) {
  std::ifstream in(fs::path(KIBO_SOURCE_DIR) / "tests/core/golden/prompts" / name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fills in the names that belong to the phase, as strings owned by the record, so a test can
// overwrite them afterwards to tell stored names from looked-up ones.
PhaseRecord record(Phase phase, Primitive primitive, std::string excerpt) {
  PhaseRecord r;
  r.phase = phase;
  r.wire_name = std::string(phase_wire_name(phase));
  r.display_name = std::string(phase_display_name(phase));
  r.primitive = primitive;
  r.artifact_excerpt = std::move(excerpt);
  return r;
}

// Leaves seed_artifact unset, so a prompt has no seed part unless the test assigns one.
MissionInput mission(std::string topic, std::string context) {
  MissionInput m;
  m.mission_id = "m-1";
  m.topic = std::move(topic);
  m.context = std::move(context);
  return m;
}

constexpr Phase kPhases[] = {Phase::Frame,   Phase::Decompose, Phase::Gather,
                             Phase::Produce, Phase::Verify,    Phase::Converge};

// ---------------------------------------------------------------- golden prompts

TEST(PromptBinding, ResearchFramePromptMatchesGolden) {
  const MissionInput m = mission("Why did the Texas grid fail in February 2021?",
                                 "For a policy briefing; keep it to the winter storm.");
  // The empty second member means no finished phases, so the prompt gets no "Prior phases" part.
  const PhasePrompt p = build_research_prompt({m, {}}, Phase::Frame);
  EXPECT_EQ(p.binding, ProcessBinding::Research);
  EXPECT_EQ(p.phase, Phase::Frame);
  EXPECT_EQ(compose_phase_prompt(p), golden("research_frame.txt"));
}

TEST(PromptBinding, ResearchPerSectionProducePromptMatchesGolden) {
  // The step prompt of a depth-6 produce phase: three structured phases before it, the
  // mission seeded from an earlier one.
  MissionInput m = mission("Why did the Texas grid fail in February 2021?",
                           "For a policy briefing.\n\n## Findings\nGas wellheads froze first.");
  // The same sentence also stands in the context. Context and seed are separate parts of the body,
  // so it is expected under both headings.
  m.seed_artifact = "Gas wellheads froze first.";
  const std::vector<PhaseRecord> done = {
      record(Phase::Frame, Primitive::StructuredCompletion,
             "Plan: Supply failed before demand peaked. (2 track(s), 3 section(s))"),
      record(Phase::Decompose, Primitive::StructuredCompletion,
             "Evidence base: 4 fact(s), 2 stakeholder(s)"),
      record(Phase::Gather, Primitive::StructuredCompletion, "Sources: 2 profile(s)"),
  };
  const PhasePrompt p = build_research_prompt({m, done}, Phase::Produce);
  EXPECT_EQ(compose_phase_prompt(p), golden("research_produce.txt"));
}

TEST(PromptBinding, CodingProducePromptMatchesGolden) {
  const MissionInput m = mission("Make the retry limit configurable", "Repository: acme/fetcher.");
  // The second excerpt holds a line break, so this case also covers a prior-phase entry that runs
  // over more than one line.
  const std::vector<PhaseRecord> done = {
      record(Phase::Frame, Primitive::PassThrough,
             "[Framing] Make the retry limit configurable"),
      record(Phase::Decompose, Primitive::ReasoningFabric,
             "Read the limit from the settings file.\nKeep 3 as the default."),
  };
  const PhasePrompt p = build_coding_prompt({m, done}, Phase::Produce);
  EXPECT_EQ(p.binding, ProcessBinding::Coding);
  EXPECT_EQ(compose_phase_prompt(p), golden("coding_produce.txt"));
}

// ---------------------------------------------------------------- output formats

TEST(PromptBinding, FixedOutputFormatsHaveTheirExactLengths) {
  struct Case {
    ProcessBinding binding;
    Phase phase;
    size_t bytes;
  };
  // The four pairs left out, research frame, decompose and gather and coding produce, take their
  // format from a structured example and are checked in the next test. Lengths count bytes, not
  // characters.
  const Case cases[] = {
      {ProcessBinding::Research, Phase::Produce, 82},
      {ProcessBinding::Research, Phase::Verify, 99},
      {ProcessBinding::Research, Phase::Converge, 74},
      {ProcessBinding::Coding, Phase::Frame, 67},
      {ProcessBinding::Coding, Phase::Decompose, 69},
      {ProcessBinding::Coding, Phase::Gather, 84},
      {ProcessBinding::Coding, Phase::Verify, 96},
      {ProcessBinding::Coding, Phase::Converge, 73},
  };
  const MissionInput m = mission("t", "");
  for (const Case& c : cases) {
    const PhasePrompt p = c.binding == ProcessBinding::Coding ? build_coding_prompt({m, {}}, c.phase)
                                                              : build_research_prompt({m, {}}, c.phase);
    EXPECT_EQ(p.output_format.size(), c.bytes)
        << to_text(c.binding) << " " << phase_id(c.phase) << ": " << p.output_format;
    // The prompt must carry the same text that phase_output_format gives, so the two ways to
    // obtain a format cannot drift apart.
    EXPECT_EQ(p.output_format, phase_output_format(c.binding, c.phase));
  }
  // A length alone would miss a change that keeps the byte count, so this format, the one with 82
  // bytes, is also spelled out.
  EXPECT_EQ(build_research_prompt({m, {}}, Phase::Produce).output_format,
            "Markdown sections with inline [VERIFIED]/[INFERENCE]/[UNCERTAIN] and [n] footnotes");
}

// These phases show an example as their output format, so the prompt must follow whatever the
// example function of that data type returns.
TEST(PromptBinding, StructuredPhasesAskForTheirExamples) {
  const MissionInput m = mission("t", "");
  EXPECT_EQ(build_research_prompt({m, {}}, Phase::Frame).output_format, plan_example());
  EXPECT_EQ(build_research_prompt({m, {}}, Phase::Decompose).output_format, evidence_example());
  EXPECT_EQ(build_research_prompt({m, {}}, Phase::Gather).output_format, sources_example());
  EXPECT_EQ(build_coding_prompt({m, {}}, Phase::Produce).output_format, change_set_example());
}

// Slot keys are built as binding, kind and phase id joined by dots. A phase whose id changes
// therefore needs its slots renamed for both bindings.
TEST(PromptBinding, RoleAndInstructionsComeFromTheBindingsSlots) {
  const MissionInput m = mission("t", "");
  for (Phase phase : kPhases) {
    const std::string id(phase_id(phase));
    const PhasePrompt r = build_research_prompt({m, {}}, phase);
    const PhasePrompt c = build_coding_prompt({m, {}}, phase);
    EXPECT_EQ(r.role, slot_text("research.role." + id));
    EXPECT_EQ(r.instructions, slot_text("research.instructions." + id));
    EXPECT_EQ(c.role, slot_text("coding.role." + id));
    EXPECT_EQ(c.instructions, slot_text("coding.instructions." + id));
    // The comparisons above would also hold if both sides were empty, so the research role is
    // checked for content, and the next check keeps the two bindings from sharing a role.
    EXPECT_FALSE(r.role.empty()) << id;
    EXPECT_NE(r.role, c.role) << id;
    EXPECT_EQ(r.phase, phase);
    EXPECT_EQ(c.phase, phase);
  }
}

// Compares function addresses: the lookup must return the builder itself, which the excerpt test
// below calls through this value.
TEST(PromptBinding, BindingValueFollowsTheProcessBinding) {
  EXPECT_EQ(prompt_binding(ProcessBinding::Coding), &build_coding_prompt);
  EXPECT_EQ(prompt_binding(ProcessBinding::Research), &build_research_prompt);
}

// ---------------------------------------------------------------- body parts

TEST(PromptBinding, BodyHoldsOnlyThePartsThatApply) {
  const std::string ins = slot_text("research.instructions.verify");
  const std::string fmt = phase_output_format(ProcessBinding::Research, Phase::Verify);
  // Instructions and format close every body in this test, whichever optional parts come before
  // them. The order is context, seed, prior phases, then this tail, with a blank line between
  // parts.
  const std::string tail = "Phase instructions:\n" + ins + "\n\nRequired output format:\n" + fmt;
  const std::vector<PhaseRecord> one = {record(Phase::Produce, Primitive::ReasoningFabric, "D")};

  struct Case {
    std::string context;
    // Optional, because an unset seed and an empty one differ: unset drops the part, while empty
    // keeps its heading. An empty context, by contrast, drops its part.
    std::optional<std::string> seed;
    bool with_record;
    std::string body;
  };
  const Case cases[] = {
      {"", std::nullopt, false, tail},
      // An empty seed still has its part, with nothing after the heading line.
      {"", std::string(), false, "Composition seed:\n\n\n" + tail},
      {"C", std::string("S"), false, "Mission context:\nC\n\nComposition seed:\nS\n\n" + tail},
      {"", std::nullopt, true, "Prior phases:\n- Drafting (drafting): D\n\n" + tail},
      {"C", std::string("S"), true,
       "Mission context:\nC\n\nComposition seed:\nS\n\nPrior phases:\n- Drafting (drafting): D\n\n" +
           tail},
  };
  for (const Case& c : cases) {
    MissionInput m = mission("T", c.context);
    m.seed_artifact = c.seed;
    // Both arms of the conditional are written as spans because a vector and an empty list have no
    // common type.
    const PhasePrompt p = build_research_prompt(
        {m, c.with_record ? std::span<const PhaseRecord>(one) : std::span<const PhaseRecord>()},
        Phase::Verify);
    EXPECT_EQ(p.body, c.body);
    // The topic travels in its own field and is not among the parts of the body.
    EXPECT_EQ(p.topic, "T");
  }
}

// Uses a hand-made prompt to pin the layout alone. In a built prompt the body already ends with
// the instructions and the format, so the composed text states both twice. No line break follows
// the format.
TEST(PromptBinding, ComposedTextRepeatsInstructionsAndFormatAfterTheBody) {
  PhasePrompt p;
  p.role = "R";
  p.topic = "T";
  p.body = "B";
  p.instructions = "I";
  p.output_format = "F";
  EXPECT_EQ(compose_phase_prompt(p), "Role: R\nTopic: T\n\nB\n\nInstructions:\nI\n\nOutput format:\nF");
}

TEST(PromptBinding, PriorPhaseLinesKeepOrderAndJoinByLineBreaks) {
  const MissionInput m = mission("T", "");
  PhaseRecord odd = record(Phase::Gather, Primitive::PassThrough, "G");
  odd.display_name = "Shown";  // the stored names are used as they are
  odd.wire_name = "stored";
  const std::vector<PhaseRecord> done = {record(Phase::Frame, Primitive::PassThrough, "F"), odd};
  const PhasePrompt p = build_coding_prompt({m, done}, Phase::Produce);
  // One line break separates the entries and a blank line ends the part. The second entry must
  // show the overwritten names, which proves that they are not looked up again from the phase.
  EXPECT_NE(p.body.find("Prior phases:\n- Framing (framing): F\n- Shown (stored): G\n\n"),
            std::string::npos)
      << p.body;
}

// Whether an excerpt is clipped depends on the binding and on the primitive of the earlier record,
// not on the phase being prompted. Research leaves only StructuredCompletion whole among these
// cases.
TEST(PromptBinding, ResearchKeepsStructuredExcerptsWholeAndCodingClipsEvery) {
  const std::string long_text(5000, 'x');
  // The limit applies to the kept text; the three-byte ellipsis comes on top, so 5000 bytes shrink
  // to 4003.
  const std::string clipped = std::string(4000, 'x') + "\xE2\x80\xA6";
  const MissionInput m = mission("T", "");
  struct Case {
    ProcessBinding binding;
    Primitive primitive;
    std::string excerpt;
  };
  const Case cases[] = {
      {ProcessBinding::Research, Primitive::StructuredCompletion, long_text},
      {ProcessBinding::Research, Primitive::ReasoningFabric, clipped},
      {ProcessBinding::Research, Primitive::PassThrough, clipped},
      {ProcessBinding::Coding, Primitive::StructuredCompletion, clipped},
      {ProcessBinding::Coding, Primitive::ReasoningFabric, clipped},
  };
  for (const Case& c : cases) {
    const std::vector<PhaseRecord> done = {record(Phase::Frame, c.primitive, long_text)};
    const PhasePrompt p = prompt_binding(c.binding)({m, done}, Phase::Decompose);
    // The excerpt is held between its label and the closing blank line. Without those ends, a
    // search for part of it could succeed on text that was cut at another length.
    const std::string line = "Prior phases:\n- Framing (framing): " + c.excerpt + "\n\n";
    EXPECT_NE(p.body.find(line), std::string::npos)
        << to_text(c.binding) << " " << to_text(c.primitive);
  }
}

// ---------------------------------------------------------------- clip

TEST(ClipExcerpt, CutsAtACharacterBoundaryAtOrBeforeByte4000) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(4000, 'a'), std::string(4000, 'a')},
      // Byte 4000 starts a character: cut after 4000 bytes.
      {std::string(4000, 'a') + "b", std::string(4000, 'a') + ellipsis},
      // Bytes 3998 to 4001 form one character: cut after 3998 bytes.
      {std::string(3998, 'a') + four_byte, std::string(3998, 'a') + ellipsis},
      {std::string(3998, 'a') + four_byte + "tail", std::string(3998, 'a') + ellipsis},
      // A two-byte character over bytes 3999 and 4000.
      {std::string(3999, 'a') + "\xC3\xA9" + "z", std::string(3999, 'a') + ellipsis},
      // Continuation bytes all the way down: nothing is kept.
      {std::string(4001, '\x80'), ellipsis},
  };
  for (const Case& c : cases) {
    const std::string got = clip_excerpt(c.text);
    // Comparing sizes first gives a short, readable failure next to the dump of two strings of
    // thousands of bytes.
    EXPECT_EQ(got.size(), c.want.size()) << "input of " << c.text.size() << " bytes";
    EXPECT_EQ(got, c.want) << "input of " << c.text.size() << " bytes";
    // 4000 kept bytes plus three for the ellipsis is the upper bound for any input.
    EXPECT_LE(got.size(), 4003u);
  }
}

}  // namespace
}  // namespace kibo::core
