// Source records: the gather phase's answers, the lenient role, the stored bundle, profile
// and passage readers over both inputs, the writers and the example.
#include "core/engine/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/print_parse_error.h"
#include "tests/support/record_inputs.h"

namespace kibo::core {

namespace {

using Kind = StructuredParseError::Kind;

SourceProfile source_profile(std::string name, SourceRole role) {
  SourceProfile p;
  p.name = std::move(name);
  p.role = role;
  return p;
}

SourceProfile full_profile() {
  SourceProfile p = source_profile("Report \"2023\"", SourceRole::Witness);
  p.central_claim = "claim";
  p.known_bias = "bias";
  p.contradiction = "contra";
  p.tags = {"grid", "ü"};
  p.reliability_notes = "notes";
  p.provenance = "prov";
  p.open_questions = "why?";
  return p;
}

SourceBundle full_bundle() {
  SourceBundle b;
  b.passages.push_back(SourcePassage{"https://example.org/a", "2024-01-02", "quoted\nwords"});
  b.passages.push_back(SourcePassage{"", "", ""});
  b.profiles = {full_profile(), SourceProfile{}};
  return b;
}

TEST(SourceRole, ReadsLeniently) {
  const struct {
    std::string_view role;  // the JSON text of the role
    SourceRole want;
  } rows[] = {
      {R"("primary")", SourceRole::Primary},
      {R"("corroborating")", SourceRole::Corroborating},
      {R"("adversarial")", SourceRole::Adversarial},
      {R"("expert")", SourceRole::Expert},
      {R"("dataset")", SourceRole::Dataset},
      {R"("artifact")", SourceRole::Artifact},
      {R"("witness")", SourceRole::Witness},
      {R"("other")", SourceRole::Other},
      {R"("Primary")", SourceRole::Other},
      {R"("scholar")", SourceRole::Other},
      {R"("")", SourceRole::Other},
      {R"({"expert": null})", SourceRole::Expert},
      {R"({"Expert": null})", SourceRole::Other},
  };
  for (const auto& r : rows) {
    const std::string answer = std::string(R"({"sources":[{"role":)") + std::string(r.role) + "}]}";
    auto got = parse_source_envelope(answer);
    ASSERT_TRUE(got.ok()) << answer << "\n" << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].role, r.want) << r.role;
  }
  const struct {
    std::string_view role;
    std::string_view message;
  } refused[] = {
      {"null", "invalid type: null, expected string or map at line 1 column 24"},
      {"3", "invalid type: integer `3`, expected string or map at line 1 column 21"},
      {R"(["primary"])", "invalid type: sequence, expected string or map at line 1 column 31"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 22"},
      {R"({"primary":null,"expert":null})",
       "invalid value: map, expected map with a single key at line 1 column 44"},
      {R"({"primary":1})", "invalid type: integer `1`, expected unit at line 1 column 32"},
  };
  for (const auto& r : refused) {
    const std::string answer = std::string(R"({"sources":[{"role":)") + std::string(r.role) + "}]}";
    auto got = parse_source_envelope(answer);
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error(), (StructuredParseError{Kind::Invalid, "sources", std::string(r.message)}))
        << answer;
  }
  for (SourceRole role : {SourceRole::Primary, SourceRole::Witness, SourceRole::Other}) {
    const std::vector<SourceProfile> one = {source_profile("n", role)};
    auto back = source_profiles_from_value(source_profile_to_value(one));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, one);
  }
  EXPECT_EQ(source_role_name(SourceRole::Corroborating), "corroborating");
}

TEST(ParseSourceEnvelope, Answers) {
  auto empty = parse_source_envelope(R"(Found nothing: {"sources": []})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto defaults = parse_source_envelope(
      R"({"note": 1, "sources": [{}, {"name": "n", "extra": {"a": [1]}, "extra": 2}], "note": 2})");
  ASSERT_TRUE(defaults.ok()) << defaults.error().to_string();
  EXPECT_EQ(*defaults, (std::vector<SourceProfile>{SourceProfile{},
                                                   source_profile("n", SourceRole::Other)}));

  const struct {
    std::string_view answer;
    Kind kind;
    std::string_view message;
  } refused[] = {
      // A bare list of profiles: the first object found is a profile, not the envelope.
      {R"([{"name": "a", "role": "primary"}])", Kind::Invalid,
       "missing field `sources` at line 1 column 32"},
      {R"({"sources": [{"openQuestions": ["a?", "b?"]}]})", Kind::Invalid,
       "invalid type: sequence, expected a string at line 1 column 43"},
      {R"({"sources": [{"tags": "grid"}]})", Kind::Invalid,
       "invalid type: string \"grid\", expected a sequence at line 1 column 28"},
      {R"({"sources": [{"name": "a", "name": "b"}]})", Kind::Invalid,
       "duplicate field `name` at line 1 column 33"},
      {R"({"sources": {}})", Kind::Invalid,
       "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"sources": [], "sources": []})", Kind::Invalid,
       "duplicate field `sources` at line 1 column 25"},
      {R"({"sources": [{"name": "a"})", Kind::NoObject, ""},
      {"[1, 2]", Kind::NoObject, ""},
  };
  for (const auto& r : refused) {
    auto got = parse_source_envelope(r.answer);
    ASSERT_FALSE(got.ok()) << r.answer;
    EXPECT_EQ(got.error(), (StructuredParseError{r.kind, "sources", std::string(r.message)}))
        << r.answer;
  }
}

TEST(StoredSources, BundleProfilesAndPassagesFromBothInputs) {
  auto no_passages = test::read_both(R"({"profiles": [{"name": "n"}]})", source_bundle_from_value);
  ASSERT_TRUE(no_passages);
  EXPECT_TRUE(no_passages->passages.empty());
  EXPECT_EQ(no_passages->profiles, (std::vector<SourceProfile>{source_profile("n", SourceRole::Other)}));

  auto arrays = test::read_both(R"([[["u", "t", "q"]], [["n", "expert"]]])",
                                source_bundle_from_value);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->passages, (std::vector<SourcePassage>{{"u", "t", "q"}}));
  EXPECT_EQ(arrays->profiles, (std::vector<SourceProfile>{source_profile("n", SourceRole::Expert)}));

  auto empty = test::read_both("{}", source_bundle_from_value);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SourceBundle{});

  auto passages = test::read_both(R"([{"quote": "q", "retrieved_at": "", "url": "u", "x": 1}])",
                                  source_passages_from_value);
  ASSERT_TRUE(passages);
  EXPECT_EQ(*passages, (std::vector<SourcePassage>{{"u", "", "q"}}));

  const struct {
    std::string_view text;
    std::string_view message;
    std::string_view at;
  } refused[] = {
      {R"({"passages": [{"url": "u", "retrieved_at": "t"}]})", "missing field `quote`",
       " at line 1 column 47"},
      {R"({"passages": [["u", "t"]]})", "invalid length 2, expected struct SourcePassage with 3 elements",
       " at line 1 column 24"},
      {R"({"passages": [["u", "t", "q", "x"]]})", "invalid length 4, expected fewer elements in array",
       " at line 1 column 34"},
      {R"({"profiles": [{"role": null}]})", "invalid type: null, expected string or map",
       " at line 1 column 27"},
      {R"({"profiles": [{"tags": ["a", 1]}]})", "invalid type: integer `1`, expected a string",
       " at line 1 column 30"},
      {R"({"passages": null})", "invalid type: null, expected a sequence", " at line 1 column 17"},
      {R"([[], [], []])", "invalid length 3, expected fewer elements in array",
       " at line 1 column 12"},
      {R"("sources")", "invalid type: string \"sources\", expected struct SourceBundle",
       " at line 1 column 9"},
  };
  for (const auto& r : refused) {
    test::expect_refused_both(r.text, source_bundle_from_value, r.message, r.at);
  }
  test::expect_refused_both(R"({"name": "n"})", source_profiles_from_value,
                            "invalid type: map, expected a sequence", " at line 1 column 13");
}

TEST(SourceWriters, FieldsOrdersAndRoundTrips) {
  json::Object record;
  record.push_back("artifact", json::Value("a"));
  SourceBundle profiles_only;
  profiles_only.profiles = {source_profile("n", SourceRole::Dataset)};
  sources_field_to_value(profiles_only, record);
  EXPECT_EQ(json::write(json::Value(record)),
            R"({"artifact":"a","sources":{"passages":[],"profiles":[{"centralClaim":"",)"
            R"("contradiction":"","knownBias":"","name":"n","openQuestions":"","provenance":"",)"
            R"("reliabilityNotes":"","role":"dataset","tags":[]}]}})");
  std::string text;
  source_profile_serialize(text, profiles_only.profiles);
  EXPECT_EQ(text,
            R"([{"name":"n","role":"dataset","centralClaim":"","knownBias":"","contradiction":"",)"
            R"("tags":[],"reliabilityNotes":"","provenance":"","openQuestions":""}])");
  std::string passage_text;
  SourceBundle one_passage;
  one_passage.passages.push_back(SourcePassage{"u", "t", "q"});
  source_bundle_serialize(passage_text, one_passage);
  EXPECT_EQ(passage_text,
            R"({"passages":[{"url":"u","retrieved_at":"t","quote":"q"}],"profiles":[]})");
  EXPECT_EQ(json::write(source_bundle_to_value(one_passage)),
            R"({"passages":[{"quote":"q","retrieved_at":"t","url":"u"}],"profiles":[]})");

  for (const SourceBundle& b : {SourceBundle{}, full_bundle(), profiles_only}) {
    auto from_value = source_bundle_from_value(source_bundle_to_value(b));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, b);
    std::string t;
    source_bundle_serialize(t, b);
    auto from_text = source_bundle_from_value(t);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, b);
    std::string list;
    source_profile_serialize(list, b.profiles);
    auto profiles = source_profiles_from_value(list);
    ASSERT_TRUE(profiles.ok()) << profiles.error();
    EXPECT_EQ(*profiles, b.profiles);
  }
}

TEST(SourcesExample, HasTheShapeTheGatherPhaseShows) {
  const std::string example = sources_example();
  auto v = json::parse(example);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::write(*v, json::WriteOptions{.pretty = true, .indent = 2}), example);
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->as_object().size(), 1u);
  const json::Value* list = v->find("sources");
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->as_array().size(), 1u);
  const json::Value& p = list->as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [k, value] : p.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "role", "centralClaim", "knownBias",
                                            "contradiction", "tags", "reliabilityNotes",
                                            "provenance", "openQuestions"}));
  EXPECT_EQ(*p.find("role"), json::Value("primary"));
  const auto& tags = p.find("tags")->as_array();
  ASSERT_EQ(tags.size(), 2u);
  for (const auto& t : tags) {
    EXPECT_EQ(t.as_string().find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  const std::string& question = p.find("openQuestions")->as_string();
  EXPECT_EQ(question.back(), '?');
  EXPECT_EQ(std::count(question.begin(), question.end(), '?'), 1);
  auto parsed = parse_source_envelope(example);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].role, SourceRole::Primary);
}

}  // namespace
}  // namespace kibo::core
