// The GitHub courier end to end: `kibo-mcp watch --github owner/repo` on a Mac the phone
// simulator has linked through a running `watch --link` (tests/runner/link_service_support.h),
// against the loopback contents API (tests/peers/github_contents_fake.py), with missions the
// Node signer signs with the pair key the phone derived. Results and their signed twins are
// read back from the fake's branch.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "crypto/receipt.h"
#include "program_run.h"
#include "tests/runner/coding_support.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/github_fake.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;

class GithubCourierBinary : public ::testing::Test {
 protected:
  test::TestContext fake_context{"kibo-github-bin-fake"};
  test::GithubFake fake{fake_context.context()};
  rt::TempDir home{"kibo-github-bin"};
  std::string pair_id, phone_id, pair_key_hex;

  // The phone links through a running `watch --link`, which then stops.
  void SetUp() override {
    rt::LinkedWatch watch(home.path(), {{"KIBO_MCP_LOG", "warn,kibo_mcp::mac_link=info"}});
    watch.link_phone();
    pair_id = watch.pair.pair_id;
    phone_id = watch.phone.device_id;
    pair_key_hex = watch.pair.sign_key_hex;
  }

  // A mission of the linked phone, signed by the Node signer with its pair key unless `key_hex`.
  std::string signed_mission(const std::string& id, const std::string& key_hex = "") {
    core::MissionEnvelope m = rt::research_mission(id);
    m.origin_device = phone_id;
    m.target_pairing_id = pair_id;
    return core::serialize_mission_envelope(rt::signed_by_node(m, key_hex.empty() ? pair_key_hex : key_hex));
  }

  process::Command command(const std::vector<std::string>& args) {
    process::Command c = rt::program_command(
        args, home.path(),
        {{"KIBO_GITHUB_TOKEN", test::kGithubFakeToken},
         {"KIBO_MCP_TEST_GITHUB_BASE", fake.base()}});
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "KIBO_GMAIL_TOKEN",
                          "KIBO_IMAP_HOST", "KIBO_SARNOVEL_BACKEND_URL", "KIBO_SARNOVEL_TOKEN"}) {
      c.env_remove.push_back(v);
    }
    c.timeout = std::chrono::seconds(120);
    return c;
  }
  // `watch` on the repository every second, in the background with its output dropped; none
  // when it could not be started.
  std::optional<process::StartedChild> start_watch() {
    process::Command c = command({"watch", "--github", "owner/repo", "--interval", "1"});
    c.timeout.reset();
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    auto started = test::process_runner().start(c);
    if (!started.ok()) return std::nullopt;
    return std::move(*started);
  }
  rt::ProgramRun run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"watch", "--github", "owner/repo", "--once"};
    args.insert(args.end(), extra.begin(), extra.end());
    return rt::finish_run(command(args));
  }

  // The runs of a mission: its lines in outcomes.jsonl.
  int runs(const std::string& id) {
    const fs::path p = home.path() / "config" / "outcomes.jsonl";
    if (!fs::exists(p)) return 0;
    const std::string text = rt::read_file(p);
    const std::string needle = "{\"trace_id\":\"" + id + "\"";
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  int unauthorized_dropped() {
    const fs::path p = home.path() / "config" / "courier-health.json";
    if (!fs::exists(p)) return -1;
    auto v = json::parse(rt::read_file(p));
    if (!v.ok() || v->find("unauthorized_dropped") == nullptr) return -1;
    return static_cast<int>(v->find("unauthorized_dropped")->get_i64().value_or(-1));
  }

  // The plain result of `id` on the branch: an ok envelope of that mission.
  void expect_result(const std::map<std::string, std::string>& files, const std::string& id) {
    const std::string path = "results/" + id + ".result.json";
    ASSERT_EQ(files.count(path), 1u) << id;
    auto result = core::parse_result_envelope(files.at(path));
    ASSERT_TRUE(result.ok()) << files.at(path);
    EXPECT_EQ(result->mission_id, id);
    EXPECT_EQ(result->status, core::ResultStatus::Ok) << files.at(path);
  }
  // Its signed twin, checked by OpenSSL over the canonical text of the payload.
  void expect_twin(const std::map<std::string, std::string>& files, const std::string& id) {
    const std::string path = "results/" + id + ".result.signed.json";
    ASSERT_EQ(files.count(path), 1u) << id;
    auto receipt = crypto::read_signed_receipt(files.at(path));
    ASSERT_TRUE(receipt.ok()) << files.at(path);
    EXPECT_TRUE(test::openssl_verifies(*receipt)) << id;
    EXPECT_EQ(*receipt->payload.find("mission_id")->get_string(), id);
  }
};

TEST_F(GithubCourierBinary, SignedMissionsAreAnsweredWithTwinsAndTheRefusedOneIsDroppedOnce) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-ok.vornmission", signed_mission("m-ok"));
  fake.put_file("missions/m-refused.vornmission", signed_mission("m-refused", rt::kOtherKeyHex));
  fake.put_file("missions/m-slow.vornmission", signed_mission("m-slow"));
  fake.fault("PUT", "results/m-slow.result.json", 503, R"({"message":"Service Unavailable"})", 2, "1");

  const rt::ProgramRun r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto files = fake.files();
  for (const std::string id : {"m-ok", "m-slow"}) {
    expect_result(files, id);
    expect_twin(files, id);
  }
  EXPECT_EQ(files.count("results/m-refused.result.json"), 0u);
  EXPECT_EQ(files.count("results/m-refused.result.signed.json"), 0u);
  EXPECT_EQ(unauthorized_dropped(), 1) << r.err;
  EXPECT_NE(r.err.find("dropping unauthorized mission m-refused without reply: "), std::string::npos) << r.err;
  // The slow result went out on the third try, after the two refusals.
  EXPECT_EQ(fake.count("PUT", "results/m-slow.result.json"), 3);
  EXPECT_EQ(fake.count("PUT", "results/m-ok.result.json"), 1);
}

TEST_F(GithubCourierBinary, OnBranchDevAFailingTwinCommitLeavesThePlainResultAndItsWarning) {
  ASSERT_TRUE(fake.up());
  fake.branch("dev");
  fake.put_file("missions/m-dev.vornmission", signed_mission("m-dev"), "dev");
  fake.fault("PUT", "results/m-dev.result.signed.json", 409, R"({"message":"conflict"})");

  const rt::ProgramRun r = run({"--branch", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto dev = fake.files("dev");
  expect_result(dev, "m-dev");
  EXPECT_EQ(dev.count("results/m-dev.result.signed.json"), 0u);
  EXPECT_NE(r.err.find("signed result twin not committed (PUT " + fake.base() +
                       "/repos/owner/repo/contents/results/m-dev.result.signed.json failed: HTTP status 409"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; plain result delivered"), std::string::npos) << r.err;
  // Every read and commit named the branch; "main" got nothing.
  for (const auto& req : fake.requests("GET")) {
    EXPECT_EQ(json::write(*req.find("query")), R"({"ref":["dev"]})") << json::write(req);
  }
  for (const auto& req : fake.requests("PUT")) {
    auto body = json::parse(req.find("body")->as_string());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body->find("branch")->get_string(), "dev");
  }
  EXPECT_TRUE(fake.files("main").empty());
}

// The files that keep twins waiting for their commit, beside the kept results.
std::vector<fs::path> kept_twin_files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(home / "config" / "mission-resume", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().rfind("github-twin.", 0) == 0) out.push_back(it->path());
  }
  return out;
}

// A twin whose commit failed waits on disk; the next process commits it once, as it was signed
// by the first: the result file was changed on the branch meanwhile and signing is now
// unavailable, and the twin still carries the first result and verifies.
TEST_F(GithubCourierBinary, ATwinWhoseCommitFailedIsCommittedOnceAfterARestartAsItWasSigned) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-twin.vornmission", signed_mission("m-twin"));
  fake.fault("PUT", "results/m-twin.result.signed.json", 409, R"({"message":"conflict"})");

  const rt::ProgramRun first = run({});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("signed result twin not committed ("), std::string::npos) << first.err;
  auto files = fake.files();
  expect_result(files, "m-twin");
  ASSERT_EQ(files.count("results/m-twin.result.signed.json"), 0u);
  const std::string delivered = files.at("results/m-twin.result.json");
  const auto kept = kept_twin_files(home.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Someone with write access to the branch changes the plain result.
  auto tampered = core::parse_result_envelope(delivered);
  ASSERT_TRUE(tampered.ok());
  tampered->error = "changed on the branch";
  fake.put_file("results/m-twin.result.json", *core::render_result_envelope_pretty(*tampered));

  process::Command restart = command({"watch", "--github", "owner/repo", "--once"});
  restart.env_set.emplace_back("KIBO_RUNNER_RECEIPT_KEY_STORE", "nowhere");
  const rt::ProgramRun second = rt::finish_run(restart);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("signed result twin not committed"), std::string::npos) << second.err;
  files = fake.files();
  expect_twin(files, "m-twin");
  auto receipt = crypto::read_signed_receipt(files.at("results/m-twin.result.signed.json"));
  ASSERT_TRUE(receipt.ok());
  auto original = core::parse_result_envelope(delivered);
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(json::write(receipt->payload), json::write(*core::serialize_result_envelope_value(*original)));
  EXPECT_TRUE(kept_twin_files(home.path()).empty());

  // Once committed it is never committed again, and the mission ran once.
  const rt::ProgramRun third = run({});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(fake.count("PUT", "results/m-twin.result.signed.json"), 2);
  EXPECT_EQ(fake.count("PUT", "results/m-twin.result.json"), 1);
  EXPECT_EQ(runs("m-twin"), 1);
}

// A result commit refused, and one stored with its answer lost: the twin signed with each
// waits on disk, and after a restart (signing unavailable) each result gets that very twin
// once, with no second run.
TEST_F(GithubCourierBinary, ATwinSignedBeforeItsResultWasStoredIsCommittedWithItAfterARestart) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-refused-commit.vornmission", signed_mission("m-refused-commit"));
  fake.put_file("missions/m-lost-answer.vornmission", signed_mission("m-lost-answer"));
  fake.fault("PUT", "results/m-refused-commit.result.json", 500, R"({"message":"Server Error"})", 3);
  fake.drop_answer("PUT", "results/m-lost-answer.result.json");

  const rt::ProgramRun first = run({});
  EXPECT_EQ(first.status, 0) << first.err;
  auto files = fake.files();
  EXPECT_EQ(files.count("results/m-refused-commit.result.json"), 0u);
  EXPECT_EQ(files.count("results/m-lost-answer.result.json"), 1u);
  EXPECT_EQ(kept_twin_files(home.path()).size(), 2u);

  process::Command restart = command({"watch", "--github", "owner/repo", "--once"});
  restart.env_set.emplace_back("KIBO_RUNNER_RECEIPT_KEY_STORE", "nowhere");
  const rt::ProgramRun second = rt::finish_run(restart);
  EXPECT_EQ(second.status, 0) << second.err;
  files = fake.files();
  for (const std::string id : {"m-refused-commit", "m-lost-answer"}) {
    SCOPED_TRACE(id);
    expect_result(files, id);
    expect_twin(files, id);
    EXPECT_EQ(fake.count("PUT", "results/" + id + ".result.signed.json"), 1);
    EXPECT_EQ(runs(id), 1);
  }
  EXPECT_TRUE(kept_twin_files(home.path()).empty());
}

// The twin is kept before its first commit: with that commit held by GitHub and the runner
// stopped (SIGTERM through its grace) or killed meanwhile, the restart commits it, as it was
// signed, once; the mission ran once.
TEST_F(GithubCourierBinary, ATwinWhoseFirstCommitIsCutShortByAStopIsCommittedAfterTheRestart) {
  ASSERT_TRUE(fake.up());
  for (const int signal : {SIGTERM, SIGKILL}) {
    const std::string id = signal == SIGTERM ? "m-held-term" : "m-held-kill";
    SCOPED_TRACE(id);
    const std::string twin_path = "results/" + id + ".result.signed.json";
    fake.put_file("missions/" + id + ".vornmission", signed_mission(id));
    fake.hold("PUT", twin_path, 90);

    std::optional<process::StartedChild> watch = start_watch();
    ASSERT_TRUE(watch.has_value());
    process::StartedChild child = std::move(*watch);
    const bool held = test::wait_until([&] { return fake.count("PUT", twin_path) == 1; }, 120);
    ::kill(child.pid(), signal);
    if (!test::wait_until(
            [&] {
              auto ended = child.has_exited();
              return !ended || *ended;
            },
            60)) {
      child.kill_group();
    }
    child.reap();
    ASSERT_TRUE(held);
    EXPECT_EQ(kept_twin_files(home.path()).size(), 1u);
    ASSERT_EQ(fake.files().count(twin_path), 0u);

    const rt::ProgramRun restart = run({});
    EXPECT_EQ(restart.status, 0) << restart.err;
    const auto files = fake.files();
    expect_result(files, id);
    expect_twin(files, id);
    EXPECT_EQ(fake.count("PUT", "results/" + id + ".result.json"), 1);
    EXPECT_EQ(fake.count("PUT", twin_path), 2);  // the held one and the restart's
    EXPECT_EQ(runs(id), 1);
    EXPECT_TRUE(kept_twin_files(home.path()).empty());
  }
}

// A damaged execution journal is this Mac's failure, never the mission's: it is set aside under
// a name that says so, told once, and the mission waiting behind it runs at once, as do later
// ones; the entries that could still be read keep their missions from running again.
TEST_F(GithubCourierBinary, ADamagedJournalIsSetAsideAndTheMissionStillRuns) {
  ASSERT_TRUE(fake.up());
  const fs::path journal = home.path() / "config" / "mission-execution-journal.json";
  struct Row {
    std::string name;
    std::function<void()> damage;
  };
  const Row rows[] = {
      {"cut-in-half",
       [&] {
         const std::string whole = rt::read_file(journal);
         fs::resize_file(journal, whole.size() / 2);
       }},
      {"emptied", [&] { fs::resize_file(journal, 0); }},
      {"a-folder",
       [&] {
         fs::remove(journal);
         fs::create_directories(journal / "x");
       }},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = "m-before-" + std::to_string(round);
    const std::string id = "m-damaged-" + std::to_string(round);
    const std::string later = "m-later-" + std::to_string(round++);
    fake.put_file("missions/" + before + ".vornmission", signed_mission(before));
    ASSERT_EQ(run({}).status, 0);
    ASSERT_TRUE(fs::is_regular_file(journal));
    row.damage();

    fake.put_file("missions/" + id + ".vornmission", signed_mission(id));
    const rt::ProgramRun r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_result(fake.files(), id);
    EXPECT_EQ(runs(id), 1);
    size_t told = 0;
    for (auto at = r.err.find("mission execution journal damaged ("); at != std::string::npos;
         at = r.err.find("mission execution journal damaged (", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << r.err;
    EXPECT_EQ(r.err.find("dropping unauthorized mission"), std::string::npos) << r.err;
    size_t aside = 0;
    for (const auto& item : fs::directory_iterator(journal.parent_path())) {
      aside +=
          item.path().filename().string().starts_with("mission-execution-journal.json.damaged-");
    }
    EXPECT_EQ(aside, static_cast<size_t>(round));
    EXPECT_TRUE(fs::is_regular_file(journal));

    fake.put_file("missions/" + later + ".vornmission", signed_mission(later));
    const rt::ProgramRun next = run({});
    EXPECT_EQ(next.status, 0) << next.err;
    expect_result(fake.files(), later);
    EXPECT_EQ(runs(later), 1);
    EXPECT_EQ(runs(before), 1);
  }
}

TEST_F(GithubCourierBinary, AResultCommitFailingForTwoCyclesIsDeliveredFromTheKeptRunOnTheThird) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-kept.vornmission", signed_mission("m-kept"));
  // Two cycles of three attempts each.
  fake.fault("PUT", "results/m-kept.result.json", 500, R"({"message":"Server Error"})", 6);

  for (int cycle = 0; cycle < 2; ++cycle) {
    const rt::ProgramRun r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("result persist failed for mission m-kept ("), std::string::npos) << r.err;
    EXPECT_EQ(fake.files().count("results/m-kept.result.json"), 0u);
  }
  const rt::ProgramRun r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto files = fake.files();
  expect_result(files, "m-kept");
  expect_twin(files, "m-kept");
  EXPECT_EQ(runs("m-kept"), 1) << r.err;
  EXPECT_EQ(fake.count("PUT", "results/m-kept.result.json"), 7);
}

TEST_F(GithubCourierBinary, AResultStoredWithItsAnswerLostGetsItsTwinNextCycleWithoutASecondRun) {
  ASSERT_TRUE(fake.up());
  fake.put_file("missions/m-lost.vornmission", signed_mission("m-lost"));
  fake.drop_answer("PUT", "results/m-lost.result.json");

  std::optional<process::StartedChild> watch = start_watch();
  ASSERT_TRUE(watch.has_value());
  process::StartedChild child = std::move(*watch);
  const bool twin = test::wait_until(
      [&] { return fake.files().count("results/m-lost.result.signed.json") == 1; }, 120);
  ::kill(child.pid(), SIGTERM);
  if (!test::wait_until([&] { auto ended = child.has_exited(); return !ended || *ended; }, 60)) {
    child.kill_group();
  }
  child.reap();
  ASSERT_TRUE(twin);
  const auto files = fake.files();
  expect_result(files, "m-lost");
  expect_twin(files, "m-lost");
  EXPECT_EQ(runs("m-lost"), 1);
  EXPECT_EQ(fake.count("PUT", "results/m-lost.result.json"), 1);
  EXPECT_EQ(fake.count("PUT", "results/m-lost.result.signed.json"), 1);
}

}  // namespace
}  // namespace kibo::runner
