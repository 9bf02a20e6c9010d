// One mission from settled keys to its result envelope: key readiness and header checks, the
// route, the prior result of a seeded mission, the engine run with its resume prefix, the
// accounting (verification, degradation, substitution) and the result in its four forms.
#include "runner/missions/mission_execution.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/custom_headers.h"
#include "core/reasoning/reasoning_template_floor.h"
#include "platform/icloud.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/model_route.h"
#include "runner/missions/not_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

// Explicit ranges keep the answer free of the locale. They also make it false for every byte of a
// multi-byte UTF-8 character, even where char is signed and such a byte is negative.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The result is a set, so a word repeated in the text counts once. A non-ASCII letter ends a run:
// "naïve" splits into "na" and "ve", and both are then dropped as too short.
std::set<std::string> topic_tokens(std::string_view text) {
  std::set<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    // "The GPU market in 2024" leaves just "market" and "2024". Lower-casing here lets topic and
    // artifact words match whatever their case.
    if (end - i >= 4) tokens.insert(utf8::ascii_lower(text.substr(i, end - i)));
    // The byte at i was a letter or digit, so end is past i and the loop moves forward even when
    // the run was too short to keep.
    i = end;
  }
  return tokens;
}

// The seed text of one prior result: the artifact when not blank, else the winner's thesis.
std::optional<std::string> seed_text_of(const core::ResultEnvelope& prior) {
  // A missing or wrongly typed level gives none rather than an error, which lets find_seed_text go
  // on to its next folder.
  if (!prior.output || !prior.output->is_object()) return std::nullopt;
  if (const json::Value* artifact = prior.output->find("artifact");
      artifact && artifact->is_string() && !utf8::is_blank(artifact->as_string())) {
    return artifact->as_string();
  }
  const json::Value* arbitration = prior.output->find("arbitration");
  if (arbitration == nullptr || !arbitration->is_object()) return std::nullopt;
  const json::Value* winner = arbitration->find("winner");
  if (winner == nullptr || !winner->is_object()) return std::nullopt;
  const json::Value* thesis = winner->find("thesis");
  // Unlike the artifact above, the thesis is taken as it stands, with no blank test.
  if (thesis == nullptr || !thesis->is_string()) return std::nullopt;
  return thesis->as_string();
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test subtracts from the maximum because a + b could already have wrapped. With a five
  // below the maximum and b = 10, a is greater than the maximum less 10, so the maximum itself is
  // returned.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

bool mission_is_coding(const core::MissionEnvelope& mission) {
  // A binding that is set settles the matter: "research" here wins over a project type of
  // "coding". The comparison is exact, so any other text or case counts as not coding.
  if (mission.spec.process && mission.spec.process->binding) {
    return *mission.spec.process->binding == "coding";
  }
  return mission.spec.project_type.value_or("research") == "coding";
}

std::string mission_attack_profile(const core::MissionEnvelope& mission) {
  if (mission.spec.process && mission.spec.process->controls &&
      !utf8::is_blank(mission.spec.process->controls->attack_profile)) {
    return mission.spec.process->controls->attack_profile;
  }
  return core::effective_mission_mode(mission);
}

bool is_research_only_mission(const core::MissionEnvelope& mission) {
  return !mission.spec.repo_tool && !mission_is_coding(mission);
}

std::string outcome_use_case(const core::MissionEnvelope& mission) {
  if (mission.spec.use_case != "research") return mission.spec.use_case;
  return mission_is_coding(mission) ? "coding" : "research";
}

Result<std::string, NotRun> find_seed_text(const platform::Context& context,
                                           const core::MissionEnvelope& mission,
                                           std::string_view seed_mission_id) {
  // The id is text from the mission and is about to be joined to folder paths, so it goes through
  // the file stem rule first.
  const std::string file_name = ident::sanitize_file_stem(seed_mission_id) + ".result.json";
  std::vector<fs::path> folders;
  if (const auto& ret = mission.return_channel;
      ret && (ret->channel == "folder" || ret->channel == "icloud") &&
      !utf8::is_blank(ret->address)) {
    // The return folder is entered first, so its copy of the result wins over one in the missions
    // folder.
    folders.emplace_back(ret->address);
  }
  // The missions folder by its rule, leaving watch.json's folder out.
  if (auto missions = platform::missions_dir(context, std::nullopt, std::nullopt)) {
    folders.push_back(*missions);
  }
  // If neither folder could be named the list is empty, the loop does nothing and the mission is
  // refused as unresolved.
  for (const fs::path& folder : folders) {
    auto text = files::read_whole_file(folder / file_name, kPriorResultMaxBytes);
    if (!text || !text->has_value()) continue;  // missing, unreadable or too large
    auto prior = core::parse_result_envelope(**text);
    // A file that was read but does not parse ends the search at once, even if the next folder
    // holds a good copy. The parse error goes into the message.
    if (!prior) {
      return Err(NotRun{std::string(kProcessRefused),
                        "prior result unreadable for " + std::string(seed_mission_id) + ": " +
                            prior.error()});
    }
    // A prior result that parses but holds no seed text is passed over like a missing one, so the
    // "not found" refusal below can also mean that a file was there without usable text.
    if (auto seed = seed_text_of(*prior)) return std::move(*seed);
  }
  return Err(NotRun{std::string(kProcessRefused),
                    "unresolved seed_from mission_id=" + std::string(seed_mission_id) +
                        " — prior result not found in watch or return folder"});
}

core::AgentVerdict verdict_of_projection(core::LegacyProjection projection) {
  // There is no default case, so a compiler can warn when a projection is added. Error leaves the
  // switch and shares the last return with any value outside the enumeration.
  switch (projection) {
    case core::LegacyProjection::ModelOk: return core::AgentVerdict::ModelOk;
    case core::LegacyProjection::Degraded: return core::AgentVerdict::Degraded;
    case core::LegacyProjection::Floor: return core::AgentVerdict::Floor;
    case core::LegacyProjection::Substituted: return core::AgentVerdict::Substituted;
    case core::LegacyProjection::Error: break;
  }
  return core::AgentVerdict::Error;
}

double topic_token_overlap(std::string_view topic, std::string_view artifact) {
  const std::set<std::string> wanted = topic_tokens(topic);
  // Returning here avoids dividing zero by zero. A topic made only of short words, such as "AI",
  // therefore scores 0 and can't reach the 0.1 that execute_mission asks for before it calls a run
  // model-driven.
  if (wanted.empty()) return 0.0;
  const std::set<std::string> found = topic_tokens(artifact);
  size_t shared = 0;
  // On a set, count is 0 or 1. "Solar panel cost trends" has four tokens; an artifact with "solar"
  // and "cost" shares two of them and scores 0.5. One shared token out of three comes out as
  // 0.3333.
  for (const std::string& t : wanted) shared += found.count(t);
  const double ratio = static_cast<double>(shared) / static_cast<double>(wanted.size());
  return std::round(ratio * 10000.0) / 10000.0;  // std::round takes halves away from zero
}

std::optional<core::ResumePrefix> resume_prefix(DurableRunContext* durable,
                                                const core::Ladder& ladder) {
  if (durable == nullptr) return std::nullopt;
  std::vector<core::PhaseRecord> phases = durable->checkpoint_phases();
  if (phases.empty()) return std::nullopt;
  // The last step always runs again, so a checkpoint can never claim the whole ladder.
  const size_t keep = std::min(phases.size(), ladder.empty() ? 0 : ladder.size() - 1);
  // The stored checkpoint is cut to the same count the engine will be given, so the two agree.
  // This comes before the return for zero, so a ladder of one step also empties the checkpoint.
  if (keep < phases.size()) durable->keep_checkpoint_phases(keep);
  if (keep == 0) return std::nullopt;
  phases.resize(keep);
  // With five saved phases and a ladder of five, keep is 4 and the run resumes at ladder[4]; with
  // two saved it resumes at ladder[2]. The index is in range because a keep above zero is at most
  // the ladder's length less one.
  return core::ResumePrefix{std::move(phases),
                            std::string(core::phase_wire_name(ladder[keep].phase))};
}

bool run_is_degraded(bool provider_named, std::string_view key_source, bool model_backed,
                     const core::ExecutionTrace& trace) {
  // A host that isn't model-backed can't fail this test, so a run on the floor is not degraded by
  // it alone. The strict check in execute_mission looks at model_backed separately for that
  // reason.
  const bool no_success = model_backed && trace.model_calls.succeeded == 0;
  if (provider_named) {
    // A missing key counts only on this branch: a mission that named no provider was never
    // promised one, so running without a key does not degrade it.
    return key_source == kKeySourceNone || trace.fallback_count > 0 || no_success;
  }
  return trace.fallback_count > 0 || no_success;
}

core::ResultEnvelope execute_mission(const platform::Context& context,
                                     const RunnerServices& services, const fs::path& config_dir,
                                     const core::MissionEnvelope& mission, const MissionKeys& keys,
                                     DurableRunContext* durable, const std::atomic<bool>& cancel,
                                     time::Sleeper& sleeper,
                                     const core::PhaseStartHook& phase_started) {
  const time::Clock& clock = *context.clock;
  const std::string& key_source = keys.key.source;
  // Refusals go through this one helper, so each not-run result carries the same key source. They
  // return before the accounting below and get no key note.
  auto refuse = [&](std::string_view code, std::string message) {
    return core::not_run_result(clock, mission, code, std::move(message), key_source);
  };

  // 1. The start and the run's trace.
  const int64_t started = clock.monotonic_nanos();
  // The trace is shared because the route step receives it too, while this function keeps its own
  // handle to read after the run. The start time was taken before routing, so time spent choosing
  // a model counts in the duration.
  auto trace = std::make_shared<core::SharedExecutionTrace>();
  const std::string requested = requested_provider(mission);

  // 2. An addressed mission must bring its own key.
  if (mission.target_pairing_id && !requested.empty() &&
      (!keys.key.key || utf8::is_blank(*keys.key.key))) {
    // A mission with no target pairing, or one that names no provider, is not stopped here and can
    // go on to routing without a key.
    return refuse(kRouteRefused, "The selected " + *mission.spec.provider +
                                     " key is not ready for this Mac. Open this runner in Vorn "
                                     "to confirm provider access, then retry the mission.");
  }

  // 3. Custom headers, in key order.
  if (const auto& c = mission.spec.constraints; c && c->custom_headers) {
    // The first header that fails refuses the mission, and this happens before a route is chosen
    // or the engine starts.
    for (const auto& [name, value] : *c->custom_headers) {
      if (auto checked = core::check_custom_headers(name, value); !checked) {
        return refuse(kProcessRefused, checked.error());
      }
    }
  }

  // 4 to 6. Model resolution, route and host, the resumed accounting.
  auto route = choose_model_route(context, services, config_dir, mission, keys, trace, durable,
                                  sleeper);
  if (!route) return refuse(route.error().code, route.error().message);
  // The reference points into `route`, which owns the host the engine runs on, so `route` must
  // stay alive and unmoved until the result is built.
  ModelRoute& choice = *route;

  // 7. The prior result of a seeded mission.
  const core::ProcessConfigSpec* process =
      mission.spec.process ? &*mission.spec.process : nullptr;
  std::optional<std::string> seed;
  if (process && process->seed_from) {
    auto found = find_seed_text(context, mission, process->seed_from->mission_id);
    // A mission that asks for a seed is refused when none can be found; it does not run unseeded.
    if (!found) return refuse(found.error().code, found.error().message);
    seed = std::move(*found);
  }

  // 8. Depth.
  const uint32_t depth = mission_depth(mission);
  // The range is checked on the 32-bit value, before the cast to uint8_t further down. After the
  // cast a depth of 257 would read as 1 and pass.
  if (depth < 1 || depth > 6) {
    return refuse(kProcessRefused, "invalid process depth: " + std::to_string(depth));
  }

  // 9. The engine's input.
  const bool coding = mission_is_coding(mission);
  // The engine and the floor run in step 14 both get this one profile. With different profiles,
  // the floor's text could differ from its recomputed form and the fingerprint test would miss it.
  const std::string attack_profile = mission_attack_profile(mission);
  core::EngineInput input;
  input.attack_profile = attack_profile;
  input.auto_revision = process && process->controls && process->controls->auto_revision;
  // The engine input carries the reference, and mission_input carries the text found for it.
  // Either both are set or neither is, since a failed search has already returned.
  if (process) input.seed_from = process->seed_from;
  input.binding = coding ? core::ProcessBinding::Coding : core::ProcessBinding::Research;
  input.depth = static_cast<uint8_t>(depth);
  core::MissionInput mission_input;
  mission_input.mission_id = mission.mission_id;
  mission_input.topic = mission.spec.topic;
  mission_input.context = mission.spec.context;
  mission_input.analysis_id = mission.mission_id;
  mission_input.seed_artifact = seed;

  // 10. The phases an earlier attempt finished.
  const std::optional<core::ResumePrefix> resume =
      resume_prefix(durable, core::phase_ladder(input.binding, input.depth));

  // 11. The engine.
  core::CheckpointHook hook;
  // Without a durable context the hook stays empty and no phase is saved. The lambda holds a plain
  // pointer, so the context must outlive the engine run.
  if (durable != nullptr) {
    hook = [durable](const core::PhaseRecord& phase) { durable->save_phase_checkpoint(phase); };
  }
  // The resume prefix was worked out before this call because doing so trims the checkpoint, which
  // the hook then saves new phases to.
  auto run = core::execute_process(input, mission_input, *choice.host, hook, cancel, resume,
                                   phase_started);
  if (!run) {
    const core::EngineError& e = run.error();
    // Each case returns. A new error kind needs its own returning case, because the code after the
    // switch reads `run` as a success.
    switch (e.kind) {
      case core::EngineError::Kind::InvalidProcessDepth:
        return refuse(kProcessRefused, "invalid process depth: " + std::to_string(e.depth));
      case core::EngineError::Kind::Cancelled:
        // A cancelled run is reported as not run, with no dossier of the phases that had finished.
        return refuse(kProcessRefused, "process cancelled");
      case core::EngineError::Kind::InvalidResume:
        return refuse(kResumeInvalid, e.detail);
      case core::EngineError::Kind::Composition:
        return refuse(kProcessRefused, e.detail);
    }
  }
  const core::EngineOutput& output = *run;

  // 12. Duration and the trace as the run left it.
  uint64_t prior_ms = 0;
  if (durable != nullptr) {
    if (const auto checkpoint = durable->checkpoint()) prior_ms = checkpoint->elapsed_ms;
  }
  // A checkpoint holding 40,000 ms and an attempt of 25,000 ms report 65,000 ms. The sum stops at
  // the largest value instead of wrapping to a small one.
  const uint64_t duration_ms = saturating_add(
      prior_ms, core::duration_ms(std::chrono::nanoseconds(clock.monotonic_nanos() - started)));
  // One snapshot, taken once the engine has finished, feeds the label, the counts and the degraded
  // and verified flags, so they all describe the same state.
  const core::ExecutionTrace copy = trace->snapshot();

  // 13. The label after the run.
  const std::string label = final_route_label(choice.label, choice.model_backed, copy);

  // 14. Verification against the floor's own answer and the topic.
  core::ExecutionVerification verification;
  verification.method = "fingerprint+topic";
  // The floor is run again on the same topic, context and profile to learn what the template alone
  // would answer.
  const core::ReasoningRun floor =
      core::run_reasoning_template_floor(mission.spec.topic, mission.spec.context, attack_profile);
  // This is an exact text comparison: a match means the artifact is word for word the template's
  // winning thesis, and a single different character is no match.
  verification.template_fingerprint_match = output.artifact == floor.ranking.winner.thesis;
  verification.topic_token_overlap = topic_token_overlap(mission.spec.topic, output.artifact);

  // 15, 16. The accounting.
  core::ExecutionInfo info;
  info.requested_provider = mission.spec.provider;
  info.requested_model = mission.spec.model;
  info.requested_mode = core::effective_mission_mode(mission);
  info.key_source = key_source;
  info.duration_ms = duration_ms;
  info.model_calls = copy.model_calls;
  info.fallback_count = copy.fallback_count;
  info.fallbacks = copy.fallbacks;
  info.retry_count = copy.retry_count;
  info.transport_failure_count = copy.transport_failure_count;
  info.parse_failure_count = copy.parse_failure_count;
  info.exhausted_retry_count = copy.exhausted_retry_count;
  info.provider_switch_count = copy.provider_switch_count;
  info.recovery_events = copy.recovery_events;
  // The first argument is whether a provider was named at all, which decides if a missing key
  // counts against the run.
  info.degraded = run_is_degraded(!requested.empty(), key_source, choice.model_backed, copy);
  // All four conditions must hold. One topic token shared out of eight gives 0.125 and clears the
  // first; one out of twelve gives 0.0833 and does not, however many model calls succeeded.
  info.verified_model_driven = verification.topic_token_overlap >= 0.1 &&
                               copy.model_calls.succeeded > 0 &&
                               !verification.template_fingerprint_match && choice.model_backed;
  // The move comes after the last read of `verification` just above; moving it earlier would leave
  // those tests reading a moved-from value.
  info.verification = std::move(verification);
  if (choice.resolution) {
    info.model_resolution =
        core::ModelResolution{choice.resolution->requested, choice.resolution->resolved_id,
                              choice.resolution->catalog_fetched_at,
                              choice.resolution->catalog_freshness};
  }
  // Only a provider switch sets the flag; other kinds of recovery event leave it as it was.
  for (const core::ExecutionRecovery& e : copy.recovery_events) {
    if (e.kind == core::RecoveryKind::ProviderSwitched) info.substituted = true;
  }
  info.routed_to = mission.spec.routed_to;
  info.routing = mission.spec.routing;

  // A refused key is said so in the result, beside whatever else the run reports.
  const bool key_refused =
      std::any_of(copy.fallbacks.begin(), copy.fallbacks.end(),
                  [](const core::ExecutionFallback& f) { return f.reason == "auth"; });
  // The note is added after any error text already there, so a degraded run keeps its warning. A
  // run that is not degraded can also carry it, when one provider refused its key and another
  // finished the work.
  auto with_key_note = [&](core::ResultEnvelope envelope) {
    if (!key_refused) return envelope;
    envelope.error = envelope.error ? *envelope.error + "; " + std::string(kKeyRefusedText)
                                    : std::string(kKeyRefusedText);
    return envelope;
  };

  // 17. A strict mission emits no dossier when degraded, nor when it fell to the floor: the
  // floor's text is not the model's work the owner asked for.
  const bool strict = mission.spec.constraints && mission.spec.constraints->strict;
  if (strict && (info.degraded || !choice.model_backed)) {
    // A run on the floor may arrive here with the flag still false, for instance when no provider
    // was named and no fallback happened. Setting it makes the record agree with the strict error
    // text.
    info.degraded = true;
    return with_key_note(core::error_result_envelope(
        clock, mission.mission_id, label, std::string(kStrictDegradedText), std::move(info)));
  }

  // 18. The dossier. Our writer has no failing case: numbers that JSON cannot hold are null.
  json::Value dossier = core::engine_output_to_value(output);

  // 19. The result.
  if (!info.degraded) {
    return with_key_note(core::build_result_envelope(clock, mission.mission_id, label,
                                                     std::move(dossier), std::move(info)));
  }
  // The outcome reads both `dossier` and `info`, so it must be built before they are moved into
  // the envelope below.
  const core::VornOutcomeV2 outcome = core::build_outcome_v2(
      clock, mission.mission_id, label, core::ResultStatus::Partial, &dossier, info);
  core::ResultEnvelope envelope;
  envelope.schema = std::string(core::kResultSchema);
  envelope.mission_id = mission.mission_id;
  envelope.status = core::ResultStatus::Partial;
  // The verdict is taken from the outcome just built, not worked out again, so the two parts of
  // the envelope can't disagree.
  envelope.agent_verdict = verdict_of_projection(outcome.legacy_projection);
  envelope.produced_at = time::now_rfc3339(clock);
  envelope.runner = core::make_runner_info(label, std::move(info));
  envelope.output = std::move(dossier);
  envelope.error = std::string(coding ? kDegradedCodingText : kDegradedText);
  envelope.outcome_v2 = core::outcome_v2_to_value(outcome, json::record::KeyOrder::Declared);
  return with_key_note(std::move(envelope));
}

MissionExecution mission_execution(const platform::Context& context,
                                   const RunnerServices& services, const fs::path& config_dir,
                                   core::PhaseStartHook phase_started) {
  // The folder is copied and the phase hook moved into the closure, but the context and services
  // are held by reference. Those two must live as long as the returned function.
  return [&context, &services, config_dir, phase_started = std::move(phase_started)](
             const core::MissionEnvelope& mission, const MissionKeys& keys,
             DurableRunContext* durable, const std::atomic<bool>& cancel) {
    return execute_mission(context, services, config_dir, mission, keys, durable, cancel,
                           time::system_sleeper(), phase_started);
  };
}

}  // namespace kibo::runner
