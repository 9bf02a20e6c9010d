/*
 * Builds the prompt for one phase of a mission and flattens it to text. prompt_binding picks the
 * research or the coding function, and both call build_prompt, which looks up the role and
 * instructions, chooses the output format and gathers context, seed and earlier results in the
 * body. compose_phase_prompt then joins the parts under fixed labels. No state is kept between
 * calls, so what a phase learns of earlier ones comes from the completed records passed in.
 */
#include "core/engine/binding.h"

#include <cstdint>

#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/plan.h"
#include "core/engine/sources.h"
#include "core/engine_text/engine_text.h"

namespace kibo::core {

namespace {

constexpr size_t kExcerptLimit = 4000;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string research_output_format(Phase phase) {
  switch (phase) {
    case Phase::Frame:
      return plan_example();
    case Phase::Decompose:
      return evidence_example();
    case Phase::Gather:
      return sources_example();
    case Phase::Produce:
      return "Markdown sections with inline [VERIFIED]/[INFERENCE]/[UNCERTAIN] and [n] footnotes";
    case Phase::Verify:
      return R"(JSON object: { "findings":[{ "claim", "label", "receipt_ref", "held":bool }], )"
             R"("open_questions":[] })";
    case Phase::Converge:
      return "Markdown dossier: Summary, Body, Open Questions, References, Receipt Graph";
  }
  // Reached only by a value outside the cases above; the prompt then has an empty format section.
  return {};
}

std::string coding_output_format(Phase phase) {
  switch (phase) {
    case Phase::Frame:
      return R"(JSON object: { "goal", "constraints":[], "acceptance_criteria":[] })";
    case Phase::Decompose:
      return R"(JSON array: [{ "id", "title", "files":[], "depends_on":[], "proof" }])";
    case Phase::Gather:
      return R"(JSON object: { "units":[{ "id", "excerpts":[{ "path", "quote" }], )"
             R"("conventions" }] })";
    case Phase::Produce:
      // The example comes from the change-set module, whose parse_change_set reads the same shape,
      // so prompt and parser can be changed together.
      return change_set_example();
    case Phase::Verify:
      return R"(JSON object: { "findings":[{ "unit", "criterion", "holds":bool, "gate" }], )"
             R"("gates_required":[] })";
    case Phase::Converge:
      return "Markdown change-set: Summary, Diffs, Risks, Follow-ups, Gate Expectations";
  }
  return {};
}

// Research keeps a structured phase's excerpt whole (it is already a short summary); coding
// clips every excerpt.
std::string prior_phase_lines(ProcessBinding binding, std::span<const PhaseRecord> completed) {
  std::string lines;
  for (const PhaseRecord& record : completed) {
    if (!lines.empty()) lines += '\n';
    lines += "- ";
    lines += record.display_name;
    lines += " (";
    lines += record.wire_name;
    lines += "): ";
    // Both conditions are needed: a research phase with any other primitive is clipped just like a
    // coding one.
    if (binding == ProcessBinding::Research &&
        record.primitive == Primitive::StructuredCompletion) {
      lines += record.artifact_excerpt;
    } else {
      lines += clip_excerpt(record.artifact_excerpt);
    }
  }
  return lines;
}

// The blank line goes in only between parts, so a body whose optional parts are skipped does not
// open with empty lines.
void append_part(std::string& body, std::string_view heading, std::string_view text) {
  if (!body.empty()) body += "\n\n";
  body += heading;
  body += '\n';
  body += text;
}

PhasePrompt build_prompt(ProcessBinding binding, const PhaseInputs& inputs, Phase phase) {
  // Slot keys are made of prefix, slot kind and phase id: for a phase id `x`, coding reads
  // `coding.role.x` and `coding.instructions.x`.
  const std::string_view prefix = binding == ProcessBinding::Coding ? "coding." : "research.";
  const std::string id(phase_id(phase));

  PhasePrompt prompt;
  prompt.binding = binding;
  prompt.phase = phase;
  prompt.role = slot_text(std::string(prefix) + "role." + id);
  prompt.instructions = slot_text(std::string(prefix) + "instructions." + id);
  prompt.output_format = phase_output_format(binding, phase);

  const MissionInput& mission = inputs.mission;
  // An empty context is skipped together with its heading, while the seed is tested only for
  // presence, so an empty seed still gets its heading.
  if (!mission.context.empty()) append_part(prompt.body, "Mission context:", mission.context);
  if (mission.seed_artifact) {
    append_part(prompt.body, "Composition seed:", *mission.seed_artifact);
  }
  if (!inputs.completed.empty()) {
    append_part(prompt.body, "Prior phases:", prior_phase_lines(binding, inputs.completed));
  }
  // These two parts are added for every phase. They also stay in their own fields, which
  // compose_phase_prompt writes after the body.
  append_part(prompt.body, "Phase instructions:", prompt.instructions);
  append_part(prompt.body, "Required output format:", prompt.output_format);

  prompt.topic = mission.topic;
  return prompt;
}

}  // namespace

std::string phase_output_format(ProcessBinding binding, Phase phase) {
  return binding == ProcessBinding::Coding ? coding_output_format(phase)
                                           : research_output_format(phase);
}

PhasePrompt build_research_prompt(const PhaseInputs& inputs, Phase phase) {
  return build_prompt(ProcessBinding::Research, inputs, phase);
}

PhasePrompt build_coding_prompt(const PhaseInputs& inputs, Phase phase) {
  return build_prompt(ProcessBinding::Coding, inputs, phase);
}

PromptBinding prompt_binding(ProcessBinding binding) {
  return binding == ProcessBinding::Coding ? &build_coding_prompt : &build_research_prompt;
}

std::string compose_phase_prompt(const PhasePrompt& prompt) {
  std::string text;
  text.reserve(prompt.role.size() + prompt.topic.size() + prompt.body.size() +
               prompt.instructions.size() + prompt.output_format.size() + 48);
  text += "Role: ";
  text += prompt.role;
  text += "\nTopic: ";
  text += prompt.topic;
  text += "\n\n";
  text += prompt.body;
  text += "\n\nInstructions:\n";
  text += prompt.instructions;
  text += "\n\nOutput format:\n";
  text += prompt.output_format;
  return text;
}

std::string clip_excerpt(std::string_view text) {
  if (text.size() <= kExcerptLimit) return std::string(text);
  // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx),
  // the cut would split a character, so it moves back. With a three-byte character at bytes 3998
  // to 4000, the cut goes from 4000 to 3998. The ellipsis adds three bytes, so a clipped text can
  // reach 4003.
  size_t cut = kExcerptLimit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string clipped(text.substr(0, cut));
  clipped += kEllipsis;
  return clipped;
}

}  // namespace kibo::core
