// Evidence bases: the decompose phase's answers, the stored reader over both inputs, the two
// writers and the example.
#include "core/engine/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/print_parse_error.h"
#include "tests/support/record_inputs.h"

namespace kibo::core {

namespace {

using Kind = StructuredParseError::Kind;

// The quotes and the non-ASCII letter exercise escaping, and the empty last term must survive as
// an entry. The lists hold different contents, so two swapped fields would not compare equal.
EvidenceBase full_evidence() {
  EvidenceBase e;
  e.context = "ctx \"quoted\" ü";
  e.established_facts = {"f1", "f2"};
  e.stakeholders = {"a", "b", "c"};
  e.timeline = {"2020-01 - x"};
  e.sources_of_truth = {"s"};
  e.open_contradictions = {"q?"};
  e.terminology = {"t - m", ""};
  return e;
}

TEST(ParseEvidenceBase, AnswersThatGiveARecord) {
  auto empty = parse_evidence_base("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, EvidenceBase{});

  auto fenced = parse_evidence_base(
      "```json\n{\"context\": \"c\", \"note\": [1], \"note\": 2, \"timeline\": [\"1990 - y\"]}\n```");
  ASSERT_TRUE(fenced.ok()) << fenced.error().to_string();
  // The code fence is stripped, and the unknown key "note" is ignored even though it appears twice
  // with different types. Repeating a known key is an error, as the refusals below show.
  EvidenceBase want;
  want.context = "c";
  want.timeline = {"1990 - y"};
  EXPECT_EQ(*fenced, want);
}

TEST(ParseEvidenceBase, Refusals) {
  // The column is that of the last character of the offending value or key: in the first row the
  // array closes at column 16. An answer that is cut off or is plain prose has no complete object,
  // so it gives NoObject with an empty message.
  const struct {
    std::string_view answer;
    Kind kind;
    std::string_view message;
  } rows[] = {
      {R"({"context":["a"]})", Kind::Invalid,
       "invalid type: sequence, expected a string at line 1 column 16"},
      {R"({"stakeholders":"everyone"})", Kind::Invalid,
       "invalid type: string \"everyone\", expected a sequence at line 1 column 26"},
      {R"({"timeline":["1989 - fall",1990]})", Kind::Invalid,
       "invalid type: integer `1990`, expected a string at line 1 column 31"},
      {R"({"terminology":[],"terminology":[]})", Kind::Invalid,
       "duplicate field `terminology` at line 1 column 31"},
      {R"({"context":null})", Kind::Invalid,
       "invalid type: null, expected a string at line 1 column 15"},
      {"```json\n{\"context\": \"cut", Kind::NoObject, ""},
      {"nothing known", Kind::NoObject, ""},
  };
  for (const auto& r : rows) {
    auto got = parse_evidence_base(r.answer);
    ASSERT_FALSE(got.ok()) << r.answer;
    // The whole error is compared, so each refusal must also carry the record name "evidence".
    EXPECT_EQ(got.error(), (StructuredParseError{r.kind, "evidence", std::string(r.message)}))
        << r.answer << "\n" << got.error().to_string();
  }
}

TEST(StoredEvidenceBase, BothInputsReadAlike) {
  // In array form the fields go by position, in the order in which full_evidence assigns them.
  // Reordering them in the reader would silently change the meaning of stored arrays.
  auto seven = test::read_both(
      R"(["ctx", ["f1", "f2"], ["a", "b", "c"], ["2020-01 - x"], ["s"], ["q?"], ["t - m", ""]])",
      evidence_base_from_value);
  ASSERT_TRUE(seven);
  EvidenceBase want = full_evidence();
  want.context = "ctx";
  EXPECT_EQ(*seven, want);

  // A short array is accepted, and the fields it does not reach keep their defaults; the empty
  // array below is the extreme case. Only surplus elements are refused.
  auto two = test::read_both(R"(["c", ["f"]])", evidence_base_from_value);
  ASSERT_TRUE(two);
  EvidenceBase short_want;
  short_want.context = "c";
  short_want.established_facts = {"f"};
  EXPECT_EQ(*two, short_want);

  auto none = test::read_both("[]", evidence_base_from_value);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, EvidenceBase{});

  // Eight elements are one more than there are fields. The position is passed apart from the
  // message, here the closing bracket at column 26.
  test::expect_refused_both(R"(["c",[],[],[],[],[],[],[]])", evidence_base_from_value,
                            "invalid length 8, expected fewer elements in array",
                            " at line 1 column 26");
  test::expect_refused_both(R"(7)", evidence_base_from_value,
                            "invalid type: integer `7`, expected struct EvidenceBase",
                            " at line 1 column 1");
  test::expect_refused_both(R"({"openContradictions":[["nested"]]})", evidence_base_from_value,
                            "invalid type: sequence, expected a string", " at line 1 column 33");
}

TEST(StoredEvidenceBase, OwnedValueNullIsNone) {
  auto none = evidence_base_from_owned_value(json::Value(nullptr));
  // Null is a successful read that holds no record, which differs both from an error and from an
  // empty EvidenceBase.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = evidence_base_from_owned_value(evidence_base_to_value(full_evidence()));
  ASSERT_TRUE(some.ok());
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**some, full_evidence());
}

TEST(EvidenceWriters, AllSevenKeysAndBothFormsReadBack) {
  // The value writer gives the keys in alphabetical order, while the text writer below keeps field
  // order, so the two outputs must not be compared as strings. Both write all seven keys even when
  // they are empty.
  EXPECT_EQ(json::write(evidence_base_to_value(EvidenceBase{})),
            R"({"context":"","establishedFacts":[],"openContradictions":[],"sourcesOfTruth":[],)"
            R"("stakeholders":[],"terminology":[],"timeline":[]})");
  std::string text;
  evidence_base_serialize(text, EvidenceBase{});
  EXPECT_EQ(text,
            R"({"context":"","establishedFacts":[],"stakeholders":[],"timeline":[],)"
            R"("sourcesOfTruth":[],"openContradictions":[],"terminology":[]})");
  for (const EvidenceBase& e : {EvidenceBase{}, full_evidence()}) {
    auto from_value = evidence_base_from_value(evidence_base_to_value(e));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, e);
    std::string t;
    evidence_base_serialize(t, e);
    // Reads from the text itself, where the call above took a json::Value, so each writer is
    // checked against its own form of input.
    auto from_text = evidence_base_from_value(t);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, e);
  }
}

TEST(EvidenceExample, HasTheShapeTheDecomposePhaseShows) {
  const std::string example = evidence_example();
  json::Cursor c(example);
  ASSERT_TRUE(c.begin_object().ok());
  std::vector<std::string> keys;
  std::string k;
  // The cursor returns keys in document order, so the comparison below checks their order as well
  // as their presence. Each value has to be skipped before the next key can be read.
  while (*c.next_key(k)) {
    keys.push_back(k);
    ASSERT_TRUE(c.skip_value().ok());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "establishedFacts", "stakeholders",
                                            "timeline", "sourcesOfTruth", "openContradictions",
                                            "terminology"}));
  auto v = json::parse(example);
  ASSERT_TRUE(v.ok());
  // Parsing and writing again must give the same bytes, which holds only if the example uses this
  // exact indentation and its key order, which is not alphabetical, is kept.
  EXPECT_EQ(json::write(*v, json::WriteOptions{.pretty = true, .indent = 2}), example);
  // The example goes through the reader used for the model's answers, so an answer that copies its
  // shape is accepted.
  auto e = parse_evidence_base(example);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_FALSE(e->context.empty());
  EXPECT_EQ(e->established_facts.size(), 1u);
  EXPECT_EQ(e->stakeholders.size(), 3u);
  // Asserted, not just expected, because the next check reads element 0. That entry must keep the
  // " - " separator between its two halves, as must the term below.
  ASSERT_EQ(e->timeline.size(), 1u);
  EXPECT_NE(e->timeline[0].find(" - "), std::string::npos);
  EXPECT_EQ(e->sources_of_truth.size(), 2u);
  EXPECT_EQ(e->open_contradictions.size(), 1u);
  ASSERT_EQ(e->terminology.size(), 1u);
  EXPECT_NE(e->terminology[0].find(" - "), std::string::npos);
}

}  // namespace
}  // namespace kibo::core
