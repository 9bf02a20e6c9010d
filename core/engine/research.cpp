/*
 * Chooses the ladder of phases for a binding and depth, runs a step's primitive, and turns what
 * comes back into record fields or a short summary. A ladder step carries the primitive, phase and
 * per-section flag that apply_edit_slots takes; that function calls run_primitive once, then again
 * for each edit slot that applies. Text comes either from the model host or, for the other
 * primitives, from pass_through_text. Nothing is kept between calls, so each result depends on the
 * arguments, the host and the functions called.
 */
#include "core/engine/research.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "core/engine_text/engine_text.h"
#include "core/repo_tools/diff_paths.h"

namespace kibo::core {

namespace {

constexpr Primitive kPt = Primitive::PassThrough;
constexpr Primitive kRf = Primitive::ReasoningFabric;
constexpr Primitive kSc = Primitive::StructuredCompletion;

LadderStep step(Phase phase, Primitive primitive, bool per_section = false) {
  // The braces follow the field order of LadderStep, which is the reverse of this function's
  // parameters.
  return LadderStep{per_section, primitive, phase};
}

std::string section_item(int64_t number, std::string_view title) {
  std::string out = "§" + std::to_string(number) + " ";
  out += title;
  return out;
}

// Sections are counted across all tracks, and the separator depends on that running count, not on
// the track. Two tracks holding sections 1, 2 and 3 give "2 track(s), 3 planned section(s): §1 A;
// §2 B; §3 C".
std::string summarize_plan(const Plan& plan) {
  size_t sections = 0;
  std::string items;
  for (const auto& track : plan.tracks) {
    for (const auto& s : track.sections) {
      if (sections++ > 0) items += "; ";
      items += section_item(s.number, s.title);
    }
  }
  return "Investigation plan — thesis: " + plan.thesis + "\n" +
         std::to_string(plan.tracks.size()) + " track(s), " + std::to_string(sections) +
         " planned section(s): " + items;
}

// The context is quoted in full, while the four lists appear only as their sizes.
std::string summarize_evidence(const EvidenceBase& e) {
  return "Evidence base — context: " + e.context + "\n" +
         std::to_string(e.established_facts.size()) + " established fact(s), " +
         std::to_string(e.stakeholders.size()) + " stakeholder(s), " +
         std::to_string(e.sources_of_truth.size()) + " source(s) of truth, " +
         std::to_string(e.open_contradictions.size()) + " open contradiction(s).";
}

// Two profiles read "Profiled 2 source(s): A (primary); B (expert)"; an empty list ends after the
// colon and space.
std::string summarize_sources(const std::vector<SourceProfile>& profiles) {
  std::string out = "Profiled " + std::to_string(profiles.size()) + " source(s): ";
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i > 0) out += "; ";
    out += profiles[i].name;
    out += " (";
    out += source_role_name(profiles[i].role);
    out += ")";
  }
  return out;
}

// The number counts file entries, while the names come from the paths found in their diffs. Two
// entries that both touch a.cpp therefore give "2 file(s): a.cpp". A blank summary drops the dash
// and what follows it.
std::string summarize_change_set(const ChangeSet& change_set) {
  std::string out = "Change-set";
  if (!utf8::is_blank(change_set.summary)) out += " — " + collapse_whitespace(change_set.summary);
  out += "\n" + std::to_string(change_set.files.size()) + " file(s): ";
  std::unordered_set<std::string> seen;
  bool first = true;
  for (const auto& file : change_set.files) {
    for (auto& path : unified_diff_paths(file.diff)) {
      // The set only filters repeats; the output keeps the order in which paths first appear.
      if (!seen.insert(path).second) continue;
      if (!first) out += ", ";
      out += path;
      first = false;
    }
  }
  return out;
}

// Whether a slot's condition holds: "always", or a control whose value is exactly true.
bool condition_holds(const EditSlot& slot, const ControlValues& controls) {
  // Tested before the lookup, so a control that happened to be called "always" would not be
  // consulted.
  if (slot.condition == "always") return true;
  const json::Value* value = controls.find(slot.condition);
  // The type check comes first because a control may hold any JSON value; a missing control, the
  // text "true" or the number 1 all count as not holding.
  return value != nullptr && value->is_bool() && value->as_bool();
}

}  // namespace

// From depth 4 on, each depth extends the one before: 5 puts Frame in front and 6 adds Converge at
// the end. Depth 3 does not extend depth 2; it is a single fabric-run Produce without Verify.
Ladder coding_phase_ladder(uint8_t depth) {
  using P = Phase;
  switch (depth) {
    case 1: return {step(P::Produce, kPt)};
    case 2: return {step(P::Produce, kPt), step(P::Verify, kRf)};
    case 3: return {step(P::Produce, kRf)};
    case 4:
      return {step(P::Decompose, kPt), step(P::Gather, kRf), step(P::Produce, kPt),
              step(P::Verify, kRf)};
    case 5:
      return {step(P::Frame, kPt), step(P::Decompose, kPt), step(P::Gather, kRf),
              step(P::Produce, kPt), step(P::Verify, kRf)};
    case 6:
      return {step(P::Frame, kPt),   step(P::Decompose, kPt), step(P::Gather, kRf),
              step(P::Produce, kPt), step(P::Verify, kRf),    step(P::Converge, kPt)};
    default: return {};
  }
}

// Only depths 5 and 6 set the per-section flag, and only on Produce and Verify. Depth 3 is taken
// from the coding table, so a change there changes research runs too.
Ladder phases_for_process_depth(uint8_t depth) {
  using P = Phase;
  switch (depth) {
    case 1: return {step(P::Produce, kRf)};
    case 2: return {step(P::Produce, kRf), step(P::Verify, kRf)};
    case 3: return coding_phase_ladder(3);
    case 4:
      return {step(P::Decompose, kSc), step(P::Gather, kSc), step(P::Produce, kPt),
              step(P::Verify, kRf)};
    case 5:
      return {step(P::Frame, kSc), step(P::Decompose, kSc), step(P::Gather, kSc),
              step(P::Produce, kRf, true), step(P::Verify, kRf, true)};
    case 6:
      return {step(P::Frame, kSc),       step(P::Decompose, kSc),        step(P::Gather, kSc),
              step(P::Produce, kRf, true), step(P::Verify, kRf, true), step(P::Converge, kPt)};
    default: return {};
  }
}

Ladder phase_ladder(ProcessBinding binding, uint8_t depth) {
  if (binding == ProcessBinding::Research) return phases_for_process_depth(depth);
  Ladder ladder = coding_phase_ladder(depth);
  for (auto& s : ladder) {
    // Matched by phase, not by the primitive in the table, so the fabric-run Produce of depth 3 is
    // replaced just like the pass-through ones. Verify and the other steps keep their primitive.
    if (s.phase == Phase::Produce) s.primitive = Primitive::StructuredCompletion;
  }
  return ladder;
}

std::string_view primitive_type_name(Primitive primitive) {
  switch (primitive) {
    case Primitive::PassThrough: return "PassThrough";
    case Primitive::ReasoningFabric: return "ReasoningFabric";
    case Primitive::StructuredCompletion: return "StructuredCompletion";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets compilers
  // warn when a new one is not handled.
  return "PassThrough";
}

PhaseRecord new_phase_record(Primitive primitive, Phase phase, std::string artifact,
                             std::optional<std::string> calibration_label, SourceBundle sources,
                             std::vector<SectionRecord> sections) {
  PhaseRecord record;
  record.phase = phase;
  // Both names are derived from the phase here, so they agree with it in records built by this
  // function, which the readers do not check.
  record.wire_name = std::string(phase_wire_name(phase));
  record.display_name = std::string(phase_display_name(phase));
  record.primitive = primitive;
  record.artifact_excerpt = std::move(artifact);
  record.calibration_label = std::move(calibration_label);
  record.sources = std::move(sources);
  record.sections = std::move(sections);
  return record;
}

PhaseResult run_primitive(Primitive primitive, ModelHost& host, std::string_view topic,
                          std::string_view prompt, std::string_view attack_profile,
                          std::string_view analysis_id, Phase phase, bool per_section) {
  PhaseResult result;
  // Tests for "not the fabric" so that a structured completion also gets the placeholder text,
  // built from phase and topic alone; host and prompt are not touched.
  if (primitive != Primitive::ReasoningFabric) {
    result.text = pass_through_text(phase, topic);
    return result;
  }
  if (!per_section) {
    const ReasoningRun analysis =
        run_reasoning_fabric(host, topic, prompt, attack_profile, analysis_id);
    result.text = host.compose(topic, prompt, analysis);
    return result;
  }
  // One compose call per section: an analysis with no hypotheses and no critiques.
  ReasoningRun analysis;
  // An empty id gets a fresh one, so the analysis does not reach the host without a run id.
  analysis.run_id = analysis_id.empty() ? new_run_id() : std::string(analysis_id);
  analysis.claim = std::string(topic);
  analysis.context = std::string(prompt);
  analysis.ranking = rank_hypotheses({}, {});
  analysis.catalog = assumption_catalog(topic, prompt);
  result.text = host.compose(topic, prompt, analysis);
  return result;
}

PhaseResult apply_edit_slots(Primitive primitive, ModelHost& host, std::string_view topic,
                             std::string_view prompt, std::string_view attack_profile,
                             std::string_view analysis_id, Phase phase, bool per_section,
                             const std::vector<EditSlot>& edit_slots,
                             const ControlValues& controls) {
  // The first run uses the caller's prompt as it stands; slots only ever revise a text that
  // already exists.
  PhaseResult current = run_primitive(primitive, host, topic, prompt, attack_profile,
                                      analysis_id, phase, per_section);
  const std::string_view wire_name = phase_wire_name(phase);
  for (const auto& slot : edit_slots) {
    // Slots name the phase by its wire name, such as "framing", not by its id "frame"; an id here
    // would match nothing.
    if (slot.after != wire_name || !condition_holds(slot, controls)) continue;
    if (slot.kind != "auto") continue;
    // Built from the caller's prompt each time, not from the previous revision prompt, so prompts
    // do not nest. With two matching slots, the second sees the first one's text as its artifact.
    const std::string revision_prompt =
        render_slot("executor.auto_revision", {{"prompt", prompt},
                                               {"action", slot.action},
                                               {"phase", phase_display_name(phase)},
                                               {"artifact", current.text}});
    PhaseResult next = run_primitive(primitive, host, topic, revision_prompt, attack_profile,
                                     analysis_id, phase, per_section);
    current.text = std::move(next.text);
    // An earlier label survives a revision that brings none, whereas the sources are replaced each
    // time and belong to the last run.
    if (next.calibration_label) current.calibration_label = std::move(next.calibration_label);
    current.sources = std::move(next.sources);
  }
  return current;
}

std::string pass_through_text(Phase phase, std::string_view topic) {
  std::string out = "[";
  out += phase_display_name(phase);
  out += "] ";
  out += topic.empty() ? std::string_view("scaffold") : topic;
  return out;
}

// Leading and trailing white space disappears as well: "  a \n b " becomes "a b", and a text
// without words becomes empty.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : utf8::white_space_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

size_t word_count(std::string_view text) {
  return utf8::white_space_words(text).size();
}

// One overload per alternative of the variant; std::visit needs a match for each, so a new
// alternative needs its own summary here.
std::string summarize_structured(const StructuredOutput& output) {
  struct Summary {
    std::string operator()(const Plan& p) const { return summarize_plan(p); }
    std::string operator()(const EvidenceBase& e) const { return summarize_evidence(e); }
    std::string operator()(const StructuredOutput::Sources& s) const {
      return summarize_sources(s);
    }
    std::string operator()(const ChangeSet& c) const { return summarize_change_set(c); }
  };
  return std::visit(Summary{}, output.value);
}

// An empty result of the classifier is passed on as it is; otherwise each probe kind maps to one
// check kind, for example TruthTable to Logic.
std::optional<CheckKind> mentions_already_verified(std::string_view text) {
  const auto kind = classify_probe_kind(text);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ProbeKind::TruthTable: return CheckKind::Logic;
    case ProbeKind::SourceCheck: return CheckKind::Sources;
    case ProbeKind::Execution: return CheckKind::Run;
    case ProbeKind::FloorAudit: return CheckKind::Audit;
    case ProbeKind::Measurement: return CheckKind::Measure;
  }
  return std::nullopt;
}

}  // namespace kibo::core
