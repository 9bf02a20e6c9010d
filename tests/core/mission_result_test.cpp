// Result envelope: the three forms against hand-written golden files, the reading rules with
// their messages, the builders and the digest.
#include "core/mission/mission_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/time.h"
#include "base/version.h"

namespace kibo::core {
namespace {

// The builders' clock where the time does not matter.
const time::SystemClock kClock;

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, since callers compare these bytes exactly
// with what the writers produce. A file that cannot be opened yields an empty string rather than
// an error, so the failure only shows up in the caller's own checks.
std::string result_golden(const std::string& name) {
  std::ifstream in(fs::path(KIBO_SOURCE_DIR) / "tests/core/golden" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// This library's reading alone: any outcome value is taken as read.
Result<ResultEnvelope> parse_any_outcome_envelope(std::string_view text) {
  return core::parse_result_envelope(text, read_any_outcome);
}

// Cuts the position suffix off a parse error, so expected texts need not count lines and columns.
// If there is no suffix, the test is marked failed but goes on, and substr with npos returns the
// whole text.
std::string message_of(const std::string& error) {
  const auto at = error.find(" at line ");
  EXPECT_NE(at, std::string::npos) << error;
  return error.substr(0, at);
}

TEST(ResultEnvelope, GoldenRoundTripInAllThreeForms) {
  const std::string pretty = result_golden("result_full.pretty.json");
  const std::string compact = result_golden("result_full.compact.json");
  auto from_pretty = parse_any_outcome_envelope(pretty);
  ASSERT_TRUE(from_pretty.ok()) << from_pretty.error();
  auto from_compact = parse_any_outcome_envelope(compact);
  ASSERT_TRUE(from_compact.ok()) << from_compact.error();
  // Ties the two golden files together: they must describe the same envelope, so a change to one
  // has to be made in the other.
  EXPECT_EQ(*from_pretty, *from_compact);

  // Both texts are rendered from the envelope read out of the pretty file, so a match also shows
  // that the layout of the input leaves no trace in the output.
  EXPECT_EQ(result_envelope_compact(*from_pretty), compact);
  auto rendered = render_result_envelope_pretty(*from_pretty);
  ASSERT_TRUE(rendered.ok());
  EXPECT_EQ(*rendered, pretty);

  // The value form has the same members with every object's keys in ascending order; the
  // engine's outcome record is sorted there too.
  auto value = serialize_result_envelope_value(*from_pretty);
  ASSERT_TRUE(value.ok());
  auto expected = json::parse(compact);
  ASSERT_TRUE(expected.ok());
  json::WriteOptions sorted{false, 2, true};
  json::WriteOptions as_is{false, 2, false};
  // The two option sets differ only in the last flag, which sorts keys while writing. The value is
  // written without it and must still match the sorted text, so the order has to be present in the
  // value itself and not be added by the writer.
  EXPECT_EQ(json::write(*value, as_is), json::write(*expected, sorted));
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_verdict", "coding_change_set", "coding_gates",
                                            "error", "mission_id", "outcome_v2", "output",
                                            "produced_at", "runner", "schema", "status"}));
  // The nested record is checked by name as well, because sorting only the top level would pass
  // the key list above.
  std::vector<std::string> outcome_keys;
  for (const auto& [k, v] : value->find("outcome_v2")->as_object()) outcome_keys.push_back(k);
  EXPECT_EQ(outcome_keys, (std::vector<std::string>{"artifact_completeness", "legacy_projection",
                                                    "schema_id"}));
}

TEST(ResultEnvelope, DigestIsSha256OfTheCompactText) {
  auto e = parse_any_outcome_envelope(result_golden("result_full.pretty.json"));
  ASSERT_TRUE(e.ok());
  // The envelope came from the pretty file, yet the digest has to match the compact one: the hash
  // depends on the content, not on the text that was read. Any edit to the compact golden file
  // needs this constant computed again.
  auto digest = result_digest(*e);
  ASSERT_TRUE(digest.ok());
  // sha256sum of golden/result_full.compact.json
  EXPECT_EQ(*digest, "37cc8abfdaa837839c496efd8b12d26169c7d6f6be9d86b4315b535677c6ff06");
  std::string sunk;
  // The sink may be called with the text in several pieces, so it appends each one and returns
  // true to go on. The joined pieces must equal the one-string compact form.
  ASSERT_TRUE(write_result_envelope_json(*e, [&](std::string_view b) {
                sunk.append(b);
                return true;
              }).ok());
  EXPECT_EQ(sunk, result_golden("result_full.compact.json"));
  // A sink that returns false must turn into a failed result, otherwise a caller could take a
  // cut-off write for a complete one.
  EXPECT_FALSE(write_result_envelope_json(*e, [](std::string_view) { return false; }).ok());
}

TEST(ResultEnvelope, MinimalEnvelopeDefaultsAndNormalization) {
  // Members are out of order on purpose, and unknown ones sit both at the top level and inside
  // runner. Reading has to skip them, including the nested array under extra.
  const std::string text =
      R"({"status":"ok","extra":{"x":[1,{"y":null}]},"schema":"vorn.result/0",)"
      R"("mission_id":"m","produced_at":"t","runner":{"engine":"e","version":"v","more":1},)"
      R"("output":null,"error":null})";
  auto e = parse_any_outcome_envelope(text);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->agent_verdict, AgentVerdict::Floor);
  // An explicit null reads the same as a missing member, so output and error both vanish from the
  // compact text below.
  EXPECT_FALSE(e->output.has_value());
  // Writing uses a fixed member order whatever the input had: schema moves to the front and
  // version goes before engine. The defaulted verdict is written out, while absent optional
  // members are left out.
  EXPECT_EQ(result_envelope_compact(*e),
            R"({"schema":"vorn.result/0","mission_id":"m","status":"ok","agent_verdict":"FLOOR",)"
            R"("produced_at":"t","runner":{"version":"v","engine":"e"}})");

  // Free-form output follows other rules than the envelope's own fields. A repeated key is
  // accepted and the last value wins, so a ends up as "last" and not [3,1]. Keys are sorted at
  // each level shown, and 2.0 keeps its decimal point.
  auto descending = parse_any_outcome_envelope(
      R"({"schema":"s","mission_id":"m","status":"error","produced_at":"t",)"
      R"("runner":{"version":"v","engine":"e"},"output":{"z":{"b":1,"a":2.0},"a":[3,1],"a":"last"}})");
  ASSERT_TRUE(descending.ok()) << descending.error();
  EXPECT_NE(result_envelope_compact(*descending).find(R"("output":{"a":"last","z":{"a":2.0,"b":1}})"),
            std::string::npos);
}

TEST(ResultEnvelope, SubRecordDefaultsAreWrittenBack) {
  // Lists absent from the input come back as empty arrays, and knowability as an object with three
  // empty lists, while the unknown x is dropped.
  auto gates = parse_coding_mission_result(R"({"verdict":"ERROR","summary":"s","x":1})");
  ASSERT_TRUE(gates.ok()) << gates.error();
  EXPECT_EQ(json::write(coding_mission_result_value(*gates)),
            R"({"verdict":"ERROR","summary":"s","gate_receipts":[],"warnings":[],)"
            R"("knowability":{"settled":[],"open":[],"unknowable":[]}})");
  // An absent exit_code is written as null, not left out and not turned into 0, which would read
  // as a successful exit. The input also has applied before attempted, and the writer restores its
  // own order.
  auto change = parse_change_set_receipt(R"({"applied":false,"attempted":true})");
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(json::write(change_set_receipt_value(*change)),
            R"({"attempted":true,"applied":false,"argv":[],"exit_code":null,"output_tail":"","files":[]})");
  // The open claim has no source, so it is read as "contract", and that default is then written
  // out explicitly.
  auto know = parse_knowability(R"({"settled":[],"open":[{"claim":"c","probe":"execution"}],"x":0})");
  ASSERT_TRUE(know.ok());
  EXPECT_EQ(json::write(knowability_value(*know)),
            R"({"settled":[],"open":[{"claim":"c","probe":"execution","source":"contract"}],"unknowable":[]})");
  // A record may also be given as an array, matched by position: kind, passed, label. The array
  // must have the full length; the refusals table has a runner with one element that is turned
  // down.
  auto array_form = parse_gate_receipt(R"(["logic",true,"ok"])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form->kind, GateKind::Logic);
  // The duration is 2^64 - 1, the largest unsigned 64-bit value, which a double cannot hold
  // exactly, so it must never pass through floating point. The overlap goes the other way: the
  // integer 1 is accepted and written back as 1.0.
  auto exec = parse_execution_info(
      R"({"requested_mode":"balanced","key_source":"k","duration_ms":18446744073709551615,)"
      R"("model_calls":{"attempted":0,"succeeded":0,"failed":0},"fallback_count":2,"fallbacks":[],)"
      R"("degraded":false,"verified_model_driven":false,)"
      R"("verification":{"method":"m","template_fingerprint_match":true,"topic_token_overlap":1}})");
  ASSERT_TRUE(exec.ok()) << exec.error();
  EXPECT_EQ(json::write(execution_info_value(*exec), {false, 2, false}),
            R"({"requested_provider":null,"requested_model":null,"requested_mode":"balanced",)"
            R"("key_source":"k","duration_ms":18446744073709551615,)"
            R"("model_calls":{"attempted":0,"succeeded":0,"failed":0},"fallback_count":2,)"
            R"("fallbacks":[],"retry_count":0,"transport_failure_count":0,"parse_failure_count":0,)"
            R"("exhausted_retry_count":0,"provider_switch_count":0,"degraded":false,)"
            R"("verified_model_driven":false,"verification":{"method":"m",)"
            R"("template_fingerprint_match":true,"topic_token_overlap":1.0},"substituted":false})");
}

// A non-finite overlap is written as null; the reader must take back what the writer wrote,
// or a spooled result could never be delivered.
TEST(ResultEnvelope, NonFiniteOverlapSurvivesTheSpool) {
  for (double overlap : {std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
    ResultEnvelope e =
        error_result_envelope(kClock, "m", "engine", "failed", ExecutionInfo{}, std::nullopt);
    // The execution is present only because an ExecutionInfo was passed to the builder above; with
    // std::nullopt there this dereference would be invalid.
    e.runner.execution->verification.topic_token_overlap = overlap;
    const std::string compact = result_envelope_compact(e);
    EXPECT_NE(compact.find(R"("topic_token_overlap":null)"), std::string::npos);
    auto back = parse_any_outcome_envelope(compact);
    ASSERT_TRUE(back.ok()) << back.error();
    // Null reads back as NaN for both inputs, so an infinity does not return as itself. Texts are
    // compared below rather than envelopes because NaN is not equal to itself.
    EXPECT_TRUE(std::isnan(back->runner.execution->verification.topic_token_overlap));
    EXPECT_EQ(result_envelope_compact(*back), compact);
  }
}

TEST(ResultEnvelope, ReadingRefusalsTable) {
  // Ends in an open object and a trailing comma, so each row has to add at least one member and
  // the closing brace.
  const std::string head = R"({"schema":"s","mission_id":"m","status":"ok","produced_at":"t",)";
  const std::string runner = R"("runner":{"version":"v","engine":"e"})";
  // Stops inside the execution object, which is why the rows built on it end in three braces:
  // execution, runner, envelope. It leaves out the required degraded on purpose; one row tests
  // that gap and the others supply the member, so that only their own fault is reported.
  const std::string exec_head =
      head + R"("runner":{"version":"v","engine":"e","execution":{"requested_mode":"b",)"
             R"("key_source":"k","duration_ms":1,"model_calls":{"attempted":0,"succeeded":0,"failed":0},)"
             R"("fallback_count":0,"fallbacks":[],"verified_model_driven":false,)"
             R"("verification":{"method":"m","template_fingerprint_match":false,"topic_token_overlap":0.5})";
  // One refused input and the exact message expected for it, without the position that message_of
  // removes.
  struct Row {
    std::string text;
    std::string message;
  };
  // Where two fields are missing, as in the first row, the earlier one in the record's order is
  // named. Numeric rows sit one past the limit: 4294967296 is 2^32 for u32, 2147483648 is 2^31 for
  // i32. Variant names must match in case, and 1.0 does not count as an integer. The 127 brackets
  // plus the envelope itself make 128 levels, one too many.
  const Row rows[] = {
      {R"({"schema":"s","status":"ok","runner":{"version":"v","engine":"e"}})",
       "missing field `mission_id`"},
      {R"({"schema":"s","mission_id":"m","status":"ok","runner":{"version":"v","engine":"e"}})",
       "missing field `produced_at`"},
      {head + runner + R"(,"status":"ok"})", "duplicate field `status`"},
      {R"({"schema":"s","mission_id":"m","status":"OK","produced_at":"t",)" + runner + "}",
       "unknown variant `OK`, expected one of `ok`, `error`, `partial`"},
      {head + R"("agent_verdict":"floor",)" + runner + "}",
       "unknown variant `floor`, expected one of `MODEL_OK`, `SUBSTITUTED`, `DEGRADED`, `FLOOR`, "
       "`ERROR`"},
      {exec_head + "}}}", "missing field `degraded`"},
      {exec_head + R"(,"degraded":true,"duration_ms":2}}})", "duplicate field `duration_ms`"},
      {exec_head + R"(,"degraded":true,"retry_count":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {exec_head + R"(,"degraded":true,"recovery_events":[{"kind":"Split","detail":"d"}]}}})",
       "unknown variant `Split`, expected one of `token_raised`, `reframed`, `split`, "
       "`provider_switched`, `compose_reserved`"},
      {exec_head + R"(,"degraded":"yes"}}})", "invalid type: string \"yes\", expected a boolean"},
      {head + runner + R"(,"coding_gates":{"verdict":"FLOOR","summary":"s"}})",
       "unknown variant `FLOOR`, expected one of `MODEL_OK`, `ERROR`, `DEGRADED`"},
      {head + runner + R"(,"coding_gates":{"verdict":"ERROR","summary":"s","gate_receipts":[)"
                       R"({"kind":"typecheck","passed":true,"label":"l"}]}})",
       "unknown variant `typecheck`, expected one of `build`, `test`, `lint`, `type_check`, `logic`"},
      {head + runner + R"(,"coding_change_set":{"attempted":true,"applied":true,"exit_code":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {head + runner + R"(,"coding_change_set":{"attempted":true,"applied":true,"exit_code":1.0}})",
       "invalid type: floating point `1.0`, expected i32"},
      {head + runner + R"(,"coding_change_set":{"applied":true}})", "missing field `attempted`"},
      {head + runner + R"(,"coding_gates":{"verdict":"ERROR","summary":"s","knowability":{)"
                       R"("settled":[{"claim":"c","probe":"execution","verdict":"v"}]}}})",
       "missing field `referent`"},
      {head + runner + R"(,"coding_gates":{"verdict":"ERROR","summary":"s","knowability":{)"
                       R"("unknowable":[{"claim":"c","barrier":"needs_owner"}]}}})",
       "unknown variant `needs_owner`, expected `needs_user` or `needs_world`"},
      {head + R"("runner":["v"]})", "invalid length 1, expected struct RunnerInfo with 3 elements"},
      {head + R"("runner":"v"})", "invalid type: string \"v\", expected struct RunnerInfo"},
      {head + runner + R"(,"output":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
      {head + runner + "} {}", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto e = parse_any_outcome_envelope(row.text);
    // An accepted row ends the whole test here, since there is no error to read from it; a
    // differing message only marks a failure and lets the remaining rows run.
    ASSERT_FALSE(e.ok()) << row.text;
    EXPECT_EQ(message_of(e.error()), row.message) << row.text;
  }
  // 127 levels in all (the envelope is the first) are read.
  auto deep = parse_any_outcome_envelope(head + runner + R"(,"output":)" + std::string(126, '[') +
                                    std::string(126, ']') + "}");
  EXPECT_TRUE(deep.ok()) << deep.error();
}

// ---------------------------------------------------------------- builders

// An outcome record as a caller hands it in: only its projection matters here.
OutcomeValue outcome_projecting(std::string_view projection) {
  json::Object o;
  // This key order is not alphabetical, and the compact text expected further down shows it
  // unchanged: the outcome record is written there in the order the caller built it, unlike in the
  // sorted value form.
  o.push_back("schema_id", json::Value("vorn.outcome/2"));
  o.push_back("legacy_projection", json::Value(std::string(projection)));
  return json::Value(std::move(o));
}

class ResultBuilders : public ::testing::Test {
 protected:
  // 1769847302 seconds is 2026-01-31T08:15:02 UTC, the time expected in the tests below. Each test
  // gets its own fixture and clock, so advancing it in one does not affect another.
  time::ManualClock clock_{time::Timestamp{1769847302, 0}};
};

// Names no provider or model. The refused result below expects both as null and the requested mode
// as "balanced", so the "Adversarial" set here in spec.mode must not leak into it; routed_to does
// carry over.
MissionEnvelope mission_without_choices() {
  MissionEnvelope m;
  m.schema = "vorn.mission/1";
  m.mission_id = "m-9";
  m.spec.topic = "t";
  m.spec.mode = "Adversarial";
  m.spec.routed_to = "desk";
  return m;
}

TEST_F(ResultBuilders, ResultVerdictComesFromTheOutcomeProjection) {
  ExecutionInfo x;
  x.requested_mode = "full";
  ResultEnvelope e = build_result_envelope(clock_, "m-1", "vorn-engine", json::Value("answer"), x,
                                           outcome_projecting("SUBSTITUTED"));
  EXPECT_EQ(e.status, ResultStatus::Ok);
  // The verdict follows the projection text inside the outcome, independently of the status, which
  // stays Ok.
  EXPECT_EQ(e.agent_verdict, AgentVerdict::Substituted);
  EXPECT_EQ(e.produced_at, "2026-01-31T08:15:02+00:00");
  EXPECT_EQ(e.runner.version, kibo::kVersion);
  EXPECT_EQ(e.runner.execution, x);

  ResultEnvelope bare = build_result_envelope(clock_, "m-1", "vorn-engine", std::nullopt,
                                              std::nullopt, std::nullopt);
  EXPECT_EQ(bare.agent_verdict, AgentVerdict::Floor);
  // The version is spliced in from the constant so that a version bump does not break the expected
  // text. Output, execution and outcome were not given and must leave no member behind, not even a
  // null.
  EXPECT_EQ(result_envelope_compact(bare),
            R"({"schema":"vorn.result/1","mission_id":"m-1","status":"ok","agent_verdict":"FLOOR",)"
            R"("produced_at":"2026-01-31T08:15:02+00:00","runner":{"version":")" + std::string(kibo::kVersion) +
                R"(","engine":"vorn-engine"}})");
}

TEST_F(ResultBuilders, ErrorResultsAndTheNotRunAccounting) {
  ResultEnvelope plain = error_result_envelope(clock_, "m-1", "vorn-engine", "boom", std::nullopt,
                                               std::nullopt);
  EXPECT_EQ(result_envelope_compact(plain),
            R"({"schema":"vorn.result/1","mission_id":"m-1","status":"error","agent_verdict":"ERROR",)"
            R"("produced_at":"2026-01-31T08:15:02+00:00","runner":{"version":")" + std::string(kibo::kVersion) + R"(",)"
            R"("engine":"vorn-engine"},"error":"boom"})");

  const MissionEnvelope mission = mission_without_choices();
  ResultEnvelope refused =
      error_result_envelope(clock_, mission.mission_id, "kibo-mcp/unauthorized", "refused",
                            not_run_execution(mission, "none"), outcome_projecting("SUBSTITUTED"));
  // The outcome says SUBSTITUTED, but an error result keeps the ERROR verdict. The record is still
  // carried along unchanged, as the end of the expected text shows.
  EXPECT_EQ(refused.agent_verdict, AgentVerdict::Error);
  // The accounting for a mission that never ran has all counters at zero, degraded set to true and
  // the verification method "not_run". The key source is the text handed in by the caller.
  EXPECT_EQ(result_envelope_compact(refused),
            R"({"schema":"vorn.result/1","mission_id":"m-9","status":"error","agent_verdict":"ERROR",)"
            R"("produced_at":"2026-01-31T08:15:02+00:00","runner":{"version":")" + std::string(kibo::kVersion) + R"(",)"
            R"("engine":"kibo-mcp/unauthorized","execution":{"requested_provider":null,)"
            R"("requested_model":null,"requested_mode":"balanced","key_source":"none",)"
            R"("duration_ms":0,"model_calls":{"attempted":0,"succeeded":0,"failed":0},)"
            R"("fallback_count":0,"fallbacks":[],"retry_count":0,"transport_failure_count":0,)"
            R"("parse_failure_count":0,"exhausted_retry_count":0,"provider_switch_count":0,)"
            R"("degraded":true,"verified_model_driven":false,"verification":{"method":"not_run",)"
            R"("template_fingerprint_match":false,"topic_token_overlap":0.0},"substituted":false,)"
            R"("routed_to":"desk"}},"error":"refused",)"
            R"("outcome_v2":{"schema_id":"vorn.outcome/2","legacy_projection":"SUBSTITUTED"}})");

  // One second is the smallest step visible in produced_at, which has no fraction here. A
  // different text proves the clock is read on each build.
  clock_.advance(std::chrono::seconds(1));
  ResultEnvelope later = error_result_envelope(clock_, "m-1", "vorn-engine", "boom", std::nullopt,
                                               std::nullopt);
  EXPECT_NE(later.produced_at, plain.produced_at);
}

TEST(ResultBuildersWithoutOutcome, NoOutcomeRecordMeansFloor) {
  // Having an output and an execution is not enough to earn a better verdict: without an outcome
  // record it stays at Floor.
  ResultEnvelope e =
      build_result_envelope(kClock, "m", "engine", json::Value(1), ExecutionInfo{}, std::nullopt);
  EXPECT_FALSE(e.outcome_v2.has_value());
  EXPECT_EQ(e.agent_verdict, AgentVerdict::Floor);
}

TEST(PairingRefusalCode, ReadsExactTextsOnly) {
  auto ok = read_pairing_refusal_code(json::Value("already_paired"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, PairingRefusalCode::AlreadyPaired);
  // One text differs in case and one has a leading space, so the reader may neither fold case nor
  // trim.
  for (const char* bad : {"Unusable", " unusable"}) {
    auto r = read_pairing_refusal_code(json::Value(bad));
    ASSERT_FALSE(r.ok());
    // The code is read from a value and not from text, so the error has no position suffix and is
    // compared whole, without message_of.
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(bad) +
                             "`, expected one of `cannot_unseal`, `wrong_pairing`, `unusable`, "
                             "`already_paired`");
  }
  // A value that is not a string must be refused as well, not converted.
  EXPECT_FALSE(read_pairing_refusal_code(json::Value(3)).ok());
}

}  // namespace
}  // namespace kibo::core
