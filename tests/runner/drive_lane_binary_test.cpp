// The Google Drive mission lane end to end: `watch` of the program's start-up and watch
// handler on a Mac linked to one phone over Google Drive (tests/runner/paired_watch.cpp),
// the Drive app-data folder and Google's token endpoint played by the loopback Google fake,
// missions signed by the Node signer, and the maker's outcome endpoint a loopback fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/mission/mission.h"
#include "crypto/receipt.h"
#include "program_run.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/script_peer.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"
#include "platform/secret_store.h"
#include "runner/couriers/google_drive.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

using kibo::test::wait_until;

// The phone's mission record of a signed research mission addressed to pair-1.
std::string mission_record(const std::string& id) {
  core::MissionEnvelope m = rt::research_mission(id);
  m.origin_device = rt::kPhoneId;
  m.target_pairing_id = rt::kPairId;
  json::Object r;
  r.push_back("body", core::mission_envelope_value(rt::signed_by_node(m, rt::kPairKeyHex)));
  r.push_back("generation", json::Value(1u));
  r.push_back("pair_id", json::Value(rt::kPairId));
  r.push_back("schema", json::Value("vorn.mission_record/1"));
  return json::write(json::Value(std::move(r)));
}

// One Mac linked over Google Drive: its lane file, the Google fake and the model route.
struct DriveHome {
  rt::TempDir home{"kibo-drive-bin"};
  fs::path config = home.path() / "config";
  fs::path folder = home.path() / "missions";
  test::GoogleDriveFake google;
  test::LoopbackHttpServer route;
  std::chrono::milliseconds route_delay{0};

  DriveHome() {
    route.set_responder([this](const test::ReceivedRequest& request) {
      test::CannedResponse r = test::hosted_route_responder("tok-route", std::string(kProse))(request);
      r.delay = route_delay;
      return r;
    });
    google.accept_refresh_token("1//refresh-drive");
    fs::create_directories(folder);
    json::Object pair{{"pair_id", rt::kPairId},
                      {"phone_id", rt::kPhoneId},
                      {"mac_id", "mac-1"},
                      {"generation", 1u},
                      {"ack_generation", 1u},
                      {"grant_capabilities", json::Array{json::Value("mission_run")}}};
    json::Object lane{{"schema", "vorn.google-drive-lane/v1"},
                      {"connected", true},
                      {"reconnect_required", false},
                      {"session_id", "session-1"},
                      {"accepted_pairs", json::Array{json::Value(std::move(pair))}}};
    rt::write_file(config / "google-drive-lane.json", json::write(json::Value(std::move(lane))));
  }

  Env env() const {
    return {{"KIBO_SARNOVEL_BACKEND_URL", route.url("")},
            {"KIBO_SARNOVEL_TOKEN", "tok-route"},
            {"KIBO_RUNNER_RECEIPT_KEY_STORE", "file"},
            {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()},
            {"VORN_GOOGLE_OAUTH_CLIENT_ID", "client-1.apps.googleusercontent.com"},
            {"VORN_GOOGLE_OAUTH_TOKEN_URL", google.token_url()},
            {"VORN_GOOGLE_DRIVE_API_BASE", google.base()},
            {"KIBO_TEST_DRIVE_REFRESH_TOKEN", "1//refresh-drive"}};
  }
  process::Command command(const std::vector<std::string>& extra = {"--once"},
                           std::optional<std::vector<std::string>> source = std::nullopt,
                           const Env& more = {}) const {
    std::vector<std::string> args = source.value_or(std::vector<std::string>{"--dir", folder.string()});
    args.insert(args.begin(), "watch");
    args.insert(args.end(), extra.begin(), extra.end());
    Env e = env();
    e.insert(e.end(), more.begin(), more.end());
    process::Command c = rt::program_command(args, home.path(), e);
    c.program = KIBO_PAIRED_WATCH;
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) c.env_remove.push_back(v);
    c.timeout = std::chrono::seconds(120);
    return c;
  }
  rt::ProgramRun run() const { return rt::finish_run(command()); }

  // The uploads of result records, in order.
  std::vector<test::GoogleDriveFake::Upload> result_uploads() const {
    std::vector<test::GoogleDriveFake::Upload> out;
    for (const auto& u : google.uploads()) {
      if (u.metadata.find("mission-results.") != std::string::npos) out.push_back(u);
    }
    return out;
  }
};

TEST(DriveLaneBinary, ASignedMissionRecordIsAnsweredWithTheSignedTwinAndDeleted) {
  DriveHome h;
  const std::string mission_file = h.google.add_file("missions.pair-1.m-drive.json", mission_record("m-drive"));
  const rt::ProgramRun r = h.run();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto uploads = h.result_uploads();
  ASSERT_EQ(uploads.size(), 1u) << r.err;
  EXPECT_NE(uploads[0].metadata.find("mission-results.pair-1.m-drive.json"), std::string::npos);
  auto record = json::parse(uploads[0].content);
  ASSERT_TRUE(record.ok()) << uploads[0].content;
  EXPECT_EQ(record->find("schema")->as_string(), "vorn.mission_record/1");
  EXPECT_EQ(record->find("pair_id")->as_string(), rt::kPairId);
  auto twin = crypto::read_signed_receipt(json::write(*record->find("body")));
  ASSERT_TRUE(twin.ok()) << uploads[0].content;
  EXPECT_TRUE(test::openssl_verifies(*twin));
  EXPECT_EQ(twin->payload.find("mission_id")->as_string(), "m-drive");
  EXPECT_EQ(twin->payload.find("status")->as_string(), "ok") << uploads[0].content;
  EXPECT_FALSE(h.google.file(mission_file).has_value()) << "the mission record is deleted";
  EXPECT_NE(r.err.find("mission processed mission_id=\"m-drive\" lane=\"drive\" status=\"ok\""),
            std::string::npos)
      << r.err;
}

// Killed after the run while Drive holds the result upload: the restarted runner delivers the
// spooled result and the mission runs once in all.
TEST(DriveLaneBinary, AKillAfterTheRunIsDeliveredFromTheSpoolWithoutASecondModelCall) {
  DriveHome h;
  const std::string mission_file = h.google.add_file("missions.pair-1.m-kill.json", mission_record("m-kill"));
  test::CannedResponse hang;
  hang.action = test::CannedResponse::Action::Hang;
  h.google.fail_next("/upload", hang);
  process::Command c = h.command();
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  c.timeout.reset();
  auto started = test::process_runner().start(c);
  ASSERT_TRUE(started.ok());
  auto upload_seen = [&] {
    for (const auto& q : h.google.requests()) {
      if (q.target.starts_with("/upload")) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(upload_seen));
  ::kill(started->pid(), SIGKILL);
  started->reap();
  // Every run appends its outcome record; the killed run finished its mission.
  const fs::path outcomes = h.config / "outcomes.jsonl";
  auto runs = [&] {
    const std::string text = fs::exists(outcomes) ? rt::read_file(outcomes) : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(h.result_uploads().empty());
  EXPECT_TRUE(h.google.file(mission_file).has_value());
  // The killed runner's heartbeat would keep a one-shot run off the Drive lane for 30 s; a
  // dead runner's beat is simply old.
  rt::write_file(h.config / "runner.heartbeat", "1");

  const rt::ProgramRun r = h.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runs(), 1) << "delivered from the spool, not run again";
  const auto uploads = h.result_uploads();
  ASSERT_FALSE(uploads.empty()) << r.err;
  auto record = json::parse(uploads.back().content);
  ASSERT_TRUE(record.ok());
  auto twin = crypto::read_signed_receipt(json::write(*record->find("body")));
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(twin->payload.find("mission_id")->as_string(), "m-kill");
  // The run's own result, not a refusal of a mission already journaled.
  EXPECT_EQ(twin->payload.find("status")->as_string(), "ok") << uploads.back().content;
  EXPECT_FALSE(h.google.file(mission_file).has_value());
}

// The result upload is stored but its answer never arrives: whatever the retry does, one
// result file stays in Drive and the mission ran once.
TEST(DriveLaneBinary, AResultUploadWhoseAnswerWasLostLeavesOneResultFile) {
  DriveHome h;
  const std::string mission_file = h.google.add_file("missions.pair-1.m-dup.json", mission_record("m-dup"));
  h.google.lose_next_answer("/upload");
  const rt::ProgramRun first = h.run();
  EXPECT_EQ(first.status, 0) << first.err;
  const rt::ProgramRun second = h.run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_GE(h.result_uploads().size(), 1u) << first.err;
  const auto results = h.google.files_named("mission-results.pair-1.m-dup.json");
  ASSERT_EQ(results.size(), 1u) << first.err << second.err;
  auto record = json::parse(results[0].content);
  ASSERT_TRUE(record.ok()) << results[0].content;
  auto twin = crypto::read_signed_receipt(json::write(*record->find("body")));
  ASSERT_TRUE(twin.ok()) << results[0].content;
  EXPECT_EQ(twin->payload.find("mission_id")->as_string(), "m-dup");
  EXPECT_EQ(twin->payload.find("status")->as_string(), "ok") << results[0].content;
  const fs::path outcomes = h.config / "outcomes.jsonl";
  const std::string text = fs::exists(outcomes) ? rt::read_file(outcomes) : std::string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_FALSE(h.google.file(mission_file).has_value());
}

// A courier instance runs the Drive mission lane after its own poll as well.
TEST(DriveLaneBinary, TheGithubCourierLoopAlsoAnswersDriveMissions) {
  DriveHome h;
  test::ScriptPeer github("python3", {std::string(KIBO_SOURCE_DIR) + "/tests/peers/github_contents_fake.py",
                                      "owner/repo", "tok-gh"});
  ASSERT_GT(github.port(), 0);
  const std::string mission_file = h.google.add_file("missions.pair-1.m-gh-drive.json", mission_record("m-gh-drive"));
  const rt::ProgramRun r = rt::finish_run(
      h.command({"--once"}, std::vector<std::string>{"--github", "owner/repo"},
                {{"KIBO_GITHUB_TOKEN", "tok-gh"},
                 {"KIBO_MCP_TEST_GITHUB_BASE", "http://127.0.0.1:" + std::to_string(github.port())}}));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(h.result_uploads().size(), 1u) << r.err;
  EXPECT_FALSE(h.google.file(mission_file).has_value());
  EXPECT_NE(r.err.find("mission processed mission_id=\"m-gh-drive\" lane=\"drive\" status=\"ok\""),
            std::string::npos)
      << r.err;
}

// The google_drive_lane member of a runner-status report.
json::Value drive_lane_of(const rt::ProgramRun& report) {
  auto parsed = json::parse(report.out);
  if (!parsed.ok() || parsed->find("google_drive_lane") == nullptr) return json::Value();
  return *parsed->find("google_drive_lane");
}

// The google_drive_lane finding of the doctor, through the MCP runner_doctor tool.
json::Value doctor_drive_finding(const fs::path& home, const Env& env) {
  process::Command client;
  client.program = "node";
  client.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_client.mjs", KIBO_MCP_BINARY,
                 R"(["serve"])", "runner_doctor"};
  client.env_remove = rt::kScrubbedVariables;
  client.env_set = rt::program_command({}, home, env).env_set;
  client.timeout = std::chrono::seconds(90);
  auto ran = test::process_runner().run(client);
  if (!ran.ok()) return json::Value();
  auto seen = json::parse(ran->out.bytes);
  if (!seen.ok() || seen->find("call") == nullptr) return json::Value();
  auto report = json::parse(seen->find("call")->find("content")->as_array()[0].find("text")->as_string());
  if (!report.ok()) return json::Value();
  for (const json::Value& f : report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "google_drive_lane") return f;
  }
  return json::Value();
}

// While every result upload answers 503, the lane holds the result and every health surface
// says so after a few cycles: `status`, `runner-status` and the doctor report the lane
// degraded with the results waiting, the oldest one's age and the last upload error. Once
// Drive takes the upload, the result is written and the lane is healthy again.
TEST(DriveLaneBinary, ResultsHeldForSeveralCyclesShowAsDegradedUntilWritten) {
  DriveHome h;
  const std::string mission_file = h.google.add_file("missions.pair-1.m-held.json", mission_record("m-held"));
  h.google.fail_every("/upload", test::GoogleDriveFake::google_error(503, "backendError", "Backend Error",
                                                                     "UNAVAILABLE"));
  // kibo-mcp reads the lane's refresh token from a Keychain stand-in of its own.
  const fs::path status_secrets = h.home.path() / "status-secrets";
  test::TestContext writer("kibo-drive-held-keychain");
  writer.set_secret_store(std::make_shared<platform::FileSecretStore>(
      status_secrets, fs::canonical(KIBO_MCP_BINARY).string()));
  ASSERT_TRUE(KeychainDriveSecretStore(writer.context()).write_refresh_token("1//refresh-drive").ok());
  Env status_env = h.env();
  for (auto& [name, value] : status_env) {
    if (name == "KIBO_MCP_SECRET_STORE_DIR") value = status_secrets.string();
  }

  process::Command c = h.command({"--interval", "1"});
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  c.timeout.reset();
  auto started = test::process_runner().start(c);
  ASSERT_TRUE(started.ok());
  std::optional<process::StartedChild> watch(std::move(*started));
  // The runner is stopped however the test ends.
  struct Stop {
    std::optional<process::StartedChild>& child;
    ~Stop() { test::stop_started_child(child); }
  } stop{watch};

  const fs::path health = h.config / "courier-health.json";
  const auto held_cycles = [&]() -> uint64_t {
    if (!fs::exists(health)) return 0;
    auto record = json::parse(rt::read_file(health));
    if (!record.ok() || record->find("drive_results_held") == nullptr) return 0;
    return record->find("drive_results_held")->find("cycles")->get_u64().value_or(0);
  };
  ASSERT_TRUE(wait_until([&] { return held_cycles() >= 3; }, 120)) << (fs::exists(health) ? rt::read_file(health) : "");

  const rt::ProgramRun status = rt::run_program({"status"}, h.home.path(), status_env);
  EXPECT_NE(status.out.find("Android:  Google Drive degraded (drive.appdata connected; error=results_held)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("1 mission result waiting to upload to Google Drive for "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("; last upload error: "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("503"), std::string::npos) << status.out;

  const json::Value lane = drive_lane_of(rt::run_program({"runner-status"}, h.home.path(), status_env));
  ASSERT_TRUE(lane.is_object()) << json::write(lane);
  EXPECT_EQ(lane.find("state")->as_string(), "degraded") << json::write(lane);
  const json::Value* held = lane.find("results_held");
  ASSERT_NE(held, nullptr) << json::write(lane);
  EXPECT_EQ(held->find("count")->get_u64(), std::optional<uint64_t>(1)) << json::write(lane);
  EXPECT_TRUE(held->find("oldest_age_seconds")->is_integer()) << json::write(lane);
  EXPECT_NE(held->find("last_error")->as_string().find("503"), std::string::npos) << json::write(lane);

  const json::Value finding = doctor_drive_finding(h.home.path(), status_env);
  ASSERT_TRUE(finding.is_object());
  EXPECT_EQ(finding.find("status")->as_string(), "warn") << json::write(finding);
  EXPECT_NE(finding.find("detail")->as_string().find("1 mission result waiting to upload"), std::string::npos)
      << json::write(finding);

  // Drive takes uploads again: the held result is written and the lane is healthy.
  h.google.stop_failing();
  ASSERT_TRUE(wait_until([&] { return !h.result_uploads().empty() && held_cycles() == 0; }, 120))
      << rt::read_file(health);
  EXPECT_EQ(rt::read_file(health).find("drive_results_held"), std::string::npos) << rt::read_file(health);
  const json::Value healthy = drive_lane_of(rt::run_program({"runner-status"}, h.home.path(), status_env));
  EXPECT_EQ(healthy.find("results_held"), nullptr) << json::write(healthy);
  EXPECT_NE(healthy.find("state")->as_string(), "degraded") << json::write(healthy);
  const rt::ProgramRun after = rt::run_program({"status"}, h.home.path(), status_env);
  EXPECT_EQ(after.out.find("waiting to upload"), std::string::npos) << after.out;
}

// A runner that stops while it holds a result, and starts again while Drive still refuses the
// upload, keeps the result from before with when it was first held and how many cycles it has
// waited: the count goes on from where it was, the first-held time is the same, the mission
// does not run again, and once Drive takes the upload the result is written and let go.
TEST(DriveLaneBinary, AHeldResultKeepsItsAgeAndCyclesAcrossARestart) {
  DriveHome h;
  const std::string mission_file = h.google.add_file("missions.pair-1.m-kept.json", mission_record("m-kept"));
  h.google.fail_every("/upload", test::GoogleDriveFake::google_error(503, "backendError", "Backend Error",
                                                                     "UNAVAILABLE"));
  const fs::path health = h.config / "courier-health.json";
  const auto held = [&]() -> std::optional<std::pair<uint64_t, std::string>> {
    if (!fs::exists(health)) return std::nullopt;
    auto record = json::parse(rt::read_file(health));
    if (!record.ok() || record->find("drive_results_held") == nullptr) return std::nullopt;
    const json::Value& member = *record->find("drive_results_held");
    return std::make_pair(member.find("cycles")->get_u64().value_or(0),
                          member.find("oldest_since")->as_string());
  };
  const auto start = [&] {
    process::Command c = h.command({"--interval", "1"});
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    EXPECT_TRUE(started.ok());
    return started.ok() ? std::optional<process::StartedChild>(std::move(*started)) : std::nullopt;
  };
  const fs::path outcomes = h.config / "outcomes.jsonl";
  const auto runs = [&] {
    const std::string text = fs::exists(outcomes) ? rt::read_file(outcomes) : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };

  std::optional<process::StartedChild> watch = start();
  struct Stop {
    std::optional<process::StartedChild>& child;
    ~Stop() { test::stop_started_child(child); }
  } stop{watch};
  ASSERT_TRUE(wait_until([&] { return held() && held()->first >= 3; }, 120))
      << (fs::exists(health) ? rt::read_file(health) : "");
  test::stop_started_child(watch);
  const auto before = held();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(fs::exists(h.config / "drive-held-results.json"));
  EXPECT_EQ(runs(), 1);

  // A dead runner's beat is simply old: the next one takes the lane at once.
  rt::write_file(h.config / "runner.heartbeat", "1");
  watch = start();
  ASSERT_TRUE(wait_until([&] { return held() && held()->first > before->first; }, 120))
      << (fs::exists(health) ? rt::read_file(health) : "");
  const auto after = held();
  EXPECT_EQ(after->second, before->second) << "the first-held time is kept";
  // `status` tells the cycles since before the restart (kibo-mcp reads the lane's refresh
  // token from a Keychain stand-in of its own).
  const fs::path status_secrets = h.home.path() / "status-secrets";
  test::TestContext writer("kibo-drive-kept-keychain");
  writer.set_secret_store(std::make_shared<platform::FileSecretStore>(
      status_secrets, fs::canonical(KIBO_MCP_BINARY).string()));
  ASSERT_TRUE(KeychainDriveSecretStore(writer.context()).write_refresh_token("1//refresh-drive").ok());
  Env status_env = h.env();
  for (auto& [name, value] : status_env) {
    if (name == "KIBO_MCP_SECRET_STORE_DIR") value = status_secrets.string();
  }
  const rt::ProgramRun status = rt::run_program({"status"}, h.home.path(), status_env);
  const std::string lead = "1 mission result waiting to upload to Google Drive for ";
  const size_t at = status.out.find(lead);
  ASSERT_NE(at, std::string::npos) << status.out;
  const uint64_t shown_cycles = std::stoull(status.out.substr(at + lead.size()));
  EXPECT_GT(shown_cycles, before->first) << status.out;
  EXPECT_EQ(runs(), 1) << "held, not run again";

  // Drive takes uploads again: the held result is written and the file goes.
  h.google.stop_failing();
  ASSERT_TRUE(wait_until([&] { return !h.result_uploads().empty() && !held(); }, 120))
      << rt::read_file(health);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(h.config / "drive-held-results.json"); }));
  EXPECT_FALSE(h.google.file(mission_file).has_value());
  EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace kibo::runner
