/*
 * Builds small overlay documents as JSON text, loads them over the built-in controls and compares
 * the merged document and its warnings. An unusable overlay leaves the built-in document in force
 * with one warning, while a faulty entry is dropped alone. The merge replaces or appends by id,
 * tombstones remove, and edit slots are then checked against the controls that remain. The pairing
 * tests pass merged controls on to the threshold reader, which warns and falls back or clamps by
 * itself.
 */
#include "core/reasoning/controls_overlay.h"

#include <gtest/gtest.h>

namespace kibo::core {
namespace {

// An overlay document with the given controls, saved setups and edit slots (JSON array texts).
std::string overlay(const std::string& controls, const std::string& setups = "[]",
                    const std::string& slots = "[]") {
  // The minimum build of 9 and the extra kind "weird" differ from the built-in document on
  // purpose. The tests below show that an overlay can change neither: the build stays 1, and a
  // control of kind weird is still unknown.
  return R"({"schema":"vorn.controls/1","version":"2026-08-01","minAppBuild":9,)"
         R"("kinds":["enum","int","weird"],"controls":)" +
         controls + R"(,"savedSetups":)" + setups + R"(,"editSlots":)" + slots + "}";
}

std::string control(const std::string& id, const std::string& kind = "enum",
                    const std::string& extra = "") {
  // The extra text goes in just before the closing brace, so it must be empty or start with a
  // comma.
  return R"({"id":")" + id + R"(","tier":"proprietary","kind":")" + kind +
         R"(","label":"L )" + id + "\"" + extra + "}";
}

std::vector<std::string> ids(const ControlSchema& doc) {
  std::vector<std::string> out;
  for (const auto& c : doc.controls) out.push_back(c.id);
  return out;
}

// The order counts: the merge keeps it, and a test below reaches depth by its index 1.
const std::vector<std::string> kBuiltInIds = {
    "projectType", "depth", "rigor", "mode", "processDepth",
    "autoRevision", "temperature", "topP", "maxTokens", "customHeaders"};

// A refused overlay is still a successful load with a warning, so the helper expects success for
// all of these texts. It uses EXPECT because the fatal assertions of GoogleTest work only in
// functions that return void.
LoadedControls load(std::optional<std::string_view> text) {
  auto loaded = load_controls_document(text);
  EXPECT_TRUE(loaded.ok());
  return std::move(*loaded);
}

TEST(LoadControls, NoOverlayIsTheBuiltInDocument) {
  const LoadedControls loaded = load(std::nullopt);
  EXPECT_TRUE(loaded.warnings.empty());
  EXPECT_EQ(loaded.document, bundled_controls());
}

// Version, controls and kinds are each required, and a missing one is told under the same prefix
// as broken JSON. The other schema row has all three fields, so only its schema can be the cause.
TEST(LoadControls, RejectedOverlayTexts) {
  const struct {
    const char* name;
    std::string text;
    std::string warning_prefix;
  } rows[] = {
      {"other schema",
       R"({"schema":"vorn.controls/9","version":"v","kinds":[],"controls":[]})",
       "overlay ignored: unsupported controls schema: vorn.controls/9"},
      {"not json", "{nope", "overlay ignored: controls document is not valid JSON: "},
      {"no version", R"({"schema":"vorn.controls/1","kinds":[],"controls":[]})",
       "overlay ignored: controls document is not valid JSON: missing field `version`"},
      {"no controls", R"({"schema":"vorn.controls/1","version":"v","kinds":[]})",
       "overlay ignored: controls document is not valid JSON: missing field `controls`"},
      {"no kinds", R"({"schema":"vorn.controls/1","version":"v","controls":[]})",
       "overlay ignored: controls document is not valid JSON: missing field `kinds`"},
  };
  for (const auto& r : rows) {
    const LoadedControls loaded = load(r.text);
    ASSERT_EQ(loaded.warnings.size(), 1u) << r.name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // What the JSON parser adds after it is left open.
    EXPECT_EQ(loaded.warnings[0].rfind(r.warning_prefix, 0), 0u) << loaded.warnings[0];
    // The same text is kept in a field of its own, which tells the loss of the whole overlay from
    // warnings about single entries.
    EXPECT_EQ(loaded.overlay_dropped, loaded.warnings[0]) << r.name;
    EXPECT_EQ(loaded.document, bundled_controls()) << r.name;
  }
}

TEST(LoadControls, ReplaceAppendAndVersion) {
  const LoadedControls loaded =
      load(overlay("[" + control("depth", "enum", R"(,"values":["short","long"])") + "," +
                   control("newOne", "int") + "]"));
  EXPECT_TRUE(loaded.warnings.empty());
  // The replaced depth keeps its place in the list, and the new control goes to the end.
  std::vector<std::string> expected = kBuiltInIds;
  expected.push_back("newOne");
  EXPECT_EQ(ids(loaded.document), expected);
  const Control& depth = loaded.document.controls[1];
  EXPECT_EQ(depth.values, (std::vector<std::string>{"short", "long"}));
  EXPECT_FALSE(depth.applies_to);  // replaced whole, no field merge
  // Of the overlay's header only the version gets through. The build number and the kinds stay
  // those of the built-in document.
  EXPECT_EQ(loaded.document.version, "2026-08-01");
  EXPECT_EQ(loaded.document.min_app_build, 1u);
  EXPECT_EQ(loaded.document.kinds, bundled_controls().kinds);
}

TEST(LoadControls, TombstonesAndBadEntriesWarnOnceEach) {
  const std::string tomb = R"(,"tombstone":true)";
  // The entries take effect in order: late is added and then removed by its own tombstone, so it
  // leaves neither a control nor a warning. The tombstone for ghost finds nothing to remove and is
  // told.
  const LoadedControls loaded = load(overlay(
      "[" + control("rigor", "enum", tomb) + "," + control("ghost", "enum", tomb) + "," +
      control("odd", "weird") + "," + control("autoRevision", "toggle", tomb) + "," +
      control("late", "enum") + "," + control("late", "enum", tomb) + "]"));
  // The warning for odd comes before the one for ghost, although odd stands later in the overlay,
  // so kinds are checked before tombstones are applied. Removing autoRevision also costs a
  // built-in edit slot whose condition names it, and this shows only in the slot check at the end.
  EXPECT_EQ(loaded.warnings,
            (std::vector<std::string>{
                "overlay control odd ignored: unknown kind weird",
                "overlay tombstone for unknown control ignored: ghost",
                "edit slot post-draft-audit dropped: condition references unknown control "
                "autoRevision",
            }));
  EXPECT_FALSE(loaded.overlay_dropped);  // single entries dropped, the overlay kept
  EXPECT_EQ(ids(loaded.document),
            (std::vector<std::string>{"projectType", "depth", "mode", "processDepth",
                                      "temperature", "topP", "maxTokens", "customHeaders"}));
  ASSERT_EQ(loaded.document.edit_slots.size(), 1u);
  EXPECT_EQ(loaded.document.edit_slots[0].id, "post-frame-human");
}

TEST(LoadControls, SetupsAndSlotsReplaceOrAppendAndSlotsAreChecked) {
  // Each bad slot is told one fault. The slot s-phase has a wrong kind and a wrong phase, and the
  // kind is the one reported; s-phase2 repeats the phase with a valid kind to reach the second
  // check. An action made of spaces counts as no action.
  const std::string slots =
      R"([{"id":"post-frame-human","after":"drafting","kind":"human","label":"Mine"},)"
      R"({"id":"s-kind","after":"framing","kind":"robot","label":"x"},)"
      R"({"id":"s-phase","after":"lunch","kind":"robot","label":"x"},)"
      R"({"id":"s-phase2","after":"lunch","kind":"auto","label":"x"},)"
      R"({"id":"s-cond","after":"framing","kind":"human","condition":"nope","label":"x"},)"
      R"({"id":"s-action","after":"convergence","kind":"auto","action":"  ","label":"x"},)"
      R"({"id":"s-ok","after":"verification","kind":"auto","condition":"mode","action":"go","label":"x"}])";
  const std::string setups =
      R"([{"id":"deep-research-default","label":"Changed","values":{}},)"
      R"({"id":"quick","label":"Quick","values":{"depth":"brief"}}])";
  const LoadedControls loaded = load(overlay("[]", setups, slots));
  EXPECT_EQ(loaded.warnings,
            (std::vector<std::string>{
                "edit slot s-kind dropped: unknown kind robot",
                "edit slot s-phase dropped: unknown kind robot",
                "edit slot s-phase2 dropped: unknown phase lunch",
                "edit slot s-cond dropped: condition references unknown control nope",
                "edit slot s-action dropped: auto slot has no action",
            }));
  // The two built-in slots plus s-ok make three. The slot with the known id was replaced in place,
  // so it still comes first.
  ASSERT_EQ(loaded.document.edit_slots.size(), 3u);
  EXPECT_EQ(loaded.document.edit_slots[0].label, "Mine");
  EXPECT_EQ(loaded.document.edit_slots[0].after, "drafting");
  EXPECT_EQ(loaded.document.edit_slots[1].id, "post-draft-audit");
  EXPECT_EQ(loaded.document.edit_slots[2].id, "s-ok");
  ASSERT_EQ(loaded.document.saved_setups.size(), 2u);
  EXPECT_EQ(loaded.document.saved_setups[0].label, "Changed");
  EXPECT_EQ(loaded.document.saved_setups[1].id, "quick");
}

TEST(LoadControls, WarningsNameTheOverlayOnlyForOverlaySteps) {
  const LoadedControls loaded = load(overlay(
      "[" + control("x", "weird") + "]", "[]",
      R"([{"id":"s","after":"lunch","kind":"human","label":"x"}])"));
  // The slot came from the overlay too, but its check runs on the merged document, where a
  // built-in slot can fail as well. Its warning therefore does not blame the overlay.
  ASSERT_EQ(loaded.warnings.size(), 2u);
  EXPECT_NE(loaded.warnings[0].find("overlay"), std::string::npos);
  EXPECT_EQ(loaded.warnings[1].find("overlay"), std::string::npos);
  // The overlay's own step is told apart where it is raised, not by its words.
  EXPECT_EQ(loaded.overlay_warnings, std::vector<std::string>{loaded.warnings[0]});
}

// ------------------------------------------------------------ pairing thresholds

std::vector<Control> threshold_controls(const std::string& extra,
                                        const std::string& id = "pairingStaleSnapshotSecs") {
  // The id is not among the built-in controls, so the entry is appended. The loader lets even a
  // bad default through without a warning, which leaves all complaints about the value to the
  // threshold reader.
  const LoadedControls loaded = load(overlay("[" + control(id, "int", extra) + "]"));
  EXPECT_TRUE(loaded.warnings.empty());
  return loaded.document.controls;
}

const std::string kRunnerScope = R"(,"appliesTo":{"surface":["runner"]})";

TEST(PairingThresholds, ReadAndClamp) {
  // A number outside the range moves to the nearest bound, so 10 becomes 30, but a negative
  // number, a string or a missing default is ignored and gives 300. Fractions are cut, so 300.7
  // gives 300. The value 29.5 becomes 30 without a warning, because it is less than one away from
  // the bound. The scope must name runner itself; a star does not stand for it.
  const struct {
    std::string extra;
    int64_t stale;
    std::vector<std::string> warnings;
  } rows[] = {
      {kRunnerScope + R"(,"default":600)", 600, {}},
      {kRunnerScope + R"(,"default":10)", 30,
       {"pairing threshold pairingStaleSnapshotSecs clamped: 10 is outside 30..=86400, using 30"}},
      {kRunnerScope + R"(,"default":0)", 30,
       {"pairing threshold pairingStaleSnapshotSecs clamped: 0 is outside 30..=86400, using 30"}},
      {kRunnerScope + R"(,"default":100000.5)", 86400,
       {"pairing threshold pairingStaleSnapshotSecs clamped: 100000.5 is outside 30..=86400, "
        "using 86400"}},
      {kRunnerScope + R"(,"default":1e20)", 86400,
       {"pairing threshold pairingStaleSnapshotSecs clamped: 100000000000000000000 is outside "
        "30..=86400, using 86400"}},
      {kRunnerScope + R"(,"default":300.7)", 300, {}},
      {kRunnerScope + R"(,"default":29.5)", 30, {}},
      {kRunnerScope + R"(,"default":-5)", 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: value is not a finite non-negative "
        "number"}},
      {kRunnerScope + R"(,"default":"300")", 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: value is not a number"}},
      {kRunnerScope, 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: control carries no default"}},
      {kRunnerScope + R"(,"default":null)", 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: control carries no default"}},
      {R"(,"default":600)", 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: not runner-scoped (needs appliesTo "
        "surface=runner)"}},
      {R"(,"appliesTo":{"surface":["*"]},"default":600)", 300,
       {"pairing threshold pairingStaleSnapshotSecs ignored: not runner-scoped (needs appliesTo "
        "surface=runner)"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> warnings;
    const PairingThresholds t = read_pairing_thresholds(threshold_controls(r.extra), warnings);
    EXPECT_EQ(t.stale_snapshot_after_secs, r.stale) << r.extra;
    // A fault in one threshold leaves the other two at their defaults.
    EXPECT_EQ(t.icloud_degraded_after_attempts, 3u);
    EXPECT_EQ(t.runner_dead_after_secs, 30);
    EXPECT_EQ(warnings, r.warnings) << r.extra;
  }
}

TEST(PairingThresholds, AttemptsControlAndTombstone) {
  std::vector<std::string> warnings;
  PairingThresholds t = read_pairing_thresholds(
      threshold_controls(kRunnerScope + R"(,"default":250)", "pairingIcloudDegradedAfterAttempts"),
      warnings);
  EXPECT_EQ(t.icloud_degraded_after_attempts, 100u);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "pairing threshold pairingIcloudDegradedAfterAttempts clamped: 250 is "
                          "outside 1..=100, using 100"}));

  // A tombstone left in a list is ignored without a word.
  Control tomb;
  // The loader removes tombstones, as the tests above show, so one can reach the reader only in a
  // list built by hand. It has no scope and no default, yet neither is complained about, which
  // means the tombstone is looked at first.
  tomb.id = "pairingStaleSnapshotSecs";
  tomb.tombstone = true;
  warnings.clear();
  EXPECT_EQ(pairing_threshold_control({tomb}, "pairingStaleSnapshotSecs", warnings), std::nullopt);
  EXPECT_TRUE(warnings.empty());
  // The built-in document has no pairing controls. An absent control is the normal case and gives
  // the defaults without a warning.
  EXPECT_EQ(read_pairing_thresholds(bundled_controls().controls, warnings), PairingThresholds{});
  EXPECT_TRUE(warnings.empty());

  EXPECT_EQ(json::write(pairing_thresholds_to_json(PairingThresholds{})),
            R"({"icloud_degraded_after_attempts":3,"stale_snapshot_after_secs":300,)"
            R"("runner_dead_after_secs":30})");
}

// Both bounds belong to the range. Above it, 86400.9 is cut to 86400 silently, while 86401 is a
// full step outside and is told. Inside it, 31.99 gives 31, so the value is cut and not rounded.
TEST(PairingThresholds, ClampEdges) {
  std::vector<std::string> warnings;
  EXPECT_EQ(clamp_pairing_threshold(30, 86400, "t", warnings, 30.0), 30);
  EXPECT_EQ(clamp_pairing_threshold(30, 86400, "t", warnings, 86400.0), 86400);
  EXPECT_EQ(clamp_pairing_threshold(30, 86400, "t", warnings, 86400.9), 86400);
  EXPECT_EQ(clamp_pairing_threshold(30, 86400, "t", warnings, 31.99), 31);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(clamp_pairing_threshold(30, 86400, "t", warnings, 86401.0), 86400);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "pairing threshold t clamped: 86401 is outside 30..=86400, using 86400"}));
}

}  // namespace
}  // namespace kibo::core
