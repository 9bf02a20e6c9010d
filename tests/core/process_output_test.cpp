// The engine output record: the phase names, both writers against hand-written golden texts
// (one structured output of each kind), round trips, and the reading rules with their exact
// texts over a parsed value and over JSON text.
#include "core/engine/process_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "tests/support/files.h"
#include "tests/support/record_inputs.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using json::record::JsonInput;
using json::record::KeyOrder;

// Reads from the source tree through KIBO_SOURCE_DIR, so the tests do not depend on the directory
// they are run from.
std::string output_golden(const std::string& name) {
  return test::read_file(fs::path(KIBO_SOURCE_DIR) / "tests/core/golden" / name);
}

// Used twice in the Gather phase of golden_output(), in the phase's own sources and in its
// structured output, so a change here alters both golden texts in two places.
SourceProfile proxy_logs() {
  SourceProfile p;
  p.name = "Proxy logs";
  p.role = SourceRole::Primary;
  p.central_claim = "Bursts follow each outage.";
  p.tags = {"logs", "proxy"};
  p.reliability_notes = "Complete for March.";
  p.provenance = "Exported by operations.";
  p.open_questions = "Are April logs kept?";
  return p;
}

// The values go in by position: url, retrieved_at, quote. Swapping two of them still compiles,
// since all are text, and shows only as a golden mismatch.
SourcePassage proxy_report() {
  return {"https://example.org/proxy-report", "2026-03-02T10:00:00+00:00",
          "Clients retried within 500 ms."};
}

// Takes both stored names from the phase itself, so records built here are consistent; the reader
// does not demand that, as PhaseRecordReadingRules shows with hand-written text. Sources, sections
// and structured output stay empty for the caller to fill.
PhaseRecord made_phase(Phase p, Primitive primitive, std::string excerpt,
                  std::optional<std::string> label = std::nullopt) {
  PhaseRecord r;
  r.phase = p;
  r.wire_name = std::string(phase_wire_name(p));
  r.display_name = std::string(phase_display_name(p));
  r.primitive = primitive;
  r.artifact_excerpt = std::move(excerpt);
  r.calibration_label = std::move(label);
  return r;
}

// The record of tests/core/golden/engine_output.*.json: a coding run whose phases carry one
// structured output of each kind, sections in one phase and nothing extra in the last.
EngineOutput golden_output() {
  // Changing any value below means changing both golden files, engine_output.text.json and
  // engine_output.value.json. evidence_base is left unset here; the bare record of the round-trip
  // test covers a present one.
  EngineOutput out;
  out.mission_id = "m-42";
  out.depth = 4;
  out.binding = ProcessBinding::Coding;

  Plan plan;
  plan.thesis = "The uploader retries too eagerly.";
  Track track;
  track.title = "Retry policy";
  track.purpose = "Find where retries are scheduled.";
  SectionPlan section;
  section.title = "Back-off";
  section.number = 1;
  section.summary = "How the delay grows.";
  section.lead_source_name = "uploader.rs";
  section.required_receipts = {"retry-trace"};
  // push_back copies, so the section must be complete before it enters the track, and the track
  // before it enters the plan. A field set on the local afterwards would not reach the record.
  track.sections.push_back(section);
  plan.tracks.push_back(track);
  plan.major_unknowns = {"Server-side rate limits."};
  plan.success_criteria = "Every claim traces to a source or is labelled as inference.";
  PhaseRecord frame = made_phase(Phase::Frame, Primitive::StructuredCompletion,
                            "Plan: retry budget for the uploader.");
  // Copies the plan into the phase. The record's own plan, set near the end, is a separate and
  // shorter one, so a mix-up between the two would show in the golden texts.
  frame.structured = StructuredOutput{plan};
  out.phases_completed.push_back(frame);

  EvidenceBase evidence;
  evidence.context = "A file uploader behind a flaky proxy.";
  evidence.established_facts = {"Three retries are made."};
  evidence.stakeholders = {"operators", "users"};
  evidence.timeline = {"2026-03-01 - proxy replaced"};
  evidence.sources_of_truth = {"proxy logs"};
  evidence.terminology = {"back-off - the wait between attempts"};
  PhaseRecord decompose = made_phase(Phase::Decompose, Primitive::StructuredCompletion,
                                "Known: three retries, fixed delay.", "likely");
  decompose.structured = StructuredOutput{evidence};
  out.phases_completed.push_back(decompose);

  PhaseRecord gather =
      made_phase(Phase::Gather, Primitive::StructuredCompletion, "One primary source.");
  gather.sources.profiles = {proxy_logs()};
  // The Sources kind holds a list of profiles, written as an array under its variant name, where
  // Plan and Evidence hold an object.
  gather.structured = StructuredOutput{StructuredOutput::Sources{proxy_logs()}};
  out.phases_completed.push_back(gather);

  ChangeSet change;
  change.summary = "Use exponential back-off between upload retries.";
  // The diff holds line breaks, which JSON must escape, and leading spaces that mark context
  // lines. Both have to survive writing and reading, or the hunk's count of three lines on each
  // side would no longer hold.
  change.files.push_back({"src/upload.rs", "[PROPOSED] Double the delay after each failed attempt.",
                          "--- a/src/upload.rs\n+++ b/src/upload.rs\n@@ -1,3 +1,3 @@\n"
                          " fn delay(n: u32) -> u64 {\n-    500\n+    500 << n\n }\n"});
  PhaseRecord produce = made_phase(Phase::Produce, Primitive::StructuredCompletion,
                              "Exponential back-off in src/upload.rs.");
  produce.structured = StructuredOutput{change};
  out.phases_completed.push_back(produce);

  PhaseRecord verify = made_phase(Phase::Verify, Primitive::ReasoningFabric,
                             "The change keeps the first delay.", "confident");
  verify.sources.passages = {proxy_report()};
  // Values at the edges of their types: -1 shows that the section number is signed, and the word
  // count 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double. A
  // writer or reader passing it through either would change it.
  verify.sections.push_back({-1, "Delay check", "The first retry still waits 500 ms.", "",
                             std::numeric_limits<uint64_t>::max(), std::nullopt, true});
  out.phases_completed.push_back(verify);
  // An empty excerpt with no label, sections or structured output, so the golden texts also show a
  // phase at its smallest.
  out.phases_completed.push_back(made_phase(Phase::Converge, Primitive::PassThrough, ""));

  out.artifact = "Use exponential back-off between upload retries.";
  out.calibration_label = "likely";
  // A plan with only its thesis set, so that its empty lists and texts are written too, in
  // contrast to the full plan of the Frame phase.
  Plan thesis_only;
  thesis_only.thesis = "The uploader retries too eagerly.";
  out.plan = thesis_only;
  out.sources.passages = {proxy_report()};
  ChangeSet applied;
  applied.summary = "Use exponential back-off between upload retries.";
  // The leading "./" and the empty description are deliberate contrasts with the Produce phase's
  // file. The equality checks after reading hold only if the path comes back as given, not
  // shortened to src/upload.rs.
  applied.files.push_back(
      {"./src/upload.rs", "", "diff --git a/src/upload.rs b/src/upload.rs\n@@ -1 +1 @@\n-a\n+b\n"});
  out.change_set = applied;
  return out;
}

// Overloaded on the record type, so a test names the record and gets the matching serializer's
// text. Each call starts from an empty string, so the result holds one record and nothing else.
std::string output_text_of(const EngineOutput& r) {
  std::string out;
  engine_output_serialize(out, r);
  return out;
}

std::string output_text_of(const PhaseRecord& r) {
  std::string out;
  phase_record_serialize(out, r);
  return out;
}

TEST(EngineOutput, PhaseNamesAndEnumTexts) {
  // Each phase has three distinct names. The id is the value of the "phase" member and what the
  // reader accepts there; the wire and display names are stored beside it. For Frame these are
  // "frame", "framing" and "Framing".
  const struct {
    Phase phase;
    std::string_view id, wire, display;
  } rows[] = {
      {Phase::Frame, "frame", "framing", "Framing"},
      {Phase::Decompose, "decompose", "decomposition", "Decomposition"},
      {Phase::Gather, "gather", "investigation", "Investigation"},
      {Phase::Produce, "produce", "drafting", "Drafting"},
      {Phase::Verify, "verify", "verification", "Verification"},
      {Phase::Converge, "converge", "convergence", "Convergence"},
  };
  // EXPECT rather than ASSERT, so one wrong name does not hide mismatches in the rows after it.
  for (const auto& r : rows) {
    EXPECT_EQ(phase_id(r.phase), r.id);
    EXPECT_EQ(phase_wire_name(r.phase), r.wire);
    EXPECT_EQ(phase_display_name(r.phase), r.display);
  }
  EXPECT_EQ(to_text(Primitive::PassThrough), "pass_through");
  EXPECT_EQ(to_text(Primitive::ReasoningFabric), "reasoning_fabric");
  EXPECT_EQ(to_text(Primitive::StructuredCompletion), "structured_completion");
  EXPECT_EQ(to_text(ProcessBinding::Research), "research");
  EXPECT_EQ(to_text(ProcessBinding::Coding), "coding");
  EXPECT_EQ(engine_output_schema(), "vorn.engine_process/1");
  // The default member value has to agree with engine_output_schema(), because a record read from
  // text without a schema member keeps this default.
  EXPECT_EQ(EngineOutput{}.schema, "vorn.engine_process/1");
}

TEST(EngineOutput, WritersMatchTheGoldenTexts) {
  const EngineOutput r = golden_output();
  // The two files hold the same record and differ in member order: the first follows declaration
  // order, the second is sorted by name.
  const std::string text = output_golden("engine_output.text.json");
  const std::string value = output_golden("engine_output.value.json");
  // Stops on an empty golden text, so the comparisons below always have real expected content.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(output_text_of(r), text);
  // The text serializer and the value writer are separate paths to the same bytes once the value
  // is built in declared order. A member added to one and not the other fails here.
  EXPECT_EQ(json::write(engine_output_to_value(r, KeyOrder::Declared)), text);
  // Without a KeyOrder argument the members come out sorted by name, at every level of nesting
  // that the second golden text shows.
  const json::Value sorted = engine_output_to_value(r);
  EXPECT_EQ(json::write(sorted), value);
  // However the value is printed, `artifact` comes first and `sources` last.
  const auto& members = sorted.as_object().members();
  EXPECT_EQ(members.front().first, "artifact");
  EXPECT_EQ(members.back().first, "sources");

  // Reading the declared-order text and the sorted value must give the same record, which shows
  // that an object's member order carries no meaning for the reader.
  auto from_text = engine_output_from_value(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, r);
  auto parsed = json::parse(value);
  ASSERT_TRUE(parsed.ok());
  auto from_value = engine_output_from_value(*parsed);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, r);
}

TEST(EngineOutput, EveryRecordRoundTripsThroughBothWriters) {
  EngineOutput full = golden_output();
  // Takes the value writer, the text writer and the reader as a set. All three must belong to the
  // same record type.
  test::expect_round_trip(full, engine_output_to_value, engine_output_serialize,
                    engine_output_from_value);
  // Repeats the check for the nested records because each has its own public writers and reader,
  // which can be called apart from the whole record.
  for (const PhaseRecord& p : full.phases_completed) {
    test::expect_round_trip(p, phase_record_to_value, phase_record_serialize,
                            phase_record_from_value);
    for (const SectionRecord& s : p.sections) {
      test::expect_round_trip(s, section_record_to_value, section_record_serialize,
                        section_record_from_value);
    }
    // Only four of the six phases carry a structured output, one of each kind: Plan, Evidence,
    // Sources and ChangeSet. The text path and the value path are checked in turn against the same
    // original.
    if (p.structured) {
      std::string text;
      structured_output_serialize(text, *p.structured);
      auto a = structured_output_from_value(text);
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(*a, p.structured);
      auto b = structured_output_from_value(structured_output_to_value(*p.structured));
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_EQ(*b, p.structured);
    }
  }

  // The other shape: nothing optional, research binding, depth at both ends of its range.
  EngineOutput bare;
  // A non-ASCII letter, a quote and a line break in one string: the last two must be escaped in
  // JSON, and all three must come back unchanged.
  bare.mission_id = "m-\u00e9\"\n";
  bare.binding = ProcessBinding::Research;
  // Present but empty, which must not be confused with absent: the record would compare unequal if
  // this came back as no evidence base at all.
  bare.evidence_base = EvidenceBase{};
  // The explicit uint8_t braces give the list the same element type as depth, so 0 and 255 are
  // exactly the ends of what it can store.
  for (uint8_t depth : {uint8_t{0}, uint8_t{255}}) {
    bare.depth = depth;
    test::expect_round_trip(bare, engine_output_to_value, engine_output_serialize,
                      engine_output_from_value);
  }
  // The smallest signed 64-bit number has no positive counterpart in its type, so code that
  // negates it before formatting or parsing breaks on it. The filled summary and label cover
  // fields the golden section leaves empty.
  SectionRecord lowest{std::numeric_limits<int64_t>::min(), "", "", "s", 0, "l", false};
  test::expect_round_trip(lowest, section_record_to_value, section_record_serialize,
                    section_record_from_value);
}

TEST(EngineOutput, WhatTheWritersLeaveOutAndWriteAsNull) {
  EngineOutput r;
  r.mission_id = "m";
  r.depth = 3;
  r.binding = ProcessBinding::Coding;
  r.phases_completed.push_back(made_phase(Phase::Verify, Primitive::PassThrough, "x"));
  // Two kinds of absence appear here. calibration_label, plan and evidence_base are written as
  // null, while change_set and a phase's sections and structured members are left out altogether.
  // sources is written even when both its lists are empty.
  EXPECT_EQ(output_text_of(r),
            R"({"schema":"vorn.engine_process/1","mission_id":"m","depth":3,"binding":"coding",)"
            R"("phases_completed":[{"phase":"verify","wire_name":"verification",)"
            R"("display_name":"Verification","primitive":"pass_through","artifact_excerpt":"x",)"
            R"("calibration_label":null,"sources":{"passages":[],"profiles":[]}}],)"
            R"("artifact":"","calibration_label":null,"plan":null,"evidence_base":null,)"
            R"("sources":{"passages":[],"profiles":[]}})");
  // Sorting changes only the order of members; what is left out and what is null must match the
  // declared-order text above.
  EXPECT_EQ(json::write(engine_output_to_value(r)),
            R"({"artifact":"","binding":"coding","calibration_label":null,"depth":3,)"
            R"("evidence_base":null,"mission_id":"m","phases_completed":[{)"
            R"("artifact_excerpt":"x","calibration_label":null,"display_name":"Verification",)"
            R"("phase":"verify","primitive":"pass_through","sources":{"passages":[],)"
            R"("profiles":[]},"wire_name":"verification"}],"plan":null,)"
            R"("schema":"vorn.engine_process/1","sources":{"passages":[],"profiles":[]}})");
  // Null and a missing member both read back as an empty optional, so leaving out change_set loses
  // nothing.
  auto back = engine_output_from_value(output_text_of(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->plan.has_value());
  EXPECT_FALSE(back->change_set.has_value());
  EXPECT_TRUE(back->phases_completed.at(0).sections.empty());
  EXPECT_FALSE(back->phases_completed.at(0).structured.has_value());
}

// ---------------------------------------------------------------- reading rules


// `base` with more members appended, repeating keys among them or base's own: a value holds
// them only when built member by member, and the text is written from it. Both inputs read
// (`error` empty) or are refused; the text's reader stops right after the repeated key, whose
// value is the last one written as `stop_after`.
void expect_repeated(const std::string& base,
                     std::initializer_list<std::pair<std::string, std::string>> extra,
                     auto from, const std::string& error, const std::string& stop_after) {
  // `base` must be a JSON object, since the extra members are appended to it. The ASSERT checks
  // return from this helper only; the calling test goes on with its next line.
  auto value = json::parse(base);
  ASSERT_TRUE(value.ok()) << base;
  for (const auto& [key, member] : extra) {
    auto v = json::parse(member);
    ASSERT_TRUE(v.ok()) << member;
    // Appends without looking for an equal key, which is what lets the value hold a repeat.
    // Replacing the old member here would leave nothing to test.
    value->as_object().push_back(key, std::move(*v));
  }
  const std::string text = json::write(*value);
  auto from_text = from(text);
  auto from_value = from(*value);
  if (error.empty()) {
    EXPECT_TRUE(from_text.ok()) << text << ": " << from_text.error();
    EXPECT_TRUE(from_value.ok()) << text << ": " << from_value.error();
    return;
  }
  ASSERT_FALSE(from_text.ok()) << text;
  ASSERT_FALSE(from_value.ok()) << text;
  // An error from a parsed value is the bare message, as a value has no line or column.
  EXPECT_EQ(from_value.error(), error);
  // The zero-based index of the colon equals the one-based column of the key's closing quote. In
  // {"a":1,"a":2} the second colon is at index 10, so the error is at column 10. The search runs
  // from the end because the repeat is appended last.
  const size_t value_at = text.rfind(":" + stop_after);
  EXPECT_EQ(from_text.error(), error + " at line 1 column " + std::to_string(value_at)) << text;
}

// The column just after the first `piece` of `text` at or after `from`.
size_t after(const std::string& text, const std::string& piece, size_t from = 0) {
  // GoogleTest's ASSERT macros need a void function, so this check records a failure and carries
  // on. Every `piece` must occur in its text for the returned column to mean anything.
  const size_t at = text.find(piece, from);
  EXPECT_NE(at, std::string::npos) << piece;
  return at + piece.size();
}

// Holds just the five members without which an EngineOutput is refused. Tests extend it through
// minimal_with(), so it must stay a non-empty object ending in its closing brace.
const std::string kMinimal =
    R"({"mission_id":"m","depth":3,"binding":"coding","phases_completed":[],"artifact":""})";

// kMinimal with more members before its closing brace.
std::string minimal_with(const std::string& members) {
  // `members` must not be empty, as the comma is added regardless. For example "sources":null
  // gives ...,"artifact":"","sources":null}.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + members + "}";
}

TEST(EngineOutput, AMinimalObjectTakesEveryDefault) {
  auto r = test::read_both(kMinimal, engine_output_from_value);
  ASSERT_TRUE(r.has_value());
  // Sets only what kMinimal names and leaves the rest default-constructed, so the comparison ties
  // the reader's defaults to the struct's own.
  EngineOutput want;
  want.mission_id = "m";
  want.depth = 3;
  want.binding = ProcessBinding::Coding;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->schema, "vorn.engine_process/1");
  EXPECT_EQ(r->sources, SourceBundle{});

  // The first seven values as an array read like the object with those members.
  auto array = test::read_both(R"(["vorn.engine_process/1","m",3,"coding",[],"",null])",
                               engine_output_from_value);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, want);
}

TEST(EngineOutput, EngineOutputReadingRules) {
  // An array gives members by position, starting with schema, mission_id and depth. Seven values
  // is the shortest accepted form: calibration_label may be missing from an object, but its place
  // in an array must be filled, if only with null.
  const std::string seven_open = R"(["s","m",3,"coding",[],"",null)";
  const std::string seven = seven_open + "]";
  const std::string six = R"(["s","m",3,"coding",[],""])";
  const std::string eleven = seven_open + R"(,null,null,{"passages":[],"profiles":[]},null])";
  // The tenth value is an empty sources object, and the only complaint is about the length, so {}
  // alone is a valid SourceBundle.
  const std::string twelve = seven_open + R"(,null,null,{},null,1])";
  const std::string depth300 = R"({"depth":300})";
  const std::string depth_minus = R"({"depth":-1})";
  // A number written with a fraction is refused even when it is whole; the reader does not round
  // or convert.
  const std::string depth_float = R"({"depth":2.0})";
  const std::string depth_text = R"({"depth":"6"})";
  const std::string upper = R"({"binding":"Research"})";
  // An enum value may be written as its name or as an object with that name as the single key and
  // null as its value.
  const std::string binding_map =
      R"({"mission_id":"m","depth":3,"binding":{"research":null},"phases_completed":[],)"
      R"("artifact":""})";
  const std::string unknown = minimal_with(R"("note":1,"x":{"y":null})");
  const std::string no_id =
      R"({"depth":1,"binding":"research","phases_completed":[],"artifact":""})";
  const std::string nulls = minimal_with(
      R"("calibration_label":null,"plan":null,"evidence_base":null,"change_set":null)");
  // Members that have a default fall into two groups: the optionals listed above accept null,
  // while sources may be left out but not set to null. schema behaves like sources.
  const std::string null_sources = minimal_with(R"("sources":null)");
  const std::string null_schema = R"({"schema":null})";
  const std::string null_phases = R"({"phases_completed":null})";
  const std::string bad_plan = minimal_with(R"("plan":{"tracks":[]})");
  const std::string passage = minimal_with(R"("sources":{"passages":[{"url":"u","quote":"q"}]})");

  // Each row is a text, the expected message and the expected column. An empty message with column
  // 0 means the text is accepted. In {"depth":300} nine characters come before the number, so the
  // error is at column 12, its last digit. A missing field is reported at the closing brace of the
  // object that lacks it.
  const test::ReadingCase cases[] = {
      {kMinimal, "", 0},
      {R"({"mission_id":"m","depth":0,"binding":"research","phases_completed":[],"artifact":""})",
       "", 0},
      {R"({"mission_id":"m","depth":255,"binding":"coding","phases_completed":[],"artifact":""})",
       "", 0},
      {binding_map, "", 0},
      {unknown, "", 0},
      {nulls, "", 0},
      {seven, "", 0},
      {six, "invalid length 6, expected struct EngineOutput with 11 elements", six.size()},
      {eleven, "", 0},
      {twelve, "invalid length 12, expected fewer elements in array", twelve.size()},
      {"[]", "invalid length 0, expected struct EngineOutput with 11 elements", 2},
      {depth300, "invalid value: integer `300`, expected u8", after(depth300, "300")},
      {depth_minus, "invalid value: integer `-1`, expected u8", after(depth_minus, "-1")},
      {depth_float, "invalid type: floating point `2.0`, expected u8", after(depth_float, "2.0")},
      {depth_text, "invalid type: string \"6\", expected u8", after(depth_text, "\"6\"")},
      {upper, "unknown variant `Research`, expected `research` or `coding`",
       after(upper, "\"Research\"")},
      {no_id, "missing field `mission_id`", no_id.size()},
      {null_sources, "invalid type: null, expected struct SourceBundle",
       after(null_sources, "null")},
      {null_schema, "invalid type: null, expected a string", after(null_schema, "null")},
      {null_phases, "invalid type: null, expected a sequence", after(null_phases, "null")},
      {bad_plan, "missing field `thesis`", after(bad_plan, "{\"tracks\":[]}")},
      {passage, "missing field `retrieved_at`", after(passage, "\"q\"}")},
      {R"("x")", "invalid type: string \"x\", expected struct EngineOutput", 3},
      {"null", "invalid type: null, expected struct EngineOutput", 4},
  };
  for (const auto& c : cases) test::expect_reading(c, engine_output_from_value);
  // Repeats are refused only for known members. An unknown key is skipped each time, whatever its
  // value.
  expect_repeated(kMinimal, {{"note", "1"}, {"note", "[2]"}}, engine_output_from_value, "", "");
  expect_repeated(kMinimal, {{"artifact", R"("again")"}}, engine_output_from_value,
                  "duplicate field `artifact`", R"("again")");

  auto array = engine_output_from_value(seven);
  ASSERT_TRUE(array.ok()) << array.error();
  // The schema is stored as read; "s" is accepted although it differs from engine_output_schema().
  EXPECT_EQ(array->schema, "s");
  EXPECT_EQ(array->mission_id, "m");
}

// The five members a PhaseRecord object needs. The label, sources, sections and structured output
// are appended by phase_with() where a case is about them.
const std::string kPhase =
    R"({"phase":"frame","wire_name":"w","display_name":"d","primitive":"pass_through",)"
    R"("artifact_excerpt":"e"})";

std::string phase_with(const std::string& members) {
  return kPhase.substr(0, kPhase.size() - 1) + "," + members + "}";
}

TEST(EngineOutput, PhaseRecordReadingRules) {
  // "framing" is the wire name of Frame, not its id, and the phase member accepts ids only.
  const std::string framing = R"({"phase":"framing"})";
  const std::string frame_map = R"({"phase":{"frame":null},"wire_name":"framing",)"
                                R"("display_name":"Framing","primitive":{"reasoning_fabric":null},)"
                                R"("artifact_excerpt":""})";
  const std::string frame_value = R"({"phase":{"frame":1}})";
  // An enum object must have exactly one key, so the reader gives up on meeting the second one.
  // The expected column is therefore the end of "gather", not of the object.
  const std::string two_phases = R"({"phase":{"frame":null,"gather":null}})";
  // The first variant is valid, so the refusal comes from the second key alone, before its value
  // matters.
  const std::string two_variants =
      phase_with(R"("structured":{"Plan":{"thesis":"t","tracks":[]},"Evidence":{}})");
  // "Plan" is a known variant but needs content, so the bare name gets a different message from
  // the unknown name "Other" below.
  const std::string bare_plan = phase_with(R"("structured":"Plan")");
  const std::string bare_other = phase_with(R"("structured":"Other")");
  const std::string empty_map = phase_with(R"("structured":{})");
  const std::string other_key = phase_with(R"("structured":{"Notes":{}})");
  const std::string number = phase_with(R"("structured":5)");
  const std::string null_structured = phase_with(R"("structured":null)");
  const std::string null_sections = phase_with(R"("sections":null)");
  const std::string bad_profile = phase_with(R"("structured":{"Sources":[{"role":null}]})");
  // Six values suffice, since only the sources, sections and structured output after the label
  // have defaults in an array. Five is refused for the missing label, though an object such as
  // kPhase may leave it out.
  const std::string six = R"(["frame","w","d","pass_through","e",null])";
  const std::string five = R"(["frame","w","d","pass_through","e"])";
  const std::string ten = R"(["frame","w","d","pass_through","e",null,{},[],null,0])";
  const std::string wrong_names = R"({"phase":"converge","wire_name":"framing",)"
                                  R"("display_name":"anything","primitive":"pass_through",)"
                                  R"("artifact_excerpt":""})";
  const std::string no_label = kPhase;

  const test::ReadingCase cases[] = {
      {frame_map, "", 0},
      {null_structured, "", 0},
      {wrong_names, "", 0},
      {six, "", 0},
      {no_label, "", 0},
      {framing,
       "unknown variant `framing`, expected one of `frame`, `decompose`, `gather`, `produce`, "
       "`verify`, `converge`",
       after(framing, "\"framing\"")},
      {frame_value, "invalid type: integer `1`, expected unit", after(frame_value, "1")},
      {two_phases, "invalid value: map, expected map with a single key",
       after(two_phases, "\"gather\"")},
      {two_variants, "invalid value: map, expected map with a single key",
       after(two_variants, "\"Evidence\"")},
      {bare_plan, "invalid type: unit variant, expected newtype variant",
       after(bare_plan, "\"Plan\"")},
      {bare_other,
       "unknown variant `Other`, expected one of `Plan`, `Evidence`, `Sources`, `ChangeSet`",
       after(bare_other, "\"Other\"")},
      {empty_map, "invalid value: map, expected map with a single key", after(empty_map, "{}")},
      {other_key,
       "unknown variant `Notes`, expected one of `Plan`, `Evidence`, `Sources`, `ChangeSet`",
       after(other_key, "\"Notes\"")},
      {number, "invalid type: integer `5`, expected string or map", after(number, "5")},
      {null_sections, "invalid type: null, expected a sequence", after(null_sections, "null")},
      {bad_profile, "invalid type: null, expected string or map", after(bad_profile, "null")},
      {five, "invalid length 5, expected struct PhaseRecord with 9 elements", five.size()},
      {ten, "invalid length 10, expected fewer elements in array", ten.size()},
      {R"({"phase":"frame"})", "missing field `wire_name`", 17},
      {"[]", "invalid length 0, expected struct PhaseRecord with 9 elements", 2},
      {"true", "invalid type: boolean `true`, expected struct PhaseRecord", 4},
  };
  for (const auto& c : cases) test::expect_reading(c, phase_record_from_value);
  expect_repeated(kPhase, {{"note", "1"}, {"note", "2"}}, phase_record_from_value, "", "");
  expect_repeated(kPhase, {{"artifact_excerpt", R"("x")"}}, phase_record_from_value,
                  "duplicate field `artifact_excerpt`", R"("x")");

  auto read = phase_record_from_value(frame_map);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->phase, Phase::Frame);
  EXPECT_EQ(read->primitive, Primitive::ReasoningFabric);
  // Stored names are kept as they stand, not checked against the phase.
  auto mismatched = phase_record_from_value(wrong_names);
  ASSERT_TRUE(mismatched.ok());
  EXPECT_EQ(mismatched->phase, Phase::Converge);
  EXPECT_EQ(mismatched->wire_name, "framing");
  EXPECT_EQ(mismatched->display_name, "anything");
  EXPECT_FALSE(phase_record_from_value(null_structured)->structured.has_value());
  // A value cannot hold two variants unless built so; it is refused the same way.
  auto built = json::parse(kPhase);
  ASSERT_TRUE(built.ok());
  // Built by hand to match the two-variant text case above. The message is the same, without a
  // position.
  json::Object two;
  two.push_back("Evidence", json::Value(json::Object{}));
  two.push_back("ChangeSet", json::Value(json::Object{{"files", json::Value(json::Array{})}}));
  built->as_object().push_back("structured", json::Value(std::move(two)));
  auto refused = phase_record_from_value(*built);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid value: map, expected map with a single key");
}

TEST(EngineOutput, SectionRecordReadingRules) {
  // 9223372036854775808 is one more than the largest signed 64-bit value. The row with
  // -9223372036854775808 is accepted, as the range reaches one further below zero.
  const std::string big = R"({"number":9223372036854775808,"title":"t","body":"b"})";
  const std::string negative_count =
      R"({"number":1,"title":"t","body":"b","word_count":-1})";
  const std::string two = R"([1,"t"])";
  const std::string eight = R"([1,"t","b","",0,null,false,0])";
  // summary and verified may be left out but not null, whereas the label is an optional and takes
  // null, as the sixth value of `eight` shows.
  const std::string null_summary = R"({"number":1,"title":"t","body":"b","summary":null})";
  const std::string null_verified = R"({"number":1,"title":"t","body":"b","verified":null})";
  const test::ReadingCase cases[] = {
      {R"({"number":-9223372036854775808,"title":"t","body":"b"})", "", 0},
      {R"({"number":1,"title":"t","body":"b","word_count":18446744073709551615})", "", 0},
      {R"([1,"t","b"])", "", 0},
      {R"({"title":"t","body":"b","number":1,"x":null})", "", 0},
      {big, "invalid value: integer `9223372036854775808`, expected i64",
       after(big, "9223372036854775808")},
      {negative_count, "invalid value: integer `-1`, expected u64", after(negative_count, "-1")},
      {two, "invalid length 2, expected struct SectionRecord with 7 elements", two.size()},
      {eight, "invalid length 8, expected fewer elements in array", eight.size()},
      {null_summary, "invalid type: null, expected a string", after(null_summary, "null")},
      {null_verified, "invalid type: null, expected a boolean", after(null_verified, "null")},
      {R"({"number":1,"body":"b"})", "missing field `title`", 23},
  };
  for (const auto& c : cases) test::expect_reading(c, section_record_from_value);
  const std::string section = R"({"number":1,"title":"t","body":"b"})";
  expect_repeated(section, {{"x", "null"}, {"x", "{}"}}, section_record_from_value, "", "");
  // Here the repeat lies within the added members, as `section` has no verified of its own. The
  // first 34 characters of the text are the section without its brace, `,"verified":true,` brings
  // that to 51, and the second key ends at column 61, where the error is expected.
  expect_repeated(section, {{"verified", "true"}, {"verified", "false"}},
                  section_record_from_value, "duplicate field `verified`", "false");

  // Only number, title and body are needed; the rest take their defaults.
  auto bare = test::read_both(R"({"number":7,"title":"t","body":"b"})", section_record_from_value);
  ASSERT_TRUE(bare.has_value());
  // Filled by position: number, title, body, summary, word count, label, verified. The array form
  // uses the same order, so its first three values are the required ones.
  const SectionRecord want{7, "t", "b", "", 0, std::nullopt, false};
  EXPECT_EQ(*bare, want);
  EXPECT_EQ(*section_record_from_value(R"([7,"t","b"])"), want);
}

TEST(EngineOutput, TextErrorsCarryLineAndColumnOfTheFault) {
  const std::string text = "{\n  \"mission_id\": \"m\",\n  \"depth\": 256\n}";
  auto r = engine_output_from_value(text);
  ASSERT_FALSE(r.ok());
  // Lines count from 1 and the column restarts on each. On the third line two spaces, "depth", a
  // colon and a space take 11 characters, so 256 ends at column 14. The other cases use one-line
  // texts and cannot show this.
  EXPECT_EQ(r.error(), "invalid value: integer `256`, expected u8 at line 3 column 14");
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(engine_output_from_value(*v).error(), "invalid value: integer `256`, expected u8");
}

// The loop runs over a member of a temporary record, which C++ keeps alive until the loop ends
// because the range refers to part of it. Going through a function that returns a reference to
// that member would lose this.
TEST(EngineOutput, TheCheckpointTextOfAPhaseRecordReadsBackUnchanged) {
  // The checkpoint keeps phase records as text; each reads back to the record it was.
  for (const PhaseRecord& p : golden_output().phases_completed) {
    auto back = phase_record_from_value(output_text_of(p));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
  }
}

}  // namespace
}  // namespace kibo::core
