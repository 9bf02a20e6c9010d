/*
 * Feeds hand-built pairing facts to runner_status_text and checks the status that comes back,
 * either field by field or as the JSON that pairing_status_to_json makes of it. Facts and
 * thresholds go in, and a state, an action, two sentences and a stale flag come out. The tests
 * share no state, so they can run in any order. Between them they fix the wording, the precedence
 * of the states, the boundaries of the thresholds and the JSON name of each action.
 */
#include "core/reasoning/status_texts.h"

#include <gtest/gtest.h>

namespace kibo::core {
namespace {

// Gives facts for a paired runner that has reported, with the snapshot age at 0 so that staleness
// stays out of the rows. The fixed timestamp is what the dead state later shows as its since
// value.
PairingFacts reporting(int64_t age, std::optional<IcloudTrouble> trouble = std::nullopt) {
  return PairingFacts{true, RunnerReporting{age, "2026-07-03T10:00:00Z"}, std::move(trouble), 0};
}

TEST(RunnerStatusText, TextsByteForByte) {
  // The rows also fix precedence through facts that a stronger state must hide: the unpaired row
  // carries a stopped runner and nine failed attempts, and the dead row (age 30) carries five.
  // Trouble with 0 attempts counts as healthy, 2 as sync trouble, 3 as degraded. Adjacent raw
  // strings join without a separator, so a space before a closing parenthesis is part of the text.
  const struct {
    const char* name;
    PairingFacts facts;
    const char* json;
  } rows[] = {
      {"unpaired",
       PairingFacts{false, RunnerStopped{"t"}, IcloudTrouble{"s", 9}, 0},
       R"({"state":{"state":"unpaired"},"action":"pair",)"
       R"("headline":"Your runner isn't paired yet.",)"
       R"("next_action":"Open Vorn on your phone, go to Settings \u2192 Quillmar Tallox, and tap )"
       R"(Pair your runner.","snapshot_stale":false})"},
      {"stopped",
       PairingFacts{true, RunnerStopped{"09:41"}, std::nullopt, 0},
       R"({"state":{"state":"runner_stopped","since":"09:41"},"action":"open_runner",)"
       R"("headline":"Your Mac runner was stopped on your Mac at 09:41 \u2014 nothing is running )"
       R"(there.","next_action":"Start Quillmar Tallox again when you want it working; it also )"
       R"(starts on its own the next time you log in to your Mac. Until then Vorn keeps )"
       R"(everything on your phone, and Quillmar Tallox in Settings will show it reconnected.",)"
       R"("snapshot_stale":false})"},
      {"never reported",
       PairingFacts{true, RunnerNeverReported{}, std::nullopt, 0},
       R"({"state":{"state":"runner_dead","since":null},"action":"open_runner",)"
       R"("headline":"Your Mac runner hasn't checked in yet.",)"
       R"("next_action":"Make sure your Mac is on and you are logged in: Quillmar Tallox starts )"
       R"(on its own at login. Vorn on your phone will show it reconnected under Quillmar )"
       R"(Tallox.","snapshot_stale":false})"},
      {"dead since",
       reporting(30, IcloudTrouble{"s", 5}),
       R"({"state":{"state":"runner_dead","since":"2026-07-03T10:00:00Z"},"action":"open_runner",)"
       R"("headline":"Your Mac runner hasn't checked in since 2026-07-03T10:00:00Z.",)"
       R"("next_action":"Make sure your Mac is on and you are logged in: Quillmar Tallox starts )"
       R"(on its own at login. Vorn on your phone will show it reconnected under Quillmar )"
       R"(Tallox.","snapshot_stale":false})"},
      {"sync trouble",
       reporting(29, IcloudTrouble{"yesterday", 2}),
       R"({"state":{"state":"i_cloud_sync_trouble","since":"yesterday","attempts":2},)"
       R"("action":"re_sync_keys","headline":"Your Mac is having trouble receiving your keys )"
       R"(from iCloud (since yesterday).","next_action":"Check that iCloud Drive is on and signed )"
       R"(in on your Mac, then open Vorn on your phone, go to Settings \u2192 Quillmar Tallox, )"
       R"(and tap Re-sync keys. This message clears after a successful sync.",)"
       R"("snapshot_stale":false})"},
      {"degraded",
       reporting(0, IcloudTrouble{"Monday", 3}),
       R"({"state":{"state":"i_cloud_degraded","since":"Monday","attempts":3},)"
       R"("action":"re_sync_keys","headline":"Your Mac can't reach iCloud to receive your keys )"
       R"((since Monday).","next_action":"Check that iCloud Drive is on and signed in on your )"
       R"(Mac, then open Vorn on your phone, go to Settings \u2192 Quillmar Tallox, and tap )"
       R"(Re-sync keys.","snapshot_stale":false})"},
      {"healthy",
       reporting(0, IcloudTrouble{"x", 0}),
       R"({"state":{"state":"healthy"},"action":"none",)"
       R"("headline":"Your Mac runner is connected and checked in.",)"
       R"("next_action":"The connection needs nothing from you. You can check your runner )"
       R"(\u2014 and your synced keys \u2014 anytime in Vorn under Settings \u2192 Quillmar )"
       R"(Tallox.","snapshot_stale":false})"},
  };
  for (const auto& r : rows) {
    const PairingStatus status = runner_status_text(r.facts, PairingThresholds{});
    auto expected = json::parse(r.json);
    ASSERT_TRUE(expected.ok()) << r.name;
    EXPECT_EQ(json::write(pairing_status_to_json(status)), json::write(*expected)) << r.name;
  }
}

TEST(RunnerStatusText, Unicode) {
  const PairingStatus status = runner_status_text(PairingFacts{}, PairingThresholds{});
  // The bytes E2 86 92 are the UTF-8 form of the arrow U+2192. The space after them also ends the
  // hex escape, which would otherwise swallow any hex digits that follow.
  EXPECT_NE(status.next_action.find("Settings \xE2\x86\x92 Quillmar"), std::string::npos);
  const PairingStatus stopped =
      runner_status_text(PairingFacts{true, RunnerStopped{"t"}, std::nullopt, 0}, {});
  EXPECT_NE(stopped.headline.find("t \xE2\x80\x94 nothing"), std::string::npos);
}

// Looks at the kind alone, on both sides of each default limit: age 29 is alive and 30 is dead,
// one attempt is trouble and four are degraded.
TEST(RunnerStatusText, StateRules) {
  const struct {
    const char* name;
    PairingFacts facts;
    PairingState::Kind kind;
  } rows[] = {
      {"stopped comes before iCloud trouble",
       PairingFacts{true, RunnerStopped{"t"}, IcloudTrouble{"s", 9}, 0},
       PairingState::Kind::RunnerStopped},
      {"age 29 is alive", reporting(29), PairingState::Kind::Healthy},
      {"age 30 is dead", reporting(30), PairingState::Kind::RunnerDead},
      {"one attempt", reporting(1, IcloudTrouble{"s", 1}), PairingState::Kind::ICloudSyncTrouble},
      {"four attempts", reporting(1, IcloudTrouble{"s", 4}), PairingState::Kind::ICloudDegraded},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(runner_status_text(r.facts, PairingThresholds{}).state.kind, r.kind) << r.name;
  }
  // Four attempts are degraded under the default limit, but with the limit raised to 5 they are
  // sync trouble again, so the threshold passed in is the one that counts.
  PairingThresholds custom;
  custom.icloud_degraded_after_attempts = 5;
  EXPECT_EQ(runner_status_text(reporting(1, IcloudTrouble{"s", 4}), custom).state.kind,
            PairingState::Kind::ICloudSyncTrouble);
}

TEST(RunnerStatusText, SnapshotStaleInEveryState) {
  // Staleness is judged apart from the pairing state, and its limit is exclusive: 300 seconds is
  // still fresh, 301 is stale, whether paired or not.
  for (bool paired : {false, true}) {
    PairingFacts facts = reporting(0);
    facts.paired = paired;
    facts.snapshot_age_secs = 300;
    EXPECT_FALSE(runner_status_text(facts, PairingThresholds{}).snapshot_stale);
    facts.snapshot_age_secs = 301;
    EXPECT_TRUE(runner_status_text(facts, PairingThresholds{}).snapshot_stale);
  }
}

TEST(RunnerStatusText, EveryActionHasItsText) {
  const std::vector<std::pair<PairingAction, std::string>> rows = {
      {PairingAction::Pair, "pair"},         {PairingAction::RePair, "re_pair"},
      {PairingAction::OpenRunner, "open_runner"}, {PairingAction::ReSyncKeys, "re_sync_keys"},
      {PairingAction::None, "none"}};
  for (const auto& [action, text] : rows) {
    // The action is set by hand on an empty status, which also reaches re_pair, an action that no
    // row of the text table produces.
    PairingStatus status;
    status.action = action;
    // Writing a JSON string node includes its quotes, hence the quotes around the expected text.
    EXPECT_EQ(json::write(*pairing_status_to_json(status).find("action")), "\"" + text + "\"");
  }
}

}  // namespace
}  // namespace kibo::core

