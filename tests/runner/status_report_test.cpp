// The health snapshot, the pairing link health, the provider keys report and the status
// report, each over a temporary home with real files (heartbeat, lane beat, overlay, refusal
// records, capsule folders, catalogs) and a manual clock.
#include "runner/health/status_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/ident.h"
#include "base/json.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/model_catalog.h"
#include "runner/health/mac_update.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/service_host.h"
#include "runner/keys/local_keys.h"
#include "runner/program_services.h"
#include "tests/history/history_test_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/model_access.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

// Checks what the health collector, the pairing lane view, the provider key report, the full
// status report, the status command and the doctor's input source make of files planted on disk.
// StatusHome supplies the home and FakeLinks supplies the link stores, and a test writes its files
// first and then calls the code, which reads them on each call. Most tests are tables whose rows
// build a fresh home, so no file leaks from one row to the next. A few, such as the advice test,
// reuse one home on purpose, and there the order of the steps is part of the test. Expected ages
// are exact because the clock stands still at this second, which is 2027-01-15T08:00:00Z.
constexpr int64_t kStatusNow = 1'800'000'000;
// Both ids hold only letters and digits, so the tests can build a file name such as kPairA +
// ".refusal.json" directly and it matches the name the code derives from the id.
const std::string kPairA = "0123456789abcdef0123456789abcdef";
const std::string kPairB = "fedcba9876543210fedcba9876543210";

// A home with a manual clock at kStatusNow, a watch folder set in watch.json, and nothing else.
struct StatusHome {
  test::TestContext t{"kibo-status"};
  fs::path config;
  fs::path watch;
  StatusHome() {
    // The clock must be pinned before anything asks for the time: a heartbeat written as
    // kStatusNow - 29 then has an age of exactly 29, however long the test takes.
    t.use_manual_clock(time::Timestamp::from_unix_seconds(kStatusNow));
    config = t.config_dir();
    watch = t.root() / "watch";
    fs::create_directories(config);
    fs::create_directories(watch);
    // collect_runner_health gets no watch folder as an argument, so this file is how it finds the
    // beat that beat() writes. pairing_lane_health differs: its callers pass h.watch themselves.
    test::write_file(config / "watch.json",
                     json::write(Value(Object{{"dir", Value(watch.string())}})));
  }
  const platform::Context& context() const { return t.context(); }
  // The text goes in exactly as given, with no number formatting, so that rows can plant blanks,
  // letters or an empty file.
  void heartbeat(const std::string& text) const { test::write_file(config / "runner.heartbeat", text); }
  void beat(const std::string& text) const { test::write_file(watch / "runner-liveness.json", text); }
};

// Builds a beat that the collector accepts. The epoch and beat_at are independent here: beat_at is
// a fixed text whatever the epoch, which lets a test see which of the two a result came from.
std::string liveness(uint64_t epoch, const std::string& state, bool with_at = true) {
  Object o{{"schema", Value("vorn.runner_liveness/1")}, {"beat_epoch", Value(epoch)},
           {"state", Value(state)}};
  // Without this field the reader has to derive last_beat from the epoch, the case that the "epoch
  // 0" row checks.
  if (with_at) o.push_back("beat_at", Value("2027-01-15T08:00:00+00:00"));
  return json::write(Value(std::move(o)));
}

// The result always holds a scope; tests for an unpaired Mac pass std::nullopt themselves. Without
// the seed the scope still names its pair, but the lane reports "scoped" as false.
std::optional<PairingScope> scope_of(const std::string& pair, bool with_seed = true) {
  PairingScope scope;
  scope.pair.pair_id = pair;
  if (with_seed) scope.pair.scope_seed = base64::encode(std::vector<uint8_t>(32, 7));
  return scope;
}

// Compares by the published state name instead of the enum value, so a changed name fails these
// tests as well.
std::string state_of(const RunnerHealthSnapshot& s) {
  return std::string(core::pairing_state_name(s.pairing_status.state.kind));
}

// ------------------------------------------------------------------ snapshot

TEST(HealthSnapshot, HeartbeatTable) {
  // A heartbeat is fresh below 30 s of age: 29 passes and 30 does not. A time ahead of the clock
  // gets age 0 but stays fresh only within a tolerance, since 10 s ahead is healthy and 31 s ahead
  // is dead. Age alone therefore cannot stand in for the fresh flag.
  const struct {
    const char* name;
    // nullopt writes no file at all, while "" writes an empty one. Both must come out as not
    // observed.
    std::optional<std::string> text;
    bool observed;
    // Zero has two meanings here: nothing was observed, or the heartbeat lies ahead of the clock.
    // Only the observed flag tells them apart.
    int64_t age;
    bool fresh;
    const char* paired_state;
  } rows[] = {
      {"none", std::nullopt, false, 0, false, "runner_dead"},
      {"blanks and a line end", "  " + std::to_string(kStatusNow - 5) + " \n", true, 5, true, "healthy"},
      {"leading plus", "+" + std::to_string(kStatusNow - 5), true, 5, true, "healthy"},
      {"letters", "12ab", false, 0, false, "runner_dead"},
      {"empty", "", false, 0, false, "runner_dead"},
      {"negative", "-5", false, 0, false, "runner_dead"},
      {"29 s old", std::to_string(kStatusNow - 29), true, 29, true, "healthy"},
      {"30 s old", std::to_string(kStatusNow - 30), true, 30, false, "runner_dead"},
      {"10 s ahead", std::to_string(kStatusNow + 10), true, 0, true, "healthy"},
      // After the clock steps back a dead runner's heartbeat must not read as alive.
      {"31 s ahead", std::to_string(kStatusNow + 31), true, 0, false, "runner_dead"},
  };
  for (const auto& r : rows) {
    StatusHome h;
    if (r.text) h.heartbeat(*r.text);
    // The same file is collected twice. Without a scope the state is "unpaired" whatever the
    // heartbeat says, yet the heartbeat fields must still be filled in; only the second call, with
    // a scope, lets freshness decide the state.
    const RunnerHealthSnapshot unpaired = collect_runner_health(h.context(), std::nullopt);
    EXPECT_EQ(unpaired.heartbeat_observed, r.observed) << r.name;
    EXPECT_EQ(unpaired.heartbeat_age_secs, r.age) << r.name;
    EXPECT_EQ(unpaired.heartbeat_fresh, r.fresh) << r.name;
    EXPECT_EQ(state_of(unpaired), "unpaired") << r.name;
    const RunnerHealthSnapshot paired = collect_runner_health(h.context(), scope_of(kPairA));
    EXPECT_EQ(state_of(paired), r.paired_state) << r.name;
  }
}

TEST(HealthSnapshot, LaneBeatTable) {
  // A beat is taken whole or not at all: another schema, an epoch given as text, a missing state
  // or broken JSON each leave lane_liveness empty. The state text itself is not checked against a
  // list, so "napping" passes through.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> state;
    // A beat 50 s ahead is clamped to age 0, not reported as -50. Epoch 0 is a valid time and not
    // a marker for "none", so its age is the whole of kStatusNow.
    int64_t age;
    // beat_at is copied as written when present, which is why an epoch 12 s earlier still shows
    // 08:00:00. When it is absent the text is formatted from the epoch, and 0 gives
    // 1970-01-01T00:00:00+00:00.
    std::string last_beat;
  } rows[] = {
      {"idle", liveness(kStatusNow - 12, "idle"), "idle", 12, "2027-01-15T08:00:00+00:00"},
      {"any text is carried", liveness(kStatusNow - 1, "napping"), "napping", 1,
       "2027-01-15T08:00:00+00:00"},
      {"ahead", liveness(kStatusNow + 50, "idle"), "idle", 0, "2027-01-15T08:00:00+00:00"},
      {"epoch 0 without beat_at", liveness(0, "idle", false), "idle", kStatusNow,
       "1970-01-01T00:00:00+00:00"},
      {"other schema",
       R"({"schema":"vorn.runner_liveness/2","beat_epoch":1,"state":"idle"})", std::nullopt, 0, ""},
      {"epoch as text", R"({"schema":"vorn.runner_liveness/1","beat_epoch":"1","state":"idle"})",
       std::nullopt, 0, ""},
      {"state missing", R"({"schema":"vorn.runner_liveness/1","beat_epoch":1})", std::nullopt, 0,
       ""},
      {"not json", "{", std::nullopt, 0, ""},
  };
  for (const auto& r : rows) {
    StatusHome h;
    h.beat(r.text);
    const RunnerHealthSnapshot s = collect_runner_health(h.context(), std::nullopt);
    // This has to be an ASSERT: the lines below dereference the optional, which is undefined
    // behaviour if a beat that should be there is missing.
    ASSERT_EQ(s.lane_liveness.has_value(), r.state.has_value()) << r.name;
    if (!r.state) continue;
    EXPECT_EQ(s.lane_liveness->state, *r.state) << r.name;
    EXPECT_EQ(s.lane_liveness->age_secs, r.age) << r.name;
    EXPECT_EQ(s.lane_liveness->last_beat, r.last_beat) << r.name;
  }
}

TEST(HealthSnapshot, StoppedOnlyWhenTheHeartbeatIsNotFresh) {
  // A negative age puts the heartbeat ahead of the clock: -31 is written as kStatusNow + 31, which
  // is too far ahead to count as fresh. nullopt leaves the heartbeat file out.
  const struct {
    std::optional<int64_t> heartbeat_age;
    const char* state;
  } rows[] = {{5, "healthy"}, {45, "runner_stopped"}, {std::nullopt, "runner_stopped"},
              {-31, "runner_stopped"}};
  for (const auto& r : rows) {
    StatusHome h;
    // The beat says "stopped" in every row and only the heartbeat varies. With a heartbeat 5 s old
    // the runner counts as healthy despite the beat; without a fresh one the beat turns what would
    // be runner_dead into runner_stopped.
    h.beat(liveness(kStatusNow - 60, "stopped"));
    if (r.heartbeat_age) h.heartbeat(std::to_string(kStatusNow - *r.heartbeat_age));
    EXPECT_EQ(state_of(collect_runner_health(h.context(), scope_of(kPairA))), r.state)
        << (r.heartbeat_age ? *r.heartbeat_age : -1);
  }
}

// Makes a complete controls document with a single control, so a row changes one threshold and
// leaves the others at their defaults. value_json is pasted in as raw JSON, so a number is passed
// as "5", without inner quotes.
std::string overlay_with(const std::string& id, const std::string& value_json) {
  return R"({"schema":"vorn.controls/1","version":"2026-08-01","minAppBuild":9,)"
         R"("kinds":["enum","int"],"controls":[{"id":")" +
         id + R"(","tier":"proprietary","kind":"int","label":"L","appliesTo":{"surface":["runner"]},"default":)" +
         value_json + R"(}],"savedSetups":[],"editSlots":[]})";
}

TEST(HealthSnapshot, ThresholdsFromTheOverlay) {
  // The defaults are 3 attempts and 300 s. A value out of range is clamped and noted but still
  // counts as coming from the overlay: 5 becomes 30 with from_overlay true. A blank file acts like
  // no file and leaves no note, while a file that does not parse keeps the defaults and does leave
  // one.
  const struct {
    const char* name;
    std::optional<std::string> overlay;
    uint32_t attempts;
    int64_t stale;
    bool from_overlay;
    // Each text is the beginning of a note and not all of it, because the JSON parser's own
    // message follows the last colon in the unreadable case.
    std::vector<std::string> notes;
  } rows[] = {
      {"no overlay", std::nullopt, 3, 300, false, {}},
      {"blank overlay", "  \n", 3, 300, false, {}},
      {"stale 5 clamps to 30", overlay_with("pairingStaleSnapshotSecs", "5"), 3, 30, true,
       {"pairing threshold pairingStaleSnapshotSecs clamped: 5 is outside 30..=86400, using 30"}},
      {"attempts 7", overlay_with("pairingIcloudDegradedAfterAttempts", "7"), 7, 300, true, {}},
      {"dead-after is never read", overlay_with("runnerDeadAfterSecs", "99"), 3, 300, false, {}},
      {"unreadable overlay", "{nope", 3, 300, false,
       {"overlay ignored: controls document is not valid JSON: "}},
  };
  for (const auto& r : rows) {
    StatusHome h;
    if (r.overlay) test::write_file(h.config / "controls.overlay.json", *r.overlay);
    const RunnerHealthSnapshot s = collect_runner_health(h.context(), std::nullopt);
    EXPECT_EQ(s.thresholds.icloud_degraded_after_attempts, r.attempts) << r.name;
    EXPECT_EQ(s.thresholds.stale_snapshot_after_secs, r.stale) << r.name;
    // Checked in every row, including the one whose overlay sets runnerDeadAfterSecs to 99: this
    // limit stays at 30 and no overlay can move it.
    EXPECT_EQ(s.thresholds.runner_dead_after_secs, 30) << r.name;
    EXPECT_EQ(s.thresholds_from_overlay, r.from_overlay) << r.name;
    // The sizes must match before the loop, which indexes both lists by the same i.
    ASSERT_EQ(s.notes.size(), r.notes.size()) << r.name;
    for (size_t i = 0; i < r.notes.size(); ++i) {
      // rfind with position 0 can only match at index 0, so a result of 0 means "starts with". The
      // same idiom checks the longer advice texts further down.
      EXPECT_EQ(s.notes[i].rfind(r.notes[i], 0), 0u) << r.name << ": " << s.notes[i];
    }
  }
}

TEST(HealthSnapshot, CapsuleSyncTroubleAndSnapshotAge) {
  StatusHome h;
  // The heartbeat is kept fresh so that runner_dead cannot be the answer and the sync failures
  // alone decide the state.
  h.heartbeat(std::to_string(kStatusNow - 3));
  test::write_file(h.config / "courier-health.json",
                   R"({"consecutive_capsule_sync_failures":3,"updated_at":"2027-01-15T08:00:00Z"})");
  const RunnerHealthSnapshot s = collect_runner_health(h.context(), scope_of(kPairA));
  // Three failures reach the default threshold of 3, so the limit itself already counts as
  // degraded.
  EXPECT_EQ(state_of(s), "i_cloud_degraded");
  // The record's time is passed on as text: it keeps its "Z" ending, where times formatted by the
  // program end in "+00:00".
  EXPECT_EQ(s.pairing_status.state.since, "2027-01-15T08:00:00Z");
  EXPECT_EQ(s.pairing_status.state.attempts, 3u);
  EXPECT_FALSE(s.pairing_status.snapshot_stale);
}

// ------------------------------------------------------------------ pairing lane

// Sources over fixed answers: the account store's pairs, Link couriers and acknowledgements.
struct FakeLinks {
  // Has to be spelled out, because the constructor below suppresses the implicit default one that
  // FakeLinks{} relies on.
  FakeLinks() = default;
  explicit FakeLinks(std::vector<std::string> ids) : pairs(std::move(ids)) {}

  std::vector<std::string> pairs;
  std::vector<std::string> drive_pairs;  // the Google Drive store's
  std::map<std::string, PairLinkCourier> couriers;
  std::map<std::string, std::vector<uint64_t>> acks;
  Value drive;

  // No lane file, no iCloud store, a secret store that answers.
  StatusSources sources(const std::optional<PairingScope>& scope) const {
    // Starts from the runner's own key store and replaces just the two questions the tests steer:
    // the current scope and the account store's pairs.
    DeviceLinkKeyStore device_link = runner_key_store();
    // This and the other lambdas capture copies, because the sources often outlive a temporary
    // FakeLinks{}. It also means that a field changed after sources() was called has no effect on
    // the sources already made, so tests fill the fields first.
    device_link.pairing_scope = [scope]() -> Result<std::optional<PairingScope>> { return scope; };
    device_link.account_store_pairs = [pairs = pairs] {
      std::vector<core::PairKeyMaterial> out;
      // Only the id is filled in. These entries make a pair listed; they give it no key with which
      // a capsule could be opened.
      for (const auto& id : pairs) out.push_back(core::PairKeyMaterial{.pair_id = id});
      return out;
    };
    return StatusSources(
        test::test_model_access(), std::move(device_link),
        [drive_pairs = drive_pairs] { return drive_pairs; }, [drive = drive] { return drive; },
        [] { return StatusDriveLaneFile{}; },
        [couriers = couriers](std::string_view id) {
          // A pair the test did not describe gets a default PairLinkCourier instead of an error,
          // so tests that do not care about couriers can leave the map empty.
          auto it = couriers.find(std::string(id));
          return it == couriers.end() ? PairLinkCourier{} : it->second;
        },
        [acks = acks](std::string_view id) {
          // An unknown pair has an empty list of acknowledgements, which the lane turns into a
          // null link_generation.
          auto it = acks.find(std::string(id));
          return it == acks.end() ? std::vector<uint64_t>{} : it->second;
        },
        []() -> std::optional<ICloudDeviceLinks> { return std::nullopt; },
        []() -> std::optional<std::string> { return std::nullopt; });
  }
};

// extra lands just before the closing brace, so it must begin with a comma. It can also repeat a
// key that is already there, which is how the "code twice" row is made.
std::string refusal(const std::string& code, const std::string& extra = "") {
  return R"({"schema":"vorn.pairing_refusal/1","pairing_id":"p","code":")" + code +
         R"(","observed_at":"2027-01-15T08:00:00Z","detail":"d","runner_has_scope":true,)"
         R"("remedy":"r","runner_build":"179")" + extra + "}";
}

// The keys come out in the object's own order, and the comparisons are against ordered lists, so a
// reordered report fails as well as one with a missing key.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST(PairingLane, RefusalRecordTable) {
  // One bad field voids the whole record. A code given twice is refused even when both values
  // agree, and so is a code outside the known set. Extra keys and a null host label do no harm,
  // and the array form carries the same fields by position. The "scope flag as text" row swaps the
  // four characters of true for a quoted "y".
  const struct {
    const char* name;
    std::string text;
    const char* status;
    // nullptr marks the rows where no refusal may be shown at all, matching the MISSING_OR_INVALID
    // status beside it.
    const char* code;
  } rows[] = {
      {"wrong_pairing", refusal("wrong_pairing"), "READ", "wrong_pairing"},
      {"with host label", refusal("already_paired", R"(,"host_label":"Mac")"), "READ",
       "already_paired"},
      {"null host label, extra key", refusal("unusable", R"(,"host_label":null,"more":1)"), "READ",
       "unusable"},
      {"array form",
       R"(["s","p","cannot_unseal","2027-01-15T08:00:00Z","d",false,"r","179"])", "READ",
       "cannot_unseal"},
      {"unknown code", refusal("other"), "MISSING_OR_INVALID", nullptr},
      {"code twice", refusal("unusable", R"(,"code":"unusable")"), "MISSING_OR_INVALID", nullptr},
      {"code a number",
       R"({"schema":"s","pairing_id":"p","code":1,"observed_at":"t","detail":"d","runner_has_scope":true,"remedy":"r","runner_build":"b"})",
       "MISSING_OR_INVALID", nullptr},
      {"code missing",
       R"({"schema":"s","pairing_id":"p","observed_at":"t","detail":"d","runner_has_scope":true,"remedy":"r","runner_build":"b"})",
       "MISSING_OR_INVALID", nullptr},
      {"scope flag as text", refusal("unusable").replace(refusal("unusable").find("true"), 4, "\"y\""),
       "MISSING_OR_INVALID", nullptr},
      {"not UTF-8", std::string("{\"schema\":\"\xff\"}"), "MISSING_OR_INVALID", nullptr},
  };
  for (const auto& r : rows) {
    StatusHome h;
    fs::create_directories(h.watch / "pairing");
    test::write_file(h.watch / "pairing" / (kPairA + ".refusal.json"), r.text);
    FakeLinks links{{kPairA}};
    // With a single pair listed, the status folded over the pairs equals that pair's own, so the
    // same expected value is checked at both levels.
    const Value lane = pairing_lane_health(h.context(), links.sources(scope_of(kPairA)),
                                           scope_of(kPairA), h.watch,
                                           unconnected_drive_lane_snapshot(h.context()));
    const Value& entry = lane.find("pairs")->as_array().at(0);
    EXPECT_EQ(entry.find("lane_read_status")->as_string(), r.status) << r.name;
    EXPECT_EQ(lane.find("lane_read_status")->as_string(), r.status) << r.name;
    if (r.code) {
      // The code and time are read at the top level of the lane, not inside the pair's entry, so
      // this also checks that the refusal is lifted out of the pairs list.
      EXPECT_EQ(*lane.find("last_refusal_code"), Value(r.code)) << r.name;
      EXPECT_EQ(*lane.find("last_refusal_at"), Value("2027-01-15T08:00:00Z")) << r.name;
    } else {
      EXPECT_TRUE(lane.find("last_refusal_code")->is_null()) << r.name;
    }
  }
}

TEST(PairingLane, NoScopeAndEmptyStore) {
  StatusHome h;
  const Value drive = unconnected_drive_lane_snapshot(h.context());
  // With no scope and no linked pair the lane takes its short form. Exactly three keys are
  // expected, so the pairs and refusal fields are absent here and not null.
  const Value none = pairing_lane_health(h.context(), FakeLinks{}.sources(std::nullopt),
                                         std::nullopt, h.watch, drive);
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"paired", "scoped", "drive_lane"}));
  EXPECT_EQ(*none.find("paired"), Value(false));

  // This scope exists but its pair id is empty. The lane then takes its long form with an empty
  // pairs list, and the refusal fields are present and null.
  PairingScope nameless;
  const Value empty = pairing_lane_health(h.context(), FakeLinks{}.sources(nameless), nameless,
                                          h.watch, drive);
  EXPECT_TRUE(empty.find("pairs")->as_array().empty());
  for (const char* key : {"pairing_id", "last_refusal_at", "last_refusal_code", "last_refusal_detail"}) {
    EXPECT_TRUE(empty.find(key)->is_null()) << key;
  }
  // Folding over no pairs gives the lowest-ranking status, not READ.
  EXPECT_EQ(*empty.find("lane_read_status"), Value("MISSING_OR_INVALID"));
  EXPECT_EQ(*empty.find("scoped"), Value(false));
  EXPECT_EQ(*empty.find("drive_lane"),
            Value(Object{{"state", Value("not_configured")}, {"detail", Value(nullptr)}}));
}

// The pairs are every link store's: the account store's, then the Google Drive store's that are
// not among them; a phone linked only through Google Drive makes the Mac paired without a scope.
TEST(PairingLane, PairsOfBothStores) {
  // The rows vary the two stores and the scope separately, because being paired follows from
  // either a scope or a linked pair: "Drive only, no scope" is paired, and only the row with
  // neither is not.
  struct Row {
    const char* name;
    std::vector<std::string> icloud, drive;
    bool scoped;
    bool paired;
    std::vector<std::string> listed;
  };
  // In the second row the account store has pair-a, and Drive has pair-c, pair-a, pair-b. The
  // result is pair-a, pair-c, pair-b: the repeat is dropped and Drive's own order is kept, not
  // sorted.
  const std::vector<Row> rows = {
      {"iCloud only", {"pair-a"}, {}, true, true, {"pair-a"}},
      {"Drive pairs follow, once each", {"pair-a"}, {"pair-c", "pair-a", "pair-b"}, true, true,
       {"pair-a", "pair-c", "pair-b"}},
      {"Drive only, no scope", {}, {"pair-d"}, false, true, {"pair-d"}},
      {"no pair, no scope", {}, {}, false, false, {}},
  };
  StatusHome h;
  const Value drive = unconnected_drive_lane_snapshot(h.context());
  for (const Row& r : rows) {
    FakeLinks links;
    links.pairs = r.icloud;
    links.drive_pairs = r.drive;
    // Set in every row, but it only shows in the one that lists pair-d.
    links.couriers["pair-d"] = {NamedCourier::GoogleDrive, LinkFoundIn::GoogleDrive};
    const std::optional<PairingScope> scope = r.scoped ? scope_of(kPairA) : std::nullopt;
    // linked_pair_ids and the lane's pairs array must give the same ids in the same order, so both
    // are held against r.listed.
    EXPECT_EQ(linked_pair_ids(links.sources(scope)), r.listed) << r.name;
    const Value lane = pairing_lane_health(h.context(), links.sources(scope), scope, h.watch, drive);
    EXPECT_EQ(*lane.find("paired"), Value(r.paired)) << r.name;
    if (!r.paired) {
      // find returns a null pointer for a key that is not there, so the unpaired lane has no pairs
      // array at all. The continue below keeps the loop after it from dereferencing that pointer.
      EXPECT_EQ(lane.find("pairs"), nullptr) << r.name;
      continue;
    }
    std::vector<std::string> ids;
    for (const Value& entry : lane.find("pairs")->as_array()) {
      ids.push_back(entry.find("pairing_id")->as_string());
      if (ids.back() == "pair-d") {
        EXPECT_EQ(*entry.find("courier"), Value("Google Drive")) << r.name;
      }
    }
    EXPECT_EQ(ids, r.listed) << r.name;
  }
}

TEST(PairingLane, AnUnsafePairIdReadsNothingOutsideThePairingFolder) {
  StatusHome h;
  // "../x" would name <watch>/x.refusal.json.
  fs::create_directories(h.watch / "pairing");
  // The planted record is a valid one, lying where the raw id would lead. If the id were used as a
  // file name unchanged, the entry would say READ with code wrong_pairing. The pairing folder
  // exists so that the ".." in such a path could resolve.
  test::write_file(h.watch / "x.refusal.json", refusal("wrong_pairing"));
  FakeLinks links{{"../x"}};
  const Value lane = pairing_lane_health(h.context(), links.sources(scope_of("../x")),
                                         scope_of("../x"), h.watch,
                                         unconnected_drive_lane_snapshot(h.context()));
  const Value& entry = lane.find("pairs")->as_array().at(0);
  EXPECT_EQ(*entry.find("lane_read_status"), Value("MISSING_OR_INVALID"));
  EXPECT_TRUE(entry.find("last_refusal_code")->is_null());
}

TEST(PairingLane, ALateReadIsTimedOutAndWinsTheFold) {
  StatusHome h;
  // A `cat` that never finishes: the bounded reader's deadline passes.
  test::TempDir tools("kibo-status-tools");
  // With exec, sleep takes over the shell's process instead of running as its child, so ending
  // that one process is enough to end the wait.
  test::write_file(tools.path() / "cat", "#!/bin/sh\nexec sleep 5\n");
  // The written file needs its execute bit before it can be run as a tool.
  fs::permissions(tools.path() / "cat", fs::perms::owner_all);
  fs::create_directories(h.watch / "pairing");
  test::write_file(h.watch / "pairing" / (kPairA + ".refusal.json"), refusal("unusable"));
  test::write_file(h.watch / "pairing" / (kPairB + ".refusal.json"), refusal("unusable"));
  h.t.set_tool_dir(tools.path());
  FakeLinks links{{kPairA, kPairB}};
  const Value lane = pairing_lane_health(h.context(), links.sources(scope_of(kPairA)),
                                         scope_of(kPairA), h.watch,
                                         unconnected_drive_lane_snapshot(h.context()));
  EXPECT_EQ(*lane.find("lane_read_status"), Value("TIMED_OUT"));
  // A late read must not leave a code behind, even though the file holds "unusable".
  EXPECT_TRUE(lane.find("last_refusal_code")->is_null());

  // One pair read, one late: the fold is TIMED_OUT whatever the order.
  test::write_file(tools.path() / "cat",
                   "#!/bin/sh\ncase \"$1\" in *" + kPairB + "*) exec sleep 5;; esac\nexec /bin/cat \"$@\"\n");
  // The new script delays only when the path it is given contains kPairB and hands every other
  // file to the real /bin/cat, so kPairA reads normally.
  h.t.set_tool_dir(tools.path());
  // Both orders are run because a fold that kept the first or the last status would pass with one
  // of them and fail with the other.
  for (const auto& order : {std::vector<std::string>{kPairA, kPairB}, {kPairB, kPairA}}) {
    FakeLinks mixed{order};
    const Value lane = pairing_lane_health(h.context(), mixed.sources(scope_of(kPairA)),
                                           scope_of(kPairA), h.watch,
                                           unconnected_drive_lane_snapshot(h.context()));
    const Array& pairs = lane.find("pairs")->as_array();
    // Picks out kPairA's entry, which sits first or second depending on the order under test.
    EXPECT_EQ(*pairs[order[0] == kPairA ? 0 : 1].find("lane_read_status"), Value("READ"));
    EXPECT_EQ(*lane.find("lane_read_status"), Value("TIMED_OUT"));
  }
  // A missing file is MISSING_OR_INVALID, and READ wins over it.
  FakeLinks read_and_missing{{"nosuchpair", kPairA}};
  // Together with the loop above this fixes the ranking: TIMED_OUT over READ, and READ over
  // MISSING_OR_INVALID. "nosuchpair" has no record on disk and comes first, so READ has to replace
  // a status already folded in.
  EXPECT_EQ(*pairing_lane_health(h.context(), read_and_missing.sources(scope_of(kPairA)),
                                 scope_of(kPairA), h.watch,
                                 unconnected_drive_lane_snapshot(h.context()))
                 .find("lane_read_status"),
            Value("READ"));
}

TEST(PairingLane, CouriersGenerationsAndTheDriveLane) {
  StatusHome h;
  FakeLinks links{{kPairA, kPairB}};
  // A link found in both stores has no single courier: "courier" is null, courier_split is true,
  // and the iCloud label does not count as wrong.
  links.couriers[kPairA] = {NamedCourier::ICloud, LinkFoundIn::Both};
  links.couriers[kPairB] = {NamedCourier::ICloud, LinkFoundIn::GoogleDrive};
  // The generation reported from {2, 3} is 3. kPairB has no acknowledgements and must show null,
  // not 0, so that "none yet" is not taken for a generation.
  links.acks[kPairA] = {2, 3};
  links.drive = Value(Object{{"connected", Value(true)},
                             {"reconnect_required", Value(true)},
                             {"state", Value("reconnect_needed")}});
  // The scope is passed without its seed. The lane still names the pair in pairing_id, but
  // "scoped" is false, so the two fields must not be treated as one fact.
  const Value lane = pairing_lane_health(h.context(), links.sources(scope_of(kPairA, false)),
                                         scope_of(kPairA, false), h.watch, links.drive);
  const Array& pairs = lane.find("pairs")->as_array();
  // The indexing below needs two entries, hence an ASSERT.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_TRUE(pairs[0].find("courier")->is_null());
  EXPECT_EQ(*pairs[0].find("courier_split"), Value(true));
  EXPECT_EQ(*pairs[0].find("courier_label_disagrees"), Value(false));
  EXPECT_EQ(*pairs[0].find("link_generation"), Value(3));
  // "courier" tells where the link was found and courier_label what it calls itself. Here the link
  // lies in Google Drive but is labelled iCloud, so both are shown and the disagreement is
  // flagged.
  EXPECT_EQ(*pairs[1].find("courier"), Value("Google Drive"));
  EXPECT_EQ(*pairs[1].find("courier_label"), Value("iCloud"));
  EXPECT_EQ(*pairs[1].find("courier_label_disagrees"), Value(true));
  EXPECT_TRUE(pairs[1].find("link_generation")->is_null());
  EXPECT_EQ(*lane.find("scoped"), Value(false));  // no seed
  EXPECT_EQ(*lane.find("pairing_id"), Value(kPairA));
  // A required reconnect outweighs connected being true: the lane is "unavailable", and the
  // snapshot's state is repeated in the detail text.
  EXPECT_EQ(*lane.find("drive_lane"),
            Value(Object{{"state", Value("unavailable")},
                         {"detail", Value("Google Drive needs to be reconnected on this Mac "
                                          "(state: reconnect_needed)")}}));
  links.drive = Value(Object{{"connected", Value(true)}, {"reconnect_required", Value(false)}});
  // The snapshot goes through drive_lane_notice and then drive_lane_view, the same two steps apart
  // from the lane report. With no reconnect needed it counts as configured, even without a state
  // field.
  EXPECT_EQ(*drive_lane_view(drive_lane_notice(links.drive)).find("state"), Value("configured"));
}

TEST(PairingLane, LabelDisagreementTable) {
  using N = NamedCourier;
  using F = LinkFoundIn;
  // A label disagrees only when the link was found in the other store alone. Found in both, found
  // nowhere, or carrying no name gives no contradiction to report.
  const struct { N named; F found; bool disagrees; } rows[] = {
      {N::GoogleDrive, F::ICloud, true},  {N::ICloud, F::GoogleDrive, true},
      {N::ICloud, F::ICloud, false},      {N::GoogleDrive, F::Both, false},
      {N::ICloud, F::Nowhere, false},     {N::None, F::GoogleDrive, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(courier_label_disagrees(r.named, r.found), r.disagrees);
  }
}

// ------------------------------------------------------------------ keys

const std::string kA(kKeyTextA);
const std::string kB(kKeyTextB);

TEST(ProviderKeys, ReasonTableEveryRow) {
  // Used whenever a key is there but no route resolves, whether the key is a synced capsule that
  // opens or a fallback.
  const std::string no_route = "key present but no model route resolves \u2014 see model_route.reason";
  // A capsule that opens comes first and hides the fallback. Without any usable key the route
  // makes no difference, so those texts repeat for route true and false. "opens" means nothing
  // without a capsule: the row false, true, false, true still reads as no key synced.
  const struct {
    bool capsule, opens, fallback, route;
    std::string reason;
  } rows[] = {
      {true, true, false, true, "ok \u2014 synced key present, usable, and a model route resolves"},
      {true, true, true, true, "ok \u2014 synced key present, usable, and a model route resolves"},
      {true, true, true, false, no_route},
      {true, false, false, true, "This provider key can no longer be used. " + kA + kB},
      {true, false, false, false, "This provider key can no longer be used. " + kA + kB},
      {true, false, true, false, no_route},
      {true, false, true, true,
       "synced key can't be used, but a key saved on this Mac (or an env-var key) is set and a "
       "model route resolves"},
      {false, false, false, false, "No key has been synced for this provider. " + kA},
      {false, true, false, true, "No key has been synced for this provider. " + kA},
      {false, false, true, true,
       "ok \u2014 no synced key, but a key saved on this Mac (or an env-var key) is set and a "
       "model route resolves"},
      {false, false, true, false, no_route},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(provider_key_reason(r.capsule, r.opens, r.fallback, r.route), r.reason)
        << r.capsule << r.opens << r.fallback << r.route;
  }
}

// The result refers into the report, so the report has to stay alive while the entry is in use.
const Value& entry_for(const ProviderKeyReport& report, std::string_view provider) {
  for (const Value& e : report.providers) {
    if (e.find("provider")->as_string() == provider) return e;
  }
  // A reference must refer to something even when the provider is not found. The static null value
  // outlives the call, and ADD_FAILURE records the miss without needing to leave the function.
  static const Value none;
  ADD_FAILURE() << "no entry " << provider;
  return none;
}

// A catalog of one chat model for the provider, fetched just now.
void warm_catalog(const StatusHome& h, const std::string& provider) {
  core::ProviderCatalog catalog;
  catalog.schema = std::string(core::kModelCatalogSchema);
  catalog.provider = provider;
  // One minute old by the test clock, which is recent enough that a refresh does not fetch it
  // again. The model id is the same for whichever provider the caller names.
  catalog.fetched_at = time::format_rfc3339(time::Timestamp::from_unix_seconds(kStatusNow - 60));
  core::DiscoveredModel model;
  model.id = "gpt-4o";
  catalog.models = {model};
  const fs::path file = core::catalog_file_path(h.config / "model_catalog", provider);
  fs::create_directories(file.parent_path());
  test::write_file(file, core::write_provider_catalog(catalog));
}

TEST(ProviderKeys, EntriesOverRealFiles) {
  StatusHome h;
  // Two keys but only one catalog: openai has both a key and a route, deepseek has a key alone.
  // That separates "has a key" from "usable".
  h.t.set_env("KIBO_OPENAI_API_KEY", "sk-env-openai");
  h.t.set_env("KIBO_DEEPSEEK_API_KEY", "sk-env-deepseek");
  warm_catalog(h, "openai");
  // A capsule file for anthropic that no pair can open.
  const fs::path capsule = core::capsule_file_path(h.config, std::nullopt, "anthropic");
  fs::create_directories(capsule.parent_path());
  // "{}" is there but cannot be opened. It shows that capsule_present goes by the file while
  // unseals goes by its content.
  test::write_file(capsule, "{}");

  // Both modes must agree on these results. They differ only in whether the missing deepseek
  // catalog is looked for on the network.
  for (CatalogMode mode : {CatalogMode::Offline, CatalogMode::Refresh}) {
    const ProviderKeyReport report =
        provider_key_health(h.context(), FakeLinks{}.sources(std::nullopt), std::nullopt, mode);
    // Each known provider gets an entry, including those with no key, so a reader of the report
    // can tell "no key" from "not supported".
    EXPECT_EQ(report.providers.size(), known_provider_ids(h.context()).size());
    // Only openai counts. deepseek has a key but no route, and anthropic's capsule does not open.
    EXPECT_EQ(report.usable_key_count, 1u);
    for (const Value& e : report.providers) EXPECT_EQ(*e.find("env_aliases"), Value(Array{}));

    const Value& openai = entry_for(report, "openai");
    EXPECT_EQ(*openai.find("usable"), Value(true));
    EXPECT_EQ(*openai.find("env_fallback"), Value(true));
    EXPECT_EQ(*openai.find("env_var"), Value("KIBO_OPENAI_API_KEY"));
    EXPECT_EQ(*openai.find("model_route")->find("resolved_id"), Value("gpt-4o"));
    EXPECT_EQ(*openai.find("reason"),
              Value("ok \u2014 no synced key, but a key saved on this Mac (or an env-var key) is "
                    "set and a model route resolves"));

    // A key but no catalog: the choice fails (offline: none on disk; refresh: the fetch fails).
    const Value& deepseek = entry_for(report, "deepseek");
    // With a key but no catalog the model_route is an object that says why it failed. Without a
    // usable key, as for anthropic and xai below, no route is tried and the field is null.
    EXPECT_EQ(*deepseek.find("usable"), Value(false));
    EXPECT_EQ(*deepseek.find("model_route")->find("usable"), Value(false));
    EXPECT_TRUE(deepseek.find("model_route")->find("reason")->is_string());

    const Value& anthropic = entry_for(report, "anthropic");
    EXPECT_EQ(*anthropic.find("capsule_present"), Value(true));
    EXPECT_EQ(*anthropic.find("unseals"), Value(false));
    EXPECT_TRUE(anthropic.find("model_route")->is_null());
    EXPECT_EQ(*anthropic.find("reason"),
              Value("This provider key can no longer be used. " + kA + kB));

    const Value& xai = entry_for(report, "xai");
    EXPECT_EQ(*xai.find("usable"), Value(false));
    EXPECT_TRUE(xai.find("model_route")->is_null());
    EXPECT_EQ(*xai.find("reason"), Value("No key has been synced for this provider. " + kA));
  }
  // The offline choice sent nothing; the refresh asked for deepseek's models only.
  for (const auto& request : h.t.http().requests()) {
    // openai must not appear among the requests even though it has a key, because its catalog on
    // disk is recent.
    EXPECT_NE(request.url.find("deepseek"), std::string::npos) << request.url;
  }
}

TEST(ProviderKeys, CapsulePlacesInOrder) {
  // Only kPairB is a listed pair, so a scope for kPairA plays the part of a pairing that the
  // account store does not list.
  const std::vector<core::PairKeyMaterial> listed{core::PairKeyMaterial{.pair_id = kPairB}};
  const struct {
    const char* name;
    // Three cases in one field: nullopt plants no file, "" plants the bare file outside any pair's
    // folder, and a pair id plants it in that pair's folder.
    std::optional<std::string> file_ns;  // where the one capsule file lies
    std::optional<PairingScope> scope;
    // The bare file counts without a scope or with an unlisted one, but not for a listed scope,
    // which has a place of its own. A listed pair's file counts even under another scope, while an
    // unlisted pair's file needs its own scope.
    bool found;
  } rows[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"listed scope's own file", kPairB, scope_of(kPairB), true},
      {"unlisted scope: its file", kPairA, scope_of(kPairA), true},
      {"unlisted scope: the bare file", "", scope_of(kPairA), true},
      {"listed scope: the bare file does not count", "", scope_of(kPairB), false},
      {"no scope: the bare file", "", std::nullopt, true},
      {"no scope: a listed pair's file", kPairB, std::nullopt, true},
      {"another scope: a listed pair's file", kPairB, scope_of(kPairA), true},
      {"an unlisted pair's file without its scope", kPairA, std::nullopt, false},
  };
  for (const auto& r : rows) {
    test::TempDir dir("kibo-capsule-places");
    if (r.file_ns) {
      // capsule_file_path takes nullopt for the bare place, so the table's empty text has to be
      // turned into it here.
      const std::optional<std::string> ns =
          r.file_ns->empty() ? std::nullopt : std::optional<std::string>(*r.file_ns);
      const fs::path file = core::capsule_file_path(dir.path(), ns, "openai");
      fs::create_directories(file.parent_path());
      test::write_file(file, "{}");
    }
    EXPECT_EQ(list_provider_capsules(dir.path(), r.scope, listed, "openai"), r.found) << r.name;
  }
}

TEST(ProviderKeys, OrphanNamespaces) {
  test::TempDir a("kibo-orphans-a");
  test::TempDir b("kibo-orphans-b");
  // Creates the namespace folder along with the file, so each call below describes one folder
  // under keys/.
  auto put = [](const fs::path& root, const std::string& ns, const std::string& file) {
    fs::create_directories(root / "keys" / ns);
    test::write_file(root / "keys" / ns / file, "{}");
  };
  // A folder without a capsule file is not a namespace with keys and must stay out of the result.
  put(a.path(), "note-only", "README.txt");
  // The same namespace is put under both roots, and the result lists it once.
  put(a.path(), "lost-pair", "openai.capsule.json");
  put(b.path(), "lost-pair", "anthropic.capsule.json");
  // On disk the folder is called known_pair, while the caller passes the id known.pair. The search
  // has to apply the same mapping to the ids it is given, or a known pair would show up as an
  // orphan.
  put(a.path(), ident::safe_file_component("known.pair"), "openai.capsule.json");
  put(b.path(), "zz-other", "xai.capsule.json");
  fs::create_directories(b.path() / "target");
  test::write_file(b.path() / "target" / "openai.capsule.json", "{}");
  // The folder behind the link does hold a capsule, so "linked" missing from the result shows that
  // symbolic links are not followed.
  fs::create_symlink(b.path() / "target", b.path() / "keys" / "linked");
  // A capsule lying directly in keys/ belongs to no namespace and is passed over.
  test::write_file(a.path() / "keys" / "stray.capsule.json", "{}");

  // The third root does not exist; it must add nothing and must not make the search fail.
  EXPECT_EQ(find_orphan_key_namespaces({a.path(), b.path(), a.path() / "missing"}, {"known.pair"}),
            (std::vector<std::string>{"lost-pair", "zz-other"}));
}

TEST(ProviderKeys, ProbeOutcomes) {
  using O = ProviderHealthProbe::Outcome;
  auto probe = [](bool ok, std::string source, std::optional<std::string> cls) {
    core::CompletionProbe p;
    p.ok = ok;
    p.key_source = std::move(source);
    p.error_class = std::move(cls);
    return p;
  };
  // The key source is looked at before the error class: "auth" with source "none" means there was
  // no usable key, while "auth" with a capsule means the key was rejected. A failure with a key
  // but no class also falls to Rejected.
  const struct { core::CompletionProbe p; O outcome; } rows[] = {
      {probe(true, "device-link-v4-capsule", std::nullopt), O::Ok},
      {probe(false, "none", "auth"), O::NoUsableKey},
      {probe(false, "none", std::nullopt), O::NoUsableKey},
      {probe(false, "device-link-v4-capsule", std::nullopt), O::Rejected},
      {probe(false, "device-link-v4-capsule", "timeout"), O::Timeout},
      {probe(false, "device-link-v4-capsule", "transport"), O::TransportError},
      {probe(false, "device-link-v4-capsule", "auth"), O::Rejected},
  };
  for (const auto& r : rows) EXPECT_EQ(classify_probe(r.p), r.outcome) << r.p.key_source;

  StatusHome h;
  int probes = 0;
  // Captures by reference, so both the counter and the probe helper have to outlive it. The count
  // is what shows whether the probe ran at all.
  CapsuleProbe counting = [&](const core::PairKeyMaterial&, std::string_view, std::string_view,
                              std::string_view) {
    ++probes;
    core::CompletionProbe p = probe(false, "device-link-v4-capsule", "transport");
    p.duration_ms = 17;
    return p;
  };
  auto failed = probe_pair_provider_health(
      h.context(), counting,
      [] { return Result<core::PairKeyMaterial>(err(std::string("revoked"))); }, kPairA, "openai",
      "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "pair key: revoked");
  // When the pair key cannot be had, the call fails before any probe is sent, and the cause comes
  // back with "pair key: " in front.
  EXPECT_EQ(probes, 0);
  auto done = probe_pair_provider_health(
      h.context(), counting, [] { return Result<core::PairKeyMaterial>(core::PairKeyMaterial{}); },
      kPairA, "openai", "m");
  // A probe that failed is still a successful call: the outcome, duration and class travel in the
  // value, and the error side is kept for the missing pair key.
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, O::TransportError);
  EXPECT_EQ(done->duration_ms, 17u);
  EXPECT_EQ(done->error_class, "transport");
  // The time comes from the context's clock, not from the probe, so it is exactly kStatusNow.
  EXPECT_EQ(done->checked_at, "2027-01-15T08:00:00+00:00");
  auto skipped = skip_provider_health_probe({}, kPairA, "openai", "m");
  // Skipping is a normal result with the outcome NotProbed and a note, not an error.
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->outcome, O::NotProbed);
  EXPECT_EQ(skipped->note, "provider health is checked on the probe pass");
}

// ------------------------------------------------------------------ service helpers

TEST(ServiceHelpers, SafeFileComponentTable) {
  // One underscore replaces each character, not each byte: the two bytes of é and the four of the
  // emoji become one each. Different inputs can meet in one name, since a.b, a/b, "a b" and a_b
  // all give a_b. Dots are replaced too, so "../x" cannot climb out of a folder.
  const struct { std::string in, out; } rows[] = {
      {"", ""},
      {"abc-XYZ-019", "abc-XYZ-019"},
      {"a.b", "a_b"},
      {"a/b", "a_b"},
      {"../x", "___x"},
      {"a_b", "a_b"},
      {"caf\u00e9", "caf_"},
      {"a b", "a_b"},
      {"\U0001F600x", "_x"},
  };
  for (const auto& r : rows) EXPECT_EQ(ident::safe_file_component(r.in), r.out) << r.in;
}

TEST(ServiceHelpers, SystemHostOverFakeTools) {
  StatusHome h;
  test::TempDir tools("kibo-service-tools");
  // The script writes to both output streams and exits with 113, so one run covers the exit
  // status, the merged text and the passing of arguments; $2 is the second entry of the list, the
  // service name.
  test::write_file(tools.path() / "launchctl",
                   "#!/bin/sh\necho \"Could not find service \\\"$2\\\"\"; echo oops >&2; exit 113\n");
  fs::permissions(tools.path() / "launchctl", fs::perms::owner_all);
  h.t.set_tool_dir(tools.path());
  const SystemServiceHost host(h.context());
  auto printed = host.run_launchctl({"print", "gui/501/net.example.none"});
  // The call itself succeeds because the tool could be started. Its exit status is reported in
  // success, so callers must check both levels.
  ASSERT_TRUE(printed);
  EXPECT_FALSE(printed->success);
  // Standard output comes first and standard error after it, in one text.
  EXPECT_EQ(printed->output, "Could not find service \"gui/501/net.example.none\"\noops\n");

  fs::create_symlink(h.t.root() / "nowhere", h.t.root() / "dangling");
  // The link exists but its target does not, so path_exists follows links and answers for the
  // target.
  EXPECT_FALSE(host.path_exists(h.t.root() / "dangling"));
  fs::create_symlink(h.watch, h.t.root() / "to-watch");
  EXPECT_TRUE(host.path_exists(h.t.root() / "to-watch"));

}

// A test double: what a procedure asks the host, in order.
class RecordingHost final : public ServiceHost {
 public:
  // Mutable because the interface's methods are const, yet each call has to be added to the list.
  mutable std::vector<std::string> calls;
  Result<LaunchctlOutcome> run_launchctl(const std::vector<std::string>& args) const override {
    // Only the first argument is recorded. at() throws on an empty list, so a call without
    // arguments does not pass unnoticed.
    calls.push_back("launchctl " + args.at(0));
    return LaunchctlOutcome{true, ""};
  }
  Result<bool> run_with_sudo(const std::vector<std::string>& args) const override {
    calls.push_back("sudo " + args.at(0));
    // A result that holds false, which is different from an error: the call worked and the answer
    // was no.
    return false;
  }
  bool path_exists(const fs::path& path) const override {
    // Only the last part of the path is kept, so expected lists do not depend on where the
    // temporary folder lies.
    calls.push_back("exists " + path.filename().string());
    return false;
  }
  Status unregister_controls_app() const override {
    calls.push_back("lsregister");
    return err(std::string("Could not unregister Vorn Controls from LaunchServices"));
  }
};

TEST(ServiceHelpers, ADoubleStandsInForTheSystem) {
  RecordingHost host;
  // The calls go through the base class, as a procedure that is given a ServiceHost would make
  // them.
  const ServiceHost& as_interface = host;
  EXPECT_TRUE(as_interface.run_launchctl({"print"})->success);
  // The star matters: it checks the bool inside the result. Without it the test would ask whether
  // there is a result at all, which is true here.
  EXPECT_FALSE(*as_interface.run_with_sudo({"rm"}));
  EXPECT_FALSE(as_interface.path_exists("/x/y"));
  // No star on this one, because the double returns an error and the status itself has to be
  // false.
  EXPECT_FALSE(as_interface.unregister_controls_app());
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"launchctl print", "sudo rm", "exists y", "lsregister"}));
}

// ------------------------------------------------------------------ the report

TEST(RunnerStatus, ANeverPairedMacWithoutKeys) {
  StatusHome h;
  // 29 s is the oldest whole second that still counts as alive, so runner_alive must be true.
  h.heartbeat(std::to_string(kStatusNow - 29));
  std::ostringstream errors;
  const Value report = build_runner_status(h.context(), FakeLinks{}.sources(std::nullopt), errors);
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(*report.find("usable_key_count"), Value(0));
  for (const Value& e : report.find("providers")->as_array()) {
    EXPECT_EQ(*e.find("usable"), Value(false));
  }
  // While the state is not healthy, the advice is the pairing state's own next action and not a
  // remark about keys. AdviceRules checks the same for a runner that has died.
  EXPECT_EQ(*report.find("advice"), *report.find("pairing_state")->find("next_action"));
  EXPECT_EQ(*report.find("pairing_lane")->find("paired"), Value(false));
  EXPECT_EQ(*report.find("runner")->find("runner_alive"), Value(true));
  EXPECT_EQ(*report.find("runner")->find("last_heartbeat_age_secs"), Value(29));
  // Without a beat file the section shrinks to these three keys; there is no state or age to show.
  EXPECT_EQ(keys_of(*report.find("lane_liveness")),
            (std::vector<std::string>{"observed", "stopped_by_user", "note"}));
  EXPECT_EQ(*report.find("corvane")->find("relay_status"), Value("no_claim"));
  EXPECT_EQ(*report.find("corvane")->find("claim_present"), Value(false));
  EXPECT_TRUE(report.find("update")->is_null());
  EXPECT_EQ(*report.find("serve_http"), Value(Object{{"running", Value(false)}}));
  // No overlay file means no age, given as null and not as 0, which would read as "just fetched".
  EXPECT_TRUE(report.find("pairing_thresholds")->find("overlay_cache_age_secs")->is_null());
  EXPECT_EQ(*report.find("pairing_thresholds")->find("source"), Value("compiled_defaults"));
  EXPECT_TRUE(h.t.http().requests().empty());  // no claim, no key: nothing on the network
  EXPECT_EQ(runner_status_text_of(report).back(), '\n');
}

// The report reads model catalogs through the program's model access: a catalog it fetches
// lands in the program's history, as every other catalog the program fetches does.
TEST(RunnerStatus, ACatalogTheReportFetchesIsRecordedInTheProgramsHistory) {
  StatusHome h;
  h.t.set_env("KIBO_OPENAI_API_KEY", "sk-env-openai");
  test::LoopbackHttpServer server;
  test::ProviderRedirect redirect{server};
  // Sends the program's provider requests to the loopback server. It must be in place before the
  // report is built, or the fetch would not reach the page queued below.
  h.t.http().forward_to(redirect);
  server.enqueue(test::openai_models_page({"gpt-4o"}));
  // Built from the same context, so its history lies in h.config, where the query at the end
  // looks.
  const ProgramServices program = program_services(h.context(), {}, {});

  std::ostringstream errors;
  const Value report = build_runner_status(
      h.context(),
      program_status_sources(h.context(), program.runner.model_access,
                             program.drive_lane.access()),
      errors);
  // The home has a key but no catalog on disk, so the report needs exactly one fetch. An ASSERT,
  // because the checks after it mean nothing if the fetch did not happen.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(*report.find("usable_key_count"), Value(1));
  // Looks at the database from outside with the sqlite3 tool, so the row has to be on disk. The
  // expected text is one line, so a second record would fail too.
  EXPECT_EQ(test::sqlite3_tool(core::backpack_db_path(h.config),
                               "SELECT wing, hall FROM memory_items;"),
            "model_catalog|openai\n");
}

TEST(RunnerStatus, AdviceRules) {
  // Each step adds to the same home and must change the advice, so the order below is the ranking
  // from weakest to strongest. Moving a step would change what it proves.
  StatusHome h;
  h.heartbeat(std::to_string(kStatusNow - 1));
  FakeLinks links{{kPairA}};
  // Made once and reused: the files and environment variables are read again on every build, so
  // the sources need no refresh between steps.
  const StatusSources sources = links.sources(scope_of(kPairA));
  std::ostringstream errors;

  // Healthy, nothing anywhere.
  EXPECT_EQ(*build_runner_status(h.context(), sources, errors).find("advice"),
            Value("No provider key has been synced to this Mac yet. " + kA));

  // An orphan namespace on disk.
  fs::create_directories(h.config / "keys" / "lost");
  // "lost" is not a listed pair, so its capsule counts as an orphan. The capsule written in the
  // next step lies under kPairA, which is listed.
  test::write_file(h.config / "keys" / "lost" / "openai.capsule.json", "{}");
  Value report = build_runner_status(h.context(), sources, errors);
  EXPECT_EQ(report.find("advice")->as_string().rfind(
                "Provider keys are waiting on this Mac for another pairing", 0),
            0u);
  EXPECT_EQ(*report.find("orphan_key_namespaces"), Value(Array{Value("lost")}));

  // A synced capsule that cannot be opened.
  const fs::path capsule = core::capsule_file_path(h.config, kPairA, "xai");
  fs::create_directories(capsule.parent_path());
  // The orphan folder is still there, so this also shows that a synced key that cannot be opened
  // outranks keys waiting for another pairing.
  test::write_file(capsule, "{}");
  EXPECT_EQ(*build_runner_status(h.context(), sources, errors).find("advice"),
            Value("None of your synced keys can be used right now. " + kA + kB));

  // A key, but no route (no catalog and no network).
  h.t.set_env("KIBO_XAI_API_KEY", "xai-key");
  // The unopened xai capsule is still on disk as well. A usable key from the environment moves the
  // advice on from the key to the missing route.
  EXPECT_EQ(build_runner_status(h.context(), sources, errors).find("advice")->as_string().rfind(
                "A provider key is available, but no model route resolves right now", 0),
            0u);

  // A key with a warm catalog.
  warm_catalog(h, "xai");
  EXPECT_EQ(build_runner_status(h.context(), sources, errors).find("advice")->as_string().rfind(
                "Ready: at least one provider key unseals", 0),
            0u);

  // Not healthy: the pairing status's next action.
  h.heartbeat(std::to_string(kStatusNow - 100));
  report = build_runner_status(h.context(), sources, errors);
  EXPECT_EQ(*report.find("advice"), *report.find("pairing_state")->find("next_action"));
  EXPECT_EQ(*report.find("runner")->find("runner_alive"), Value(false));
}

TEST(RunnerStatus, OverlayCacheAgeIsNullForAFutureTime) {
  StatusHome h;
  const fs::path overlay = h.config / "controls.overlay.json";
  // The content may be empty because only the file's modification time is under test.
  test::write_file(overlay, "");
  std::ostringstream errors;
  const auto at = [&](int64_t secs) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    // They have to be set by hand, because a newly written file carries the real time and not the
    // manual clock's.
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, overlay.c_str(), times, 0);
    // The lambda returns a copy of the value, made before the temporary report it points into is
    // destroyed.
    return *build_runner_status(h.context(), FakeLinks{}.sources(std::nullopt), errors)
                .find("pairing_thresholds")
                ->find("overlay_cache_age_secs");
  };
  // 40 s in the past gives 40. The same distance ahead gives null and not 0, unlike the heartbeat,
  // whose age is clamped.
  EXPECT_EQ(at(kStatusNow - 40), Value(40));
  EXPECT_TRUE(at(kStatusNow + 40).is_null());
}


// ------------------------------------------------------------------ the status command

// The command over a home whose program file is `installed` and whose running copy is `running`.
struct StatusRun {
  std::string out;
  // Kept beside the text because the command can fail after it has already printed part of the
  // overview.
  Result<void> result;
};

// Without a home argument the command looks in the test's own home. A test passes a function of
// its own to make that lookup fail.
StatusRun run_status(const StatusHome& h, const StatusSources& sources,
                     std::function<Result<fs::path>()> home = {}) {
  StatusCommandPlaces places;
  const fs::path bin = h.t.root() / "bin";
  fs::create_directories(bin);
  test::write_file(bin / "kibo-mcp", "#!/bin/sh\n");
  places.executable = [bin] { return std::optional<fs::path>(bin / "kibo-mcp"); };
  // The same path as the running program, so no difference between the installed and the running
  // copy gets into the output.
  places.installed = bin / "kibo-mcp";
  // Holds h by reference, which is fine because status_command is called and finished inside this
  // function.
  places.home_folder = home ? home : [&h] { return Result<fs::path>(h.t.home()); };
  std::ostringstream out;
  StatusRun run{"", status_command(h.context(), sources, places, out)};
  // Must follow the line above: the stream is empty until status_command has run.
  run.out = out.str();
  return run;
}

// The lines from the first that starts with `from` up to (not including) the first that starts
// with `to`.
std::string lines_between(const std::string& text, const std::string& from, const std::string& to) {
  // The line break in front makes the match start at the beginning of a line, so the same word
  // inside a line is not found. The very first line of the text can therefore not be a start.
  const size_t start = text.find("\n" + from);
  // If the start was not found, npos + 1 wraps round to 0 and the search simply runs from the
  // beginning; the next line then reports the failure.
  const size_t end = text.find("\n" + to, start + 1);
  if (start == std::string::npos || end == std::string::npos) return "<missing> " + text;
  // end points at the line break before the closing line, and the length takes that break in. For
  // "x\nLink: a\nKeys:" start is 1 and end is 9, which gives "Link: a\n".
  return text.substr(start + 1, end - start);
}

// A missing email or error class is written as null and not left out, so the keys are the same in
// every snapshot.
Value drive_snapshot(bool connected, bool reconnect, const std::string& state,
                     std::optional<std::string> email, std::optional<std::string> error_class) {
  return Value(Object{{"connected", Value(connected)},
                      {"reconnect_required", Value(reconnect)},
                      {"state", Value(state)},
                      {"email", email ? Value(*email) : Value(nullptr)},
                      {"last_error_class", error_class ? Value(*error_class) : Value(nullptr)}});
}

TEST(StatusCommand, LinkAttentionAndAndroidLines) {
  const std::string kNotReady =
      "Link:     iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same "
      "Apple Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try "
      "again.\n";
  // The fields are the pair id, the generation and the reason, in the order the Attention line
  // shows them.
  const LinkAttention stuck{kPairA, 4, "phone revoked the link"};
  const LinkAttention drive_stuck{kPairB, 2, "grant expired"};
  const std::string attention_a = "Attention: pair " + kPairA +
                                  " (generation 4): phone revoked the link (`kibo-mcp unlink " +
                                  kPairA + "`)\n";
  const std::string attention_b =
      "Attention: pair " + kPairB + " (generation 2): grant expired (`kibo-mcp unlink " + kPairB + "`)\n";
  // The phone count is a union of ids over both stores: kPairA in both is 1 phone, kPairA and
  // kPairB are 2. Attention entries are merged the same way, iCloud's first. A lane file whose
  // first field is false is left out completely, pairs and attention alike.
  const struct {
    const char* name;
    bool icloud;
    std::vector<std::string> icloud_pairs;
    std::vector<LinkAttention> icloud_attention;
    // The snapshot feeds the Android line and the lane file below feeds the count and the
    // attention entries, so a row can let the two differ.
    Value drive;
    StatusDriveLaneFile cache;
    std::string expected;
  } rows[] = {
      {"neither", false, {}, {}, drive_snapshot(false, false, "disconnected", {}, {}), {}, kNotReady},
      {"iCloud, nobody linked", true, {}, {}, drive_snapshot(false, false, "disconnected", {}, {}), {},
       "Link:     not linked -- run `kibo-mcp link` and scan the code with Vorn on your iPhone or "
       "Android phone\n"},
      {"same pair in both counts once", true, {kPairA}, {}, 
       drive_snapshot(true, false, "connected", "me@example.com", {}),
       {true, {kPairA}, {}},
       "Link:     linked to 1 phone\nAndroid:  Google Drive connected (me@example.com)\n"},
      {"a Drive-only phone without iCloud", false, {}, {},
       drive_snapshot(true, false, "connected", {}, {}), {true, {kPairB}, {}},
       "Link:     linked to 1 phone\nAndroid:  Google Drive connected (drive.appdata connected)\n"},
      {"two phones, attention in both lists once", true, {kPairA}, {stuck},
       drive_snapshot(true, false, "degraded", {}, "rate_limited"),
       {true, {kPairB}, {stuck, drive_stuck}},
       "Link:     linked to 2 phones\n" + attention_a + attention_b +
           "Android:  Google Drive degraded (drive.appdata connected; error=rate_limited)\n"},
      {"a lane file that is not connected shows no attention", true, {}, {},
       drive_snapshot(false, false, "disconnected", {}, {}), {false, {kPairB}, {drive_stuck}},
       "Link:     not linked -- run `kibo-mcp link` and scan the code with Vorn on your iPhone or "
       "Android phone\n"},
      {"reconnect wins over degraded", true, {}, {},
       drive_snapshot(true, false, "reconnect_needed", "me@example.com", "auth"), {},
       "Link:     not linked -- run `kibo-mcp link` and scan the code with Vorn on your iPhone or "
       "Android phone\nAndroid:  Google Drive reconnect needed (me@example.com -- open Vorn "
       "Controls and click Reconnect Google)\n"},
  };
  for (const auto& r : rows) {
    StatusHome h;
    StatusSources sources = FakeLinks{}.sources(std::nullopt);
    // Fields are replaced on the finished sources, which is how a test overrides answers that
    // FakeLinks fixes.
    sources.drive_lane_status = [drive = r.drive] { return drive; };
    sources.drive_lane_state = [cache = r.cache] { return cache; };
    // In the other rows the store stays absent, as FakeLinks leaves it. That alone gives the
    // "isn't ready" text, unless a phone is linked through Google Drive.
    if (r.icloud) {
      sources.icloud_device_store = [r]() -> std::optional<ICloudDeviceLinks> {
        ICloudDeviceLinks links;
        // Copies the list again, because the returned object may outlive the outer lambda's call.
        links.accepted_pair_ids = [ids = r.icloud_pairs] { return Result<std::vector<std::string>>(ids); };
        links.attention_pairs = [a = r.icloud_attention] {
          return Result<std::vector<LinkAttention>>(a);
        };
        return links;
      };
    }
    const StatusRun run = run_status(h, sources);
    EXPECT_TRUE(run.result) << r.name;
    EXPECT_EQ(lines_between(run.out, "Link:", "Keys:"), r.expected) << r.name;
  }
}

// The lane's and the store's texts (a pair id, a reason, the Google account) come from files
// other programs write: each is shown with its control characters written out.
TEST(StatusCommand, LinkTextsFromOutsideAreWrittenOut) {
  // The literals are split after \x07 and \x9B because a hex escape takes in every hex digit that
  // follows, so "\x07d" would be a different character. C2 9B is the UTF-8 form of the single
  // control character U+009B.
  const std::string hostile = "a\rb\x1b[2Kc\x07" "d\xC2\x9B" "2Je";
  const std::string written = R"(a\u{d}b\u{1b}[2Kc\u{7}d\u{9b}2Je)";
  const struct {
    const char* name;
    LinkAttention attention;
    std::string email;
  } rows[] = {
      {"attention pair id", {"pair" + hostile, 1, "stuck"}, "me@example.com"},
      {"attention reason", {kPairA, 1, "stuck" + hostile}, "me@example.com"},
      {"Android account label", {kPairA, 1, "stuck"}, "me" + hostile + "@example.com"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StatusHome h;
    StatusSources sources = FakeLinks{}.sources(std::nullopt);
    sources.drive_lane_status = [email = r.email] {
      return drive_snapshot(true, false, "connected", email, {});
    };
    // The first field must be true, or the attention entry would not be printed and its rows would
    // check nothing.
    sources.drive_lane_state = [a = r.attention] { return StatusDriveLaneFile{true, {}, {a}}; };
    const StatusRun run = run_status(h, sources);
    EXPECT_TRUE(run.result);
    // The raw forms are searched for in the whole output, so a text that is escaped in one line
    // but printed raw in another still fails.
    for (const std::string raw : {"\r", "\x1b", "\x07", "\xC2\x9B"}) {
      // PrintToString escapes the output in the failure message, so a failing run does not send
      // the control characters to the terminal.
      EXPECT_EQ(run.out.find(raw), std::string::npos) << ::testing::PrintToString(run.out);
    }
    EXPECT_NE(run.out.find(written), std::string::npos) << ::testing::PrintToString(run.out);
  }
}

TEST(StatusCommand, KeysLineAndAMissingHomeFolder) {
  StatusHome h;
  // Three combinations are set up: openai both saved here and synced, xai only saved, gemini only
  // synced. The Keys line must name the sources of each, saved first.
  ASSERT_TRUE(save_mac_key(h.context(), "openai", "sk-saved"));
  ASSERT_TRUE(save_mac_key(h.context(), "xai", "xai-saved"));
  const fs::path capsule = core::capsule_file_path(h.config, std::nullopt, "openai");
  fs::create_directories(capsule.parent_path());
  test::write_file(capsule, "{}");
  const fs::path gemini = core::capsule_file_path(h.config, std::nullopt, "gemini");
  // No folder is created for this one, because it shares openai's, made just above. The "{}" files
  // still show as "from your iPhone": this line goes by the file being there, not by whether it
  // opens.
  test::write_file(gemini, "{}");
  const StatusRun run = run_status(h, FakeLinks{}.sources(std::nullopt), [] {
    return Result<fs::path>(err(std::string("could not find your home folder (HOME unset?)")));
  });
  // The error is returned as it is, while everything printed before it stays in run.out.
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "could not find your home folder (HOME unset?)");
  const std::string keys =
      "Keys:     OpenAI (saved on this Mac, from your iPhone); xAI Grok (saved on this Mac); Google "
      "Gemini (from your iPhone)\n";
  // Guards the subtraction below: on a shorter output the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(run.out.size(), keys.size());
  // The overview stops right after the Keys line.
  EXPECT_EQ(run.out.substr(run.out.size() - keys.size()), keys) << run.out;
}

// Writes an app's configuration with the given server names and commands, and creates the folders
// on the way, so the app also counts as present on this Mac.
void register_in(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& servers) {
  Object map;
  for (const auto& [name, command] : servers) {
    map.push_back(name, Value(Object{{"command", Value(command)}, {"args", Value(Array{Value("serve")})}}));
  }
  fs::create_directories(file.parent_path());
  test::write_file(file, json::write(Value(Object{{"mcpServers", Value(std::move(map))}})));
}

TEST(StatusCommand, AiAppsAndOtherCopies) {
  // One and three copies cover both wordings, "copy is" and "copies are".
  for (int others : {1, 3}) {
    StatusHome h;
    const fs::path home = h.t.home();
    // Must name the same file that run_status creates and passes as the installed program;
    // otherwise Claude Desktop would be listed as running another copy.
    const std::string installed = (h.t.root() / "bin" / "kibo-mcp").string();
    register_in(home / "Library/Application Support/Claude/claude_desktop_config.json",
                {{"kibo-mcp", installed}});
    // An empty folder is enough for the app to be found.
    fs::create_directories(home / ".cursor");  // Cursor is here but not registered
    std::vector<std::pair<std::string, std::string>> old;
    for (int i = 0; i < others; ++i) {
      old.push_back({"kibo-old-" + std::to_string(i), "/opt/old" + std::to_string(i) + "/kibo-mcp"});
    }
    const fs::path windsurf = home / ".codeium/windsurf/mcp_config.json";
    // Windsurf ends up in two places: its entries run other copies, so it counts as not registered
    // and also supplies each line of the warning.
    register_in(windsurf, old);
    const StatusRun run = run_status(h, FakeLinks{}.sources(std::nullopt));
    ASSERT_TRUE(run.result);
    std::string expected =
        "AI apps:  Claude Desktop\n"
        "          found but not registered: Cursor, Windsurf -- run `kibo-mcp register`\n"
        "\n"
        "Warning:  " + std::to_string(others) + " other kibo-mcp cop" +
        (others == 1 ? "y is" : "ies are") +
        " registered; an app may start one of these instead of Quillmar Tallox for Mac:\n";
    // The warning keeps the order in which the entries stand in the configuration file.
    for (const auto& [name, command] : old) {
      expected += "  - Windsurf: \"" + name + "\" runs " + command + "  (" + windsurf.string() + ")\n";
    }
    expected +=
        "          `kibo-mcp register` repoints your apps; remove project and background-service "
        "entries by hand.\n";
    EXPECT_EQ(lines_between(run.out, "AI apps:", "Updates:"), expected) << run.out;
  }
}


// ------------------------------------------------------------------ the doctor's inputs

TEST(DoctorInputs, ProviderEntriesAndTheCatalogModeOfEachCaller) {
  StatusHome h;
  // openai and xai both have keys, but only xai has a catalog. The two findings therefore differ
  // only because of the route.
  h.t.set_env("KIBO_OPENAI_API_KEY", "sk-env-openai");
  h.t.set_env("KIBO_XAI_API_KEY", "xai-env");
  warm_catalog(h, "xai");
  StatusSources sources = FakeLinks{{kPairA}}.sources(scope_of(kPairA));
  // Makes the link name one store and live in the other, the contradiction that the drive_lane
  // finding has to report.
  sources.pair_link_courier = [](std::string_view) {
    return PairLinkCourier{NamedCourier::GoogleDrive, LinkFoundIn::ICloud};
  };

  // The cadence: nothing on the network; openai has a key but no catalog on disk.
  const DoctorInputs cadence = doctor_input_source(h.context(), sources, true)(scope_of(kPairA));
  // Has to be checked before the second call below, since the list of requests keeps growing.
  EXPECT_TRUE(h.t.http().requests().empty());
  ASSERT_EQ(cadence.provider_entries.size(), known_provider_ids(h.context()).size());
  const std::vector<Value> findings = doctor_findings(cadence, {});
  // Findings are looked up by dimension and not by position, so their order is free. A null value
  // comes back when none matches.
  auto finding = [&](std::string_view dimension) {
    for (const Value& f : findings) {
      if (f.find("dimension")->as_string() == dimension) return f;
    }
    return Value();
  };
  // The key is present, so a missing catalog is a warning about the route and not a missing key.
  // meta, further down, is the provider without a key.
  EXPECT_EQ(*finding("provider_key:openai").find("status"), Value("warn"));
  EXPECT_EQ(*finding("provider_key:openai").find("present"), Value(true));
  EXPECT_EQ(*finding("provider_key:xai").find("status"), Value("ok"));
  EXPECT_EQ(*finding("provider_key:meta").find("present"), Value(false));
  ASSERT_EQ(cadence.pairs.size(), 1u);
  EXPECT_EQ(cadence.pairs[0].named, LinkCourierName::GoogleDrive);
  EXPECT_EQ(cadence.pairs[0].residence, LinkResidence::ICloud);
  // The pair's Link names Google Drive but lives in iCloud.
  EXPECT_EQ(*finding("drive_lane").find("status"), Value("warn"));

  // The tool refreshes: openai's model list is asked for (and fails here: no network).
  doctor_input_source(h.context(), sources, false)(scope_of(kPairA));
  const auto requests = h.t.http().requests();
  // Exactly one request: xai has a key too, but its catalog is recent, and providers without a key
  // are not asked.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].url.find("api.openai.com"), std::string::npos) << requests[0].url;
}


TEST(RunnerStatus, TheUpdateRecordInBothReports) {
  StatusHome h;
  Check check;
  check.checked_at = "2027-01-15T08:00:00+00:00";
  check.current_version = "0.4.1";
  check.current_build = "179";
  check.latest = Manifest{"0.5.0", 181, "https://example.invalid/p.pkg", std::string(64, 'a')};
  check.newer = true;
  // The record is written with the program's own check_text, so the test does not fix the file's
  // format, only what the reports make of it.
  test::write_file(update_check_path(h.config), check_text(check));
  std::ostringstream errors;
  const Value report = build_runner_status(h.context(), FakeLinks{}.sources(std::nullopt), errors);
  // The comparison is with the whole object: the package address and the digits after it in the
  // manifest must not appear, and the error is null instead of missing.
  EXPECT_EQ(*report.find("update"),
            Value(Object{{"checked_at", Value("2027-01-15T08:00:00+00:00")},
                         {"newer", Value(true)},
                         {"latest_version", Value("0.5.0")},
                         {"latest_build", Value(181)},
                         {"error", Value(nullptr)},
                         {"summary", Value(update_status_line(check))}}));
  const StatusRun run = run_status(h, FakeLinks{}.sources(std::nullopt));
  // The command prints the same line that the report carries as its summary, so the two cannot
  // drift apart in wording.
  EXPECT_NE(run.out.find("\nUpdates:  " + update_status_line(check) + "\n"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace kibo::runner
