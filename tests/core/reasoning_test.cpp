// The reasoning fabric over the template floor (golden runs, determinism) and over a scripted
// host (calibration bases, nominations), the ranking and the probe-kind classifier.

#include "core/reasoning/reasoning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/reasoning/reasoning_template_floor.h"
#include "tests/support/files.h"

namespace kibo::core {
namespace {

// Built from the compiled-in source directory and not from the working directory. The update mode
// writes through the same path, so it changes files in the source tree.
std::string golden_path(const std::string& name) {
  return std::string(KIBO_SOURCE_DIR) + "/tests/core/golden/reasoning/" + name;
}

using kibo::test::read_file;

// The golden files hold exactly this form, pretty-printed and with a final newline. Changing
// either one would break the comparison for all of them.
std::string run_text(const ReasoningRun& run) {
  json::WriteOptions options;
  options.pretty = true;
  return json::write(reasoning_run_to_json(run), options) + "\n";
}

// ------------------------------------------------------------ golden runs over the template floor

struct GoldenCase {
  // Also supplies the test name, so the part before the first dot has to be unique among the
  // cases.
  const char* file;
  const char* claim;
  const char* context;
  const char* profile;
};

class TemplateFloorGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(TemplateFloorGolden, MatchesRecordedRun) {
  const auto& c = GetParam();
  TemplateFloorHost host;
  // The run id is passed in because it is part of the compared JSON; run_reasoning_template_floor
  // would draw a new one each time.
  const ReasoningRun run = run_reasoning_fabric(host, c.claim, c.context, c.profile, "golden-run");
  const std::string text = run_text(run);
  // With the variable set, the file is rewritten first and then compared with the same text, so
  // such a run passes whatever the behaviour is. The difference in the golden files is what has to
  // be read afterwards.
  if (std::getenv("KIBO_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_file opens the same path.
    std::ofstream(golden_path(c.file), std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_file(golden_path(c.file)));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TemplateFloorGolden,
    ::testing::Values(
        GoldenCase{"decision_adversarial.json", "Should we cache the results?",
                   "adversarial analysis", "adversarial"},
        GoldenCase{"research_latency.json", "Why does latency rise under load?", "", "balanced"},
        GoldenCase{"design_distributed_security.json",
                   "Design a distributed cache with a security review", "", "balanced"},
        GoldenCase{"empty_claim.json", "", "", "balanced"}),
    [](const auto& info) {
      std::string name = info.param.file;
      // googletest accepts only letters, digits and underscores in a parameter name, so the
      // extension has to go: "empty_claim.json" becomes "empty_claim".
      return name.substr(0, name.find('.'));
    });

TEST(TemplateFloorRun, IsDeterministicApartFromTheRunId) {
  ReasoningRun a = run_reasoning_template_floor("Should we cache the results?", "", "balanced");
  ReasoningRun b = run_reasoning_template_floor("Should we cache the results?", "", "balanced");
  EXPECT_NE(a.run_id, b.run_id);
  // Version 4 shows in the 4 that opens the third group, and the variant in the 8, 9, a or b that
  // opens the fourth.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a.run_id, uuid_v4)) << a.run_id;
  // Without this check an empty trace would let the loop below pass without testing anything.
  ASSERT_FALSE(a.trace.empty());
  for (const auto& step : a.trace) EXPECT_EQ(step.run_id, a.run_id);
  // The id occurs in the run and again in each trace step, so both places have to be aligned
  // before the two runs can be compared as a whole.
  b.run_id = a.run_id;
  for (auto& step : b.trace) step.run_id = a.run_id;
  EXPECT_EQ(a, b);
}

TEST(TemplateFloorRun, DecisionClaimUnderAdversarialProfile) {
  const ReasoningRun run =
      run_reasoning_template_floor("Should we cache the results?", "adversarial analysis",
                                   "adversarial");
  ASSERT_EQ(run.hypotheses.size(), 3u);
  ASSERT_EQ(run.critiques.size(), 3u);
  for (const auto& c : run.critiques) {
    // One general line plus the two of the adversarial profile.
    EXPECT_EQ(c.challenges.size(), 3u);
    EXPECT_EQ(c.mitigations.size(), 3u);
  }
  ASSERT_EQ(run.ranking.ranked.size(), 3u);
  // Three mitigations and three challenges give 3 - 2.25 = 0.75; benefits and risks cancel out in
  // this question class. With all three level, H1 wins by position and the other two each cause a
  // warning.
  for (const auto& r : run.ranking.ranked) EXPECT_DOUBLE_EQ(r.score, 0.75);
  EXPECT_EQ(run.ranking.winner.id, "H1");
  EXPECT_EQ(run.ranking.winner.thesis, "Proceed with the proposed course of action as stated.");
  EXPECT_EQ(run.ranking.warnings.size(), 2u);
  EXPECT_EQ(run.calibration, (Calibration{std::nullopt, std::nullopt,
                                          CalibrationBasis::TemplateFloor}));
  // Both open items come from the assumption catalogue, since the template floor host nominates
  // nothing and the challenges aren't offered on this basis.
  ASSERT_EQ(run.open.size(), 2u);
  EXPECT_EQ(run.open[0].probe, ProbeKind::TruthTable);
  EXPECT_EQ(run.open[1].probe, ProbeKind::Measurement);
  // The trace has a fixed order: index 0 reports the hypotheses, 1 the critiques and 2 the
  // evaluation.
  const auto& evaluate = run.trace[2].details;
  EXPECT_EQ(*evaluate.find("nominations_offered"), json::Value(0));
  EXPECT_EQ(*evaluate.find("nominations_admitted"), json::Value(0));

  TemplateFloorHost host;
  EXPECT_EQ(host.compose("topic", "prompt", run), run.ranking.winner.thesis);
}

TEST(TemplateFloorHost, OtherOperations) {
  TemplateFloorHost host;
  auto structured = host.structured("anything");
  // An ASSERT, because error() is read right after it and is meaningful only on a failed result.
  ASSERT_FALSE(structured.ok());
  EXPECT_EQ(structured.error(),
            ModelCallError::provider("structured completion requires a model-backed provider"));
  EXPECT_EQ(classify_model_failure(structured.error()), FailureClass::Transport);
  EXPECT_EQ(host.fallback_count(), 0u);
  EXPECT_FALSE(host.call_counters().has_value());
  EXPECT_FALSE(host.is_model_backed());
  EXPECT_TRUE(host.nominations().empty());
  ReasoningRun empty;
  // Ranking nothing yields a placeholder winner whose thesis is "none", and compose hands that
  // thesis back.
  empty.ranking = rank_hypotheses({}, {});
  EXPECT_EQ(host.compose("t", "p", empty), "none");
}

// ------------------------------------------------------------ scripted host

// Answers with given hypotheses and critiques and raises its fallback counter as told.
class ScriptedHost : public ModelHost {
 public:
  std::vector<Hypothesis> given_hypotheses;
  std::vector<Critique> given_critiques;  // answered in order, one per challenge call
  // Offered after the challenges of the critiques, so this order also shows in the open items.
  std::vector<std::string> given_nominations;
  // Returned by is_model_backed; false forces the template floor basis.
  bool trace = true;
  uint32_t fallbacks = 0;
  uint32_t fallbacks_per_call = 0;  // added by each hypotheses and challenge call
  uint32_t fallback_budget = 0;     // at most this many fallbacks are counted in total
  size_t challenge_calls = 0;

  std::vector<Hypothesis> hypotheses(std::string_view, std::string_view) override {
    fall_back();
    return given_hypotheses;
  }
  Critique challenge(const Hypothesis& h, std::string_view profile) override {
    fall_back();
    // Once the scripted critiques run out, an empty one is made up for the hypothesis asked about.
    // Scripted ones keep their own hypothesis_id, so they have to be listed in the order of the
    // hypotheses.
    Critique c = challenge_calls < given_critiques.size() ? given_critiques[challenge_calls]
                                                          : Critique{h.id, {}, {}, ""};
    ++challenge_calls;
    // Overwrites whatever the script gave, which is why the scripted critiques can leave the
    // profile empty.
    c.attack_profile = std::string(profile);
    return c;
  }
  std::string compose(std::string_view, std::string_view, const ReasoningRun&) override {
    return "";
  }
  Result<std::string, ModelCallError> structured(std::string_view) override {
    return err(ModelCallError::provider("no"));
  }
  void note_contract_unmet(std::string_view) override {}
  uint32_t fallback_count() const override { return fallbacks; }
  std::optional<CallCounters> call_counters() const override { return std::nullopt; }
  bool is_model_backed() const override { return trace; }
  std::vector<std::string> nominations() const override {
    return given_nominations;
  }

 private:
  // Each counted fallback uses up one unit of the budget. With two per call and a budget of two,
  // the hypotheses call takes both and the later challenge calls add none.
  void fall_back() {
    for (uint32_t i = 0; i < fallbacks_per_call && fallback_budget > 0; ++i, --fallback_budget) {
      ++fallbacks;
    }
  }
};

// The critiques stand in the same order as the hypotheses. Their wording matters too: the first
// challenge contains both "contradict" and "test", the second "Benchmark" and "latency", and the
// tests check which probe kinds follow from that. The host is returned by value, so a test can
// alter its copy freely.
ScriptedHost two_hypothesis_host() {
  ScriptedHost host;
  host.given_hypotheses = {
      {"H1", "Caching pays off.", {"fewer calls"}, {"stale reads"}},
      {"H2", "Caching does not pay off.", {"simpler"}, {}},
  };
  host.given_critiques = {
      {"H1", {"A test under load could contradict it."}, {"measure"}, ""},
      {"H2", {"Benchmark the latency before deciding."}, {}, ""},
  };
  return host;
}

struct BasisCase {
  const char* name;
  bool trace;
  uint32_t fallbacks;  // fallbacks counted during the run (h + 1 = 3 calls)
  CalibrationBasis basis;
};

class CalibrationBasisTest : public ::testing::TestWithParam<BasisCase> {};

// Two hypotheses mean one hypotheses call and two challenge calls. No fallback gives Measured, one
// or two give Partial, and three or more give TemplateFloor. A host that isn't model-backed gets
// TemplateFloor even without a fallback.
TEST_P(CalibrationBasisTest, FollowsFallbacksAndTrace) {
  const auto& c = GetParam();
  ScriptedHost host = two_hypothesis_host();
  // Seven exceeds the three calls of the run, so judging by the absolute count would turn every
  // case into TemplateFloor.
  host.fallbacks = 7;  // an earlier count the fabric must subtract
  host.trace = c.trace;
  host.fallbacks_per_call = c.fallbacks;
  // The budget equals the allowance per call, so all fallbacks fall on the first call and the
  // total is exactly c.fallbacks.
  host.fallback_budget = c.fallbacks;
  const ReasoningRun run = run_reasoning_fabric(host, "Cache it", "", "balanced", "r1");
  EXPECT_EQ(run.calibration.basis, c.basis);
  // Left out for Measured, where score and label depend on the open items.
  if (c.basis != CalibrationBasis::Measured) {
    EXPECT_FALSE(run.calibration.score.has_value());
    EXPECT_FALSE(run.calibration.label.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, CalibrationBasisTest,
    ::testing::Values(BasisCase{"trace_no_fallback", true, 0, CalibrationBasis::Measured},
                      BasisCase{"trace_one_fallback", true, 1, CalibrationBasis::Partial},
                      BasisCase{"trace_h_fallbacks", true, 2, CalibrationBasis::Partial},
                      BasisCase{"trace_h_plus_one", true, 3, CalibrationBasis::TemplateFloor},
                      BasisCase{"trace_more", true, 9, CalibrationBasis::TemplateFloor},
                      BasisCase{"no_trace", false, 0, CalibrationBasis::TemplateFloor}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReasoningFabric, FallbackCounterGoingBackwardsCountsAsNoFallback) {
  // The first read gives 5 and later ones 1. In unsigned arithmetic 1 - 5 wraps to a huge number,
  // which would look like a run made of fallbacks, so the difference has to stop at zero. The
  // counter is mutable because fallback_count is const.
  struct ShrinkingHost : ScriptedHost {
    mutable uint32_t reads = 0;
    uint32_t fallback_count() const override { return reads++ == 0 ? 5 : 1; }
  } host;
  host.given_hypotheses = two_hypothesis_host().given_hypotheses;
  const ReasoningRun run = run_reasoning_fabric(host, "x", "", "balanced", "r");
  EXPECT_EQ(run.calibration.basis, CalibrationBasis::Measured);
}

TEST(ReasoningFabric, MeasuredRunAdmitsChallengesAndScoresTheOpenItems) {
  ScriptedHost host = two_hypothesis_host();
  // Only the last entry is admitted. The first repeats an open item from the catalogue once its
  // blanks are trimmed, the second reports its check as done, the third is blank and the fourth
  // names no check.
  host.given_nominations = {
      "  A reproducible counterexample that violates the conclusion under stated premises.  ",
      "The result has already been verified by a test.",
      "   ",
      "Nothing in here names a check.",
      "Cite the source document.",
  };
  const ReasoningRun run = run_reasoning_fabric(host, "Cache it", "", "balanced", "r1");
  // Two items from the catalogue, then the two challenges, then the one admitted nomination.
  ASSERT_EQ(run.open.size(), 5u);
  EXPECT_EQ(run.open[2].claim, "A test under load could contradict it.");
  EXPECT_EQ(run.open[2].probe, ProbeKind::TruthTable);  // "contradict" comes before "test"
  EXPECT_EQ(run.open[2].source, ClaimSource::Run);
  EXPECT_EQ(run.open[3].claim, "Benchmark the latency before deciding.");
  EXPECT_EQ(run.open[3].probe, ProbeKind::Measurement);
  EXPECT_EQ(run.open[4].claim, "Cite the source document.");
  EXPECT_EQ(run.open[4].probe, ProbeKind::SourceCheck);

  // Open items not of kind measurement: truth_table (contract), truth_table, source_check.
  EXPECT_EQ(run.calibration, (Calibration{0.0, "SETTLED-MINORITY", CalibrationBasis::Measured}));
  const auto& d = run.trace[2].details;
  // Two challenges and five nominations are offered; the rejected ones count here too.
  EXPECT_EQ(*d.find("nominations_offered"), json::Value(7));
  EXPECT_EQ(*d.find("nominations_admitted"), json::Value(3));
  EXPECT_EQ(*d.find("open_from_run"), json::Value(3));
  EXPECT_EQ(*d.find("open"), json::Value(5));
  // The trace holds the members in alphabetical order, unlike calibration_to_json, which puts the
  // score first.
  EXPECT_EQ(json::write(*d.find("calibration")),
            R"({"basis":"measured","label":"SETTLED-MINORITY","score":0.0})");
}

TEST(ReasoningFabric, PartialRunOffersOnlyTheHostNominations) {
  ScriptedHost host = two_hypothesis_host();
  // One fallback in three calls makes the run Partial.
  host.fallbacks_per_call = 1;
  host.fallback_budget = 1;
  host.given_nominations = {"Run the compiler on it."};
  const ReasoningRun run = run_reasoning_fabric(host, "Cache it", "", "balanced", "r1");
  EXPECT_EQ(run.calibration.basis, CalibrationBasis::Partial);
  // The challenges of the critiques aren't offered on this basis: the two catalogue items are
  // joined only by the host's own nomination, hence the single offer counted below.
  ASSERT_EQ(run.open.size(), 3u);
  EXPECT_EQ(run.open[2].claim, "Run the compiler on it.");
  EXPECT_EQ(run.open[2].probe, ProbeKind::Execution);
  EXPECT_EQ(*run.trace[2].details.find("nominations_offered"), json::Value(1));
  // Score and label are left out, not written as null.
  EXPECT_EQ(json::write(*run.trace[2].details.find("calibration")), R"({"basis":"partial"})");
}

TEST(Calibrate, ScoreLabelsAndBases) {
  auto settled = [](size_t n) { return std::vector<Settled>(n); };
  // Builds items that count towards the score, followed by measurement items that don't. Apart
  // from that difference, the kinds and sources carry no meaning here.
  auto open = [](size_t other, size_t measurement) {
    std::vector<Open> items(other, Open{"c", ProbeKind::Execution, ClaimSource::Contract});
    for (size_t i = 0; i < measurement; ++i) {
      items.push_back(Open{"m", ProbeKind::Measurement, ClaimSource::Run});
    }
    return items;
  };
  struct Row {
    size_t settled, other, measurement;
    std::optional<double> score;
    std::optional<std::string> label;
  };
  // The score is settled / (settled + other). Two settled, one other and five measurements give
  // 2/3 and not 2/8. Labels change at 0.5, which already is HALF, and again somewhere above 2/3
  // and at or below 0.75. With measurements alone the divisor is zero, so there is neither score
  // nor label.
  const Row rows[] = {
      {0, 1, 0, 0.0, "SETTLED-MINORITY"},  {1, 2, 0, 1.0 / 3.0, "SETTLED-MINORITY"},
      {1, 1, 0, 0.5, "SETTLED-HALF"},      {2, 1, 5, 2.0 / 3.0, "SETTLED-HALF"},
      {3, 1, 0, 0.75, "SETTLED-MAJORITY"}, {1, 0, 0, 1.0, "SETTLED-MAJORITY"},
      {0, 0, 3, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    const Calibration c = calibrate(CalibrationBasis::Measured, settled(r.settled),
                                    open(r.other, r.measurement));
    // The scores are compared for exact equality, so the expected values are written as the same
    // divisions and not as rounded decimals.
    EXPECT_EQ(c, (Calibration{r.score, r.label, CalibrationBasis::Measured}))
        << r.settled << "/" << r.other << "/" << r.measurement;
  }
  // On these bases the counts are ignored, even though three settled against one open would make a
  // majority.
  for (auto basis : {CalibrationBasis::Partial, CalibrationBasis::TemplateFloor}) {
    EXPECT_EQ(calibrate(basis, settled(3), open(1, 0)),
              (Calibration{std::nullopt, std::nullopt, basis}));
  }
}

TEST(ReasoningFabric, NoHypotheses) {
  ScriptedHost host;
  const ReasoningRun run = run_reasoning_fabric(host, "claim", "context", "balanced", "r");
  EXPECT_EQ(json::write(run.trace[0].details), R"({"hypothesis_count":0})");
  EXPECT_EQ(json::write(run.trace[1].details), R"({"critique_count":0,"winner_id":"none"})");
  // The placeholder keeps winner readable when there is nothing to rank, and it causes no margin
  // warning.
  EXPECT_EQ(run.ranking.winner, (RankedHypothesis{"none", "none", 0.0}));
  EXPECT_TRUE(run.ranking.warnings.empty());
  EXPECT_TRUE(run.critiques.empty());
  // The catalogue supplies these items, so they exist even without hypotheses.
  EXPECT_EQ(run.open.size(), 2u);
  EXPECT_EQ(run.unknowable.size(), 3u);
  EXPECT_EQ(count_needs_user(run.unknowable), 2u);
}

// ------------------------------------------------------------ ranking and catalogue

TEST(RankHypotheses, LaterCritiqueCountsAndUncritiquedScoresWithoutOne) {
  const std::vector<Hypothesis> hs = {
      {"A", "a", {"b1", "b2"}, {"r1"}},
      {"B", "b", {"b1"}, {}},
  };
  // If the first critique for A counted, A would score 2 - 1 - 4 × 0.75 = -2 and lose to B. The
  // critique for Z must neither add an entry nor disturb the others.
  const std::vector<Critique> cs = {
      {"A", {"c1", "c2", "c3", "c4"}, {}, ""},
      {"A", {"c1"}, {"m1", "m2"}, ""},  // this one counts: 2 + 2 - 1 - 0.75 = 2.25
      {"Z", {"c1"}, {}, ""},            // names no hypothesis
  };
  const HypothesisRanking r = rank_hypotheses(hs, cs);
  ASSERT_EQ(r.ranked.size(), 2u);
  EXPECT_EQ(r.ranked[0], (RankedHypothesis{"A", "a", 2.25}));
  // Without a critique only the hypothesis itself counts: one benefit, no risk.
  EXPECT_EQ(r.ranked[1], (RankedHypothesis{"B", "b", 1.0}));
  EXPECT_TRUE(r.warnings.empty());  // margin 1.25
}

TEST(RankHypotheses, TiesKeepOrderAndWarnWithinHalf) {
  std::vector<Hypothesis> hs;
  // Many equal entries make a sort that doesn't keep the input order likely to show itself, since
  // std::sort promises nothing for equal elements.
  for (int i = 0; i < 25; ++i) hs.push_back({"H" + std::to_string(i), "t", {}, {}});
  hs[7].benefits = {"b"};  // the single best
  hs[3].benefits = {"b"};  // ties with H7 and comes first
  // One mitigation weighs as much as one benefit, so H20 draws level with H3 and H7 and comes
  // third by position.
  std::vector<Critique> cs = {{"H20", {}, {"m"}, ""}};
  const HypothesisRanking r = rank_hypotheses(hs, cs);
  ASSERT_EQ(r.ranked.size(), 25u);
  EXPECT_EQ(r.winner.id, "H3");
  EXPECT_EQ(r.ranked[1].id, "H7");
  EXPECT_EQ(r.ranked[2].id, "H20");
  // After the three leaders the zeros follow in input order, from H0 to H24.
  EXPECT_EQ(r.ranked[3].id, "H0");
  EXPECT_EQ(r.ranked[24].id, "H24");
  ASSERT_EQ(r.warnings.size(), 2u);  // H7 (0) and H20 (0) tie; the zeros are 1.0 below
  EXPECT_EQ(r.warnings[0], "Winner margin vs H7 is narrow (<0.5), confidence should be reduced.");
  EXPECT_EQ(r.warnings[1], "Winner margin vs H20 is narrow (<0.5), confidence should be reduced.");
}

TEST(AssumptionCatalog, SecurityAndDistributedAddEntries) {
  const AssumptionCatalog plain = assumption_catalog("A claim", "");
  EXPECT_EQ(plain.assumptions.size(), 2u);
  EXPECT_EQ(plain.falsifiers.size(), 2u);
  // The keywords are found in the claim and in the context, whatever their case. "Distributed"
  // adds an assumption and "SECURITY" a falsifier, each at the end of its list.
  const AssumptionCatalog both = assumption_catalog("Is the SECURITY model sound?", "Distributed");
  EXPECT_EQ(both.assumptions.back(), "Network partition behavior follows stated failure model.");
  EXPECT_EQ(both.falsifiers.back(), "A validated exploit path that bypasses stated controls.");
  EXPECT_EQ(both.boundaries,
            std::vector<std::string>{
                "Inference is bounded to provided context and explicit assumptions."});

  ScriptedHost host;
  const ReasoningRun run =
      run_reasoning_fabric(host, "distributed security", "", "balanced", "r");
  // The open items follow the falsifiers. The third one is the exploit path that the security
  // keyword adds, hence its Execution probe.
  ASSERT_EQ(run.open.size(), 3u);
  EXPECT_EQ(run.open[0].probe, ProbeKind::TruthTable);
  EXPECT_EQ(run.open[1].probe, ProbeKind::Measurement);
  EXPECT_EQ(run.open[2].probe, ProbeKind::Execution);
  // Two basic assumptions plus the one for "distributed"; the security keyword adds none.
  EXPECT_EQ(*run.trace[2].details.find("assumptions"), json::Value(3));
  EXPECT_EQ(*run.trace[2].details.find("needs_user"), json::Value(3));
}

// ------------------------------------------------------------ probe kinds

TEST(ClassifyProbeKind, Table) {
  struct Row {
    const char* text;
    std::optional<ProbeKind> kind;
  };
  // An empty kind means the text yields no probe. Phrases that report a check as done win over the
  // keywords: "Already verified by CI test" contains "test" and still yields nothing.
  const Row rows[] = {
      // Texts that report the check as done.
      {"This has already been verified.", std::nullopt},
      {"Already verified by CI test", std::nullopt},
      {"already confirmed", std::nullopt},
      {"already settled", std::nullopt},
      {"already checked the metric", std::nullopt},
      {"already proven", std::nullopt},
      {"It has been verified by running the test", std::nullopt},
      {"No counterexample exists", std::nullopt},
      {"nothing left to check", std::nullopt},
      {"Nothing to check in production", std::nullopt},
      {"the question is settled", std::nullopt},
      {"it was settled", std::nullopt},
      {"Entailed: p -> q", std::nullopt},
      {"Confirmed: benchmark", std::nullopt},
      {"VERIFIED: exploit", std::nullopt},
      // truth_table
      {"Find a counterexample", ProbeKind::TruthTable},
      {"Premises contradict each other", ProbeKind::TruthTable},
      {"Does p entail q", ProbeKind::TruthTable},
      {"A hidden premise", ProbeKind::TruthTable},
      {"Logically invalid", ProbeKind::TruthTable},
      // execution
      {"An exploit path", ProbeKind::Execution},
      {"Reproduce the crash", ProbeKind::Execution},
      {"Write a TEST", ProbeKind::Execution},
      {"It fails to compile", ProbeKind::Execution},
      {"Try a dry run", ProbeKind::Execution},
      // measurement
      {"Benchmark it", ProbeKind::Measurement},
      {"Empirical metrics", ProbeKind::Measurement},
      {"Production-like load", ProbeKind::Measurement},
      {"Empirical data", ProbeKind::Measurement},
      {"p99 latency", ProbeKind::Measurement},
      // source_check
      {"Cite it", ProbeKind::SourceCheck},
      {"Which source?", ProbeKind::SourceCheck},
      {"The document says", ProbeKind::SourceCheck},
      {"Published figures", ProbeKind::SourceCheck},
      // floor_audit
      {"As stated above", ProbeKind::FloorAudit},
      {"The claim itself", ProbeKind::FloorAudit},
      // none
      {"Nothing checkable here", std::nullopt},
      {"", std::nullopt},
      // Order of the keyword groups decides: "counterexample" before "test", "exploit" before
      // "metric", "latency" before "source", "document" before "claim".
      {"Test for a counterexample", ProbeKind::TruthTable},
      {"Exploit metrics", ProbeKind::Execution},
      {"Latency source", ProbeKind::Measurement},
      {"Document the claim", ProbeKind::SourceCheck},
      // Plain substrings: "run" inside "truncate", "test" inside "contest".
      {"Truncate it", ProbeKind::Execution},
      {"A contest", ProbeKind::Execution},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_probe_kind(row.text), row.kind) << row.text;
  }
}

// Lower-casing is Unicode's: the Kelvin sign is a capital K whose lower case is ASCII "k".
TEST(ClassifyProbeKind, LowerCasesBeyondAscii) {
  EXPECT_EQ(classify_probe_kind("BENCHMAR\u212A"), ProbeKind::Measurement);
  EXPECT_EQ(classify_probe_kind("Already chec\u212Aed: exploit"), std::nullopt);
  // No other keyword letter has a non-ASCII capital: a dotted capital I stays no "i".
  EXPECT_EQ(classify_probe_kind("PREM\u0130SE"), std::nullopt);
}

TEST(ReasoningRunJson, CalibrationMembers) {
  // json::write keeps the order of the members, so this pins score, label, basis as the written
  // order. An absent score or label is omitted, as the second check shows.
  EXPECT_EQ(json::write(calibration_to_json({0.5, "SETTLED-HALF", CalibrationBasis::Measured})),
            R"({"score":0.5,"label":"SETTLED-HALF","basis":"measured"})");
  EXPECT_EQ(json::write(calibration_to_json({std::nullopt, std::nullopt,
                                             CalibrationBasis::TemplateFloor})),
            R"({"basis":"template_floor"})");
}

}  // namespace
}  // namespace kibo::core
