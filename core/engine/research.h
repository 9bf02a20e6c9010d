// The engine's fixed process knowledge and the operations that turn one phase into one record:
// the phase ladders of both bindings, phase records, running a primitive over the model host,
// the automatic edit slots of the controls document, the one-paragraph summary of a structured
// output and the check-kind classifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/engine/process_output.h"
#include "core/engine/sources.h"
#include "core/reasoning/controls.h"
#include "core/reasoning/reasoning.h"

namespace kibo::core {

// One step of a ladder: whether it runs once per plan section, how, and which phase.
struct LadderStep {
  bool per_section = false;
  Primitive primitive = Primitive::PassThrough;
  Phase phase = Phase::Frame;
  bool operator==(const LadderStep&) const = default;
};

// Steps in order; a phase occurs at most once.
using Ladder = std::vector<LadderStep>;

// The coding table as the process knowledge writes it (produce steps pass-through); depths
// outside 1 to 6 give an empty ladder.
Ladder coding_phase_ladder(uint8_t depth);
// The research table; depth 3 is the coding table's (P:rf).
Ladder phases_for_process_depth(uint8_t depth);
// The ladder the executor runs: research as above, coding with every produce step run as a
// structured completion.
Ladder phase_ladder(ProcessBinding binding, uint8_t depth);

// "PassThrough", "ReasoningFabric", "StructuredCompletion": how messages name a primitive.
std::string_view primitive_type_name(Primitive primitive);

// What running a primitive (and the edit slots after it) leaves.
struct PhaseResult {
  std::string text;
  std::optional<std::string> calibration_label;
  SourceBundle sources;
  bool operator==(const PhaseResult&) const = default;
};

// Control values keyed by control id; a slot condition naming a control holds only when the
// value is the JSON boolean true.
using ControlValues = json::Object;

// The kind of check a verification text asks for.
enum class CheckKind : uint8_t { Logic, Sources, Run, Audit, Measure };

// A record of the phase: names from the phase, the artifact as the excerpt, no structured
// output (a structured step sets it).
PhaseRecord new_phase_record(Primitive primitive, Phase phase, std::string artifact,
                             std::optional<std::string> calibration_label, SourceBundle sources,
                             std::vector<SectionRecord> sections);

// Runs one primitive. The reasoning fabric runs the fabric and then `compose`; in per-section
// mode only `compose`, over an analysis without hypotheses. Pass-through (and a structured
// completion, which the executor runs itself) makes no call. Never fails.
PhaseResult run_primitive(Primitive primitive, ModelHost& host, std::string_view topic,
                          std::string_view prompt, std::string_view attack_profile,
                          std::string_view analysis_id, Phase phase, bool per_section);

// run_primitive, then one revision per selected automatic edit slot, each over the text the
// one before left.
PhaseResult apply_edit_slots(Primitive primitive, ModelHost& host, std::string_view topic,
                             std::string_view prompt, std::string_view attack_profile,
                             std::string_view analysis_id, Phase phase, bool per_section,
                             const std::vector<EditSlot>& edit_slots,
                             const ControlValues& controls);

// "[<display name>] <topic>", with "scaffold" for an empty topic.
std::string pass_through_text(Phase phase, std::string_view topic);
// The text's words (split at Unicode white space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);
// The number of words of the text, split at Unicode white space.
size_t word_count(std::string_view text);
// The artifact excerpt of a structured phase: one short paragraph naming what was parsed.
std::string summarize_structured(const StructuredOutput& output);

// The check a verification text asks for, or none (also when the text says the check was
// already done).
std::optional<CheckKind> mentions_already_verified(std::string_view text);

}  // namespace kibo::core
