/*
 * Answers the model-host calls from constant tables and fixed rules, so equal inputs give equal
 * answers. The claim and context are joined and lower-cased, phrase tables turn that text into a
 * question class, and the class selects three hypothesis templates, with a fourth added when
 * latency is mentioned. Each hypothesis then gets paired challenges and mitigations, chosen by its
 * thesis and the attack profile. TemplateFloorHost hands these functions to the reasoning fabric
 * and keeps no state between calls.
 */
#include "core/reasoning/reasoning_template_floor.h"

#include <array>

#include "base/utf8.h"

namespace kibo::core {

namespace {

// A plain substring test, not a word test: "design a" is also found inside "redesign approach". An
// empty phrase is found in every text.
bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// N is the declared size of the table. If it exceeds the number of listed phrases, the leftover
// entries are empty views and match every text, so the size and the list must change together.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

std::string lowered_text(std::string_view claim, std::string_view context) {
  std::string text(claim);
  // The space keeps the last word of the claim from fusing with the first word of the context, yet
  // lets a phrase span both: claim "trains vs" with context "buses" still contains " vs ".
  text += ' ';
  text += context;
  return utf8::ascii_lower(text);
}

// Entries in the phrase tables must stay lower case because the searched text is lowered first.
// The spaces around "vs" keep it from matching inside a longer word.
constexpr std::array<std::string_view, 13> kComparisonPhrases = {
    "compare",        "comparison",          "versus",     " vs ",     " vs.",
    "better than",    "difference between",  "tradeoff",   "trade-off", "trade off",
    "pros and cons",  "which is better",     "alternatives to",
};
constexpr std::array<std::string_view, 10> kDecisionPhrases = {
    "should we",    "decide whether", "decide if",    "choose between",  "which option",
    "whether to",   "go with",        "pick between", "make a decision", "decision on",
};
constexpr std::array<std::string_view, 11> kDesignPhrases = {
    "design a",       "design an",     "design the",    "architect",
    "architecture",   "implement a",   "implement an",  "build a system",
    "system design",  "schema for",    "blueprint",
};
constexpr std::array<std::string_view, 18> kResearchPhrases = {
    "what are",     "what is",      "what causes",       "what was",    "why does",
    "why do",       "why is",       "how does",          "how do",      "how did",
    "explain",      "investigate",  "research question", "literature",  "evidence for",
    "causes of",    "effects of",   "understand why",
};

// Holds views of string literals, which lets the tables be constexpr; from_template makes the
// owning copies.
struct HypothesisTemplate {
  std::string_view id;
  std::string_view thesis;
  std::array<std::string_view, 2> benefits;  // an empty second entry is left out
  std::string_view risk;
};

using HypothesisSet = std::array<HypothesisTemplate, 3>;

constexpr HypothesisSet kResearchSet = {{
    {"H1", "The claim holds: converging evidence supports the stated mechanism.",
     {"directly explains the observed effect", "consistent across independent sources"},
     "may overlook an unstated confound"},
    {"H2", "The claim is partially true but the effect is confounded or overstated.",
     {"accounts for mixed or conflicting evidence", ""},
     "weaker predictive value than a clean claim"},
    {"H3", "The claim does not hold: an apparent correlation lacks a causal mechanism.",
     {"guards against a common correlation/causation error", ""},
     "may dismiss a real but subtle effect"},
}};
// The theses of H2 and H3 contain "adaptive" and so draw one more critique pair, worth 1 - 0.75 =
// 0.25 under the formula in reasoning.h. With only the basic pair besides, H1 scores 2 + 1 - 1 -
// 0.75 = 1.25 and H2 scores 2 + 2 - 1 - 1.5 = 1.5, so rewording a thesis can change the winner.
constexpr HypothesisSet kDesignSet = {{
    {"H1", "Minimal deterministic architecture with strict contracts.",
     {"low complexity", "high predictability"}, "lower flexibility for evolving requirements"},
    {"H2", "Adaptive architecture with self-critique and arbitration.",
     {"better handling of ambiguity", "improved robustness under novel inputs"},
     "higher implementation complexity"},
    {"H3", "Hybrid split: deterministic kernel + adaptive orchestration.",
     {"balanced reliability and adaptability", ""}, "coordination overhead between layers"},
}};
// The rows have one benefit and one risk each and draw the same critique lines, so they tie: with
// one critique pair, 1 + 1 - 1 - 0.75 = 0.25. The ranking is stable, so the first row wins and row
// order matters. The decision set ties in the same way.
constexpr HypothesisSet kComparisonSet = {{
    {"H1", "The first option dominates under the stated constraints.",
     {"a clear winner simplifies the decision", ""},
     "the ranking may reverse if constraints shift"},
    {"H2", "The second option dominates under the stated constraints.",
     {"a clear winner simplifies the decision", ""},
     "the ranking may reverse if constraints shift"},
    {"H3", "Neither option dominates; the right pick is context-dependent.",
     {"avoids a false forced choice", ""}, "defers the decision without resolving it"},
}};
constexpr HypothesisSet kDecisionSet = {{
    {"H1", "Proceed with the proposed course of action as stated.",
     {"fastest path to the stated goal", ""}, "locks in before all risks are known"},
    {"H2", "Delay and gather more evidence before committing.",
     {"reduces the odds of an avoidable mistake", ""}, "costs time and may miss a window"},
    {"H3", "Choose a different course of action than the one proposed.",
     {"may fit the actual constraints better", ""}, "discards existing momentum and buy-in"},
}};
constexpr HypothesisSet kGeneralSet = {{
    {"H1", "The proposal succeeds as stated under typical operating assumptions.",
     {"low complexity", "high predictability"},
     "assumptions may not hold outside typical conditions"},
    {"H2", "The proposal carries material risk and needs stronger safeguards before proceeding.",
     {"surfaces risk before it becomes a failure", ""},
     "added safeguards raise implementation complexity"},
    {"H3", "The proposal should be reconsidered in favor of a different approach.",
     {"avoids sunk-cost commitment to a weak plan", ""}, "discards existing work and momentum"},
}};
constexpr HypothesisTemplate kLatencyHypothesis = {
    "H4", "Precomputed decision lattice for hot paths.", {"low runtime latency", ""},
    "larger precomputation and storage costs"};

const HypothesisSet& hypothesis_set(QuestionClass question_class) {
  switch (question_class) {
    case QuestionClass::Research: return kResearchSet;
    case QuestionClass::Design: return kDesignSet;
    case QuestionClass::Comparison: return kComparisonSet;
    case QuestionClass::Decision: return kDecisionSet;
    case QuestionClass::General: return kGeneralSet;
  }
  // Reached only for a value outside the enumerators. Having no default label lets the compiler
  // warn when a new class lacks a set.
  return kGeneralSet;
}

Hypothesis from_template(const HypothesisTemplate& t) {
  Hypothesis h;
  h.id = std::string(t.id);
  h.thesis = std::string(t.thesis);
  for (auto b : t.benefits) {
    // An empty entry kept here would count as a benefit and raise the hypothesis's score by 1.
    if (!b.empty()) h.benefits.emplace_back(b);
  }
  h.risks.emplace_back(t.risk);
  return h;
}

}  // namespace

std::string_view question_class_name(QuestionClass question_class) {
  switch (question_class) {
    case QuestionClass::Research: return "research";
    case QuestionClass::Design: return "design";
    case QuestionClass::Comparison: return "comparison";
    case QuestionClass::Decision: return "decision";
    case QuestionClass::General: return "general";
  }
  return "general";
}

// The first table that matches decides, so the order of the tests is part of the rule: "Should we
// compare both plans?" holds a decision and a comparison phrase and becomes Comparison.
QuestionClass classify_question(std::string_view claim, std::string_view context) {
  const std::string text = lowered_text(claim, context);
  if (contains_any(text, kComparisonPhrases)) return QuestionClass::Comparison;
  if (contains_any(text, kDecisionPhrases)) return QuestionClass::Decision;
  if (contains_any(text, kDesignPhrases)) return QuestionClass::Design;
  if (contains_any(text, kResearchPhrases)) return QuestionClass::Research;
  // Only a question mark in the claim counts, while "design" may come from the context too. "Is
  // this bridge sound?" becomes Research, but "Is this design sound?" becomes General.
  if (contains(claim, "?")) {
    return contains(text, "design") ? QuestionClass::General : QuestionClass::Research;
  }
  return QuestionClass::General;
}

std::vector<Hypothesis> build_hypotheses(std::string_view claim, std::string_view context) {
  std::vector<Hypothesis> out;
  for (const auto& t : hypothesis_set(classify_question(claim, context))) {
    out.push_back(from_template(t));
  }
  // Independent of the class, so H4 can follow any set. It goes last, which gives three or four
  // hypotheses with distinct ids.
  if (contains(lowered_text(claim, context), "latency")) {
    out.push_back(from_template(kLatencyHypothesis));
  }
  return out;
}

Critique domain_shift_critiques(const Hypothesis& hypothesis, std::string_view attack_profile) {
  Critique c;
  c.hypothesis_id = hypothesis.id;
  c.attack_profile = std::string(attack_profile);
  // Adds a challenge together with its mitigation, so both lists stay equally long and entries at
  // the same index belong together.
  auto add = [&](std::string_view challenge, std::string_view mitigation) {
    c.challenges.emplace_back(challenge);
    c.mitigations.emplace_back(mitigation);
  };
  add("Assumption leakage may invalidate conclusions under domain shift.",
      "Attach explicit assumption declarations and runtime assertion checks.");
  // Only the thesis is searched; the word in a benefit or risk has no effect.
  if (contains(utf8::ascii_lower(hypothesis.thesis), "adaptive")) {
    add("Feedback loops may reinforce early errors without external correction.",
        "Use contradiction penalties and cross-hypothesis arbitration.");
  }
  // Profiles are compared exactly, including case, and an unknown one adds nothing here.
  // "adversarial" and "full" yield the same lines: three, or four for an adaptive thesis.
  if (attack_profile == "operational" || attack_profile == "adversarial" ||
      attack_profile == "full") {
    add("Operational drift can degrade quality over time.",
        "Continuously score outputs against benchmark snapshots.");
  }
  if (attack_profile == "adversarial" || attack_profile == "full") {
    add("Prompt-injected context can distort priorities.",
        "Normalize inputs and isolate policy-critical constraints.");
  }
  return c;
}

std::vector<Hypothesis> TemplateFloorHost::hypotheses(std::string_view claim,
                                                      std::string_view context) {
  return build_hypotheses(claim, context);
}

Critique TemplateFloorHost::challenge(const Hypothesis& hypothesis,
                                      std::string_view attack_profile) {
  return domain_shift_critiques(hypothesis, attack_profile);
}

// Ignores the topic and the prompt, so the ranking in the run must already be filled in.
std::string TemplateFloorHost::compose(std::string_view, std::string_view,
                                       const ReasoningRun& analysis) {
  return analysis.ranking.winner.thesis;
}

// Fails on every call, since no template can stand in for free-form output that the caller parses.
Result<std::string, ModelCallError> TemplateFloorHost::structured(std::string_view) {
  return err(ModelCallError::provider(std::string(kStructuredCompletionNeedsModel)));
}

void TemplateFloorHost::note_contract_unmet(std::string_view) {}

// Stays 0 although the answers are templates: no model call is tried here that a template would
// have to replace.
uint32_t TemplateFloorHost::fallback_count() const { return 0; }

// No value, rather than four zeros, tells the caller that nothing was counted.
std::optional<CallCounters> TemplateFloorHost::call_counters() const { return std::nullopt; }

bool TemplateFloorHost::is_model_backed() const { return false; }

std::vector<std::string> TemplateFloorHost::nominations() const {
  return {};
}

ReasoningRun run_reasoning_template_floor(std::string_view claim, std::string_view context,
                                          std::string_view attack_profile) {
  TemplateFloorHost host;
  return run_reasoning_fabric(host, claim, context, attack_profile, "");
}

}  // namespace kibo::core
