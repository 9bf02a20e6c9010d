// Prompt bindings: the research and coding bindings turn the mission and the phases completed
// so far into the prompt of the next phase, and `compose_phase_prompt` writes that prompt as
// the one text a primitive or a structured completion receives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/process_output.h"

namespace kibo::core {

// "vorn.mission_input/1".
inline constexpr std::string_view kMissionInputSchema = "vorn.mission_input/1";

// The engine envelope of one mission: what the executor and the bindings read of it.
struct MissionInput {
  std::string schema = std::string(kMissionInputSchema);
  std::string mission_id;
  std::string topic;
  std::string context;
  std::string analysis_id;                   // empty: the mission id stands in
  std::optional<std::string> seed_artifact;  // present only with seed_from
  bool operator==(const MissionInput&) const = default;
};

// What a binding reads: the mission and the phase records completed so far, in ladder order.
// Both are borrowed for the call.
struct PhaseInputs {
  const MissionInput& mission;
  std::span<const PhaseRecord> completed;
};

// The prompt of one phase, in parts.
struct PhasePrompt {
  std::string role;
  std::string topic;
  std::string body;
  std::string instructions;
  std::string output_format;
  ProcessBinding binding = ProcessBinding::Research;
  Phase phase = Phase::Frame;
  bool operator==(const PhasePrompt&) const = default;
};

// The research binding's prompt for `phase`: its role and instructions slots, the structured
// examples for frame, decompose and gather, structured excerpts of earlier phases kept whole.
PhasePrompt build_research_prompt(const PhaseInputs& inputs, Phase phase);
// The coding binding's prompt for `phase`: the fixed format table (the change-set example for
// produce), every earlier excerpt clipped.
PhasePrompt build_coding_prompt(const PhaseInputs& inputs, Phase phase);

// A binding as the executor holds it: one call per ladder step.
using PromptBinding = PhasePrompt (*)(const PhaseInputs& inputs, Phase phase);
// build_coding_prompt for the coding binding, build_research_prompt otherwise.
PromptBinding prompt_binding(ProcessBinding binding);

// The output format a binding asks of `phase`.
std::string phase_output_format(ProcessBinding binding, Phase phase);

// "Role: …\nTopic: …\n\n<body>\n\nInstructions:\n…\n\nOutput format:\n…".
std::string compose_phase_prompt(const PhasePrompt& prompt);

// At most 4000 bytes are kept whole; a longer text is cut back to a character boundary at or
// before byte 4000 and ends with "…".
std::string clip_excerpt(std::string_view text);

}  // namespace kibo::core
