/*
 * Pins the fixed wording and the arithmetic of reasoning done without a model. Claim and context
 * are sorted into a question class, hypotheses are built from them, each hypothesis gets critiques
 * that depend on its thesis and the profile, and ranking turns the counts into scores. The earlier
 * tests check one stage each, with exact texts; the last one runs the whole chain and ranks its
 * output again. An added benefit, risk or critique line can therefore also move scores, winners
 * and warnings there.
 */
#include "core/reasoning/reasoning_template_floor.h"

#include <gtest/gtest.h>

namespace kibo::core {
namespace {

// A question mark alone makes a claim Research only if "design" occurs in neither text: "Is this
// sound?" is Research, but "Is this design sound?" is General, and so is "A question?" with the
// context "about design". The "vs" needs its surrounding blanks, so the hyphenated form is no
// comparison.
TEST(ClassifyQuestion, Table) {
  const struct {
    const char* claim;
    const char* context;
    QuestionClass cls;
  } rows[] = {
      {"Should we cache the results?", "adversarial analysis", QuestionClass::Decision},
      {"Why does latency rise under load?", "", QuestionClass::Research},
      {"Is this design sound?", "", QuestionClass::General},
      {"Is this sound?", "", QuestionClass::Research},
      {"Ship it", "", QuestionClass::General},
      {"", "", QuestionClass::General},
      {"Postgres vs MySQL", "", QuestionClass::Comparison},
      {"Postgres vs. MySQL", "", QuestionClass::Comparison},
      {"Postgres-vs-MySQL", "", QuestionClass::General},
      {"Should we compare them?", "", QuestionClass::Comparison},  // comparison tried first
      {"Should we design a queue?", "", QuestionClass::Decision},
      {"Design a rate limiter", "", QuestionClass::Design},
      {"What is a monad", "", QuestionClass::Research},
      {"Ship it", "explain the risks", QuestionClass::Research},  // context counts for phrases
      {"Ship it", "is it done?", QuestionClass::General},         // but not for the "?"
      {"WHICH IS BETTER", "", QuestionClass::Comparison},
      {"A question?", "about design", QuestionClass::General},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify_question(r.claim, r.context), r.cls) << r.claim << " | " << r.context;
  }
  EXPECT_EQ(question_class_name(QuestionClass::Comparison), "comparison");
}

TEST(BuildHypotheses, SetsAndLatency) {
  // The fourth hypothesis is the extra one for a latency claim; "What is a monad", also Research,
  // gets three in the last test.
  const auto research = build_hypotheses("Why does latency rise under load?", "");
  ASSERT_EQ(research.size(), 4u);
  EXPECT_EQ(research[0].thesis,
            "The claim holds: converging evidence supports the stated mechanism.");
  EXPECT_EQ(research[0].benefits,
            (std::vector<std::string>{"directly explains the observed effect",
                                      "consistent across independent sources"}));
  EXPECT_EQ(research[3], (Hypothesis{"H4", "Precomputed decision lattice for hot paths.",
                                     {"low runtime latency"},
                                     {"larger precomputation and storage costs"}}));

  // An empty claim falls into the General class and still yields hypotheses.
  const auto general = build_hypotheses("", "");
  ASSERT_EQ(general.size(), 3u);
  EXPECT_EQ(general[1], (Hypothesis{"H2",
                                    "The proposal carries material risk and needs stronger "
                                    "safeguards before proceeding.",
                                    {"surfaces risk before it becomes a failure"},
                                    {"added safeguards raise implementation complexity"}}));
}

// Every critique has one general line. The adaptive thesis adds one, "operational" adds one, and
// "adversarial" and "full" add two: the adaptive thesis under "full" has 1 + 1 + 2 = 4. Profile
// names are case-sensitive, so "Adversarial" adds nothing.
TEST(DomainShiftCritiques, LinesByThesisAndProfile) {
  const Hypothesis adaptive{"H2", "Adaptive architecture with self-critique and arbitration.", {},
                            {}};
  const Hypothesis plain{"H1", "Minimal deterministic architecture with strict contracts.", {}, {}};
  const struct {
    const Hypothesis* h;
    const char* profile;
    size_t lines;
  } rows[] = {
      {&plain, "balanced", 1},    {&adaptive, "balanced", 2},   {&plain, "operational", 2},
      {&plain, "adversarial", 3}, {&adaptive, "full", 4},       {&plain, "Adversarial", 1},
  };
  for (const auto& r : rows) {
    const Critique c = domain_shift_critiques(*r.h, r.profile);
    EXPECT_EQ(c.challenges.size(), r.lines) << r.h->id << " " << r.profile;
    EXPECT_EQ(c.mitigations.size(), r.lines);
    EXPECT_EQ(c.hypothesis_id, r.h->id);
    // The profile is echoed as given, even when it selects no lines.
    EXPECT_EQ(c.attack_profile, r.profile);
  }
  const Critique full = domain_shift_critiques(adaptive, "full");
  // The order is fixed: general line, thesis line, then profile lines. Challenges and mitigations
  // run in parallel, so the entry at one index answers the entry at the same index in the other
  // list.
  EXPECT_EQ(full.challenges,
            (std::vector<std::string>{
                "Assumption leakage may invalidate conclusions under domain shift.",
                "Feedback loops may reinforce early errors without external correction.",
                "Operational drift can degrade quality over time.",
                "Prompt-injected context can distort priorities."}));
  EXPECT_EQ(full.mitigations,
            (std::vector<std::string>{
                "Attach explicit assumption declarations and runtime assertion checks.",
                "Use contradiction penalties and cross-hypothesis arbitration.",
                "Continuously score outputs against benchmark snapshots.",
                "Normalize inputs and isolate policy-critical constraints."}));
}

TEST(TemplateFloorScores, PerClassUnderBalancedAndAdversarial) {
  // A benefit or mitigation counts +1, a risk -1 and a challenge -0.75. Warnings count the
  // runners-up less than 0.5 behind the winner: for the rate limiter 1.25 is 0.25 behind 1.5 and
  // warns, while 0.5 is 1.0 behind and doesn't. Where all scores tie, the first hypothesis wins
  // and the other two warn.
  const struct {
    const char* claim;
    std::vector<double> balanced;  // in hypothesis order
    const char* winner;
    size_t warnings;
  } rows[] = {
      {"What is a monad", {1.25, 0.25, 0.25}, "H1", 0},
      {"Ship it", {1.25, 0.25, 0.25}, "H1", 0},
      {"Design a rate limiter", {1.25, 1.5, 0.5}, "H2", 1},
      {"Postgres vs MySQL", {0.25, 0.25, 0.25}, "H1", 2},
      {"Should we ship", {0.25, 0.25, 0.25}, "H1", 2},
  };
  for (const auto& r : rows) {
    for (const char* profile : {"balanced", "adversarial"}) {
      // The adversarial profile adds two challenges and two mitigations to each critique, so 2 ×
      // (1 - 0.75) = 0.5. Every hypothesis gains the same, which is why winner and warnings hold
      // for both profiles.
      const double lift = std::string(profile) == "adversarial" ? 0.5 : 0.0;
      const ReasoningRun run = run_reasoning_template_floor(r.claim, "", profile);
      ASSERT_EQ(run.hypotheses.size(), r.balanced.size()) << r.claim;
      const auto ranking = rank_hypotheses(run.hypotheses, run.critiques);
      for (size_t i = 0; i < run.hypotheses.size(); ++i) {
        // Counts the matches, so that an id missing from the ranking or listed twice fails instead
        // of going unnoticed.
        size_t scored = 0;
        for (const auto& ranked : ranking.ranked) {
          if (ranked.id == run.hypotheses[i].id) {
            ++scored;
            EXPECT_DOUBLE_EQ(ranked.score, r.balanced[i] + lift) << r.claim << " " << profile;
          }
        }
        EXPECT_EQ(scored, 1u) << r.claim << " " << profile << ": " << run.hypotheses[i].id;
      }
      EXPECT_EQ(run.ranking.winner.id, r.winner) << r.claim;
      EXPECT_EQ(run.ranking.warnings.size(), r.warnings) << r.claim;
    }
  }
}

}  // namespace
}  // namespace kibo::core
