// The runner doctor: the findings over their inputs, the report and its signed copy, the
// cadence's two files, and the runner_doctor tool with its heals (a fake launchctl in the
// tools table, a recording process runner for the relaunch).
#include "runner/health/runner_doctor.h"
#include "runner/link/mac_link_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "crypto/receipt.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch_lock.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "runner/program_model_access.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using json::Value;

// This is 2027-01-15T08:00:00Z in Unix seconds, the moment that the literal timestamps in the
// expected texts are built around.
constexpr int64_t kDoctorNow = 1'800'000'000;

// Returns a copy, so callers may pass a temporary vector and bind the result to a const reference,
// which keeps the copy alive. A missing dimension fails the test and gives a null value.
Value finding_of(const std::vector<Value>& findings, std::string_view dimension) {
  for (const Value& f : findings) {
    if (f.find("dimension")->as_string() == dimension) return f;
  }
  ADD_FAILURE() << "no finding " << dimension;
  return Value();
}

std::string text(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  // The marker keeps a missing or non-string member apart from an empty string, so a comparison
  // with "" cannot pass by accident.
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The finding must have a heal member, because the pointer is followed without a check.
std::string heal_status(const Value& finding) { return text(*finding.find("heal"), "status"); }

// The base case that the tests below change one input at a time. The heartbeat is observed, 5 s
// old and fresh, and a service label stands for active supervision. The caller's folder must exist
// and be readable for watch_lane to come out ok.
DoctorInputs healthy_inputs(const fs::path& watch) {
  DoctorInputs in;
  in.heartbeat = {true, 5, "2027-01-15T08:00:00Z", true};
  in.watch_folder = watch;
  in.service_label = "net.zentrak.vornp0.kibo-mcp";
  return in;
}

TEST(DoctorFindings, TheEightDimensionsInOrder) {
  test::TempDir dir("doctor-order");
  DoctorInputs in = healthy_inputs(dir.path());
  // Providers give one finding per entry, so two entries turn the eight dimensions into nine
  // findings. The second entry has no provider name and is listed as provider_key:unknown.
  in.provider_entries = {Value(json::Object{{"provider", Value("openai")}, {"usable", Value(true)}}),
                         Value(json::Object{{"usable", Value(false)},
                                            {"capsule_present", Value(true)},
                                            {"reason", Value("no key")}})};
  const std::vector<Value> findings = doctor_findings(in, {});
  std::vector<std::string> dims;
  for (const Value& f : findings) dims.push_back(text(f, "dimension"));
  EXPECT_EQ(dims, (std::vector<std::string>{"heartbeat_worker", "capsule_sync", "watch_lane",
                                            "drive_lane", "google_drive_lane",
                                            "provider_key:openai", "provider_key:unknown",
                                            "scheme_registration", "platform"}));
  // A provider that is not usable but has a capsule: a warning, and present.
  const Value& unknown = finding_of(findings, "provider_key:unknown");
  EXPECT_EQ(text(unknown, "status"), "warn");
  EXPECT_TRUE(unknown.find("present")->as_bool());
  EXPECT_EQ(text(unknown, "detail"), "no key");
  EXPECT_EQ(text(*unknown.find("heal"), "platform_note"),
            "no automated heal — BYOK keys are customer-provided: no key");
  // Usable and present are separate facts: this entry is usable, but without capsule_present it is
  // reported as not present.
  EXPECT_FALSE(finding_of(findings, "provider_key:openai").find("present")->as_bool());
}

TEST(DoctorFindings, Heartbeat) {
  struct Case {
    DoctorHeartbeat beat;
    std::string status;
    std::string detail;
    std::string heal;
  };
  // The rows give observed, age in seconds, last seen and fresh. The finding follows the fresh
  // flag and not the age, as the row with age 0 and fresh false shows: it fails just like the one
  // aged 30 s.
  const std::vector<Case> cases = {
      {{true, 29, "2027-01-15T08:00:00Z", true}, "ok",
       "worker heartbeat is fresh (29s old, last seen 2027-01-15T08:00:00Z)", "none"},
      {{true, 30, "2027-01-15T08:00:00Z", false}, "fail",
       "worker heartbeat is stale (30s old, last seen 2027-01-15T08:00:00Z) — the runner process "
       "looks dead",
       "available"},
      // 31 s ahead of the clock: its age reads 0, yet it is not fresh.
      {{true, 0, "2027-01-15T08:00:31Z", false}, "fail",
       "worker heartbeat is stale (0s old, last seen 2027-01-15T08:00:31Z) — the runner process "
       "looks dead",
       "available"},
      {{false, 0, std::nullopt, false}, "fail",
       "worker heartbeat has never been observed — the runner process has not checked in",
       "available"},
  };
  test::TempDir dir("doctor-beat");
  for (const Case& c : cases) {
    DoctorInputs in = healthy_inputs(dir.path());
    in.heartbeat = c.beat;
    const Value& f = finding_of(doctor_findings(in, {}), "heartbeat_worker");
    EXPECT_EQ(text(f, "status"), c.status) << c.detail;
    EXPECT_EQ(text(f, "detail"), c.detail);
    EXPECT_EQ(heal_status(f), c.heal) << c.detail;
    // The heal is named in each case, also when its status is none, so a reader of the report can
    // rely on the id being there.
    EXPECT_EQ(text(*f.find("heal"), "heal_id"), "relaunch_watch_worker");
  }
}

TEST(DoctorFindings, CapsuleSync) {
  struct Case {
    uint32_t n;
    std::optional<std::string> first;
    std::string status;
    std::string detail;
  };
  // The rows sit on both sides of the limit: 2 failures in a row still warn, and 3 fail. A missing
  // first-failure time changes only the text, which then says "unknown".
  const std::vector<Case> cases = {
      {0, std::nullopt, "ok", "capsule sync is healthy — no consecutive dataless failures"},
      {2, "2027-01-15T07:00:00Z", "warn",
       "2 consecutive dataless capsule-sync failure(s) — not yet degraded"},
      {3, "2027-01-15T07:00:00Z", "fail",
       "iCloud key delivery is degraded — 3 consecutive dataless failure(s) since "
       "2027-01-15T07:00:00Z"},
      {3, std::nullopt, "fail",
       "iCloud key delivery is degraded — 3 consecutive dataless failure(s) since unknown"},
  };
  test::TempDir dir("doctor-capsule");
  for (const Case& c : cases) {
    DoctorInputs in = healthy_inputs(dir.path());
    in.consecutive_capsule_sync_failures = c.n;
    in.first_capsule_sync_failure_at = c.first;
    const Value& f = finding_of(doctor_findings(in, {}), "capsule_sync");
    EXPECT_EQ(text(f, "status"), c.status);
    EXPECT_EQ(text(f, "detail"), c.detail);
    // The heal is offered from the first failure on, so a finding that only warns can already be
    // acted on.
    EXPECT_EQ(heal_status(f), c.n > 0 ? "available" : "none");
  }
  // After courier_retry ran in this call its heal reads applied.
  DoctorInputs in = healthy_inputs(dir.path());
  // One failure alone would make the heal read available. The id in the second argument, the heals
  // run in this call, is what turns it into applied.
  in.consecutive_capsule_sync_failures = 1;
  const Value& f = finding_of(doctor_findings(in, {"courier_retry"}), "capsule_sync");
  EXPECT_EQ(heal_status(f), "applied");
  EXPECT_EQ(text(*f.find("heal"), "platform_note"),
            "invoked this call — see healed[] for the outcome detail");
}

TEST(DoctorFindings, WatchFolder) {
  test::TempDir dir("doctor-watch");
  // A plain file exists but cannot be listed as a folder. That reaches the "not readable" answer
  // without changing permissions, which would not stop a test running as root.
  const fs::path file = dir.path() / "plain-file";
  test::write_file(file, "x");
  struct Case {
    fs::path path;
    std::string status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing", "fail", "watch folder does not exist: " + (dir.path() / "missing").string()},
      {file, "fail", "watch folder exists but is not readable: " + file.string()},
      {dir.path(), "ok", "watch folder exists and is readable: " + dir.path().string()},
  };
  for (const Case& c : cases) {
    const Value& f = finding_of(doctor_findings(healthy_inputs(c.path), {}), "watch_lane");
    EXPECT_EQ(text(f, "status"), c.status);
    EXPECT_EQ(text(f, "detail"), c.detail);
  }
}

// A courier runner reads no folder: its lane is reported, and a missing iCloud folder does not
// fail a Mac that uses it.
TEST(DoctorFindings, WatchLaneOfACourierOrAnotherFolder) {
  test::TempDir dir("doctor-lane");
  struct Case {
    WatchLane lane;
    fs::path folder;
    std::string detail;
  };
  // The first row names a folder that does not exist, which fails the finding in the WatchFolder
  // test. Here the lane's kind decides first and the folder is not looked at.
  const std::vector<Case> cases = {
      {{"imap", "me@example.com"}, dir.path() / "missing",
       "the runner watches the IMAP mail courier (me@example.com); it reads no watch folder"},
      {{"github", "owner/repo"}, {},
       "the runner watches the GitHub courier (owner/repo); it reads no watch folder"},
      {{"gmail", "label:vorn"}, {},
       "the runner watches the Gmail courier (label:vorn); it reads no watch folder"},
      {{"folder", "watch-folder-_x.lock"}, {},
       "the runner watches a folder given with --dir (watch-folder-_x.lock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane.kind);
    // The folder is empty for the rows that give none, and these must read ok as well.
    DoctorInputs in = healthy_inputs(c.folder);
    in.watch_lane = c.lane;
    const Value& f = finding_of(doctor_findings(in, {}), "watch_lane");
    EXPECT_EQ(text(f, "status"), "ok");
    EXPECT_EQ(text(f, "detail"), c.detail);
  }
}

// Outside the runner, the lane is that of the runner holding its watch lock now.
TEST(DoctorLane, TheRunnerHoldingAWatchLockNamesTheLane) {
  test::TempDir dir("doctor-locks");
  const fs::path config = dir.path() / "config";
  const fs::path configured = dir.path() / "icloud";
  fs::create_directories(config);
  // Builds the name with the program's own watch_lock_key, so the test's files are named as a
  // runner's would be. The key also replaces characters such as '@'.
  const auto lock_file = [&](std::string_view kind, std::string_view target) {
    return config / ("watch-" + watch_lock_key(kind, target) + ".lock");
  };
  EXPECT_EQ(running_watch_lane(config, configured), std::nullopt);

  // A lock file whose runner has ended is not held.
  { auto ended = files::try_lock_file(lock_file("imap", "old@example.com")); }
  EXPECT_EQ(running_watch_lane(config, configured), std::nullopt);

  // The lock lasts as long as this variable, so it has to stay in scope during the lookups below.
  // Within this process it plays the part of a running courier runner.
  auto imap = files::try_lock_file(lock_file("imap", "me@example.com"));
  ASSERT_TRUE(imap.ok() && imap->acquired());
  auto lane = running_watch_lane(config, configured);
  ASSERT_TRUE(lane.has_value());
  // The target is taken from the lock file's name and not from the address given above, so it
  // reads me_example.com with an underscore.
  EXPECT_EQ(lane->lane, (WatchLane{"imap", "me_example.com"}));

  // Both locks are held from here on. The one for the configured folder wins over the IMAP one,
  // and the answer is the default lane together with that folder.
  auto folder = files::try_lock_file(lock_file("folder", configured.string()));
  ASSERT_TRUE(folder.ok() && folder->acquired());
  lane = running_watch_lane(config, configured);
  ASSERT_TRUE(lane.has_value());
  EXPECT_EQ(lane->lane, WatchLane{});
  EXPECT_EQ(lane->folder, configured);
}

TEST(DoctorFindings, DriveLaneAndItsPairs) {
  test::TempDir dir("doctor-drive");
  const std::string not_configured =
      "Google Drive courier lane is not configured on this Mac (Google Drive is not connected); "
      "links travel by iCloud, as shipped. A Drive link proposed by a phone cannot be served "
      "until Google Drive is connected.";
  const std::string configured =
      "Google Drive courier lane is configured: this Mac is connected to Google Drive and serves "
      "each link from the store holding its records (its residence), and serves Drive missions.";
  const std::string split_sentence =
      " At least one accepted pair's records are split across both couriers or its stated "
      "courier disagrees with where its records live; the pairs list names them.";
  const std::string reconnect =
      "Google Drive courier lane is unavailable: Google Drive was connected but cannot be served "
      "(token revoked); Drive-resident links and missions cannot be served until this is resolved.";
  struct Case {
    DriveNotice notice;
    std::vector<DoctorPair> pairs;
    std::string status;
    std::string detail;
  };
  // Each pair has an id, the courier it states and the place where its records live. The first has
  // records in both places, the second agrees with itself, and the third states iCloud while its
  // records are in Google Drive.
  const DoctorPair both{"p-both", LinkCourierName::ICloud, LinkResidence::Both};
  const DoctorPair agree{"p-icloud", LinkCourierName::ICloud, LinkResidence::ICloud};
  const DoctorPair disagree{"p-drive", LinkCourierName::ICloud, LinkResidence::GoogleDrive};
  // Either kind of mismatch, split records or a disagreeing courier, raises an ok lane to a
  // warning and adds the sentence. That also holds while Drive is not connected.
  const std::vector<Case> cases = {
      {{DriveNotice::Kind::NotConnected, ""}, {}, "ok", not_configured},
      {{DriveNotice::Kind::Connected, ""}, {agree}, "ok", configured},
      {{DriveNotice::Kind::Connected, ""}, {agree, both}, "warn", configured + split_sentence},
      {{DriveNotice::Kind::NotConnected, ""}, {disagree}, "warn", not_configured + split_sentence},
      // Already unavailable: the sentence is not added.
      {{DriveNotice::Kind::Reconnect, "token revoked"}, {both}, "warn", reconnect},
  };
  for (const Case& c : cases) {
    DoctorInputs in = healthy_inputs(dir.path());
    in.drive_notice = c.notice;
    in.pairs = c.pairs;
    const Value& f = finding_of(doctor_findings(in, {}), "drive_lane");
    EXPECT_EQ(text(f, "status"), c.status) << c.detail;
    EXPECT_EQ(text(f, "detail"), c.detail);
    // The list keeps one entry for each pair, matching ones included, and is present but empty
    // when there are none.
    EXPECT_EQ(f.find("pairs")->as_array().size(), c.pairs.size());
  }
  DoctorInputs in = healthy_inputs(dir.path());
  in.pairs = {both, disagree};
  // Held as a named value because the array reference on the next line points into it.
  const Value lane = finding_of(doctor_findings(in, {}), "drive_lane");
  const json::Array& pairs = lane.find("pairs")->as_array();
  // Split records have no single home, so courier is null while courier_label still gives the
  // stated one. A split pair is not counted as disagreeing too.
  EXPECT_EQ(json::write(pairs[0]),
            R"({"pairing_id":"p-both","courier":null,"courier_label":"iCloud","courier_split":true,"courier_label_disagrees":false})");
  // Here courier comes from where the records live and courier_label from what the pair states.
  // The two names differ, and that sets the last flag.
  EXPECT_EQ(json::write(pairs[1]),
            R"({"pairing_id":"p-drive","courier":"Google Drive","courier_label":"iCloud","courier_split":false,"courier_label_disagrees":true})");
}

TEST(DoctorFindings, GoogleDriveLane) {
  test::TempDir dir("doctor-gdrive");
  struct Case {
    DriveLaneFacts lane;
    std::string status;
    std::string detail;
  };
  // An error class decides between ok and warn when the lane is not connected: without one the
  // lane is just an unused option. While connected, a missing poll time reads "pending" without an
  // error and "unknown" with one.
  const std::vector<Case> cases = {
      {{}, "ok",
       "Google Drive appDataFolder lane is not connected (optional — iPhone/iPad links use iCloud "
       "Drive; connect a Google account in Vorn Controls to pair an Android phone)"},
      {{false, false, std::nullopt, std::nullopt, std::nullopt, "token_revoked"}, "warn",
       "Google Drive appDataFolder lane is disconnected (last error class 'token_revoked')"},
      {{true, false, "connected", "me@example.com", std::nullopt, std::nullopt}, "ok",
       "Google Drive appDataFolder lane is connected (me@example.com); last poll pending"},
      {{true, false, "connected", std::nullopt, "2027-01-15T08:00:00Z", std::nullopt}, "ok",
       "Google Drive appDataFolder lane is connected (drive.appdata scope connected (no email "
       "claim)); last poll 2027-01-15T08:00:00Z"},
      {{true, false, "degraded", "me@example.com", std::nullopt, "network"}, "warn",
       "Google Drive appDataFolder lane is connected (me@example.com) with recent error class "
       "'network'; last poll unknown"},
      // The state alone calls for a reconnect.
      {{true, false, "reconnect_needed", "me@example.com", std::nullopt, "invalid_grant"}, "warn",
       "Google Drive appDataFolder authorization expired or was revoked (me@example.com) — "
       "reconnect needed; open Vorn Controls and click Reconnect Google (background token "
       "refresh is paused until reconnected)"},
  };
  for (const Case& c : cases) {
    DoctorInputs in = healthy_inputs(dir.path());
    in.drive_lane = c.lane;
    const Value& f = finding_of(doctor_findings(in, {}), "google_drive_lane");
    EXPECT_EQ(text(f, "status"), c.status) << c.detail;
    EXPECT_EQ(text(f, "detail"), c.detail);
    EXPECT_EQ(f.find("connected")->as_bool(), c.lane.connected);
    // The email member is null when no address is known, even though the detail text fills that
    // gap with a phrase of its own.
    EXPECT_EQ(f.find("email")->is_null(), !c.lane.email.has_value());
  }
}

TEST(DoctorFindings, PlatformWithAndWithoutTheLaunchAgent) {
  test::TempDir dir("doctor-platform");
  DoctorInputs in = healthy_inputs(dir.path());
  const Value& with = finding_of(doctor_findings(in, {}), "platform");
  EXPECT_EQ(text(with, "status"), "ok");
  EXPECT_EQ(text(with, "detail"),
            "every platform seam is implemented and supervision is active (unit "
            "'net.zentrak.vornp0.kibo-mcp')");
  EXPECT_EQ(text(with, "service_unit"), "net.zentrak.vornp0.kibo-mcp");
  EXPECT_EQ(with.find("platform")->find("seams")->as_array().size(), 9u);

  // Only the label is removed, so the change from ok to warn comes from the missing supervision
  // alone. It is a warning and not a failure.
  in.service_label.reset();
  const Value& without = finding_of(doctor_findings(in, {}), "platform");
  EXPECT_EQ(text(without, "status"), "warn");
  EXPECT_TRUE(without.find("service_unit")->is_null());
  EXPECT_FALSE(without.find("service_unit_installed")->as_bool());
  EXPECT_NE(text(without, "detail").find("no supervision is observed — the launchd service unit"),
            std::string::npos);
}

// Without Vorn Controls installed for its identity the owner can grant, decide and link
// nothing: the platform finding warns and names the install step.
TEST(DoctorFindings, PlatformWarnsWhileControlsIsNotInstalledForItsIdentity) {
  test::TempDir dir("doctor-owner-app");
  DoctorInputs in = healthy_inputs(dir.path());
  EXPECT_TRUE(finding_of(doctor_findings(in, {}), "platform")
                  .find("owner_app_installed_for_identity")
                  ->as_bool());
  // The problem text alone turns the finding to warn. The sentence on supervision stays as it was,
  // and the reason is added after it in parentheses.
  in.owner_app_problem = "/usr/local/bin/vorn-controls is not set-group-ID";
  const Value& f = finding_of(doctor_findings(in, {}), "platform");
  EXPECT_EQ(text(f, "status"), "warn");
  EXPECT_FALSE(f.find("owner_app_installed_for_identity")->as_bool());
  EXPECT_EQ(text(f, "detail"),
            "every platform seam is implemented and supervision is active (unit "
            "'net.zentrak.vornp0.kibo-mcp'); Vorn Controls is not installed for its identity "
            "(/usr/local/bin/vorn-controls is not set-group-ID): install it as root with "
            "`cmake --install <build folder>`");
}

// ---------------------------------------------------------------- report, cadence, tool

struct DoctorHome {
  // Must stay the first member: watch is built from its root, and members are initialised in the
  // order they are declared.
  test::TestContext tc{"doctor"};
  fs::path watch = tc.root() / "watch";
  // Counts how often inputs were gathered, which lets a test prove that a refused call stopped
  // before the report was begun.
  int inputs_asked = 0;
  DoctorServices services{
      [this](const std::optional<PairingScope>& scope) { return inputs_of(scope); },
      [this](const std::optional<PairingScope>& scope) { return inputs_of(scope); },
      [] { return Result<std::optional<PairingScope>>(std::nullopt); },
      [](const fs::path&) { return std::optional<platform::MaterializationOutcome>(); },
      [this] { return watch; }, [] { return std::optional<std::string>(); }};

  DoctorHome() {
    fs::create_directories(watch / "keys");
    fs::create_directories(tc.config_dir());
    // A fixed clock makes heartbeat ages and generated_at exact, so the tests can compare whole
    // strings.
    tc.use_manual_clock(time::Timestamp{kDoctorNow, 0});
    // The file store keeps the signing key inside the test's config folder. Tests that need
    // signing to be unavailable switch this variable to "vault".
    tc.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "file");
  }
  // The scope is ignored, and the heartbeat keeps its defaults here. The heartbeat file that a
  // test writes is what the heals look at, not these inputs.
  DoctorInputs inputs_of(const std::optional<PairingScope>&) {
    ++inputs_asked;
    DoctorInputs in;
    in.watch_folder = watch;
    in.pairing_status.next_action = "Pair your phone.";
    return in;
  }
  // Calls the tool's handler directly, without a server or client, using the services as they
  // stand at that moment.
  Value call(const Value& arguments) {
    return handle_runner_doctor(tc, arguments, receipt_key_file_path(), services);
  }
  fs::path receipt_key_file_path() const { return tc.config_dir() / "receipt-signing-ed25519.key"; }
  // At 120 s this is well past the 30 s limit, so the heals treat the runner as dead.
  void write_stale_heartbeat() const {
    test::write_file(tc.config_dir() / "runner.heartbeat", std::to_string(kDoctorNow - 120));
  }
  void write_fresh_heartbeat() const {
    test::write_file(tc.config_dir() / "runner.heartbeat", std::to_string(kDoctorNow - 2));
  }
};

// The plain report is the first content entry, and the signed copy follows when there is one. The
// parsed report is returned by value and does not depend on the result.
Value report_of(const Value& result) {
  auto parsed = json::parse(result.find("content")->as_array()[0].find("text")->as_string());
  EXPECT_TRUE(parsed.ok());
  return parsed ? *parsed : Value();
}

std::vector<std::string> healed_ids(const Value& report) {
  std::vector<std::string> ids;
  // Order and repeats are kept, since the tests also check that an id asked for twice is run
  // twice.
  for (const Value& h : report.find("healed")->as_array()) ids.push_back(text(h, "heal_id"));
  return ids;
}

TEST(DoctorReport, GeneratedAtCarriesTheFractionItNeeds) {
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
  // 500'000'000 ns becomes .500, while 123'456'000 ns needs six digits.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "2027-01-15T08:00:00+00:00"},
      {500'000'000, "2027-01-15T08:00:00.500+00:00"},
      {123'456'000, "2027-01-15T08:00:00.123456+00:00"},
      {123'456'789, "2027-01-15T08:00:00.123456789+00:00"},
  };
  for (const auto& [nanos, want] : cases) {
    time::ManualClock clock(time::Timestamp{kDoctorNow, nanos});
    const Value report = build_doctor_report({}, {}, {}, Value(json::Object{}), clock);
    EXPECT_EQ(text(report, "generated_at"), want);
  }
}

TEST(DoctorTool, WhichHealsACallAsks) {
  struct Case {
    std::string arguments;
    std::vector<std::string> healed;
  };
  // Arguments of an unexpected shape ask for nothing instead of failing: a bare string is not
  // taken as a list, and entries that are not strings are skipped. Repeated ids are kept and run
  // once each.
  const std::vector<Case> cases = {
      {"null", {}},
      {"{}", {}},
      {R"({"apply_heals":[]})", {}},
      {R"({"apply_heals":"courier_retry"})", {}},
      {R"({"apply_heals":["courier_retry",5,null]})", {"courier_retry"}},
      {R"({"apply_heals":["courier_retry","courier_retry"]})", {"courier_retry", "courier_retry"}},
  };
  for (const Case& c : cases) {
    DoctorHome h;
    const Value result = h.call(*json::parse(c.arguments));
    EXPECT_EQ(result.find("isError"), nullptr) << c.arguments;
    const Value report = report_of(result);
    EXPECT_EQ(healed_ids(report), c.healed) << c.arguments;
    EXPECT_EQ(text(report, "schema"), "vorn.doctor_report/1");
    EXPECT_EQ(text(report, "next_action"), "Pair your phone.");
  }
}

TEST(DoctorTool, AnUnknownHealRefusesTheCallBeforeAnythingRuns) {
  DoctorHome h;
  // Gives the sync something to work on, so the valid courier_retry in front of the unknown id
  // would leave a trace if it ran. Ids are compared with case, which makes "Courier_Retry"
  // unknown.
  test::write_file(h.watch / "keys" / "openai.capsule.json", "{}");
  const Value result = h.call(*json::parse(R"({"apply_heals":["courier_retry","Courier_Retry"]})"));
  ASSERT_NE(result.find("isError"), nullptr);
  EXPECT_TRUE(result.find("isError")->as_bool());
  EXPECT_EQ(text(result.find("content")->as_array()[0], "text"),
            "unknown heal_id 'Courier_Retry' — not in the doctor's heal registry");
  // No capsule sync took place and no report was built.
  EXPECT_FALSE(fs::exists(h.tc.config_dir() / "keys"));
  // The whole list is checked before the first heal is run, so not even the inputs were gathered.
  EXPECT_EQ(h.inputs_asked, 0);
}

TEST(DoctorTool, TheSignedCopyVerifiesAndWithoutAKeyTheReportComesAlone) {
  DoctorHome h;
  const Value result = h.call(Value());
  const json::Array& content = result.find("content")->as_array();
  // The order matters to callers: the plain report comes first and the signed copy second.
  ASSERT_EQ(content.size(), 2u);
  auto signed_copy = crypto::read_signed_receipt(content[1].find("text")->as_string());
  ASSERT_TRUE(signed_copy.ok());
  EXPECT_TRUE(crypto::verify_receipt(*signed_copy).ok());
  EXPECT_EQ(signed_copy->payload, report_of(result));
  // Keys come out sorted.
  const std::string plain = content[0].find("text")->as_string();
  EXPECT_LT(plain.find("\"findings\""), plain.find("\"generated_at\""));
  EXPECT_LT(plain.find("\"healed\""), plain.find("\"next_action\""));

  DoctorHome other;
  other.tc.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "vault");
  // Capturing has to begin before the call, because the warning is written while the call runs.
  test::StderrCapture logs;
  const Value unsigned_result = other.call(Value());
  EXPECT_EQ(unsigned_result.find("content")->as_array().size(), 1u);
  // Copies the member out, as the report it comes from is a temporary that ends with this
  // statement.
  const Value storage = *report_of(unsigned_result).find("receipt_key_storage");
  ASSERT_TRUE(storage.is_object());
  // With no usable key the object holds the error alone, with no storage details beside it that
  // could be taken for a working key.
  EXPECT_EQ(storage.as_object().size(), 1u);
  EXPECT_NE(storage.find("error"), nullptr);
  EXPECT_NE(logs.text().find("runner_doctor report signing unavailable ("), std::string::npos);
}

TEST(DoctorTool, ICloudDownloadsAreSkippedHereAndMapTheirOutcomesWhereTheyExist) {
  DoctorHome h;
  Value report = report_of(h.call(*json::parse(R"({"apply_heals":["request_icloud_materialization"]})")));
  // This refers into report, which the loop below assigns anew, so it may only be used before that
  // loop.
  const Value& skipped = report.find("healed")->as_array()[0];
  EXPECT_EQ(text(skipped, "outcome"), "skipped_unsupported_platform");
  EXPECT_EQ(text(skipped, "detail").rfind("no automated heal on this platform — open Finder", 0), 0u);

  using M = platform::MaterializationOutcome;
  const std::vector<std::tuple<M, std::string, std::string>> rows = {
      {M::Requested, "Fired", "brctl download requested for the keys folder"},
      {M::Throttled, "RateLimited", "already requested recently — rate-limited, safe no-op"},
      {M::SpawnFailed, "SpawnFailed", "brctl spawn failed"},
  };
  for (const auto& [outcome, name, detail] : rows) {
    fs::path asked;
    // The outcome is copied into the lambda by name because it is a structured binding, while
    // asked is captured by reference to bring the folder back out. Each round replaces the lambda,
    // so no call uses the asked of an earlier round.
    h.services.request_materialization = [&, outcome = outcome](const fs::path& folder) {
      asked = folder;
      return std::optional<M>(outcome);
    };
    report = report_of(h.call(*json::parse(R"({"apply_heals":["request_icloud_materialization"]})")));
    EXPECT_EQ(text(report.find("healed")->as_array()[0], "outcome"), name);
    EXPECT_EQ(text(report.find("healed")->as_array()[0], "detail"), detail);
    // The download is requested for the keys folder only and not for the whole watch folder.
    EXPECT_EQ(asked, h.watch / "keys");
  }
}

// Starts nothing; records what it was asked to start.
class RecordingRunner final : public process::ProcessRunner {
 public:
  // Fails on purpose after recording, so code that waits for a command's result sees a spawn error
  // and no real program is run.
  Result<process::Finished, process::SpawnError> run(const process::Command& c) const override {
    std::lock_guard lock(mu_);
    started_.push_back(c);
    return err(process::SpawnError{0, "not here"});
  }
  Result<process::StartedChild, process::SpawnError> start(const process::Command& c) const override {
    std::lock_guard lock(mu_);
    started_.push_back(c);
    // A real short-lived child, so the heal has something to reap.
    process::Command sleeper;
    sleeper.program = "/bin/true";
    return test::process_runner().start(sleeper);
  }
  std::vector<process::Command> started() const {
    // Returns a copy made under the lock, so a caller can look through it while further starts are
    // being recorded.
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  // Mutable because run and start are const in the interface but still have to record.
  mutable std::mutex mu_;
  mutable std::vector<process::Command> started_;
};

TEST(DoctorTool, RelaunchChecksTheHeartbeatEachTime) {
  DoctorHome h;
  auto runner = std::make_shared<RecordingRunner>();
  h.tc.set_processes(runner);
  h.write_fresh_heartbeat();
  Value report = report_of(h.call(*json::parse(R"({"apply_heals":["relaunch_watch_worker"]})")));
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "outcome"), "noop_already_alive");
  // A fresh heartbeat ends the heal before a process is started, and the empty record proves it.
  EXPECT_TRUE(runner->started().empty());

  h.write_stale_heartbeat();
  report = report_of(
      h.call(*json::parse(R"({"apply_heals":["relaunch_watch_worker","relaunch_watch_worker"]})")));
  ASSERT_EQ(report.find("healed")->as_array().size(), 2u);
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "outcome"), "applied");
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "detail"),
            "spawned `kibo-mcp watch` — heartbeat was stale or absent");
  const auto started = runner->started();
  // The recording runner never writes a heartbeat, so the second heal finds the same stale one and
  // starts again. With a real runner that had checked in by then, the second would be a no-op.
  ASSERT_EQ(started.size(), 2u);  // the heartbeat is still stale: nothing wrote it
  EXPECT_EQ(started[0].program, platform::current_program_path());
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"watch", "--dir", h.watch.string()}));
  // A session of its own detaches the runner from the caller's, so it can go on after the tool's
  // process ends. Output goes to null since nobody is left to read it.
  EXPECT_TRUE(started[0].new_session);
  EXPECT_EQ(started[0].stdout_mode, process::Output::Null);
  EXPECT_EQ(started[0].stderr_mode, process::Output::Null);
}

// A fake launchctl in the tools table that records its arguments and then exits, fails or hangs.
struct FakeLaunchctl {
  // Both folders come before the two paths, which are built from them in declaration order.
  test::TempDir tools{"doctor-tools"};
  test::TempDir path_dir{"doctor-path"};
  fs::path record = tools.path() / "launchctl.args";
  fs::path path_marker = path_dir.path() / "ran";

  explicit FakeLaunchctl(const std::string& behaviour) {
    // The arguments are recorded before the behaviour runs, so the record exists even when the
    // script fails or is killed at the timeout.
    test::write_file(tools.path() / "launchctl",
                     "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n" + behaviour + "\n");
    ::chmod((tools.path() / "launchctl").c_str(), 0755);
    // One on the search path that must never run.
    test::write_file(path_dir.path() / "launchctl",
                     "#!/bin/sh\ntouch '" + path_marker.string() + "'\n");
    ::chmod((path_dir.path() / "launchctl").c_str(), 0755);
  }
};

TEST(DoctorTool, RestartServiceThroughTheToolsTable) {
  struct Case {
    std::string behaviour;
    std::string outcome;
    std::string detail;
  };
  // The rows cover a clean exit, a non-zero exit and a hang. In the last, exec replaces the shell
  // with sleep, so stopping the child stops the sleep itself and leaves no orphan behind.
  const std::vector<Case> cases = {
      {"exit 0", "applied",
       "asked launchd to restart 'net.zentrak.vornp0.kibo-mcp' — heartbeat was stale or absent; "
       "the unit's keepalive policy (KeepAlive=true (relaunches on crash and on clean exit)) "
       "holds from here"},
      {"exit 3", "restart_failed",
       "launchd restart of 'net.zentrak.vornp0.kibo-mcp' failed: exited with exit status 3"},
      {"exec sleep 30", "restart_failed",
       "launchd restart of 'net.zentrak.vornp0.kibo-mcp' failed: timed out after 1 s"},
  };
  for (const Case& c : cases) {
    DoctorHome h;
    FakeLaunchctl fake(c.behaviour);
    h.tc.set_tool_dir(fake.tools.path());
    // The second launchctl comes first on PATH, so a lookup by name would run it and leave the
    // marker. The marker's absence below shows that the tools table was used.
    h.tc.set_env("PATH", fake.path_dir.path().string() + ":/usr/bin:/bin");
    h.services.installed_service_label = [] {
      return std::optional<std::string>("net.zentrak.vornp0.kibo-mcp");
    };
    // Shortens the hanging row to about a second; its expected text, "timed out after 1 s",
    // depends on this value.
    h.services.restart_timeout = std::chrono::seconds(1);
    h.write_stale_heartbeat();
    const Value report =
        report_of(h.call(*json::parse(R"({"apply_heals":["restart_runner_service"]})")));
    const Value& healed = report.find("healed")->as_array()[0];
    EXPECT_EQ(text(healed, "outcome"), c.outcome) << c.behaviour;
    EXPECT_EQ(text(healed, "detail"), c.detail);
    // The target is the service in the current user's GUI domain, so the user id is part of it.
    // The final newline comes from echo in the script.
    EXPECT_EQ(test::read_file(fake.record),
              "kickstart -k gui/" + std::to_string(::getuid()) + "/net.zentrak.vornp0.kibo-mcp\n");
    EXPECT_FALSE(fs::exists(fake.path_marker));
  }
}

TEST(DoctorTool, RestartServiceGuards) {
  DoctorHome h;
  FakeLaunchctl fake("exit 0");
  h.tc.set_tool_dir(fake.tools.path());
  h.write_stale_heartbeat();
  // No LaunchAgent: nothing to restart, even with a stale heartbeat.
  Value report = report_of(h.call(*json::parse(R"({"apply_heals":["restart_runner_service"]})")));
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "outcome"), "no_service_installed");
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "detail"),
            "no supervision is observed — the launchd unit 'net.zentrak.vornp0.kibo-mcp' is not "
            "registered (on a Mac run `kibo-mcp start` or reinstall Quillmar Tallox for Mac; "
            "elsewhere install it from packaging/macos/net.zentrak.vornp0.kibo-mcp.plist). "
            "Nothing to restart.");
  // A live runner: no restart.
  h.services.installed_service_label = [] { return std::optional<std::string>("label"); };
  // Now a service is installed and only the fresh heartbeat stands in the way of a restart.
  h.write_fresh_heartbeat();
  report = report_of(h.call(*json::parse(R"({"apply_heals":["restart_runner_service"]})")));
  EXPECT_EQ(text(report.find("healed")->as_array()[0], "outcome"), "noop_already_alive");
  // Neither call reached launchctl: the script would have created this file on its first run.
  EXPECT_FALSE(fs::exists(fake.record));
}

TEST(DoctorTool, CourierRetrySyncsTheKeysFolders) {
  DoctorHome h;
  const Value report = report_of(h.call(*json::parse(R"({"apply_heals":["courier_retry"]})")));
  const Value& healed = report.find("healed")->as_array()[0];
  // The keys folder is empty here, and a sync that finds nothing still counts as applied, with a
  // count of 0.
  EXPECT_EQ(text(healed, "outcome"), "applied");
  EXPECT_EQ(text(healed, "detail"),
            "bounded materialize-then-retry capsule sync ran — 0 capsule(s) synced");
  // The finding shows the heal as applied this call.
  for (const Value& f : report.find("findings")->as_array()) {
    // The findings are built after the heals have run, which is how a heal from this same call can
    // show up in them.
    if (text(f, "dimension") == "capsule_sync") {
      EXPECT_EQ(heal_status(f), "applied");
    }
  }
}

TEST(DoctorCadence, BothFilesEachTickAndTheOldSignedCopyStaysWithoutAKey) {
  DoctorHome h;
  const fs::path plain = h.tc.config_dir() / "doctor-report.json";
  const fs::path signed_file = h.tc.config_dir() / "doctor-report.signed.json";
  doctor_cadence_tick(h.tc, h.tc.config_dir(), h.services);
  ASSERT_TRUE(fs::exists(plain));
  ASSERT_TRUE(fs::exists(signed_file));
  auto signed_copy = crypto::read_signed_receipt(test::read_file(signed_file));
  ASSERT_TRUE(signed_copy.ok());
  EXPECT_TRUE(crypto::verify_receipt(*signed_copy).ok());
  // Both files hold the same report, so a reader may take the signed one in place of the plain
  // one.
  EXPECT_EQ(signed_copy->payload, *json::parse(test::read_file(plain)));
  // The cadence applies nothing.
  EXPECT_TRUE(json::parse(test::read_file(plain))->find("healed")->as_array().empty());

  // Without a usable key the plain file is rewritten and the signed one keeps its bytes.
  const std::string old_signed = test::read_file(signed_file);
  h.tc.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "vault");
  // Moves the clock on by 60 s so that a rewritten plain file can be told from the old one: its
  // time becomes 08:01:00.
  h.tc.use_manual_clock(time::Timestamp{kDoctorNow + 60, 0});
  test::StderrCapture logs;
  doctor_cadence_tick(h.tc, h.tc.config_dir(), h.services);
  // Keeping the old bytes means that the signed file may be older than the plain one. Its own
  // generated_at tells a reader which report it belongs to.
  EXPECT_EQ(test::read_file(signed_file), old_signed);
  EXPECT_NE(test::read_file(plain).find("2027-01-15T08:01:00+00:00"), std::string::npos);
  EXPECT_NE(logs.text().find("runner_doctor cadence signing unavailable ("), std::string::npos);
}

TEST(DoctorCadence, AFolderThatCannotBeWrittenWarnsAndNothingFails) {
  DoctorHome h;
  const fs::path blocked = h.tc.root() / "not-a-folder";
  // A plain file where the folder should be makes each write below it fail, whatever rights the
  // test has.
  test::write_file(blocked, "file");
  test::StderrCapture logs;
  // The tick has to return normally: it reports the failed write on stderr and lets the watch loop
  // go on.
  doctor_cadence_tick(h.tc, blocked, h.services);
  EXPECT_NE(logs.text().find("runner_doctor cadence write to " + (blocked / "doctor-report.json").string() +
                             " failed ("),
            std::string::npos)
      << logs.text();
}

TEST(DoctorInputsOfTheProgram, AHeartbeatAheadOfTheClockIsNotFresh) {
  struct Case {
    int64_t written;
    bool fresh;
    int64_t age;
  };
  // Fresh means less than 30 s old, so 29 passes and 30 does not. A time ahead of the clock reads
  // as age 0; 10 s ahead is still accepted as fresh, but 31 s ahead is not.
  const std::vector<Case> cases = {
      {kDoctorNow - 29, true, 29}, {kDoctorNow - 30, false, 30}, {kDoctorNow + 10, true, 0}, {kDoctorNow + 31, false, 0}};
  for (const Case& c : cases) {
    DoctorHome h;
    test::write_file(h.tc.config_dir() / "runner.heartbeat", std::to_string(c.written));
    const DoctorServices program =
        program_doctor_services(h.tc, recorded_model_access(h.tc, runner_key_store()),
                                runner_key_store(), drive_lane_not_connected(),
                                std::make_shared<LinkSightings>());
    const DoctorInputs in = program.inputs(PairingScope{});
    EXPECT_TRUE(in.heartbeat.observed);
    EXPECT_EQ(in.heartbeat.fresh, c.fresh) << c.written - kDoctorNow;
    EXPECT_EQ(in.heartbeat.age_secs, c.age);
    // A heartbeat that is not fresh is a dead runner for the pairing state too.
    EXPECT_EQ(in.pairing_status.state.kind == core::PairingState::Kind::RunnerDead, !c.fresh)
        << c.written - kDoctorNow;
  }
}

}  // namespace
}  // namespace kibo::runner
