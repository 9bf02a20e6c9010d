// The capability tools that run in the server process: the reasoning reports against golden
// Markdown files, the argument rules as tables, signed receipts checked by openssl, the trigger
// rules, the local repository read and the desktop-control tools' results.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "core/logic/logic.h"
#include "core/reasoning/calibration.h"
#include "core/settings/engine_settings.h"
#include "crypto/receipt.h"
#include "platform/http_client.h"
#include "relay/receipts.h"
#include "runner/keys/runner_receipt_key.h"
#include "core/repo_tools/diff_gen.h"
#include "runner/mcp/tools.h"
#include "mcp_test_services.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/test_context.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace builtin_tools_test {

using namespace kibo;
using namespace kibo::runner;
using json::Array;
using json::Object;
using json::Value;

namespace {

// The folder comes from a macro set at build time, so the tests do not depend on the directory
// they are started in.
std::string golden(const std::string& name) {
  return test::read_file(std::filesystem::path(KIBO_RUNNER_GOLDEN_DIR) / "tools" / name);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches everywhere and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Text that does not parse fails the test but still gives a default Value, so the remaining cases
// of a table go on running.
Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The one text of a result, and whether it is an error.
struct Shown {
  std::string text;
  bool is_error = false;
};

// Reduces a tool result to its single text and the error flag. A content list of any length other
// than one gives an empty text, so results with more parts, such as a read with a notice, have to
// be inspected directly.
Shown shown(const Value& result) {
  Shown s;
  const Value* content = result.find("content");
  EXPECT_NE(content, nullptr) << json::write(result);
  if (content == nullptr || content->as_array().size() != 1) return s;
  s.text = content->as_array()[0].find("text")->as_string();
  const Value* flag = result.find("isError");
  s.is_error = flag != nullptr && flag->as_bool();
  if (flag != nullptr) {
    EXPECT_TRUE(flag->as_bool()) << "isError is present only when true";
  }
  return s;
}

// Goes through the same entry as the server. The index counts from zero, so 1 is t2 and 7 is t8.
// Each call has its own RepoToolState, so nothing a tool stores there survives into the next call.
Shown run(const platform::Context& context, size_t index, std::string_view arguments,
          const core::LogicSolverSettingsValues& solver = {}) {
  core::RepoToolState repo_tools;
  return shown(run_builtin_tool(context, index, args(arguments), solver, repo_tools));
}

// Gives a failed outcome the "Error: " prefix that run_builtin_tool shows, so tests that call the
// receipt functions directly can compare texts in the same form.
Shown outcome_shown(const BuiltinOutcome& outcome) {
  if (!outcome) return Shown{"Error: " + outcome.error(), true};
  return shown(*outcome);
}

// The key file and fixed_kid() both start from this seed, so the expected key id is worked out
// independently and not copied from the report being tested.
constexpr std::array<uint8_t, 32> kSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A context with a fixed clock; `fixed_key` puts a known seed in the key file store, otherwise
// the store setting is one the key store refuses.
class ToolContext {
 public:
  // Clock and key store setting are in place before a test gets the context, so both the
  // timestamps and the choice between signed and unsigned are fixed from its first call.
  ToolContext(std::string_view when, bool fixed_key) {
    auto t = time::parse_rfc3339(when);
    EXPECT_TRUE(t);
    context_.use_manual_clock(*t);
    if (fixed_key) {
      // The config folder may not exist yet in a new context, so it is created before the key file
      // is written. The file holds the seed as base64 text, not as raw bytes.
      context_.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "file");
      std::filesystem::create_directories(context_.config_dir());
      test::write_file(context_.config_dir() / "receipt-signing-ed25519.key",
                       base64::encode(base64::ByteView(kSeed.data(), kSeed.size())));
    } else {
      // A key store that refuses its setting leaves the tools without a signing key, which is how
      // the tests reach the unsigned form of the reports.
      context_.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "vault");
    }
  }
  const platform::Context& context() const { return context_; }
  test::TestContext& test_context() { return context_; }

 private:
  // Owned here and handed out by reference, so a ToolContext must outlive each call that uses its
  // context().
  test::TestContext context_{"kibo-tools"};
};

// The key id in a receipt is the base64 public key, derived here from the same seed the key file
// holds.
std::string fixed_kid() {
  crypto::Ed25519Seed seed(std::span<const uint8_t, 32>(kSeed.data(), 32));
  auto key = crypto::SigningKey::from_seed(seed);
  EXPECT_TRUE(key);
  return crypto::public_key_b64(*key);
}

// The signed receipt inside a rendered report (between the json fence lines).
crypto::SignedReceipt receipt_in(const std::string& text) {
  // The opening fence is 8 bytes long, so the JSON starts at open + 8 and has close - open - 8
  // bytes. The closing fence is searched from the end, which leaves out the newline before it.
  const size_t open = text.find("```json\n");
  const size_t close = text.rfind("\n```\n");
  EXPECT_NE(open, std::string::npos);
  auto r = crypto::read_signed_receipt(text.substr(open + 8, close - open - 8));
  EXPECT_TRUE(r);
  return r ? *r : crypto::SignedReceipt{};
}

}  // namespace

// ---------------------------------------------------------------- golden reports

TEST(BuiltinToolGolden, FormulaEvaluationAndEntailment) {
  test::TestContext context("kibo-tools");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t2_tautology.md", R"({"formula":"P | ~P"})"},
      {"t2_contradiction.md", R"({"formula":"P & ~P"})"},
      {"t2_contingent.md", R"({"formula":"P"})"},
  };
  // The three formulas cover the possible verdicts: true in every row of the truth table, false in
  // every row, and true in some.
  for (const auto& [file, a] : cases) {
    const Shown s = run(context, 1, a);
    EXPECT_FALSE(s.is_error);
    EXPECT_EQ(s.text, golden(file)) << file;
  }
  // From P and ~P classical logic entails any conclusion, even a Q that appears in neither, so
  // this case has a report of its own. In the last case P false and Q true makes both premises
  // true and the conclusion false.
  const std::vector<std::pair<std::string, std::string>> entailments = {
      {"t3_modus_ponens.md", R"({"premises":["P -> Q","P"],"conclusion":"Q"})"},
      {"t3_contradictory.md", R"({"premises":["P","~P"],"conclusion":"Q"})"},
      {"t3_counterexample.md", R"({"premises":["P -> Q","Q"],"conclusion":"P"})"},
  };
  for (const auto& [file, a] : entailments) {
    const Shown s = run(context, 2, a);
    EXPECT_FALSE(s.is_error);
    EXPECT_EQ(s.text, golden(file)) << file;
  }
}

TEST(BuiltinToolGolden, StressTestAndPremortem) {
  test::TestContext context("kibo-tools");
  // The plan itself contains no trigger word; "friday" stands in a constraint, behind an entry
  // that is not a string. The next call gives a string where a list belongs, and the report is
  // still produced.
  EXPECT_EQ(run(context, 5, R"({"plan":"Move the service","constraints":[1,"ship by friday"]})").text,
            golden("t6_ship_by_friday.md"));
  EXPECT_EQ(run(context, 5, R"({"plan":"Paint the shed","constraints":"not a list"})").text,
            golden("t6_no_trigger.md"));
  EXPECT_EQ(run(context, 6, R"({"project":"Paint the shed"})").text, golden("t7_no_trigger.md"));
}

TEST(BuiltinToolGolden, RealityLensLaidOutFromARun) {
  // The run is filled in by hand and rendered directly, so each section of the report can be
  // checked without a model or a tool call.
  core::ReasoningRun run;
  run.calibration.basis = core::CalibrationBasis::Measured;
  run.ranking.winner = core::RankedHypothesis{"H2", "Caching at the edge halves p99 latency.", 0.8};
  // Two hypotheses carry the winner's id H2. Their supporting points differ, so the golden file
  // shows which of them the renderer takes.
  run.hypotheses = {core::Hypothesis{"H1", "t1", {"cheap"}, {}},
                    core::Hypothesis{"H2", "t2", {"fast reads", "fewer origin hits"}, {}},
                    core::Hypothesis{"H2", "t2 again", {"ignored"}, {}}};
  // "Stale reads" and "Short TTL" occur in the critiques of both hypotheses, so the golden file
  // also fixes how repeated entries are laid out.
  run.critiques = {core::Critique{"H1", {"Stale reads", "Cold start"}, {"Short TTL"}, "balanced"},
                   core::Critique{"H2", {"Stale reads"}, {"Short TTL", "Warm-up job"}, "balanced"}};
  run.ranking.warnings = {"H1 and H2 are within 0.05"};
  run.catalog.assumptions = {"Traffic is read-heavy"};
  run.catalog.falsifiers = {"p99 unchanged after rollout"};
  run.settled = {core::Settled{"Origin is reachable", core::ProbeKind::Execution, "holds", "log"}};
  // One open point comes from the run and one from the contract, so both claim sources pass
  // through the renderer.
  run.open = {core::Open{"Edge hit rate above 80%", core::ProbeKind::Measurement, core::ClaimSource::Run},
              core::Open{"Invalidation is correct", core::ProbeKind::TruthTable,
                         core::ClaimSource::Contract}};
  run.unknowable = {core::Unknowable{"Budget for the CDN", core::Barrier::NeedsUser},
                    core::Unknowable{"Next year's traffic", core::Barrier::NeedsWorld}};
  EXPECT_EQ(render_reality_lens("Edge caching halves p99 latency", run), golden("t1_measured.md"));

  // The winner "none" matches no hypothesis, and the remaining lists are empty. The golden file
  // fixes how the report looks when there is nothing to fill its sections with.
  core::ReasoningRun bare;
  bare.calibration.basis = core::CalibrationBasis::Partial;
  bare.ranking.winner = core::RankedHypothesis{"none", "none", 0.0};
  bare.hypotheses = {core::Hypothesis{"H1", "t1", {"unseen"}, {}}};
  EXPECT_EQ(render_reality_lens("It holds", bare), golden("t1_bare.md"));
}

TEST(BuiltinToolGolden, RealityLensOfTheTemplateFloor) {
  test::TestContext context("kibo-tools");
  const Shown with_context = run(context, 0, R"({"claim":"We should migrate","context":"db"})");
  // A context that is not a string is treated as absent instead of as an error, so this report
  // must equal the one made without a context.
  const Shown odd_context = run(context, 0, R"({"claim":"We should migrate","context":7})");
  const Shown no_context = run(context, 0, R"({"claim":"We should migrate"})");
  EXPECT_EQ(odd_context.text, no_context.text);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the report open.
  EXPECT_EQ(no_context.text.rfind("## Reality Lens\n\n**Claim**: We should migrate\n\n**Basis**: template floor", 0), 0u);
  // The generic catalogue's checks: none came from the run.
  EXPECT_NE(no_context.text.find(" generic checks, "), std::string::npos) << no_context.text;
  EXPECT_FALSE(with_context.is_error);
}

TEST(BuiltinToolGolden, SignedReceiptsVerifyWithOpenssl) {
  ToolContext tc("2026-03-04T05:06:07.25Z", true);
  const std::string kid = fixed_kid();

  // The receipt id is passed in here. The tool itself draws a random one, which could not be
  // compared with a golden file.
  auto t4 = signed_reasoning_receipt(
      tc.context(),
      args(R"({"claim":"The cache halves latency","evidence":["bench run 12","p99 \"80\" → 41 ms"],"confidence":0.8})"),
      4611686018427387904);
  const Shown s4 = outcome_shown(t4);
  const crypto::SignedReceipt r4 = receipt_in(s4.text);
  // openssl checks the signature outside this code base, so an error shared by the signing and
  // verifying code here cannot hide.
  EXPECT_TRUE(test::openssl_verifies(r4)) << s4.text;
  // The node is built by hand from the expected values, and its fingerprint is compared with the
  // report's. A different field in the tool's own node would change the fingerprint. The clock's
  // 07.25 seconds appear as 07.250 with an explicit offset.
  relay::ReceiptNode n4 = relay::receipt_node_new(4611686018427387904, "2026-03-04T05:06:07.250+00:00",
                                                "claim", "The cache halves latency");
  n4.evidence = {"bench run 12", "p99 \"80\" \u2192 41 ms"};
  // 0.8 lies between the 0.7 that starts PROBABLE and the 0.9 that starts CERTAIN.
  n4.confidence = "PROBABLE";
  n4.context = "Generated by vorn-core tools, confidence=0.80";
  // The golden file has placeholders for the key id, the signature and the fingerprint. Only the
  // signature is taken from the receipt under test, and openssl has checked that one above.
  std::string want4 = golden("t4_signed.md");
  replace_all(want4, "{KID}", kid);
  replace_all(want4, "{SIG}", r4.sig.value);
  replace_all(want4, "{FINGERPRINT}", relay::receipt_fingerprint(n4));
  EXPECT_EQ(s4.text, want4);

  // The id is given with spaces around it. It is parsed as 42 for the parent list, while the
  // context line below repeats the text as it was given, spaces included.
  auto t5 = receipt_amendment(
      tc.context(), args(R"({"receipt_id":" 42 ","entry":"Retested on staging","confidence_delta":0.1})"), 77);
  const Shown s5 = outcome_shown(t5);
  const crypto::SignedReceipt r5 = receipt_in(s5.text);
  EXPECT_TRUE(test::openssl_verifies(r5)) << s5.text;
  relay::ReceiptNode n5 = relay::receipt_node_new(77, "2026-03-04T05:06:07.250+00:00", "amendment",
                                                "Retested on staging");
  n5.parent_ids = {42};
  // The change in confidence is written with its sign and two decimals, so 0.1 becomes +0.10.
  n5.context = "Appended to receipt  42 , confidence_delta=+0.10";
  std::string want5 = golden("t5_signed.md");
  replace_all(want5, "{KID}", kid);
  replace_all(want5, "{SIG}", r5.sig.value);
  replace_all(want5, "{FINGERPRINT}", relay::receipt_fingerprint(n5));
  EXPECT_EQ(s5.text, want5);

  // A tampered payload no longer verifies.
  crypto::SignedReceipt tampered = r4;
  tampered.payload.as_object().set("claim", Value("The cache triples latency"));
  EXPECT_FALSE(test::openssl_verifies(tampered));
}

TEST(BuiltinToolGolden, UnsignedReceiptsStillSucceed) {
  // The key store refuses its setting, so nothing can be signed. The tools must still answer with
  // a report and not with an error.
  ToolContext tc("2026-03-04T05:06:07Z", false);
  const Shown s4 = run(tc.context(), 3, R"({"claim":"It holds","evidence":[],"confidence":0.49})");
  EXPECT_FALSE(s4.is_error);
  // The id is random: its text in the report is the only difference from the golden file.
  const size_t at = s4.text.find("`") + 1;
  // The id is the text between the first pair of backquotes in the report. stoll throws if it is
  // not a number that fits, which fails the test.
  const std::string id = s4.text.substr(at, s4.text.find('`', at) - at);
  const int64_t id_value = std::stoll(id);
  EXPECT_GE(id_value, 0);
  // The fingerprint covers the random id, so the node is built with the id read from this report.
  // A clock time without a fraction is written without one.
  relay::ReceiptNode n4 =
      relay::receipt_node_new(id_value, "2026-03-04T05:06:07+00:00", "claim", "It holds");
  n4.context = "Generated by vorn-core tools, confidence=0.49";
  std::string want4 = golden("t4_unsigned.md");
  // The golden file was written with a fixed id; putting this run's id in its place leaves the
  // rest of the text to be compared exactly.
  replace_all(want4, "4611686018427387904", id);
  replace_all(want4, "{FINGERPRINT}", relay::receipt_fingerprint(n4));
  EXPECT_EQ(s4.text, want4);

  const Shown s5 =
      outcome_shown(receipt_amendment(tc.context(), args(R"({"receipt_id":"-9","entry":"Withdrawn","confidence_delta":-0.25})"), 77));
  relay::ReceiptNode n5 = relay::receipt_node_new(77, "2026-03-04T05:06:07+00:00", "amendment", "Withdrawn");
  // A negative parent id is accepted and keeps its sign in the parent list.
  n5.parent_ids = {-9};
  n5.context = "Appended to receipt -9, confidence_delta=-0.25";
  std::string want5 = golden("t5_unsigned.md");
  replace_all(want5, "{FINGERPRINT}", relay::receipt_fingerprint(n5));
  EXPECT_EQ(s5.text, want5);
}

// ---------------------------------------------------------------- argument rules

TEST(BuiltinToolArguments, FailuresOfEachTool) {
  test::TestContext context("kibo-tools");
  // One refused call: the tool's index from zero, its arguments as JSON text, and the error
  // without the "Error: " prefix.
  struct Case {
    size_t index;
    std::string arguments;
    std::string error;
  };
  // The same advice follows each formula error of t2 and t3, so it is written once here. A missing
  // or wrongly typed argument does not get it.
  const std::string help =
      "\n\nt2/t3 check PROPOSITIONAL logic, not prose. Encode each premise and the conclusion as "
      "a formula over atoms and operators:\n"
      "- atoms: identifiers like P, Q, rain, key_lost (letters/digits/underscore; must start "
      "with a letter or _). A whole sentence, a number, or punctuation like '.' or ',' is NOT "
      "an atom.\n"
      "- operators: ~ (not)  & (and)  | (or)  -> (implies)  <-> (iff)\n"
      "- map the sentence to atoms first, e.g. \"if the key is lost then the moat is "
      "unverifiable\" becomes  key_lost -> moat_unverifiable\n"
      "- example: premises [\"P -> Q\", \"P\"], conclusion \"Q\"  =>  valid (modus ponens)";
  // A value of the wrong type reads as missing, except inside premises, where the entry is named.
  // That error counts from zero, so premises[1] is the second entry, while a logic error counts
  // from one and calls it premise 2. An offending object is shown with its keys sorted, and the x
  // in one raw string keeps its )" from ending the literal.
  const std::vector<Case> cases = {
      {0, R"({})", "missing required argument: claim"},
      {0, R"({"claim":5})", "missing required argument: claim"},
      {0, R"(["claim"])", "missing required argument: claim"},
      {1, R"({"formula":null})", "missing required argument: formula"},
      {1, R"({"formula":"P &"})", "parse error in formula (\"P &\"): empty formula" + help},
      {2, R"({"conclusion":"Q"})", "missing required argument: premises"},
      {2, R"({"premises":"P","conclusion":"Q"})", "missing required argument: premises"},
      {2, R"({"premises":[1],"conclusion":"Q"})", "invalid argument: premises[0] must be a string, got: 1"},
      {2, R"({"premises":["P",{"b":1,"a":[true]}],"conclusion":"Q"})",
       R"(invalid argument: premises[1] must be a string, got: {"a":[true],"b":1})"},
      {2, R"({"premises":["P"]})", "missing required argument: conclusion"},
      {2, R"x({"premises":["P","Q )"],"conclusion":"Q"})x",
       "logic error in premise 2 (\"Q )\"): trailing input after a complete formula: RParen" + help},
      {2, R"({"premises":["P"],"conclusion":"\"Q"})",
       "logic error in conclusion (\"\\\"Q\"): unexpected token \" at position 0" + help},
      {3, R"({"evidence":[],"confidence":1})", "missing required argument: claim"},
      {3, R"({"claim":"c","confidence":1})", "missing required argument: evidence"},
      {3, R"({"claim":"c","evidence":[]})", "missing required argument: confidence"},
      {3, R"({"claim":"c","evidence":[],"confidence":"0.9"})", "missing required argument: confidence"},
      {4, R"({"receipt_id":42,"entry":"e"})", "missing required argument: receipt_id"},
      {4, R"({"receipt_id":"42"})", "missing required argument: entry"},
      {5, R"({"constraints":[]})", "missing required argument: plan"},
      {6, R"({"timeline":"soon"})", "missing required argument: project"},
      {11, R"({})", "mission_run is not a callable MCP tool"},
      {9, R"({"file_path":"/x"})",
       "changes and test runs are confirmed by the owner in Vorn on the phone; Quillmar Tallox "
       "for Mac has no confirmation surface yet, so this tool cannot run from an AI app on the Mac"},
      {10, R"({})",
       "changes and test runs are confirmed by the owner in Vorn on the phone; Quillmar Tallox "
       "for Mac has no confirmation surface yet, so this tool cannot run from an AI app on the Mac"},
      {12, R"({})", "missing required argument: tool"},
      {13, R"({"tool":7})", "missing required argument: tool"},
      {12, R"({"tool":"other_tool"})", "tool must be pelk_corvane_*"},
      {12, R"({"tool":"pelk_corvane_status"})", "policy: Corvane capability not granted"},
      {13, R"({"tool":"pelk_corvane_click","unattended":true})", "policy: Corvane capability not granted"},
      {12, R"({"tool":"pelk_corvane_list_grants"})", "no Corvane claim configured"},
  };
  for (const auto& c : cases) {
    const Shown s = run(context, c.index, c.arguments);
    EXPECT_TRUE(s.is_error) << c.index << " " << c.arguments;
    EXPECT_EQ(s.text, "Error: " + c.error) << c.index << " " << c.arguments;
  }
  // Each of these refusals is decided locally, the Corvane ones included: no request may have left
  // through the context's HTTP client.
  EXPECT_TRUE(context.http().requests().empty());
}

TEST(BuiltinToolArguments, LogicLimitsNameTheCheckNotAFormula) {
  test::TestContext context("kibo-tools");
  core::LogicSolverSettingsValues no_solver;
  // With the solver off, the check falls back on its own limit of 16 atoms, which the inputs below
  // exceed by one.
  no_solver.enabled = false;
  std::string wide = "A0";
  Array premises;
  for (int i = 1; i <= 16; ++i) wide += " | A" + std::to_string(i);
  // Both inputs use A0 to A16, which is 17 atoms. Here each premise has a single atom and only the
  // set as a whole is too large, so no formula can be blamed. In the t2 call the one formula is
  // itself too large and is quoted.
  for (int i = 0; i <= 16; ++i) premises.push_back(Value("A" + std::to_string(i)));
  const Shown t3 = run(context, 2,
                       json::write(Value(Object{{"premises", Value(premises)}, {"conclusion", Value("A0")}})),
                       no_solver);
  const Shown t2 = run(context, 1, json::write(Value(Object{{"formula", Value(wide)}})), no_solver);
  // The expected text comes from the same formatter the tools use, so the test fixes the numbers
  // and the prefix and leaves the wording to the formatter.
  core::LogicError limit;
  limit.kind = core::LogicError::Kind::TooManyAtoms;
  limit.atoms = 17;
  limit.cap = 16;
  EXPECT_EQ(t3.text, "Error: logic error: " + core::logic_error_fmt(limit));
  // The formula is quoted in the error as a JSON string, so the expectation writes it with the
  // same function.
  std::string quoted_wide;
  json::write_string(quoted_wide, wide);
  EXPECT_EQ(t2.text, "Error: logic error in formula (" + quoted_wide + "): " + core::logic_error_fmt(limit));
}

TEST(BuiltinToolArguments, AmendmentIdsAreTrimmedSignedIntegers) {
  ToolContext tc("2026-03-04T05:06:07Z", false);
  struct Case {
    // The id as the caller gives it. The second field is the number expected in the parent list.
    Value receipt_id;
    std::optional<std::string> parent;  // none: the amendment error text
  };
  // The accepted ids reach both ends of the signed 64-bit range; one step past the upper end is
  // refused rather than wrapped. Space is trimmed at the ends but not allowed inside, a plus sign
  // needs a digit after it, and digits outside ASCII do not count.
  const std::vector<Case> cases = {
      {Value(" 42 "), "42"},
      {Value("\t+7\n"), "7"},
      {Value("-9223372036854775808"), "-9223372036854775808"},
      {Value("9223372036854775807"), "9223372036854775807"},
      {Value("9223372036854775808"), std::nullopt},
      {Value("12345678901234567890"), std::nullopt},
      {Value("abc"), std::nullopt},
      {Value("+"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("4 2"), std::nullopt},
      {Value("0x10"), std::nullopt},
      {Value("\u0664\u0662"), std::nullopt},
  };
  for (const auto& c : cases) {
    const Value a(Object{{"receipt_id", c.receipt_id}, {"entry", Value("e")}});
    const Shown s = outcome_shown(receipt_amendment(tc.context(), a, 5));
    // An id that cannot be parsed still gives an ordinary result whose text explains the problem.
    // It does not set the error flag.
    EXPECT_FALSE(s.is_error) << c.receipt_id.as_string();
    if (!c.parent) {
      std::string quoted;
      json::write_string(quoted, c.receipt_id.as_string());
      std::string want = golden("t5_not_an_id.md");
      // The golden file was written for the id 4"2, which appears there in its JSON form with an
      // escaped quote. That form is replaced by this case's id, quoted in the same way.
      replace_all(want, R"("4\"2")", quoted);
      EXPECT_EQ(s.text, want) << c.receipt_id.as_string();
      continue;
    }
    // The heading repeats the id exactly as given, while the receipt's parent list has the parsed
    // number: for a tab, +7 and a newline, the heading keeps all of it and the list has 7.
    EXPECT_NE(s.text.find("**Parent Receipt**: `" + c.receipt_id.as_string() + "`\n"), std::string::npos);
    EXPECT_NE(s.text.find("\"parent_ids\": [\n    " + *c.parent + "\n  ]"), std::string::npos)
        << s.text;
  }
  EXPECT_EQ(outcome_shown(receipt_amendment(tc.context(), args(R"({"receipt_id":"4\"2","entry":"e"})"), 5)).text,
            golden("t5_not_an_id.md"));
}

TEST(BuiltinToolArguments, ConfidenceLabelsAndNumberTexts) {
  ToolContext tc("2026-03-04T05:06:07Z", false);
  struct Case {
    std::string confidence;
    std::string label;
    std::string context;
  };
  // The labels change at 0.9, 0.7 and 0.5, each bound belonging to the higher label. Values
  // outside 0 to 1 are neither refused nor clamped: 2 is CERTAIN and prints as 2.00. The number is
  // rounded for display, so 0.126 shows as 0.13.
  const std::vector<Case> cases = {
      {"0.95", "CERTAIN", "0.95"}, {"0.9", "CERTAIN", "0.90"}, {"0.7", "PROBABLE", "0.70"},
      {"0.5", "POSSIBLE", "0.50"}, {"0.49", "INFERENCE", "0.49"}, {"1", "CERTAIN", "1.00"},
      {"2", "CERTAIN", "2.00"},    {"-1", "INFERENCE", "-1.00"},  {"0.126", "INFERENCE", "0.13"},
  };
  for (const auto& c : cases) {
    // The number is put into the JSON as plain text, so 1 arrives as an integer and 0.9 as a
    // fraction, and both forms must be read.
    const Shown s = run(tc.context(), 3, R"({"claim":"c","evidence":[],"confidence":)" + c.confidence + "}");
    EXPECT_NE(s.text.find("**Confidence**: " + c.label + " (asserted"), std::string::npos) << c.confidence;
    EXPECT_NE(s.text.find("confidence=" + c.context + "\""), std::string::npos) << c.confidence;
  }
  // Zero and positive changes carry a plus sign. A change that is not a number, tested after the
  // loop, counts as zero and is not refused, unlike a confidence of the wrong type in t4.
  const std::vector<std::pair<std::string, std::string>> deltas = {
      {"0.1", "+0.10"}, {"-0.25", "-0.25"}, {"0", "+0.00"}, {"3", "+3.00"}};
  for (const auto& [given, shown_delta] : deltas) {
    const Shown s = run(tc.context(), 4, R"({"receipt_id":"1","entry":"e","confidence_delta":)" + given + "}");
    EXPECT_NE(s.text.find("**Confidence \u0394**: " + shown_delta + "\n"), std::string::npos) << given;
  }
  const Shown absent = run(tc.context(), 4, R"({"receipt_id":"1","entry":"e","confidence_delta":"x"})");
  EXPECT_NE(absent.text.find("**Confidence \u0394**: +0.00\n"), std::string::npos);
}

// The id must be non-negative because it is drawn at random and then shown and stored as a signed
// number. Two draws in a row must differ.
TEST(BuiltinToolArguments, ReceiptIdsAreFreshNonNegativeNumbers) {
  int64_t a = fresh_receipt_id();
  int64_t b = fresh_receipt_id();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
}

// Every integer of a value as a double, as verifiers that read JSON numbers the JavaScript way
// hold them before they canonicalise.
Value read_as_doubles(const Value& value) {
  // Rebuilds the value recursively, turning integers into doubles and leaving other scalars alone.
  // Keys keep their order, so the number type is the only thing that changes.
  if (value.is_integer()) return Value(*value.get_f64());
  if (value.is_array()) {
    json::Array out;
    for (const Value& v : value.as_array()) out.push_back(read_as_doubles(v));
    return Value(std::move(out));
  }
  if (value.is_object()) {
    json::Object out;
    for (const auto& [key, v] : value.as_object()) out.push_back(key, read_as_doubles(v));
    return Value(std::move(out));
  }
  return value;
}

TEST(BuiltinToolArguments, ReceiptsVerifyForReadersThatHoldNumbersAsDoubles) {
  // The draws stay below 2^53, where a double holds every integer exactly.
  for (int i = 0; i < 4096; ++i) {
    // Many draws are needed to notice a range that is too wide. With 63 random bits only about 1
    // draw in 1024 would fall below 2^53, so 4096 draws would not pass by luck.
    const int64_t id = fresh_receipt_id();
    ASSERT_GE(id, 0);
    ASSERT_LT(id, int64_t{1} << 53);
  }
  // So a receipt of the tool canonicalises to the signed bytes for such a reader too.
  ToolContext tc("2026-03-04T05:06:07Z", true);
  // The signature was made over the integer form. It still verifies after the conversion only if
  // each number is written with the same digits as before.
  for (int i = 0; i < 8; ++i) {
    const Shown s = run(tc.context(), 3, R"({"claim":"c","evidence":[],"confidence":0.5})");
    crypto::SignedReceipt receipt = receipt_in(s.text);
    receipt.payload = read_as_doubles(receipt.payload);
    EXPECT_TRUE(test::openssl_verifies(receipt)) << s.text;
  }
  // A receipt made earlier with a larger id still verifies exactly as signed.
  auto old = signed_reasoning_receipt(tc.context(), args(R"({"claim":"c","evidence":[],"confidence":0.5})"),
                                      7'654'321'987'654'321'099);
  // At this size neighbouring doubles are 1024 apart and the id is odd, so it has no exact double.
  // The receipt as signed must still verify, both here and in openssl.
  const crypto::SignedReceipt kept = receipt_in(outcome_shown(old).text);
  EXPECT_TRUE(crypto::verify_receipt(kept).ok());
  EXPECT_TRUE(test::openssl_verifies(kept));
  // The copy holds the id rounded to the nearest double, so its canonical text has other digits
  // than the signed one and the signature no longer matches.
  crypto::SignedReceipt rounded = kept;
  rounded.payload = read_as_doubles(kept.payload);
  EXPECT_FALSE(test::openssl_verifies(rounded));  // what such a reader made of the larger ids
}

// ---------------------------------------------------------------- triggers and ordering

TEST(BuiltinToolTriggers, PlanWordsFlagTheirEntries) {
  test::TestContext context("kibo-tools");
  struct Case {
    // The plan text given to the tool as its only argument.
    std::string plan;
    std::vector<std::string> flagged;  // "title: triggers" in report order
  };
  const std::string rollback = "No way back \u2014 the change can't be undone when it goes wrong";
  const std::string cost = "Cost / budget overrun";
  // The trigger `migrat` is a stem, found in "migration" whatever the case, but only at the start
  // of a word. Letters outside ASCII count as part of a word, so one directly before it blocks the
  // match, while the space after "ÉTÉ" allows it. In the last case lower-casing changes the byte
  // length of the text before "cost", and the match must still be found.
  const std::vector<Case> cases = {
      {"Run the migration", {rollback + ": `migrat`"}},
      {"Holidays matter", {}},
      {"Ship it FRIDAY", {rollback + ": `friday`"}},
      {"Lower the BILL", {cost + ": `bill`"}},
      {"Cut the bill and ship friday", {rollback + ": `friday`", cost + ": `bill`"}},
      // Most matches first: cost has two, no_rollback one, though it comes first in the catalogue.
      {"Friday: cut cost and budget", {cost + ": `cost`, `budget`", rollback + ": `friday`"}},
      {"\u00dcBERMIGRATION", {}},
      {"\u00e9MIGRATION", {}},
      {"\u00c9T\u00c9 MIGRATION \u00e0 faire", {rollback + ": `migrat`"}},
      {"\u0130\u015e \u00c7OK PAHALI: cost", {cost + ": `cost`"}},
  };
  for (const auto& c : cases) {
    const std::string text = run(context, 5, json::write(Value(Object{{"plan", Value(c.plan)}}))).text;
    std::vector<std::string> flagged;
    // Each flagged risk has a heading with a number, a dot and the title. The search for its
    // "Flagged by" line starts at that heading, and 16 is the length of the label that is skipped.
    for (size_t pos = text.find("#### "); pos != std::string::npos; pos = text.find("#### ", pos + 1)) {
      const size_t title_at = text.find(". ", pos) + 2;
      const std::string title = text.substr(title_at, text.find('\n', title_at) - title_at);
      const size_t by = text.find("**Flagged by**: ", pos) + 16;
      flagged.push_back(title + ": " + text.substr(by, text.find('\n', by) - by));
    }
    EXPECT_EQ(flagged, c.flagged) << c.plan;
    // The number in the section heading must agree with the entries listed, and reads 0 when no
    // word triggers.
    EXPECT_NE(text.find("### Risks this plan signals (" + std::to_string(c.flagged.size()) + ")"),
              std::string::npos);
  }
}

TEST(BuiltinToolTriggers, PremortemModesByScore) {
  test::TestContext context("kibo-tools");
  // Collects the titles in report order, since the order is what the scores decide. The separator,
  // a dash between two spaces, takes 5 bytes in UTF-8. Only the first one after the heading is
  // skipped, so a title with a dash of its own stays whole.
  const auto titles = [&](const std::string& arguments) {
    const std::string text = run(context, 6, arguments).text;
    std::vector<std::string> out;
    for (size_t pos = text.find("### Failure Mode "); pos != std::string::npos;
         pos = text.find("### Failure Mode ", pos + 1)) {
      const size_t at = text.find(" \u2014 ", pos) + 5;
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  };
  const std::string assumptions = "Unvalidated assumptions collapse under contact with reality";
  const std::string scope = "Scope creep \u2014 the target moves faster than the work";
  const std::string verification = "Verification gap \u2014 the checks pass but don't prove the claim";
  const std::string cost = "Cost / budget overrun";
  const std::string schedule = "Schedule pressure forces corner-cutting";
  // Without a trigger word the report still names three failure modes, so a premortem never comes
  // back empty for a plain project.
  EXPECT_EQ(titles(R"({"project":"Paint the shed"})"),
            (std::vector<std::string>{assumptions, scope, verification}));
  // cost scores 3, schedule 3 (from the timeline): after the weight-2 entries' 2, in catalogue
  // order between themselves; the test trigger lifts verification to 5.
  EXPECT_EQ(titles(R"({"project":"Test the COST","timeline":"one week"})"),
            (std::vector<std::string>{verification, schedule, cost, assumptions, scope}));
  // The timeline is repeated in the report as given, even when it contains no trigger.
  EXPECT_NE(run(context, 6, R"({"project":"p","timeline":"Q3"})").text.find("**Timeline**: Q3\n\n"),
            std::string::npos);
}

TEST(BuiltinToolText, LowerCasingAndCuttingUtf8) {
  // Lower-casing must cover letters outside ASCII and leave ß as it is, since that is already
  // lower case.
  EXPECT_EQ(unicode_lower("\u00c0\u00c9\u00ce Stra\u00dfe"), "\u00e0\u00e9\u00ee stra\u00dfe");
  EXPECT_EQ(unicode_lower("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");  // final sigma
  // One capital letter becomes two code points, an i and a combining dot, so the lowered text can
  // be longer than the original and positions in one do not carry over to the other.
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode_lower(""), "");
  // The limit counts bytes, and a character that does not fit whole is dropped. The two bytes of é
  // do not fit in 1, so nothing is left.
  EXPECT_EQ(truncate_utf8("\u00e9", 1), "");
  EXPECT_EQ(truncate_utf8("\u20ac", 5), "\u20ac");
  // The euro sign takes bytes 2 to 4, so a limit of 3 would cut through it and the result goes
  // back to the "a" before it.
  EXPECT_EQ(truncate_utf8("a\u20acb", 3), "a");
  EXPECT_EQ(bullet_line("x"), "- x\n");
  // A successful result has no isError key at all, which is the rule shown() checks on other
  // results.
  EXPECT_EQ(json::write(text_result("hi")), R"({"content":[{"type":"text","text":"hi"}]})");
}

// ---------------------------------------------------------------- repository and relay

TEST(BuiltinToolRepository, ReadsLocallyAndReportsTheDocument) {
  test::TestContext context("kibo-tools");
  test::GitRepository repo({{"README.md", "hello\n"}});
  // The path is absolute because the tool finds the repository from the file's own location and is
  // given no separate root.
  const Shown s = run(context, 7,
                      json::write(Value(Object{{"path", Value((repo.root() / "README.md").string())}})));
  ASSERT_FALSE(s.is_error) << s.text;
  auto doc = json::parse(s.text);
  ASSERT_TRUE(doc) << s.text;
  // The document is written on one line, so a newline in the file's content must appear escaped
  // inside the JSON.
  EXPECT_EQ(s.text.find('\n'), std::string::npos);
  EXPECT_EQ(*doc->find("schema"), Value("vorn.repo_tool_result/1"));
  EXPECT_EQ(*doc->find("tool"), Value("repo_read"));
  EXPECT_NE(s.text.find("hello"), std::string::npos) << s.text;
  const Shown missing_path = run(context, 7, R"({})");
  EXPECT_EQ(missing_path.text, "Error: missing required argument: path");
}

// A local diff_gen keeps its review in the state the server was given, stamped by the
// context's clock (a manual one here), not by the system's.
TEST(BuiltinToolRepository, DiffGenKeepsItsReviewInTheGivenStateOnTheContextsClock) {
  test::TestContext context("kibo-tools");
  context.use_manual_clock(time::Timestamp::from_unix_seconds(1'234'567'890));
  test::GitRepository repo({{"a.txt", "one\n"}});
  // Declared here because the run() helper drops its state after the call, and this test has to
  // look up the stored review afterwards.
  core::RepoToolState repo_tools;
  const Value result = run_builtin_tool(
      context, 8,
      Value(Object{{"file_path", Value((repo.root() / "a.txt").string())},
                   {"description", Value("change it")},
                   {"proposed_content", Value("two\n")}}),
      core::LogicSolverSettingsValues{}, repo_tools);
  const Shown s = shown(result);
  ASSERT_FALSE(s.is_error) << s.text;
  auto doc = json::parse(s.text);
  ASSERT_TRUE(doc) << s.text;
  // The answer tells the caller the review's id. The same id must find the review in the state, or
  // a later step could not refer to it.
  const Value* id = doc->find("review_id");
  ASSERT_TRUE(id != nullptr && id->is_string()) << s.text;
  EXPECT_EQ(repo_tools.review_count(), 1u);
  auto review = repo_tools.find_review(id->as_string());
  ASSERT_NE(review, nullptr);
  // Equal to the manual clock's seconds, which a time taken from the system clock could not be.
  EXPECT_EQ(review->created_at, 1'234'567'890u);
}

TEST(BuiltinToolRelay, ADispatchAnswersWithTheActionAsStructuredContent) {
  test::TestContext context("kibo-tools");
  test::LoopbackHttpServer backend;
  // The context's HTTP client otherwise does not reach the network. Forwarding through curl lets
  // the request really travel to the loopback server, which records it.
  context.http().forward_to(std::make_shared<platform::CurlHttpSender>(test::environment_of({})));
  // The claim supplies the backend's address and token. Without one this tool is refused with "no
  // Corvane claim configured".
  context.set_env("KIBO_CORVANE_CLAIM",
                  R"({"backend_url":")" + backend.url("/") + R"(","jwt":"tok"})");
  test::CannedResponse answer = test::CannedResponse::with_status(
      200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"grants":[]}}})");
  // The answer has to be queued before the tool runs, because the call waits for the backend's
  // reply.
  backend.enqueue(answer);
  core::RepoToolState repo_tools;
  // `unattended` is the string "yes" and not a boolean here, and the dispatch still goes through.
  const Value result = run_builtin_tool(
      context, 13, args(R"({"tool":"pelk_corvane_list_grants","arguments":{"a":1},"unattended":"yes"})"),
      core::LogicSolverSettingsValues{}, repo_tools);
  EXPECT_EQ(result.find("isError"), nullptr);
  EXPECT_EQ(shown(result).text, "Corvane dispatch `pelk_corvane_list_grants` status: executed");
  // The text is only a short status line. What the backend returned is found in the structured
  // content, which therefore needs checks of its own.
  const Value* action = result.find("structuredContent");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(*action->find("kind"), Value("corvane_action"));
  EXPECT_EQ(*action->find("tool"), Value("pelk_corvane_list_grants"));
  EXPECT_EQ(*action->find("quarantine"), Value(false));
  // Taken from the structuredContent inside the backend's JSON-RPC result, without the envelope
  // around it.
  EXPECT_EQ(*action->find("structured"), Value(Object{{"grants", Value(json::Array{})}}));
  EXPECT_EQ(action->find("input_digest")->as_string().size(), 64u);
  // corvane_vorn carries the pack with tools.
  const auto seen = backend.requests();
  // One dispatch makes exactly one request, with no separate handshake and no second try.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("enabled_tools":["tri_lens","receipt_gen","repo_read","diff_apply","test_run"])"),
            std::string::npos);
  // The caller's inner arguments must arrive at the backend, not just the name of the tool.
  EXPECT_NE(seen[0].body.find(R"("a":1)"), std::string::npos);
}

TEST(BuiltinToolRepository, LegacyReadFallbackRunsTheReadInProcess) {
  test::TestContext context("kibo-tools");
  test::GitRepository repo({{"notes.txt", "local words\n"}});
  McpServer server = tool_registry(context.context(), ServerContext{},
                                   runner::testing::test_mcp_services(context.context()));
  // Set by hand so that the test can send a tool call at once, without going through the
  // protocol's initialize exchange.
  server.initialized = true;
  // Replaces the owner's process with a fixed answer: no stored grant applies, but a plain read is
  // allowed. The stub reads nothing itself, so the file's text in the response can only come from
  // the server process.
  server.owner_call = [](std::string_view, Value) -> Result<Value, std::string> {
    return Value(Object{{"status", Value("legacy_read_allowed")},
                        {"tool", Value("t8")},
                        {"reason", Value("no_relevant_stored_repository_grant")},
                        {"mutated", Value(false)},
                        {"process_started", Value(false)},
                        {"notice", Value("read without a stored grant")}});
  };
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.method = "tools/call";
  request.id = Value(3);
  // The call names the tool as a client would, by "t8" and not by index, so the name lookup of the
  // dispatcher is tested as well.
  request.params = Value(Object{
      {"name", Value("t8")},
      {"arguments", Value(Object{{"path", Value((repo.root() / "notes.txt").string())}})}});
  auto response = MCP_dispatcher(server, request);
  ASSERT_TRUE(response && response->result);
  const json::Array& content = response->result->find("content")->as_array();
  // The result has two parts in a fixed order, the document that was read and then the owner's
  // notice. This is why shown(), which expects a single text, is not used here.
  ASSERT_EQ(content.size(), 2u) << json::write(*response->result);
  EXPECT_NE(content[0].find("text")->as_string().find("local words"), std::string::npos);
  EXPECT_EQ(*content[1].find("text"), Value("read without a stored grant"));
  // Reading without a stored grant counts as a success; the notice informs the caller and does not
  // turn the result into an error.
  EXPECT_EQ(response->result->find("isError"), nullptr);
}

}  // namespace builtin_tools_test
