/*
 * Takes one mission through the ladder of steps that its binding and depth select and gathers the
 * outcome into one output. The depth and any resume prefix are checked first; then each step gets
 * a prompt built from the records so far and goes to one of four handlers: structured answer,
 * section drafting, section checking or a single pass. The handlers share the state in Run, so a
 * plan parsed early decides whether later steps work section by section. Finished records go to
 * the checkpoint hook and then feed the next prompt. Cancelling takes effect between steps and
 * between sections.
 */
#include "core/engine/executor.h"

#include <functional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/plan.h"
#include "core/engine/research.h"
#include "core/engine/sources.h"
#include "core/engine_text/engine_text.h"
#include "core/reasoning/controls.h"

namespace kibo::core {

namespace {

EngineError invalid_depth(uint8_t depth) {
  return EngineError{EngineError::Kind::InvalidProcessDepth, depth, {}};
}
EngineError cancelled() { return EngineError{EngineError::Kind::Cancelled, 0, {}}; }

// A model answered between the two readings: new calls, no new failure, a non-blank text.
bool model_answered(const std::optional<CallCounters>& before,
                    const std::optional<CallCounters>& after, std::string_view text) {
  // A host that gives no counters cannot show that a model answered, so the result is then false.
  // Attempts going from 4 to 5 with failures still at 1 pass; attempts from 4 to 6 with failures
  // from 1 to 2 do not, even if the second call gave text.
  return before && after && after->attempted > before->attempted &&
         after->failed == before->failed && !utf8::is_blank(text);
}

// A section check that found nothing to fix: "OK" alone, give or take emphasis marks and
// closing punctuation, as the check's slot asks.
bool check_finds_no_gaps(std::string_view reply) {
  std::string_view t = utf8::trim(reply);
  auto strip = [&](std::string_view marks) {
    while (!t.empty() && marks.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && marks.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  };
  // The set includes the space, so marks and blanks come off in any mix: "**OK.**" becomes "OK"
  // and passes. Marks inside the text stay, so "OK, but add a source" still counts as a list of
  // gaps.
  strip("*_`\"' .!");
  return utf8::ascii_lower(t) == "ok";
}
EngineError invalid_resume(std::string detail) {
  return EngineError{EngineError::Kind::InvalidResume, 0, std::move(detail)};
}
EngineError composition(std::string detail) {
  return EngineError{EngineError::Kind::Composition, 0, std::move(detail)};
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += "'";
  return out;
}

// The first mismatch between the prefix and the ladder, or none; `index` is where the run
// goes on.
std::optional<EngineError> check_resume(const ResumePrefix& resume, const Ladder& ladder,
                                        const EngineInput& input, size_t& index) {
  // The position of the resume phase in the ladder is also the number of records the prefix must
  // hold: resuming at index 3 needs exactly three.
  size_t i = 0;
  while (i < ladder.size() && phase_wire_name(ladder[i].phase) != resume.resume_phase) ++i;
  if (i == ladder.size()) {
    return invalid_resume("resume phase " + quoted(resume.resume_phase) + " is not in the depth-" +
                          std::to_string(input.depth) + " " +
                          (input.binding == ProcessBinding::Coding ? "Coding" : "Research") +
                          " ladder");
  }
  // This has to come before the loop below, which indexes resume.phases up to i without a bounds
  // check of its own.
  if (resume.phases.size() != i) {
    return invalid_resume("resume checkpoint carries " + std::to_string(resume.phases.size()) +
                          " prior phase(s) but the ladder prefix before index " +
                          std::to_string(i) + " is " + std::to_string(i) + " phase(s)");
  }
  for (size_t j = 0; j < i; ++j) {
    const PhaseRecord& record = resume.phases[j];
    const std::string_view expected = phase_wire_name(ladder[j].phase);
    if (record.wire_name != expected) {
      return invalid_resume("resume checkpoint phase " + std::to_string(j) + " is " +
                            quoted(record.wire_name) + " but the ladder expects " +
                            quoted(expected));
    }
    // A matching name is not enough. The same phase done by a different primitive is refused too,
    // so that the resumed run continues the ladder it would have run from the start.
    if (record.primitive != ladder[j].primitive) {
      return invalid_resume("resume checkpoint phase " + quoted(record.wire_name) +
                            " has primitive " +
                            std::string(primitive_type_name(record.primitive)) +
                            " but the ladder expects " +
                            std::string(primitive_type_name(ladder[j].primitive)));
    }
  }
  // Written on success alone; after a mismatch the caller's index keeps its old value.
  index = i;
  return std::nullopt;
}

// Folds seed_from into the mission's context.
std::optional<EngineError> compose_seed(const SeedFromSpec& seed, MissionInput& mission) {
  if (utf8::is_blank(seed.mission_id)) {
    return composition("seed_from.mission_id must not be empty");
  }
  // The seed text must already be in the mission, since nothing here looks it up by mission_id. A
  // blank text is refused like an absent one.
  if (!mission.seed_artifact || utf8::is_blank(*mission.seed_artifact)) {
    return composition("unresolved seed_from mission_id=" + seed.mission_id +
                       " — host must supply seed_artifact");
  }
  std::string seed_text;
  // A section take puts its name above the supplied text as a heading, so "Causes" gives "##
  // Causes" and then the artifact. Other takes add the artifact with no heading.
  if (seed.take.kind == "section" && seed.take.section) {
    seed_text = "## " + *seed.take.section + "\n" + *mission.seed_artifact;
  } else {
    seed_text = *mission.seed_artifact;
  }
  // Existing context stays in front, with a blank line before the seed; an empty context gets no
  // leading blank line.
  mission.context =
      mission.context.empty() ? std::move(seed_text) : mission.context + "\n\n" + seed_text;
  return std::nullopt;
}

bool has_sources(const SourceBundle& bundle) {
  return !bundle.passages.empty() || !bundle.profiles.empty();
}

// How a structured step reads its answer: the parser, giving the record in its output variant.
using StructuredParser =
    std::function<Result<StructuredOutput, StructuredParseError>(std::string_view)>;

template <typename Parse>
StructuredParser parser_of(Parse parse) {
  // Gives parsers with different record types one signature: a parsed record is moved into the
  // output variant, and a parse error passes through as it is.
  return [parse](std::string_view answer) -> Result<StructuredOutput, StructuredParseError> {
    auto parsed = parse(answer);
    if (!parsed) return err(std::move(parsed).error());
    return StructuredOutput{std::move(*parsed)};
  };
}

// None means that the phase has no structured form under this binding. structured_step then makes
// no model call and falls back to the pass-through text.
std::optional<StructuredParser> structured_parser(ProcessBinding binding, Phase phase) {
  if (binding == ProcessBinding::Coding) {
    if (phase == Phase::Produce) return parser_of(&parse_change_set);
    return std::nullopt;
  }
  switch (phase) {
    case Phase::Frame: return parser_of(&parse_plan);
    case Phase::Decompose: return parser_of(&parse_evidence_base);
    case Phase::Gather: return parser_of(&parse_source_envelope);
    default: return std::nullopt;
  }
}

// The state of one run while the ladder runs.
struct Run {
  Run(const EngineInput& in, ModelHost& h, MissionInput m)
      : input(in), host(h), mission(std::move(m)) {}

  // Input and host are references and must outlive the run, while the mission is a copy because
  // compose_seed rewrites its context.
  const EngineInput& input;
  ModelHost& host;
  MissionInput mission;
  std::vector<PhaseRecord> records;
  std::optional<Plan> plan;
  std::optional<EvidenceBase> evidence;
  std::optional<ChangeSet> change_set;
  SourceBundle sources;
  // The working copy of the sections: drafting appends to it, checking edits it in place, and
  // final_artifact joins it into the text.
  std::vector<SectionRecord> sections;
  std::vector<EditSlot> edit_slots;
  ControlValues controls;
  std::string attack_profile;
  std::string analysis_id;

  // The latest state that completed records leave, later records winning.
  void take_latest_from_records() {
    // Lets a resumed run start with the plan, evidence, change set, sources and sections that its
    // earlier steps left. On a fresh run there are no records and nothing changes.
    for (const auto& record : records) {
      if (record.structured) {
        if (const auto* p = std::get_if<Plan>(&record.structured->value)) plan = *p;
        if (const auto* e = std::get_if<EvidenceBase>(&record.structured->value)) evidence = *e;
        if (const auto* c = std::get_if<ChangeSet>(&record.structured->value)) change_set = *c;
      }
      // Records without sources or sections are skipped, because copying their empty values would
      // wipe what an earlier record left.
      if (has_sources(record.sources)) sources = record.sources;
      if (!record.sections.empty()) sections = record.sections;
    }
  }

  PhaseResult apply(const LadderStep& step, std::string_view topic, std::string_view prompt,
                    Phase phase, bool per_section) {
    return apply_edit_slots(step.primitive, host, topic, prompt, attack_profile, analysis_id,
                            phase, per_section, edit_slots, controls);
  }

  // Asks at most twice. The second request, with the prompt wrapped in the reframe slot, is made
  // when an answer arrived but did not parse; a failed call is not repeated here. Neither case
  // ends the run, since the step falls back to a plain record.
  PhaseRecord structured_step(const LadderStep& step, std::string_view topic,
                              std::string_view prompt) {
    std::optional<StructuredOutput> output;
    if (auto parser = structured_parser(input.binding, step.phase)) {
      auto answer = host.structured(prompt);
      if (answer) {
        auto parsed = (*parser)(*answer);
        if (parsed) {
          output = std::move(*parsed);
        } else {
          const std::string reframed = render_slot("executor.reframe", {{"prompt", prompt}});
          auto second = host.structured(reframed);
          if (second) {
            auto reparsed = (*parser)(*second);
            if (reparsed) {
              output = std::move(*reparsed);
            } else {
              // Reached when two answers arrived and neither parsed. A failed call on either try
              // leaves no note.
              host.note_contract_unmet(phase_wire_name(step.phase));
            }
          }
        }
      }
    }
    if (!output) {
      // Run's state stays as it was. If this was the step that should have given a plan, and no
      // earlier one exists, later per-section steps take the single-pass route.
      return new_phase_record(step.primitive, step.phase, pass_through_text(step.phase, topic),
                              std::nullopt, {}, {});
    }
    // Source profiles go into the record's own bundle as well, because take_latest_from_records
    // looks for sources there and not in the structured value.
    SourceBundle record_sources;
    if (const auto* profiles = std::get_if<StructuredOutput::Sources>(&output->value)) {
      record_sources.profiles = *profiles;
    }
    PhaseRecord record = new_phase_record(step.primitive, step.phase,
                                          summarize_structured(*output), std::nullopt,
                                          record_sources, {});
    // One overload for each kind of output, so a new alternative in the variant needs an overload
    // here before std::visit accepts it.
    struct Latest {
      Run& run;
      void operator()(const Plan& p) const { run.plan = p; }
      void operator()(const EvidenceBase& e) const { run.evidence = e; }
      void operator()(const StructuredOutput::Sources& s) const {
        // Replaces the whole bundle, so passages held from before do not remain beside the new
        // profiles.
        run.sources = SourceBundle{{}, s};
      }
      void operator()(const ChangeSet& c) const { run.change_set = c; }
    };
    // Must run before the next line moves the output into the record, as the visitor copies from
    // it.
    std::visit(Latest{*this}, output->value);
    record.structured = std::move(output);
    return record;
  }

  // Drafts the plan's sections in track order, one apply call for each. It reads the plan
  // unchecked, so the caller must first make sure with plan_has_sections that there is one.
  // Cancelling midway returns no record, so sections drafted so far reach no checkpoint and a
  // resume starts this step again.
  Result<PhaseRecord, EngineError> produce_sections(const LadderStep& step,
                                                    std::string_view topic,
                                                    std::string_view prompt,
                                                    const std::atomic<bool>& cancel) {
    std::vector<SectionRecord> written;
    for (const auto& track : plan->tracks) {
      for (const auto& s : track.sections) {
        if (cancel.load()) return err(cancelled());
        const std::string number = std::to_string(s.number);
        const std::string target_words = std::to_string(s.target_word_count);
        // The fallback wording is for the prompt. The section record below takes s.summary itself,
        // so "(none given)" does not end up in the stored section.
        const std::string summary = text_or(s.summary, "(none given)");
        const std::string lead = text_or(s.lead_source_name, "(unassigned)");
        const std::string receipts = join_or_none(s.required_receipts);
        const std::string citations = join_or_none(s.citation_requirements);
        const std::string slot = render_slot("executor.produce_section",
                                             {{"number", number},
                                              {"title", s.title},
                                              {"summary", summary},
                                              {"lead_source", lead},
                                              {"target_words", target_words},
                                              {"receipts", receipts},
                                              {"citations", citations}});
        const std::string section_prompt = std::string(prompt) + "\n\n" + slot;
        PhaseResult result = apply(step, topic, section_prompt, Phase::Produce, true);
        SectionRecord section;
        section.number = s.number;
        section.title = s.title;
        // Counted before the next line moves the text away.
        section.word_count = word_count(result.text);
        section.body = std::move(result.text);
        section.summary = s.summary;
        section.calibration_label = std::move(result.calibration_label);
        section.verified = false;
        // Copied into the run's working list first and then moved into the record's list; the
        // other way round would store an emptied section.
        sections.push_back(section);
        written.push_back(std::move(section));
      }
    }
    std::string artifact = summarize_sections("Drafted", written);
    return new_phase_record(step.primitive, step.phase, std::move(artifact), std::nullopt, {},
                            std::move(written));
  }

  // Checks the drafted sections one at a time and, where a check lists gaps, asks for a revision.
  // The result is a record holding a copy of each section as it stands afterwards, together with
  // its verified flag.
  Result<PhaseRecord, EngineError> verify_sections(const LadderStep& step,
                                                   std::string_view topic,
                                                   std::string_view prompt,
                                                   const std::atomic<bool>& cancel) {
    std::vector<SectionRecord> checked;
    // Taken by reference, so that a revised body also reaches the working list from which the
    // final artifact is built.
    for (auto& t : sections) {
      if (cancel.load()) return err(cancelled());
      const std::string number = std::to_string(t.number);
      const std::string slot = render_slot(
          "executor.verify_section", {{"number", number}, {"title", t.title}, {"body", t.body}});
      const std::string section_prompt = std::string(prompt) + "\n\n" + slot;
      // Read directly before the check, so the comparison afterwards covers the calls of this
      // check and not those of earlier sections.
      const auto before = host.call_counters();
      PhaseResult check = apply(step, topic, section_prompt, Phase::Verify, true);
      // The check's words are a list of gaps, never the section: a check that finds none
      // keeps the draft; one that lists gaps has the draft revised to close them.
      bool verified = model_answered(before, host.call_counters(), check.text);
      // When no model answered the check, there are no findings to act on: the draft stays, no
      // revision is asked for, and the section is marked unverified.
      if (verified && !check_finds_no_gaps(check.text)) {
        const std::string revision_prompt = render_slot(
            "executor.auto_revision",
            {{"prompt", prompt},
             {"action", "close every gap and unsupported claim this check lists:\n" +
                            std::string(utf8::trim(check.text))},
             {"phase", phase_display_name(Phase::Produce)},
             {"artifact", t.body}});
        const auto revising = host.call_counters();
        // Calls the primitive directly instead of through apply, so the edit slots and their
        // controls are not passed along for the revision.
        PhaseResult revised = run_primitive(step.primitive, host, topic, revision_prompt,
                                            attack_profile, analysis_id, Phase::Verify, true);
        // From here the flag depends on the revision. If that gets no answer, the old body stays
        // and the section counts as unverified, although the check itself succeeded.
        verified = model_answered(revising, host.call_counters(), revised.text);
        if (verified) {
          t.word_count = word_count(revised.text);
          t.body = std::move(revised.text);
          // A revision without a label leaves the draft's calibration label in place.
          if (revised.calibration_label) {
            t.calibration_label = std::move(revised.calibration_label);
          }
        }
      }
      // Three outcomes: a check that says "OK" gives true with the draft unchanged, gaps followed
      // by an answered revision give true with the new text, and the rest give false with the
      // draft unchanged. The revised text is not checked a second time.
      t.verified = verified;
      checked.push_back(t);
    }
    std::string artifact = summarize_sections("Verified", checked);
    return new_phase_record(step.primitive, step.phase, std::move(artifact), std::nullopt, {},
                            std::move(checked));
  }

  PhaseRecord single_step(const LadderStep& step, std::string_view topic,
                          std::string_view prompt) {
    PhaseResult result = apply(step, topic, prompt, step.phase, false);
    return new_phase_record(step.primitive, step.phase, std::move(result.text),
                            std::move(result.calibration_label), std::move(result.sources), {});
  }

  // A plan whose tracks are all empty counts as having no sections, which sends the step to
  // single_step instead of producing a draft of zero sections.
  bool plan_has_sections() const {
    if (!plan) return false;
    for (const auto& track : plan->tracks) {
      if (!track.sections.empty()) return true;
    }
    return false;
  }

  // Picks the first source that exists: the change set, then the joined sections, then the latest
  // ReasoningFabric record, then the last record of whatever kind. With no records the text is
  // empty.
  std::string final_artifact() const {
    if (change_set) return change_set_text(*change_set);
    if (!sections.empty()) {
      std::string out;
      for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) out += "\n\n";
        // A section with a blank title goes in as its body alone, which avoids an empty "## "
        // heading.
        if (!utf8::is_blank(sections[i].title)) {
          out += "## " + sections[i].title + "\n\n" + sections[i].body;
        } else {
          out += sections[i].body;
        }
      }
      return out;
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->primitive == Primitive::ReasoningFabric) return it->artifact_excerpt;
    }
    return records.empty() ? std::string() : records.back().artifact_excerpt;
  }
};

std::string section_items(const std::vector<SectionRecord>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "; ";
    out += "§" + std::to_string(sections[i].number) + " " + sections[i].title;
  }
  return out;
}

}  // namespace

std::string EngineError::to_string() const {
  switch (kind) {
    case Kind::InvalidProcessDepth: return "invalid process depth: " + std::to_string(depth);
    case Kind::Cancelled: return "process cancelled";
    case Kind::InvalidResume: return "invalid resume: " + detail;
    case Kind::Composition: return "composition error: " + detail;
  }
  // Reached just for a value outside the enum, since the switch returns for all four kinds.
  return "process cancelled";
}

std::string summarize_sections(std::string_view label,
                               const std::vector<SectionRecord>& sections) {
  std::string out(label);
  out += " " + std::to_string(sections.size()) + " section(s): " + section_items(sections);
  return out;
}

std::string text_or(std::string_view text, std::string_view fallback) {
  return std::string(utf8::is_blank(text) ? fallback : text);
}

std::string join_or_none(const std::vector<std::string>& texts) {
  if (texts.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

std::string change_set_text(const ChangeSet& change_set) {
  std::string out;
  const std::string summary = collapse_whitespace(change_set.summary);
  // Collapsing first means that a summary of nothing but whitespace counts as empty and gets no
  // line.
  if (!summary.empty()) out += "Change-set: " + summary + "\n\n";
  if (!change_set.files.empty()) {
    out += "Files:\n";
    for (const auto& file : change_set.files) {
      const std::string intent = collapse_whitespace(file.intent);
      // Shows the path in the form the parser compares, so "./a/src/x.cpp" is listed as
      // "src/x.cpp".
      out += "- " + normalize_change_path(file.path);
      if (!intent.empty()) out += " — " + intent;
      out += "\n";
    }
    out += "\n";
  }
  for (const auto& file : change_set.files) {
    // Trailing newlines come off and one goes back on, so diffs follow each other without blank
    // lines whether they ended in none or in three.
    std::string_view diff = file.diff;
    while (!diff.empty() && diff.back() == '\n') diff.remove_suffix(1);
    out += diff;
    out += "\n";
  }
  return out;
}

Result<EngineOutput, EngineError> execute_process(const EngineInput& input,
                                                  const MissionInput& mission, ModelHost& host,
                                                  const CheckpointHook& checkpoint,
                                                  const std::atomic<bool>& cancel,
                                                  const std::optional<ResumePrefix>& resume,
                                                  const PhaseStartHook& phase_started) {
  const PromptBinding build_prompt = prompt_binding(input.binding);
  const Ladder ladder = phase_ladder(input.binding, input.depth);
  // An empty ladder is how phase_ladder's answer shows that the depth does not fit the binding.
  if (ladder.empty()) return err(invalid_depth(input.depth));

  size_t skip = 0;
  if (resume) {
    // Checked before any model call, so a prefix that does not fit the ladder costs nothing. On
    // success skip becomes the index of the first step to run.
    if (auto failure = check_resume(*resume, ladder, input, skip)) return err(*failure);
  }

  Run run(input, host, mission);
  if (resume) run.records = resume->phases;
  // The seed is folded in on a fresh start alone; a resumed run works with the mission's context
  // as it was given.
  if (!resume && input.seed_from) {
    if (auto failure = compose_seed(*input.seed_from, run.mission)) return err(*failure);
  }
  // Has to follow the loading of the resumed records, which are what it reads.
  run.take_latest_from_records();
  run.edit_slots = bundled_controls().edit_slots;
  run.controls = ControlValues{{"autoRevision", json::Value(input.auto_revision)}};
  run.attack_profile = input.attack_profile.empty() ? "balanced" : input.attack_profile;
  run.analysis_id =
      run.mission.analysis_id.empty() ? run.mission.mission_id : run.mission.analysis_id;

  for (size_t k = skip; k < ladder.size(); ++k) {
    const LadderStep& step = ladder[k];
    // Checked before the start hook, so a step that will not run is not announced.
    if (cancel.load()) return err(cancelled());
    if (phase_started) phase_started(step.phase);
    // Built anew for each step, because the prompt draws on the records that earlier steps have
    // added.
    const PhasePrompt phase_prompt =
        build_prompt(PhaseInputs{run.mission, run.records}, step.phase);
    const std::string prompt = compose_phase_prompt(phase_prompt);
    const std::string_view topic = phase_prompt.topic;

    PhaseRecord record;
    // This test comes first, so a structured step is handled whole even if it is also marked
    // per_section.
    if (step.primitive == Primitive::StructuredCompletion) {
      record = run.structured_step(step, topic, prompt);
    } else if (step.per_section && run.plan_has_sections() && step.phase == Phase::Produce) {
      auto produced = run.produce_sections(step, topic, prompt, cancel);
      if (!produced) return err(std::move(produced).error());
      record = std::move(*produced);
    } else if (step.per_section && run.plan_has_sections() && step.phase == Phase::Verify) {
      auto verified = run.verify_sections(step, topic, prompt, cancel);
      if (!verified) return err(std::move(verified).error());
      record = std::move(*verified);
    } else {
      // Also takes per-section steps when the plan has no sections, and those in phases other than
      // Produce and Verify.
      record = run.single_step(step, topic, prompt);
    }
    // The hook must see the record before the next line moves it into the list.
    if (checkpoint) checkpoint(record);
    run.records.push_back(std::move(record));
  }

  EngineOutput output;
  output.mission_id = run.mission.mission_id;
  output.depth = input.depth;
  output.binding = input.binding;
  // Searches backwards, so the newest label wins and later records without one do not hide it:
  // none, "high", none gives "high".
  for (auto it = run.records.rbegin(); it != run.records.rend(); ++it) {
    if (it->calibration_label) {
      output.calibration_label = it->calibration_label;
      break;
    }
  }
  // Must come before the moves below, since final_artifact reads the records and the change set
  // that they empty.
  output.artifact = run.final_artifact();
  output.phases_completed = std::move(run.records);
  output.plan = std::move(run.plan);
  output.evidence_base = std::move(run.evidence);
  output.sources = std::move(run.sources);
  output.change_set = std::move(run.change_set);
  return output;
}

}  // namespace kibo::core
