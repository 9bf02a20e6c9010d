/*
 * Turns a claim and its context into a ReasoningRun and writes it as JSON. The host supplies
 * hypotheses and a critique for each, the critiques feed a score that ranks them, and a catalog
 * adds assumptions, falsifiers and boundaries. Falsifiers and candidate checks pass through one
 * keyword classifier, which decides whether a text becomes an open item and with which probe. The
 * change in the host's fallback count sets the calibration basis, which governs whether challenges
 * become candidates and whether a score is given. Order matters in run_reasoning_fabric, because
 * later steps read what earlier ones filled in.
 */
#include "core/reasoning/reasoning.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "base/case_map.h"
#include "base/json_record_writer.h"
#include "base/utf8.h"
#include "base/ident.h"

namespace kibo::core {

namespace {

using json::record::text_list;

// The search is case-sensitive, so callers lower the text first and the phrases are written in
// lower case.
bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

json::Value ranked_to_json(const RankedHypothesis& r) {
  return json::Object{{"id", r.id}, {"thesis", r.thesis}, {"score", r.score}};
}

// Takes the object by value, so a caller that passes a member of a const run gets a sorted copy
// and the run stays as it was.
json::Value sorted(json::Object object) {
  object.sort_keys_recursive();
  return object;
}

// Texts that report a check as already done are not verification items.
constexpr std::array<std::string_view, 15> kAlreadyCheckedPhrases = {
    "already been verified", "already verified",   "already confirmed",
    "already settled",       "already checked",    "already proven",
    "has been verified",     "no counterexample exists", "nothing left to check",
    "nothing to check",      "is settled",         "was settled",
    "entailed:",             "confirmed:",         "verified:",
};

// A keyword may be a word stem and matches anywhere in the text: "compil" catches both "compile"
// and "compilation".
struct ProbeKeyword {
  std::string_view keyword;
  ProbeKind kind;
};

// Tested in this order; the first keyword found decides.
constexpr std::array<ProbeKeyword, 21> kProbeKeywords = {{
    {"counterexample", ProbeKind::TruthTable},
    {"contradict", ProbeKind::TruthTable},
    {"entail", ProbeKind::TruthTable},
    {"premise", ProbeKind::TruthTable},
    {"logically", ProbeKind::TruthTable},
    {"exploit", ProbeKind::Execution},
    {"reproduc", ProbeKind::Execution},
    {"test", ProbeKind::Execution},
    {"compil", ProbeKind::Execution},
    {"run", ProbeKind::Execution},
    {"benchmark", ProbeKind::Measurement},
    {"metric", ProbeKind::Measurement},
    {"production", ProbeKind::Measurement},
    {"empirical", ProbeKind::Measurement},
    {"latency", ProbeKind::Measurement},
    {"cite", ProbeKind::SourceCheck},
    {"source", ProbeKind::SourceCheck},
    {"document", ProbeKind::SourceCheck},
    {"publish", ProbeKind::SourceCheck},
    {"stated", ProbeKind::FloorAudit},
    {"claim", ProbeKind::FloorAudit},
}};

CalibrationBasis decide_basis(bool has_trace, uint32_t before, uint32_t after, size_t hypotheses) {
  // The counter is unsigned, so the guard keeps a count that went down from wrapping to a huge
  // number; it is read as no fallbacks.
  const uint64_t fallbacks = after > before ? after - before : 0;
  if (!has_trace) return CalibrationBasis::TemplateFloor;
  if (fallbacks == 0) return CalibrationBasis::Measured;
  // With 4 hypotheses, a count that goes from 2 to 5 means 3 fallbacks and gives Partial, while 2
  // to 7 means 5 and gives TemplateFloor.
  if (fallbacks <= hypotheses) return CalibrationBasis::Partial;
  return CalibrationBasis::TemplateFloor;
}

}  // namespace

std::string_view calibration_basis_text(CalibrationBasis basis) {
  switch (basis) {
    case CalibrationBasis::Measured: return "measured";
    case CalibrationBasis::Partial: return "partial";
    case CalibrationBasis::TemplateFloor: return "template_floor";
  }
  return "template_floor";
}

std::optional<ProbeKind> classify_probe_kind(std::string_view text) {
  const std::string lower = case_map::lower_for_ascii_match(text);
  // These phrases are tested before the keywords, so "Already verified by a test" gives none
  // although it contains "test".
  for (auto phrase : kAlreadyCheckedPhrases) {
    if (contains(lower, phrase)) return std::nullopt;
  }
  // Table order settles texts with several keywords: "a reproducible counterexample" holds both
  // "reproduc" and "counterexample", and becomes TruthTable because that entry stands earlier.
  for (const auto& k : kProbeKeywords) {
    if (contains(lower, k.keyword)) return k.kind;
  }
  return std::nullopt;
}

HypothesisRanking rank_hypotheses(const std::vector<Hypothesis>& hypotheses,
                                  const std::vector<Critique>& critiques) {
  // Keys are views of the critiques' own ids and values point at the critiques, so the map is
  // valid only while that vector is unchanged.
  std::unordered_map<std::string_view, const Critique*> by_id;
  for (const auto& c : critiques) by_id[c.hypothesis_id] = &c;  // the last one counts

  HypothesisRanking ranking;
  ranking.ranked.reserve(hypotheses.size());
  for (const auto& h : hypotheses) {
    const auto it = by_id.find(h.id);
    const size_t challenges = it == by_id.end() ? 0 : it->second->challenges.size();
    const size_t mitigations = it == by_id.end() ? 0 : it->second->mitigations.size();
    // Three benefits, one mitigation, one risk and two challenges give 3 + 1 - 1 - 1.5 = 1.5. A
    // hypothesis without a critique scores its benefits minus its risks. The counts are converted
    // before subtracting, since size_t would wrap below zero.
    const double score = static_cast<double>(h.benefits.size()) +
                         static_cast<double>(mitigations) - static_cast<double>(h.risks.size()) -
                         0.75 * static_cast<double>(challenges);
    ranking.ranked.push_back(RankedHypothesis{h.id, h.thesis, score});
  }
  // A stable sort keeps hypotheses with equal scores in their input order, so on a tie the earlier
  // one wins.
  std::stable_sort(ranking.ranked.begin(), ranking.ranked.end(),
                   [](const RankedHypothesis& a, const RankedHypothesis& b) {
                     return a.score > b.score;
                   });
  // The placeholder keeps `winner` filled when there are no hypotheses, and the call to front()
  // below needs a non-empty list.
  if (ranking.ranked.empty()) {
    ranking.winner = RankedHypothesis{"none", "none", 0.0};
    return ranking;
  }
  ranking.winner = ranking.ranked.front();
  for (size_t i = 1; i < ranking.ranked.size(); ++i) {
    const auto& r = ranking.ranked[i];
    // Scores are multiples of 0.25, which doubles hold exactly, so the limit is sharp: 1.5 against
    // 1.25 warns, 1.5 against 1.0 does not. A tie warns as well.
    if (ranking.winner.score - r.score < 0.5) {
      ranking.warnings.push_back("Winner margin vs " + r.id +
                                 " is narrow (<0.5), confidence should be reduced.");
    }
  }
  return ranking;
}

AssumptionCatalog assumption_catalog(std::string_view claim, std::string_view context) {
  // Both texts are searched as one, so a keyword in either has effect. The space between them
  // prevents the end of the claim and the start of the context from forming a keyword together.
  std::string text(claim);
  text += ' ';
  text += context;
  text = utf8::ascii_lower(text);

  AssumptionCatalog catalog;
  catalog.assumptions = {
      "Problem statement is complete enough for bounded reasoning.",
      "Input evidence is not intentionally adversarial unless declared.",
  };
  if (contains(text, "distributed")) {
    catalog.assumptions.push_back("Network partition behavior follows stated failure model.");
  }
  catalog.falsifiers = {
      "A reproducible counterexample that violates the conclusion under stated premises.",
      "Empirical metrics showing opposite outcome in production-like conditions.",
  };
  if (contains(text, "security")) {
    catalog.falsifiers.push_back("A validated exploit path that bypasses stated controls.");
  }
  catalog.boundaries = {"Inference is bounded to provided context and explicit assumptions."};
  return catalog;
}

size_t count_needs_user(const std::vector<Unknowable>& unknowable) {
  return static_cast<size_t>(std::count_if(unknowable.begin(), unknowable.end(), [](const auto& u) {
    return u.barrier == Barrier::NeedsUser;
  }));
}

Calibration calibrate(CalibrationBasis basis, const std::vector<Settled>& settled,
                      const std::vector<Open>& open) {
  Calibration calibration;
  calibration.basis = basis;
  // Score and label stay unset for any other basis, so a run that used fallbacks shows its basis
  // without a number.
  if (basis != CalibrationBasis::Measured) return calibration;
  const size_t s = settled.size();
  // Open items that need a measurement are left out of the denominator, so they do not lower the
  // score.
  const size_t u = static_cast<size_t>(std::count_if(
      open.begin(), open.end(), [](const Open& o) { return o.probe != ProbeKind::Measurement; }));
  // Nothing to count leaves the score unset and avoids dividing zero by zero.
  if (s + u == 0) return calibration;
  const double score = static_cast<double>(s) / static_cast<double>(s + u);
  calibration.score = score;
  // Each lower bound belongs to its label: 3 settled against 1 counted open item gives 0.75 and
  // SETTLED-MAJORITY, 1 against 1 gives 0.5 and SETTLED-HALF.
  calibration.label = score >= 0.75  ? "SETTLED-MAJORITY"
                      : score >= 0.5 ? "SETTLED-HALF"
                                     : "SETTLED-MINORITY";
  return calibration;
}

// A run without an id of its own could be mistaken for another's; without the system random
// source nothing else in the program works either.
std::string new_run_id() { return ident::random_uuid_v4(ident::UuidCase::Lower).value(); }

ReasoningRun run_reasoning_fabric(ModelHost& host, std::string_view claim,
                                  std::string_view context, std::string_view attack_profile,
                                  std::string_view run_id) {
  ReasoningRun run;
  run.claim = std::string(claim);
  run.context = std::string(context);
  run.attack_profile = std::string(attack_profile);
  // The id is fixed before the first trace step because every step stores a copy of it.
  run.run_id = run_id.empty() ? new_run_id() : std::string(run_id);
  // Has to be read before the first request to the host. Only the difference from the later
  // reading counts, so fallbacks from earlier use of the same host do not affect this run.
  const uint32_t fallbacks_before = host.fallback_count();

  run.hypotheses = host.hypotheses(claim, context);
  run.trace.push_back(TraceStep{
      run.run_id, "analyze",
      json::Object{{"hypothesis_count", static_cast<uint64_t>(run.hypotheses.size())}}});

  run.critiques.reserve(run.hypotheses.size());
  for (const auto& h : run.hypotheses) run.critiques.push_back(host.challenge(h, attack_profile));

  run.ranking = rank_hypotheses(run.hypotheses, run.critiques);
  run.trace.push_back(TraceStep{
      run.run_id, "execute",
      json::Object{{"critique_count", static_cast<uint64_t>(run.critiques.size())},
                   {"winner_id", run.ranking.winner.id}}});

  run.catalog = assumption_catalog(claim, context);

  // Read after the last challenge and before nominations() is called, so the basis reflects the
  // hypothesis and challenge calls alone.
  const uint32_t fallbacks_after = host.fallback_count();
  const CalibrationBasis basis = decide_basis(host.is_model_backed(), fallbacks_before,
                                              fallbacks_after, run.hypotheses.size());

  for (const auto& falsifier : run.catalog.falsifiers) {
    // The first two catalog falsifiers classify as TruthTable (through "counterexample") and
    // Measurement (through "metric"); the one added for "security" classifies as Execution through
    // "exploit".
    if (auto kind = classify_probe_kind(falsifier)) {
      run.open.push_back(Open{falsifier, *kind, ClaimSource::Contract});
    }
  }
  for (const auto& a : run.catalog.assumptions) {
    run.unknowable.push_back(Unknowable{a, Barrier::NeedsUser});
  }
  for (const auto& b : run.catalog.boundaries) {
    run.unknowable.push_back(Unknowable{b, Barrier::NeedsWorld});
  }

  // Only a run that rests wholly on model work offers the model's own challenges as checks.
  std::vector<std::string> candidates;
  if (basis == CalibrationBasis::Measured) {
    for (const auto& c : run.critiques) {
      candidates.insert(candidates.end(), c.challenges.begin(), c.challenges.end());
    }
  }
  for (auto& n : host.nominations()) candidates.push_back(std::move(n));
  // Counted before filtering, so blank, unclassifiable and repeated texts are included. The gap to
  // `admitted` shows how many candidates were turned away.
  const size_t offered = candidates.size();
  size_t admitted = 0;
  for (const auto& candidate : candidates) {
    const std::string_view text = utf8::trim(candidate);
    if (text.empty()) continue;
    const auto kind = classify_probe_kind(text);
    if (!kind) continue;
    // Compares the trimmed text exactly with all open items so far, including the catalog's
    // falsifiers. Texts that differ only in letter case both stay.
    const bool repeated = std::any_of(run.open.begin(), run.open.end(),
                                      [&](const Open& o) { return o.claim == text; });
    if (repeated) continue;
    run.open.push_back(Open{std::string(text), *kind, ClaimSource::Run});
    ++admitted;
  }

  // Has to follow the loop above, because the open items admitted there enter the denominator of
  // the score.
  run.calibration = calibrate(basis, run.settled, run.open);

  const size_t open_from_run = static_cast<size_t>(std::count_if(
      run.open.begin(), run.open.end(), [](const Open& o) { return o.source == ClaimSource::Run; }));
  json::Object evaluate{
      {"calibration", calibration_to_json(run.calibration)},
      {"assumptions", static_cast<uint64_t>(run.catalog.assumptions.size())},
      {"settled", static_cast<uint64_t>(run.settled.size())},
      {"open", static_cast<uint64_t>(run.open.size())},
      {"needs_user", static_cast<uint64_t>(count_needs_user(run.unknowable))},
      {"nominations_offered", static_cast<uint64_t>(offered)},
      {"nominations_admitted", static_cast<uint64_t>(admitted)},
      {"open_from_run", static_cast<uint64_t>(open_from_run)},
  };
  evaluate.sort_keys_recursive();
  run.trace.push_back(TraceStep{run.run_id, "evaluate", std::move(evaluate)});
  // The first two steps were stored with their keys in written order; this brings the details of
  // all steps into key order.
  for (auto& step : run.trace) step.details.sort_keys_recursive();
  return run;
}

json::Value hypothesis_to_json(const Hypothesis& h) {
  return json::Object{{"id", h.id},
                      {"thesis", h.thesis},
                      {"benefits", text_list(h.benefits)},
                      {"risks", text_list(h.risks)}};
}

json::Value critique_to_json(const Critique& c) {
  return json::Object{{"hypothesis_id", c.hypothesis_id},
                      {"challenges", text_list(c.challenges)},
                      {"mitigations", text_list(c.mitigations)},
                      {"attack_profile", c.attack_profile}};
}

json::Value calibration_to_json(const Calibration& calibration) {
  json::Object out;
  // Score and label are left out when unset, so a partial run is written with its basis alone.
  if (calibration.score) out.push_back("score", *calibration.score);
  if (calibration.label) out.push_back("label", *calibration.label);
  out.push_back("basis", calibration_basis_text(calibration.basis));
  return out;
}

json::Value reasoning_run_to_json(const ReasoningRun& run) {
  json::Array trace;
  for (const auto& step : run.trace) {
    trace.emplace_back(json::Object{
        {"run_id", step.run_id}, {"step", step.step}, {"details", sorted(step.details)}});
  }
  json::Array hypotheses;
  for (const auto& h : run.hypotheses) hypotheses.push_back(hypothesis_to_json(h));
  json::Array critiques;
  for (const auto& c : run.critiques) critiques.push_back(critique_to_json(c));
  json::Array ranked;
  for (const auto& r : run.ranking.ranked) ranked.push_back(ranked_to_json(r));
  // The verification items are written by the result envelope's own knowability writer.
  const json::Value items =
      knowability_value(Knowability{run.settled, run.open, run.unknowable});
  // A key that is absent from the written value becomes an empty array, so the three members are
  // present in the output in any case.
  auto item_list = [&](std::string_view key) {
    const json::Value* list = items.find(key);
    return list != nullptr ? *list : json::Value(json::Array{});
  };
  // Members are written in the order they are pushed. Only the trace details are sorted by key, so
  // moving a line here changes the output text.
  json::Object out;
  out.push_back("calibration", calibration_to_json(run.calibration));
  out.push_back("claim", run.claim);
  out.push_back("context", run.context);
  out.push_back("attack_profile", run.attack_profile);
  out.push_back("run_id", run.run_id);
  out.push_back("trace", std::move(trace));
  out.push_back("hypotheses", std::move(hypotheses));
  out.push_back("critiques", std::move(critiques));
  out.push_back("ranking", json::Object{{"winner", ranked_to_json(run.ranking.winner)},
                                         {"ranked", std::move(ranked)},
                                         {"warnings", text_list(run.ranking.warnings)}});
  out.push_back("catalog", json::Object{{"assumptions", text_list(run.catalog.assumptions)},
                                         {"falsifiers", text_list(run.catalog.falsifiers)},
                                         {"boundaries", text_list(run.catalog.boundaries)}});
  out.push_back("settled", item_list("settled"));
  out.push_back("open", item_list("open"));
  out.push_back("unknowable", item_list("unknowable"));
  return out;
}

}  // namespace kibo::core
