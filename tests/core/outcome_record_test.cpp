// The outcome record: both writers against hand-written golden texts, round trips, the reading
// rules with their exact texts over a parsed value and over JSON text, and the result
// envelope holding `outcome_v2` to this reader.
#include "core/engine/outcome_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/mission/mission_result.h"
#include "tests/support/files.h"
#include "tests/support/record_inputs.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using json::record::JsonInput;
using json::record::KeyOrder;

// KIBO_SOURCE_DIR is fixed when the test is built, so the golden files are found from whatever
// directory the test runs in. The callers compare or edit the text as it stands, so a change of
// spacing or key order in a golden file shows up as a test failure.
std::string record_golden(const std::string& name) {
  return test::read_file(fs::path(KIBO_SOURCE_DIR) / "tests/core/golden" / name);
}

// The record the golden texts hold: a coding run that recovered through a bounded retry.
VornOutcomeV2 golden_record() {
  const std::string t = "2026-12-15T08:46:30.123456+00:00";
  // The digest is taken from the code under test while the golden files hold it as plain text. A
  // changed contract manifest therefore makes this record differ from both golden files until they
  // are updated too.
  const std::string manifest = std::string(contract_manifest_sha256());
  VornOutcomeV2 r;
  r.schema_id = "vorn.outcome/2";
  r.contract_manifest_sha256 = manifest;
  r.execution_integrity = ExecutionIntegrity::Recovered;
  r.provider_route = ProviderRoute::Requested;
  r.artifact_completeness = {CompletenessState::Complete, 1, 1, 1, {}, {}};
  // The values go by position and must follow the declared order of the struct, which is the key
  // order spelled out in CountsAreUnsigned32BitIntegers: event_id, phase, step, provider, model,
  // attempt and so on. Here attempt is 3, and the two flags are retryable and then recovered.
  r.fallback_events.push_back({"m-7:fallback:retry", "completion", "request", "anthropic",
                               "claude-sonnet-4-5", 3, "same_provider_retry",
                               FallbackImpact::RetryRecovered, true, true, "bounded_retry",
                               "bounded same-provider retry recovered"});
  // Each digest is 63 zeros and one last digit, 64 in all. The input digest ends in 1, the result
  // digest in 2 and the one in the provenance below in 3, so two digests swapped by a writer or
  // reader cannot compare equal.
  r.verification_rows.push_back(
      {VerificationState::Passed, VerificationAuthority::PipelineSelfCheck, "topic_overlap",
       "blake3:" + std::string(63, '0') + "1", "blake3:" + std::string(63, '0') + "2", t,
       "mission:m-7/execution"});
  r.review_decision = {ReviewState::NotRequested, "vorn-runner", {"mission:m-7/execution"},
                       {"substantive review not requested by the runner"}};
  r.release_decision = {ReleaseState::Block, "vorn.engine_release", "2.0.0", t, "unavailable",
                        "unavailable", {}, {}, {"independent policy evaluator has not run"}};
  r.provenance = {"unavailable", "unavailable", "blake3:" + std::string(63, '0') + "3",
                  "sha256:" + manifest, t};
  r.legacy_projection = LegacyProjection::Degraded;
  r.model_content_contributed = true;
  return r;
}

TEST(OutcomeRecord, ManifestDigestIsSixtyFourLowercaseHex) {
  const std::string_view d = contract_manifest_sha256();
  // The length is checked first because the loop below would pass on an empty digest without
  // looking at anything.
  ASSERT_EQ(d.size(), 64u);
  for (char ch : d) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << d;
}

TEST(OutcomeRecord, WritersMatchTheGoldenTexts) {
  const VornOutcomeV2 r = golden_record();
  const std::string declared = record_golden("outcome_v2.compact.json");
  const std::string sorted = record_golden("outcome_v2.sorted.json");
  // Stops on an empty golden text, so that the comparisons below do not blame the writer for a
  // problem with the file.
  ASSERT_FALSE(declared.empty());
  // The buffer starts with a bracket to prove that the serializer adds to the string it is given
  // and does not clear it. Callers can build a larger text around the record this way.
  std::string text = "[";
  outcome_v2_serialize(text, r);
  EXPECT_EQ(text, "[" + declared);  // appended
  // With KeyOrder::Declared the value form prints the same bytes as the direct serializer. Without
  // that argument the keys come out sorted, which is why the next check uses the other golden
  // file.
  EXPECT_EQ(json::write(outcome_v2_to_value(r, KeyOrder::Declared)), declared);
  // The value form keeps its keys sorted however it is printed.
  EXPECT_EQ(json::write(outcome_v2_to_value(r)), sorted);

  // The reader accepts JSON text as well as a parsed value. The declared text goes through the
  // first route and the sorted one through the second, and both must give the same record, so key
  // order has no influence on reading.
  auto from_text = outcome_v2_from_value(declared);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, r);
  auto parsed = json::parse(sorted);
  ASSERT_TRUE(parsed.ok());
  auto from_value = outcome_v2_from_value(*parsed);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, r);
}

TEST(OutcomeRecord, EveryRecordRoundTripsThroughBothWriters) {
  VornOutcomeV2 r = golden_record();
  // Values the derivation never writes are part of the format all the same.
  r.execution_integrity = ExecutionIntegrity::Failed;
  r.provider_route = ProviderRoute::NotRequested;
  // 4294967295 is the largest count the format can hold. The three counts do not agree with each
  // other on purpose: writing and reading carry them as they are and do not check one against
  // another.
  r.artifact_completeness = {CompletenessState::NotApplicable, 4294967295u, 0, 7,
                             {"section-3", "artifact"}, {"section-1"}};
  // The detail text holds a non-ASCII letter, quotes and a newline, so both writers have to escape
  // it properly for the reader to get the same string back.
  r.fallback_events.push_back({"m-7:fallback:1", "gather", "sources", "unknown", "unknown", 1,
                               "rate_limit", FallbackImpact::Fatal, false, false,
                               "runtime_other", "d\u00e9tail \"quoted\"\n"});
  // Empty strings must be written as members all the same. If a writer left them out, the reader
  // would refuse the row with a missing field, as VerificationRowReadingRules shows.
  r.verification_rows.push_back({VerificationState::NotRun,
                                 VerificationAuthority::IndependentReview, "", "", "", "", ""});
  r.review_decision.state = ReviewState::Approve;
  r.release_decision.state = ReleaseState::NotApplicable;
  r.release_decision.required_gate_ids = {"build", "test"};
  r.legacy_projection = LegacyProjection::Substituted;
  r.model_content_contributed = false;

  // Passes the value writer, the text writer and the reader together, so one call covers both
  // routes for the same record.
  test::expect_round_trip(r, outcome_v2_to_value, outcome_v2_serialize, outcome_v2_from_value);
  // The part records on their own.
  test::expect_round_trip(r.artifact_completeness, artifact_completeness_to_value,
                    artifact_completeness_serialize, artifact_completeness_from_value);
  for (const auto& e : r.fallback_events) {
    test::expect_round_trip(e, outcome_fallback_event_to_value, outcome_fallback_event_serialize,
                      outcome_fallback_event_from_value);
  }
  for (const auto& row : r.verification_rows) {
    test::expect_round_trip(row, verification_row_to_value, verification_row_serialize,
                      verification_row_from_value);
  }
  test::expect_round_trip(r.review_decision, review_decision_to_value, review_decision_serialize,
                    review_decision_from_value);
  test::expect_round_trip(r.release_decision, release_decision_to_value, release_decision_serialize,
                    release_decision_from_value);
  test::expect_round_trip(r.provenance, outcome_provenance_to_value, outcome_provenance_serialize,
                    outcome_provenance_from_value);
}

// ---------------------------------------------------------------- reading rules


const std::string kRow7 =
    R"("PASSED","PIPELINE_SELF_CHECK","tool","blake3:a","blake3:b",)"
    R"("2026-01-01T00:00:00+00:00","loc")";

// A row can be read from an object or from an array of its seven values in declared order. The
// table then fixes the exact error texts and the column at which each is found.
TEST(OutcomeRecord, VerificationRowReadingRules) {
  const std::string obj =
      R"({"state":"PASSED","authority":"PIPELINE_SELF_CHECK","command_or_tool":"tool",)"
      R"("input_digest":"blake3:a","result_digest":"blake3:b",)"
      R"("timestamp":"2026-01-01T00:00:00+00:00","evidence_locator":"loc"})";
  auto object_form = verification_row_from_value(obj);
  ASSERT_TRUE(object_form.ok()) << object_form.error();
  // kRow7 is the seven values without brackets, so that they can be closed here as a full row and
  // extended below into one that is too long.
  auto array_form = verification_row_from_value("[" + kRow7 + "]");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(*array_form, *object_form);

  const std::string six = R"(["PASSED","PIPELINE_SELF_CHECK","tool","a","b","t"])";
  // The seven values of kRow7 and two more make nine. The message gives that full count, so the
  // surplus values are counted to the end of the array and not refused at the first one.
  const std::string eight = "[" + kRow7 + R"(,"x",9])";
  // Each case is a text, its message without the position, and the column of the last character
  // read. In {"state":"passed"} the value fills columns 10 to 17, so the error is at 17. In the
  // map form {"state":{"passed":null}} the unknown name is reported only at the inner closing
  // brace, column 24. When several fields are missing, the first in declared order is named: with
  // state and authority given, that is command_or_tool.
  const test::ReadingCase cases[] = {
      {six, "invalid length 6, expected struct VerificationRow with 7 elements", six.size()},
      {eight, "invalid length 9, expected fewer elements in array", eight.size()},
      {"[]", "invalid length 0, expected struct VerificationRow with 7 elements", 2},
      {R"("PASSED")", "invalid type: string \"PASSED\", expected struct VerificationRow", 8},
      {"null", "invalid type: null, expected struct VerificationRow", 4},
      {R"({"state":"passed"})",
       "unknown variant `passed`, expected one of `PASSED`, `FAILED`, `INCONCLUSIVE`, `NOT_RUN`",
       17},
      {R"({"state":{"PASSED":null},"authority":{"DETERMINISTIC_GATE":null}})",
       "missing field `command_or_tool`", 65},
      {R"({"authority":"Pipeline_Self_Check"})",
       "unknown variant `Pipeline_Self_Check`, expected one of `PIPELINE_SELF_CHECK`, "
       "`DETERMINISTIC_GATE`, `INDEPENDENT_REVIEW`",
       34},
      {R"({"state":{"PASSED":1}})", "invalid type: integer `1`, expected unit", 20},
      {R"({"state":{"PASSED":null,"FAILED":null}})",
       "invalid value: map, expected map with a single key", 32},
      {R"({"state":{}})", "invalid value: map, expected map with a single key", 11},
      {R"({"state":{"passed":null}})",
       "unknown variant `passed`, expected one of `PASSED`, `FAILED`, `INCONCLUSIVE`, `NOT_RUN`",
       24},
      {R"({"state":3})", "invalid type: integer `3`, expected string or map", 10},
      {R"({"state":["PASSED"]})", "invalid type: sequence, expected string or map", 19},
      {R"({"command_or_tool":null})", "invalid type: null, expected a string", 23},
  };
  for (const auto& c : cases) {
    test::expect_reading(c, verification_row_from_value);
  }
}

TEST(OutcomeRecord, CountsAreUnsigned32BitIntegers) {
  // Head and tail enclose the attempt value, so each case below differs from a good event in that
  // one number.
  const std::string head =
      R"({"event_id":"e","phase":"p","step":"s","provider":"unknown","model":"unknown","attempt":)";
  const std::string tail =
      R"(,"kind":"k","impact":"FATAL","retryable":false,"recovered":false,)"
      R"("reason_code":"r","redacted_detail":"d"})";
  // The value starts right after the head, so its last character is at column at plus its length:
  // 4294967296 has ten digits and ends at at + 10. An empty message with column 0 marks a text
  // that must be accepted. 2e0 is refused as floating point although its value is whole, and the
  // message prints it as 2.0.
  const size_t at = head.size();
  const test::ReadingCase cases[] = {
      {head + "4294967295" + tail, "", 0},
      {head + "0" + tail, "", 0},
      {head + "4294967296" + tail, "invalid value: integer `4294967296`, expected u32", at + 10},
      {head + "-1" + tail, "invalid value: integer `-1`, expected u32", at + 2},
      {head + "2.0" + tail, "invalid type: floating point `2.0`, expected u32", at + 3},
      {head + "2e0" + tail, "invalid type: floating point `2.0`, expected u32", at + 3},
      {head + R"("6")" + tail, "invalid type: string \"6\", expected u32", at + 3},
      {head + "null" + tail, "invalid type: null, expected u32", at + 4},
      {head + "true" + tail, "invalid type: boolean `true`, expected u32", at + 4},
  };
  for (const auto& c : cases) {
    test::expect_reading(c, outcome_fallback_event_from_value);
  }
  auto fatal = outcome_fallback_event_from_value(head + "1" + tail);
  ASSERT_TRUE(fatal.ok());
  EXPECT_EQ(fatal->impact, FallbackImpact::Fatal);
  EXPECT_EQ(fatal->attempt, 1u);
}

// The golden record's text with one member's value replaced (or, with an empty value, the
// member and its comma taken out).
std::string with_member(const std::string& key, const std::string& value) {
  std::string text = record_golden("outcome_v2.compact.json");
  const std::string marker = "\"" + key + "\":";
  // Takes the first place where the quoted key and its colon occur, at whatever depth. A key that
  // also appeared earlier in a nested record would be changed there instead.
  const size_t start = text.find(marker);
  EXPECT_NE(start, std::string::npos) << key;
  // The members changed here hold a scalar: it ends at the next "," or "}".
  size_t end = text.find_first_of(",}", start + marker.size());
  if (value.empty()) {
    // For the last member of an object the comma to remove is the one in front: taking b out of
    // {"a":1,"b":2} cuts from the comma and leaves {"a":1}. For other members the line below
    // removes the comma that follows, so taking a out leaves {"b":2}.
    if (text[end] == '}') return text.substr(0, start - 1) + text.substr(end);
    return text.substr(0, start) + text.substr(end + 1);
  }
  // The value goes in as raw text without being checked. Callers use this to bring in further
  // members after it, such as a note or a second execution_integrity.
  return text.substr(0, start + marker.size()) + value + text.substr(end);
}

std::string text_of(const VornOutcomeV2& r) {
  std::string out;
  outcome_v2_serialize(out, r);
  return out;
}

size_t column_after(const std::string& text, const std::string& piece, size_t from = 0) {
  const size_t at = text.find(piece, from);
  EXPECT_NE(at, std::string::npos) << piece;
  // The offset just past the piece equals the 1-based column of its last character, as long as the
  // text is a single line. This matches how the reader reports positions.
  return at + piece.size();
}

TEST(OutcomeRecord, OutcomeReadingRules) {
  const std::string clean = with_member("execution_integrity", R"("CLEAN")");
  const std::string clean_map = with_member("execution_integrity", R"({"CLEAN":null})");
  const std::string lower = with_member("execution_integrity", R"("clean")");
  const std::string no_flag = with_member("model_content_contributed", "");
  const std::string note = with_member("schema_id", R"("vorn.outcome/2","note":{"a":[1]})");
  const std::string notes = with_member("schema_id", R"("x","note":1,"note":2)");
  // The extra execution_integrity is placed directly after schema_id, ahead of the record's own
  // one, so it is the golden member further on that counts as the duplicate.
  const std::string twice =
      with_member("schema_id", R"("vorn.outcome/2","execution_integrity":"FAILED")");
  const std::string null_commit = with_member("subject_commit", "null");
  const std::string any_schema = with_member("schema_id", R"("not a schema")");
  const std::string golden_text = record_golden("outcome_v2.compact.json");

  // Schema text is not checked against a known name here, so any string is accepted, while a null
  // in a string field is refused. A missing field is reported at the closing brace, which is the
  // full length of the one-line text.
  const test::ReadingCase cases[] = {
      {clean, "", 0},
      {clean_map, "", 0},
      {lower,
       "unknown variant `clean`, expected one of `CLEAN`, `RECOVERED`, `PARTIAL`, "
       "`TEMPLATE_ONLY`, `FAILED`",
       column_after(lower, R"("clean")")},
      {no_flag, "missing field `model_content_contributed`", no_flag.size()},
      {note, "", 0},
      {any_schema, "", 0},
      {null_commit, "invalid type: null, expected a string",
       column_after(null_commit, R"("subject_commit":null)")},
      {"5", "invalid type: integer `5`, expected struct VornOutcomeV2", 1},
  };
  for (const auto& c : cases) test::expect_reading(c, outcome_v2_from_value);

  // A key given twice: the text says so; a parsed value cannot hold it twice unless built so.
  auto dup = outcome_v2_from_value(twice);
  ASSERT_FALSE(dup.ok());
  // Searching from FAILED onward skips the inserted key and finds the second one. The error is at
  // the closing quote of that key, so the reader refuses it before reading its value.
  EXPECT_EQ(dup.error(), "duplicate field `execution_integrity` at line 1 column " +
                             std::to_string(column_after(twice, R"("execution_integrity")",
                                                         twice.find("FAILED"))));
  auto twice_value = json::parse(golden_text);
  ASSERT_TRUE(twice_value.ok());
  // push_back on an object adds an entry without replacing the one with the same key, which gives
  // a value that the reader must refuse. Errors from a parsed value carry no line or column.
  twice_value->as_object().push_back("execution_integrity", json::Value("CLEAN"));
  auto dup_value = outcome_v2_from_value(*twice_value);
  ASSERT_FALSE(dup_value.ok());
  EXPECT_EQ(dup_value.error(), "duplicate field `execution_integrity`");

  // Unknown keys are skipped even when repeated, in a text and in a value built so.
  EXPECT_TRUE(outcome_v2_from_value(notes).ok()) << outcome_v2_from_value(notes).error();
  auto notes_value = json::parse(golden_text);
  ASSERT_TRUE(notes_value.ok());
  notes_value->as_object().push_back("note", json::Value(1));
  notes_value->as_object().push_back("note", json::Value(2));
  EXPECT_TRUE(outcome_v2_from_value(*notes_value).ok());

  // An extra key is dropped; the integrity reads the same in both enum forms.
  auto read_note = outcome_v2_from_value(note);
  ASSERT_TRUE(read_note.ok());
  EXPECT_EQ(*read_note, golden_record());
  // Writing the record again gives the golden text exactly, so the dropped key leaves no trace.
  EXPECT_EQ(text_of(*read_note), golden_text);
  EXPECT_EQ(outcome_v2_from_value(clean)->execution_integrity, ExecutionIntegrity::Clean);
  EXPECT_EQ(outcome_v2_from_value(clean_map)->execution_integrity, ExecutionIntegrity::Clean);
  EXPECT_EQ(outcome_v2_from_value(any_schema)->schema_id, "not a schema");

  // The whole record as an array of its twelve values in declared order.
  auto doc = json::parse(golden_text);
  ASSERT_TRUE(doc.ok());
  json::Array values;
  // Drops the keys and keeps the values in the order of the text. This works because the golden
  // text is in declared order and parsing keeps it; the sorted text would put values in the wrong
  // places.
  for (const auto& [k, v] : doc->as_object()) values.push_back(v);
  auto from_array = outcome_v2_from_value(json::Value(values));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, golden_record());
  // Every field of the record is required, so one value less is refused and no default is filled
  // in.
  values.pop_back();
  auto eleven = outcome_v2_from_value(json::Value(values));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), "invalid length 11, expected struct VornOutcomeV2 with 12 elements");
}

TEST(OutcomeRecord, ValuesTheDerivationNeverWritesAreRead) {
  std::string text = record_golden("outcome_v2.compact.json");
  // Replaces the whole enum name, 13 characters here and 15 below. The first match is the review
  // state, since the provider route in the golden record is REQUESTED without the prefix.
  text.replace(text.find("NOT_REQUESTED"), 13, "APPROVE");
  text.replace(text.find("RETRY_RECOVERED"), 15, "FATAL");
  auto r = outcome_v2_from_value(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->review_decision.state, ReviewState::Approve);
  EXPECT_EQ(r->fallback_events.at(0).impact, FallbackImpact::Fatal);
}

// ---------------------------------------------------------------- in the result envelope

class EnvelopeOutcome : public ::testing::Test {
 protected:
  // The outcome is pasted in unquoted as the last member, so a caller can pass an object, a broken
  // record or null.
  static std::string envelope(const std::string& outcome) {
    return R"({"schema":"vorn.result/1","mission_id":"m-7","status":"ok","agent_verdict":"FLOOR",)"
           R"("produced_at":"2026-12-15T08:46:30+00:00",)"
           R"("runner":{"version":"1","engine":"vorn-engine"},"outcome_v2":)" +
           outcome + "}";
  }
};

TEST_F(EnvelopeOutcome, AGoodOutcomeReadsAndAMalformedOneFailsTheEnvelope) {
  const std::string good = record_golden("outcome_v2.compact.json");
  auto read = parse_result_envelope(envelope(good));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->outcome_v2.has_value());
  EXPECT_EQ(json::write(*read->outcome_v2), good);
  // Written again, the envelope carries the record in declared order.
  EXPECT_EQ(result_envelope_compact(*read), envelope(good));

  // Unknown keys are dropped and the map form of an enum becomes its name.
  const std::string loose = with_member("execution_integrity", R"({"RECOVERED":null},"note":1)");
  auto tidied = parse_result_envelope(envelope(loose));
  ASSERT_TRUE(tidied.ok()) << tidied.error();
  EXPECT_EQ(json::write(*tidied->outcome_v2), good);

  const std::string bad = with_member("subject_commit", "null");
  // The text is kept because the column is counted from the start of the whole envelope, not from
  // the start of the outcome inside it.
  const std::string text = envelope(bad);
  auto refused = parse_result_envelope(text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: null, expected a string at line 1 column " +
                                 std::to_string(column_after(text, R"("subject_commit":null)")));

  auto partial = parse_result_envelope(envelope(R"({"schema_id":"vorn.outcome/2"})"));
  ASSERT_FALSE(partial.ok());
  // The first 42 characters end with the "a" of "at". This shows that a position follows the
  // message without fixing its numbers. schema_id is present, so the next declared field is the
  // one named.
  EXPECT_EQ(partial.error().substr(0, 42), "missing field `contract_manifest_sha256` a");

  // A null in place of the whole outcome means that there is none and is accepted, unlike a null
  // inside the record.
  auto absent = parse_result_envelope(envelope("null"));
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->outcome_v2.has_value());
}

TEST_F(EnvelopeOutcome, TheLenientReaderTakesAnyValue) {
  // The same partial record that the default reader refuses above. With read_any_outcome the
  // envelope keeps the value as given, without checking its fields.
  auto read = parse_result_envelope(envelope(R"({"schema_id":"vorn.outcome/2"})"), read_any_outcome);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(json::write(*read->outcome_v2), R"({"schema_id":"vorn.outcome/2"})");
}

}  // namespace
}  // namespace kibo::core
