// Research plans: the shared structured-answer procedure over model answers, the stored-plan
// reader over both of its inputs, the two writers, and the frame phase's example.
#include "core/engine/plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/core/print_parse_error.h"
#include "tests/support/record_inputs.h"

namespace kibo::core {

namespace {

using Kind = StructuredParseError::Kind;

// This text is 91 characters long. The trailing text check in BothInputsReadAlike relies on that:
// a space and an x after it put the error at column 93.
constexpr std::string_view kPlan =
    R"({"thesis":"T","tracks":[{"title":"A","purpose":"p","sections":[{"title":"S","number":2}]}]})";

// Sets the two fields given and leaves the others at the defaults of the struct, so expected plans
// built with it contain the same defaults that the reader fills in.
SectionPlan section(std::string title, int64_t number) {
  SectionPlan s;
  s.title = std::move(title);
  s.number = number;
  return s;
}

Track track(std::string title, std::string purpose = "") {
  Track t;
  t.title = std::move(title);
  t.purpose = std::move(purpose);
  return t;
}

Plan small_plan() {
  Plan p;
  p.thesis = "T";
  Track t = track("A", "p");
  t.sections.push_back(section("S", 2));
  p.tracks.push_back(t);
  return p;
}

// The message of an Invalid answer, or a marker that says what came instead.
std::string invalid_message(std::string_view answer) {
  // Returns a marker instead of failing, so a wrong outcome appears in the caller's comparison
  // next to the message that was expected. The label is checked here once for all rows.
  auto r = parse_plan(answer);
  if (r.ok()) return "<accepted>";
  if (r.error().kind != Kind::Invalid) return "<no object>";
  EXPECT_EQ(r.error().label, "plan");
  return r.error().message;
}

// The object may stand after prose, inside a code fence or before more text. What follows its
// closing brace is ignored, even a second object that would not be a valid plan.
TEST(ParsePlan, FindsTheFirstObjectOfTheAnswer) {
  const Plan want = small_plan();
  const std::string answers[] = {
      std::string("Here is the plan.\n```json\n") + std::string(kPlan) + "\n```\nGood luck.",
      std::string("```json\n") + std::string(kPlan) + "\n```",
      std::string(kPlan) + R"( and a second object {"thesis": 1})",
  };
  for (const auto& a : answers) {
    auto r = parse_plan(a);
    ASSERT_TRUE(r.ok()) << a << "\n" << r.error().to_string();
    EXPECT_EQ(*r, want) << a;
  }
  // Braces and quotes inside strings do not end the object early.
  auto quoted = parse_plan(R"({"thesis":"a } and a \"quoted}\" word","tracks":[]} tail})");
  // Both the braces inside the thesis and the stray one after the tail must be left alone: the
  // object ends at the brace after the tracks.
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->thesis, "a } and a \"quoted}\" word");
}

TEST(ParsePlan, RefusalsSayWhatWasWrong) {
  const struct {
    std::string answer;
    std::string message;
  } rows[] = {
      // The first object is taken even when it is not a plan.
      {std::string(R"({"note":"first"} )") + std::string(kPlan),
       "missing field `thesis` at line 1 column 16"},
      // Prose with a word in braces before the JSON: that pair is the object.
      {std::string("Use {curly} braces. ") + std::string(kPlan),
       "key must be a string at line 1 column 2"},
      {"{\"thesis\":\"two\nlines\",\"tracks\":[]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"tracks":[]})", "missing field `thesis` at line 1 column 13"},
      {R"({"thesis":"t"})", "missing field `tracks` at line 1 column 14"},
      {R"({"thesis":"t","tracks":[],"thesis":"u"})", "duplicate field `thesis` at line 1 column 34"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","targetWordCount":12.5}]}]})",
       "invalid type: floating point `12.5`, expected i64 at line 1 column 84"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","targetWordCount":"1200"}]}]})",
       "invalid type: string \"1200\", expected i64 at line 1 column 86"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","targetWordCount":null}]}]})",
       "invalid type: null, expected i64 at line 1 column 84"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","number":1e3}]}]})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 74"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","number":9223372036854775808}]}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 90"},
      {R"({"thesis":"t","tracks":[],"majorUnknowns":"one"})",
       "invalid type: string \"one\", expected a sequence at line 1 column 47"},
      {R"({"thesis":"t","tracks":[],"successCriteria":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 49"},
      {R"({"thesis":"t","tracks":[],"majorUnknowns":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 44"},
      {R"({"thesis":null,"tracks":[]})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[[]]}]})",
       "invalid length 0, expected struct SectionPlan with 7 elements at line 1 column 51"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[["s",1,"","",1,[],[],"x"]]}]})",
       "invalid length 8, expected fewer elements in array at line 1 column 74"},
      {R"({"thesis":"t","tracks":[["a"],["b","p",[],4]]})",
       "invalid length 4, expected fewer elements in array at line 1 column 44"},
      {R"({"thesis":"t","tracks":[{}]})", "missing field `title` at line 1 column 26"},
      {R"({"thesis":"t","tracks":[],})", "trailing comma at line 1 column 27"},
      {R"({"thesis":'t',"tracks":[]})", "expected value at line 1 column 11"},
      {R"({"thesis":"t",/* c */"tracks":[]})", "key must be a string at line 1 column 15"},
      {R"({"Thesis":"t","tracks":[]})", "missing field `thesis` at line 1 column 26"},
  };
  // The rows also mark the limits of the array form. A track given as ["a"] passes, since the
  // error in that row comes from the next track, which has four values where three are allowed.
  // 9223372036854775808 is one more than an i64 can hold.
  for (const auto& r : rows) EXPECT_EQ(invalid_message(r.answer), r.message) << r.answer;
}

// An object that is opened but not closed counts as no object at all, so an answer cut off halfway
// gives NoObject and not a syntax error with a position.
TEST(ParsePlan, NoObjectWhenTheAnswerHoldsNone) {
  for (std::string_view answer :
       {std::string_view("no plan today"), std::string_view(""),
        std::string_view(R"({"thesis":"cut off","tracks":[{"title":"a")"),
        std::string_view("```json\n{\"thesis\": \"t\"\n```")}) {
    auto r = parse_plan(answer);
    ASSERT_FALSE(r.ok()) << answer;
    // With NoObject the message is empty, since there is no text to point at. The label alone
    // gives the wording of to_string below.
    EXPECT_EQ(r.error(), (StructuredParseError{Kind::NoObject, "plan", ""})) << answer;
    EXPECT_EQ(r.error().to_string(), "no JSON object in the plan answer");
  }
  EXPECT_EQ(parse_plan("{\"tracks\":[]}").error().to_string(),
            "invalid plan answer: missing field `thesis` at line 1 column 13");
}

// Unknown keys are skipped at each level, even when repeated. The second track gives its section
// as an array of two values, and the five fields after them take their defaults.
TEST(ParsePlan, DefaultsUnknownKeysAndTheArrayForm) {
  auto r = parse_plan(R"({
    "extra": {"deep": [1, {"x": null}]}, "extra": "again",
    "thesis": "t",
    "tracks": [
      {"title": "a", "sections": [{"title": "s", "number": -3, "more": 1}], "more": 2},
      {"title": "b", "sections": [["named", 1]]}
    ]
  })");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Plan want;
  want.thesis = "t";
  want.tracks.resize(2);
  want.tracks[0].title = "a";
  want.tracks[0].sections.push_back(section("s", -3));
  want.tracks[1].title = "b";
  want.tracks[1].sections.push_back(section("named", 1));
  EXPECT_EQ(*r, want);
  // Stated as a number because the comparison above cannot catch a changed default: want is built
  // from the same struct and would change along with it.
  EXPECT_EQ(r->tracks[0].sections[0].target_word_count, 1200);
  EXPECT_EQ(r->tracks[1].sections[0].target_word_count, 1200);

  // Empty is not the same as missing. Both required fields are present here, so the plan is
  // accepted and equals a default one.
  auto empty = parse_plan(R"({"thesis":"","tracks":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Plan{});
}

// Stored plans follow the same field rules as model answers, but there is no search for an object:
// an array is accepted at the top, and text after the record is an error. Each input is read as
// text and as a parsed value.
TEST(StoredPlan, BothInputsReadAlike) {
  using test::read_both;
  // Three of the four values are enough, as the success criteria default to an empty string. The
  // thesis alone is refused below, because tracks has no default.
  auto top_array = read_both(R"(["t", [["a", "p"]], ["u"]])", plan_from_value);
  ASSERT_TRUE(top_array);
  Plan want;
  want.thesis = "t";
  want.tracks.push_back(track("a", "p"));
  want.major_unknowns = {"u"};
  EXPECT_EQ(*top_array, want);

  auto object = read_both(kPlan, plan_from_value);
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, small_plan());

  // The message is the same for both inputs. The position is kept apart because it applies to the
  // text only; a parsed value has no lines or columns. For a wrong map or sequence the column is
  // its closing bracket, so {} at columns 49 and 50 is reported at 50.
  const struct {
    std::string_view text;
    std::string_view message;
    std::string_view at;
  } refused[] = {
      {R"(["t"])", "invalid length 1, expected struct Plan with 4 elements", " at line 1 column 5"},
      {R"(["t",[],[],"",5])", "invalid length 5, expected fewer elements in array",
       " at line 1 column 16"},
      {R"("plan")", "invalid type: string \"plan\", expected struct Plan", " at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Plan", " at line 1 column 4"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":{}}]})",
       "invalid type: map, expected a sequence", " at line 1 column 50"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","number":2.0}]}]})",
       "invalid type: floating point `2.0`, expected i64", " at line 1 column 74"},
      {R"({"thesis":"t","tracks":[{"title":"a","sections":[{"title":"s","number":"6"}]}]})",
       "invalid type: string \"6\", expected i64", " at line 1 column 74"},
      {R"({"thesis":"t","tracks":[{"title":["a"]}]})", "invalid type: sequence, expected a string",
       " at line 1 column 38"},
  };
  for (const auto& r : refused) test::expect_refused_both(r.text, plan_from_value, r.message, r.at);

  // The stored text is the record and nothing more.
  EXPECT_EQ(plan_from_value(std::string(kPlan) + " x").error(),
            "trailing characters at line 1 column 93");
}

TEST(StoredPlan, ARepeatedFieldInAValueIsRefusedToo) {
  json::Object o;
  // An object built by hand can hold the same key twice, since push_back adds without replacing.
  // The reader has to notice this itself instead of taking the first or the last value.
  o.push_back("thesis", json::Value("a"));
  o.push_back("tracks", json::Value(json::Array{}));
  o.push_back("thesis", json::Value("b"));
  auto r = plan_from_value(json::Value(std::move(o)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `thesis`");
}

TEST(StoredPlan, OwnedValueNullIsNoPlan) {
  // Null means that no plan was stored and gives a good result holding nothing. plan_from_value
  // refuses the same null with an error, so the two functions are not interchangeable.
  auto none = plan_from_owned_value(json::Value(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = plan_from_owned_value(plan_to_value(small_plan()));
  ASSERT_TRUE(some.ok());
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**some, small_plan());
  auto bad = plan_from_owned_value(json::Value("plan"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"plan\", expected struct Plan");
}

Plan rich_plan() {
  Plan p;
  // Covers non-ASCII letters, quotes, a backslash, a tab and a newline, each of which must survive
  // escaping and reading.
  p.thesis = "Ünïcode \"quotes\", back\\slash,\ttab and a line\nbreak";
  p.major_unknowns = {"one", "", "three"};
  p.success_criteria = "every claim traced";
  Track a = track("A", "why");
  // The smallest and largest i64 show that numbers do not pass through floating point, which would
  // round the largest one. The negative word count further down shows that the reader sets no
  // range of its own.
  SectionPlan s1 = section("s1", std::numeric_limits<int64_t>::min());
  s1.summary = "sum";
  s1.lead_source_name = "lead";
  s1.target_word_count = std::numeric_limits<int64_t>::max();
  s1.required_receipts = {"r-1", "r-2"};
  s1.citation_requirements = {"c-1"};
  a.sections.push_back(s1);
  SectionPlan s2 = section("s2", 0);
  s2.target_word_count = -5;
  a.sections.push_back(s2);
  p.tracks.push_back(a);
  // A track without purpose or sections must come back with both empty, not be dropped from the
  // list.
  p.tracks.push_back(track("B"));
  return p;
}

TEST(PlanWriters, BothFormsReadBackEqual) {
  for (const Plan& p : {rich_plan(), Plan{}, small_plan()}) {
    const json::Value v = plan_to_value(p);
    auto from_value = plan_from_value(v);
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, p);
    std::string text;
    plan_serialize(text, p);
    auto from_text = plan_from_value(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, p);
    // The printed value is the same document as the checkpoint text, keys aside.
    auto reparsed = json::parse(text);
    ASSERT_TRUE(reparsed.ok());
    // The comparison ignores key order because the two forms differ in exactly that: the value has
    // sorted keys and the text has them in declared order.
    EXPECT_TRUE(json::equal_unordered(*reparsed, v));
  }
}

TEST(PlanWriters, ValueKeysSortedTextKeysDeclared) {
  EXPECT_EQ(json::write(plan_to_value(small_plan())),
            R"({"majorUnknowns":[],"successCriteria":"","thesis":"T","tracks":[{"purpose":"p",)"
            R"("sections":[{"citationRequirements":[],"leadSourceName":"","number":2,)"
            R"("requiredReceipts":[],"summary":"","targetWordCount":1200,"title":"S"}],)"
            R"("title":"A"}]})");
  // Starts from an empty string because the serializer writes into the buffer it is given. The
  // expected text lists the keys in the order in which the array form takes its values.
  std::string text;
  plan_serialize(text, small_plan());
  EXPECT_EQ(text,
            R"({"thesis":"T","tracks":[{"title":"A","purpose":"p","sections":[{"title":"S",)"
            R"("number":2,"summary":"","leadSourceName":"","targetWordCount":1200,)"
            R"("requiredReceipts":[],"citationRequirements":[]}]}],"majorUnknowns":[],)"
            R"("successCriteria":""})");
}

// Every key of a JSON text in the order written, with its depth of nesting.
std::vector<std::string> keys_in_text_order(std::string_view text) {
  std::vector<std::string> keys;
  json::Cursor c(text);
  // A std::function is used so that the walk can call itself by name. It returns void because the
  // ASSERT macros need that, which the outer function returning a list could not offer. A failed
  // check leaves only the current level, and the keys found so far are still returned.
  std::function<void(int)> walk = [&](int depth) {
    auto t = c.peek_type();
    ASSERT_TRUE(t.ok());
    if (*t == json::Type::Object) {
      ASSERT_TRUE(c.begin_object().ok());
      std::string k;
      while (*c.next_key(k)) {
        // Each depth adds two spaces, and arrays count as a level too. Tracks is at depth 0, its
        // array at 1 and the track object at 2, so title gets four spaces; a section's keys are at
        // depth 4 and get eight.
        keys.push_back(std::string(depth * 2, ' ') + k);
        walk(depth + 1);
      }
    } else if (*t == json::Type::Array) {
      ASSERT_TRUE(c.begin_array().ok());
      while (*c.has_next_element()) walk(depth + 1);
    } else {
      // A scalar has no keys but must still be read past, or the cursor would stand before it when
      // the next key or element is asked for.
      ASSERT_TRUE(c.skip_value().ok());
    }
  };
  walk(0);
  return keys;
}

TEST(PlanExample, HasTheShapeTheFramePhaseShows) {
  const std::string example = plan_example();
  // Keys in the order the example fixes: a section shows `number` before `title`.
  const std::vector<std::string> golden = {
      "thesis",
      "tracks",
      "    title",
      "    purpose",
      "    sections",
      "        number",
      "        title",
      "        summary",
      "        leadSourceName",
      "        targetWordCount",
      "        requiredReceipts",
      "        citationRequirements",
      "majorUnknowns",
      "successCriteria",
  };
  // The walk lists the keys of every element, so a second track or section in the example would
  // repeat its keys and fail here.
  EXPECT_EQ(keys_in_text_order(example), golden);
  // Pretty with two spaces and no final newline: exactly what the writer prints for it.
  auto v = json::parse(example);
  ASSERT_TRUE(v.ok());
  // Parsing and printing again must give the same bytes. This works because the parsed value keeps
  // the key order of the text, including number ahead of title.
  EXPECT_EQ(json::write(*v, json::WriteOptions{.pretty = true, .indent = 2}), example);
  // The example must itself be a valid answer. Its different order of keys in a section does not
  // matter, since an object is read by key name.
  auto plan = parse_plan(example);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // The sizes are asserted before the elements are used, because going on after a wrong count
  // would index past the end.
  ASSERT_EQ(plan->tracks.size(), 1u);
  ASSERT_EQ(plan->tracks[0].sections.size(), 1u);
  const SectionPlan& s = plan->tracks[0].sections[0];
  EXPECT_EQ(s.number, 1);
  EXPECT_EQ(s.target_word_count, 1200);
  ASSERT_EQ(s.required_receipts.size(), 2u);
  ASSERT_EQ(s.citation_requirements.size(), 1u);
  // The sample ids must contain a hyphen and consist of lowercase letters, digits and hyphens, so
  // a capital letter, a space or an underscore in one of them fails.
  for (const auto& id : {s.required_receipts[0], s.required_receipts[1],
                         s.citation_requirements[0]}) {
    EXPECT_NE(id.find('-'), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos)
        << id;
  }
  EXPECT_EQ(plan->major_unknowns.size(), 1u);
  EXPECT_NE(plan->success_criteria.find("inference"), std::string::npos);
}

}  // namespace
}  // namespace kibo::core
