/*
 * Checks the controls document built into the program and the parser that reads documents of that
 * form. The bundled tests compare what bundled_controls returns, value by value, and send it
 * through the writer and back. The parser tests feed texts to parse_controls_document, which
 * yields either a ControlSchema or an error made of a kind, a detail and a full message. Most of
 * these texts come from the document helper, which is valid as it stands, so a test can break one
 * thing at a time.
 */
#include "core/reasoning/controls.h"

#include <gtest/gtest.h>

namespace kibo::core {
namespace {

// A minimal valid document with one control; `extra` is spliced into the control object and
// `tail` into the document.
std::string document(const std::string& control_extra = "", const std::string& tail = "",
                     const std::string& schema = "vorn.controls/1") {
  // The control stays open until control_extra has been added and the document until tail has, so
  // a non-empty piece must start with its own comma. An extra ,"label":"again" therefore lands
  // beside the label already there and makes a duplicate key.
  return R"({"schema":")" + schema + R"(","version":"v1","kinds":["enum"],"controls":[)" +
         R"({"id":"c","tier":"provider","kind":"enum","label":"C")" + control_extra + "}]" + tail +
         "}";
}

TEST(BundledControls, Content) {
  const ControlSchema doc = bundled_controls();
  EXPECT_EQ(doc.schema, "vorn.controls/1");
  EXPECT_EQ(doc.version, "2026-07-03");
  EXPECT_EQ(doc.min_app_build, 1u);
  EXPECT_EQ(doc.kinds, (std::vector<std::string>{"enum", "multiEnum", "toggle", "slider", "int",
                                                 "text", "keyvalue", "secret"}));
  // The order of the ids matters as much as the names, because the checks below pick controls by
  // position: 1 is depth, 4 is processDepth, 6 is temperature, 8 is maxTokens and 9 is
  // customHeaders.
  std::vector<std::string> ids;
  for (const auto& c : doc.controls) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"projectType", "depth", "rigor", "mode", "processDepth",
                                           "autoRevision", "temperature", "topP", "maxTokens",
                                           "customHeaders"}));

  const Control& depth = doc.controls[1];
  EXPECT_EQ(depth.tier, ControlTier::Proprietary);
  EXPECT_EQ(depth.values, (std::vector<std::string>{"brief", "survey", "deepDive", "monograph"}));
  EXPECT_EQ(depth.default_value, json::Value("survey"));
  EXPECT_EQ(depth.applies_to,
            (std::vector<AppliesToEntry>{{"projectType", {"research"}}}));

  EXPECT_EQ(doc.controls[2].values.size(), 10u);
  const Control& process_depth = doc.controls[4];
  EXPECT_EQ(process_depth.kind, "int");
  EXPECT_EQ(process_depth.min, 1.0);
  EXPECT_EQ(process_depth.max, 6.0);
  EXPECT_EQ(process_depth.default_value, json::Value(3));
  EXPECT_EQ(process_depth.note,
            "author-selected phase count; how those phases assemble stays in the core");
  // Position 5 is autoRevision, which is off by default, while the saved setup further down turns
  // it on.
  EXPECT_EQ(doc.controls[5].default_value, json::Value(false));

  const Control& temperature = doc.controls[6];
  EXPECT_EQ(temperature.tier, ControlTier::Provider);
  EXPECT_EQ(temperature.step, 0.05);
  EXPECT_EQ(temperature.max, 2.0);
  EXPECT_EQ(temperature.default_value, json::Value(0.7));
  EXPECT_EQ(temperature.applies_to,
            (std::vector<AppliesToEntry>{{"provider", {"openai", "deepseek", "anthropic"}}}));
  EXPECT_EQ(doc.controls[8].max, 1'000'000.0);
  EXPECT_EQ(doc.controls[8].default_value, json::Value(4096));
  // An empty object is a default that is present, which is not the same as having no default.
  EXPECT_EQ(doc.controls[9].default_value, json::Value(json::Object{}));
  for (const auto& c : doc.controls) {
    EXPECT_FALSE(c.risk || c.section || c.a11y_id || c.tombstone) << c.id;
  }

  // ASSERT rather than EXPECT, since the next lines index the list and a wrong size must end the
  // test first.
  ASSERT_EQ(doc.saved_setups.size(), 1u);
  // Comparing the written text also pins the order of the members: rigor follows processDepth
  // here, although the list of controls has them the other way round.
  EXPECT_EQ(json::write(json::Value(doc.saved_setups[0].values)),
            R"({"projectType":"research","depth":"monograph","processDepth":6,)"
            R"("rigor":"skeptical","autoRevision":true,"temperature":0.6})");
  EXPECT_EQ(doc.saved_setups[0].label, "Deep research (my default)");

  ASSERT_EQ(doc.edit_slots.size(), 2u);
  EXPECT_EQ(doc.edit_slots[0], (EditSlot{"post-frame-human", "framing", "human", "always",
                                         "review", "Review the framing before decomposition"}));
  EXPECT_EQ(doc.edit_slots[1], (EditSlot{"post-draft-audit", "drafting", "auto", "autoRevision",
                                         "tightenAnalysis", "Auto-tighten drafted sections"}));

  const std::string_view text = bundled_controls_text();
  // The raw text is pinned too: two-space indentation and a line feed at the end.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
}

TEST(BundledControls, RoundTripsThroughTheWriter) {
  const ControlSchema doc = bundled_controls();
  // The comparison is between parsed documents and not texts, so the writer is free to lay its
  // output out differently from the bundled text.
  auto again = parse_controls_document(json::write(controls_document_to_json(doc)));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, doc);
}

TEST(ParseControlsDocument, DefaultsAndNulls) {
  // A null for default, min, note or minAppBuild reads as if the field were absent, and the
  // unknown members description and extra are passed over. This leniency has limits: the table of
  // refused texts shows that a null for values is an error.
  auto doc = parse_controls_document(
      document(R"(,"default":null,"min":null,"note":null,"description":"ignored")",
               R"(,"minAppBuild":null,"editSlots":[{"id":"s","after":"framing","kind":"human",)"
               R"("label":"L","extra":1}])"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_FALSE(doc->min_app_build);
  EXPECT_TRUE(doc->saved_setups.empty());
  const Control& c = doc->controls[0];
  EXPECT_FALSE(c.default_value);
  EXPECT_FALSE(c.min);
  EXPECT_FALSE(c.note);
  EXPECT_TRUE(c.values.empty());
  EXPECT_FALSE(c.tombstone);
  // A slot may leave out its condition and action, which become "always" and an empty text. Its
  // label has no such default and must be given.
  EXPECT_EQ(doc->edit_slots[0].condition, "always");
  EXPECT_EQ(doc->edit_slots[0].action, "");

  auto without_lists = parse_controls_document(document());
  ASSERT_TRUE(without_lists.ok());
  EXPECT_TRUE(without_lists->edit_slots.empty());
  EXPECT_TRUE(without_lists->saved_setups.empty());
  EXPECT_FALSE(without_lists->min_app_build);
}

TEST(ParseControlsDocument, RefusedTexts) {
  // Each row is a text that must be refused as bad JSON, with a part of the expected detail. The
  // match is on a part, so the rest of the detail may change. The app build 4294967296 is 2^32,
  // one more than 32 unsigned bits hold.
  const struct {
    const char* name;
    std::string text;
    const char* detail_contains;
  } rows[] = {
      {"not json", "not json", "expected ident"},
      {"trailing", document() + " x", "trailing characters"},
      {"no kinds", R"({"schema":"vorn.controls/1","version":"v","controls":[]})",
       "missing field `kinds`"},
      {"no controls", R"({"schema":"vorn.controls/1","version":"v","kinds":[]})",
       "missing field `controls`"},
      {"no schema", R"({"version":"v","kinds":[],"controls":[]})", "missing field `schema`"},
      {"no tier", R"({"schema":"vorn.controls/1","version":"v","kinds":[],"controls":[)"
                  R"({"id":"c","kind":"enum","label":"C"}]})",
       "missing field `tier`"},
      {"bad tier",
       R"({"schema":"vorn.controls/1","version":"v","kinds":[],"controls":[)"
       R"({"id":"c","tier":"Provider","kind":"enum","label":"C"}]})",
       "unknown variant `Provider`"},
      {"kinds as string", R"({"schema":"vorn.controls/1","version":"v","kinds":"enum","controls":[]})",
       "invalid type: string \"enum\", expected a sequence"},
      {"duplicate key", document(R"(,"label":"again")"), "duplicate field `label`"},
      {"app build too large", document("", R"(,"minAppBuild":4294967296)"), "expected u32"},
      {"negative app build", document("", R"(,"minAppBuild":-1)"), "expected u32"},
      {"values null", document(R"(,"values":null)"), "expected a sequence"},
      {"min as text", document(R"(,"min":"1")"), "invalid type"},
      {"slot without label",
       document("", R"(,"editSlots":[{"id":"s","after":"framing","kind":"human"}])"),
       "missing field `label`"},
      {"setup values not object",
       document("", R"(,"savedSetups":[{"id":"s","label":"L","values":[]}])"), "expected a map"},
  };
  for (const auto& r : rows) {
    auto doc = parse_controls_document(r.text);
    // A row that parses ends the test here, because the following lines read the error, which a
    // successful result does not have.
    ASSERT_FALSE(doc.ok()) << r.name;
    EXPECT_EQ(doc.error().kind, ControlsError::Kind::Json) << r.name;
    EXPECT_NE(doc.error().detail.find(r.detail_contains), std::string::npos)
        << r.name << ": " << doc.error().detail;
    // Calling rfind with position 0 can match at the start and nowhere else, so a result of 0
    // means that the message begins with this prefix.
    EXPECT_EQ(doc.error().message().rfind("controls document is not valid JSON: ", 0), 0u);
  }
}

TEST(ParseControlsDocument, OtherSchema) {
  // The text is well formed and differs in its schema name alone, so the error has the Schema kind
  // and not Json, and its message names the refused schema.
  auto doc = parse_controls_document(document("", "", "vorn.controls/2"));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind, ControlsError::Kind::Schema);
  EXPECT_EQ(doc.error().message(), "unsupported controls schema: vorn.controls/2");
}

TEST(ParseControlsDocument, BoundsOnSizeAndEntries) {
  std::string controls;
  // The loop runs to the limit inclusive and so writes 1025 controls, one more than the 1024
  // allowed. With one fewer the count would no longer be a reason to refuse.
  for (size_t i = 0; i <= kMaxControlsListEntries; ++i) {
    if (i > 0) controls += ",";
    controls += R"({"id":"c","tier":"provider","kind":"enum","label":"C"})";
  }
  auto many = parse_controls_document(R"({"schema":"vorn.controls/1","version":"v","kinds":[],)"
                                      R"("controls":[)" +
                                      controls + "]}");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().detail, "too many entries (limit 1024) at controls");

  // Blanks after a JSON value are legal, so size is the one thing wrong with this text. The
  // padding alone is as long as the limit, and the document in front of it takes the total over.
  std::string big = document() + std::string(kMaxControlsDocumentBytes, ' ');
  auto large = parse_controls_document(big);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().message(),
            "controls document is not valid JSON: document is larger than 1048576 bytes");
}

}  // namespace
}  // namespace kibo::core
