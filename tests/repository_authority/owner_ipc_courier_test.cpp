// The approval courier end to end in the owner socket's test host: Controls grants a git
// folder, an MCP peer asks to apply a reviewed edit, the courier publishes the request into the
// iCloud folder under the host's HOME, the phone simulator opens it and approves, and the apply
// runs once with a receipt; the next snapshot the phone reads shows it succeeded. The host's
// shutdown joins the courier.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/process.h"
#include "platform/icloud.h"
#include "runner/authority/owner_ipc.h"
#include "tests/support/approval_support.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using link::testing::approval_pair;

json::Value courier_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

// Waits up to 30 s for the condition (the courier passes every 2 s).
template <typename F>
bool within_passes(F condition) {
  // The condition is tested before each sleep, so one that already holds returns at once. It can
  // run up to 301 times, 300 here and once after the loop, and must therefore bear repeating. Its
  // own running time comes on top of the 30 s.
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A last look after the final sleep, so that a change within the last 100 ms still counts.
  return condition();
}

// Holds what both sides of the exchange share: the host's folders, the store through which the
// courier and the simulated phone swap files, and the two ways to the socket. controls() goes
// through the installed client program, mcp() does not.
class CourierHostTest : public ::testing::Test {
 protected:
  CourierHostTest() {
    fs::create_directories(config());
    // Replace, not add: whatever group and other bits the umask left are dropped and the folder
    // ends as 0700.
    fs::permissions(config(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path home() const { return dir_.path() / "home"; }
  // Lies under the HOME that env() gives the host, so the files the test puts and reads here are
  // in the host's own store.
  fs::path devices() const {
    return home() / "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents/VornDevices";
  }
  fs::path socket() const { return owner_socket_path(config()); }
  std::map<std::string, std::string> env() const {
    return {{"KIBO_MCP_CONFIG_DIR", config().string()},
            {"HOME", home().string()},
            {"KIBO_MCP_SECRET_STORE_DIR", (dir_.path() / "secrets").string()}};
  }
  // The id becomes the file's stem, the same key under which files() returns it.
  void put(const std::string& folder, const std::string& id, const std::string& bytes) {
    fs::create_directories(devices() / folder);
    test::write_file(devices() / folder / (id + ".json"), bytes);
  }
  // The files of one folder of the store.
  std::map<std::string, std::string> files(const std::string& folder) {
    std::map<std::string, std::string> out;
    // A folder that nobody has created yet counts as empty. The tests poll before the first
    // publication, and directory_iterator would throw on a missing path.
    if (!fs::exists(devices() / folder)) return out;
    for (const auto& e : fs::directory_iterator(devices() / folder)) {
      // Another extension is passed over: "x.json.tmp" has the extension ".tmp" and does not
      // count.
      if (e.path().extension() == ".json") out[e.path().stem().string()] = test::read_file(e.path());
    }
    return out;
  }

  // Builds one request without its newline, which mcp() adds and controls() leaves off. The
  // counter goes up first and is padded to 12 digits, so the first id ends in 000000000001 and no
  // two requests of a test share one. The id's 36 characters and the terminator fit the 40 bytes.
  std::string request_line(std::string_view method, const json::Value& payload) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++requests_);
    return json::write(courier_object({{"schema", "vorn.owner_ipc/1"},
                               {"id", json::Value(std::string(id))},
                               {"method", json::Value(method)},
                               {"payload", payload}}));
  }
  // Runs the client as a process of its own, with the socket path and the request as arguments,
  // and reads the answer from its output. A failed run is recorded as a test failure and gives a
  // null value, since a function that returns a value cannot use ASSERT.
  json::Value controls(std::string_view method, json::Value payload) {
    process::Command command;
    command.program = installed_client().string();
    command.args = {socket().string(), request_line(method, payload)};
    auto done = test::process_runner().run(command);
    EXPECT_TRUE(done.ok());
    return done.ok() ? test::response_value(done->out.bytes) : json::Value();
  }
  json::Value mcp(std::string_view method, json::Value payload) {
    return test::response_value(test::raw_exchange(socket(), request_line(method, payload) + "\n"));
  }
  // Unwraps a response that must have succeeded. A refusal is recorded with its full text but does
  // not stop the test; a response without a result gives null.
  static json::Value result(const json::Value& response) {
    EXPECT_TRUE(response.find("ok") != nullptr && response.find("ok")->as_bool())
        << json::write(response);
    const json::Value* r = response.find("result");
    return r != nullptr ? *r : json::Value();
  }

  // The payload the phone reads out of an envelope of this Mac.
  std::string phone_reads(const std::string& envelope) {
    // Opening takes the phone's KEM seed and the signing key on the Mac's card, the reverse of the
    // sealing in the test below.
    const auto& p = approval_pair();
    const json::Value out = link::testing::run_phone_one(json::Value(json::Object{
        {"op", "open_envelope"},
        {"envelope", json::Value(envelope)},
        {"kem_seed_hex", json::Value(p.phone_kem_seed)},
        {"sender_sign_pub", json::Value(link::b64url_encode(p.records.mac_card.sign_pub))},
        {"context", json::Value(p.context())}}));
    return link::testing::text_of(out, "payload");
  }

  // The test client installed as Vorn Controls is (set-group-ID to the test's group).
  fs::path installed_client() {
    const fs::path program = install_.folder() / "vorn-controls";
    // The installed file itself marks the work as done: the first call installs it, and later
    // calls return the same path, which is also the one handed to the host as --controls.
    if (!fs::exists(program)) {
      std::string refusal;
      EXPECT_TRUE(install_.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal)) << refusal;
    }
    return program;
  }

  test::TempDir dir_{"kibo-courier-host"};
  test::TestInstall install_;
  int requests_ = 0;
};

TEST_F(CourierHostTest, ThePhoneApprovesAnApplyAskedForThroughTheSocket) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  // The pairing is in the store before the host starts, so the courier can find it from its first
  // pass. Cards are filed under their device's id, the link and its acknowledgement under the
  // pair's.
  put("devices", p.phone_id, p.phone_card_json);
  put("devices", p.mac_id, p.mac_card_json);
  put("links", p.pair_id, p.link_json);
  put("acks", p.pair_id, p.ack_json);
  test::GitRepository repo({{"a.txt", "one\n"}});
  const fs::path log = dir_.path() / "host.log";
  // The host is given the Mac's two seeds only; the phone's stay with the test, which signs the
  // approval with them.
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--controls",
                      installed_client().string(), "--pair", p.pair_id,
                      p.phone_id, p.mac_id, "--approval-courier", p.mac_seed, p.mac_kem_seed},
                     env(), log);
  ASSERT_EQ(host.read_line(), "READY") << test::read_file(log);

  // The modes decide the course of the test: t9 is allowed, so the review runs unasked, while t10
  // asks each time and leaves the apply waiting for the owner.
  const json::Value grant = result(controls(
      "grant_repository",
      courier_object({{"root", json::Value(repo.root().string())},
              {"modes", courier_object({{"t8", "allow_in_repository"}, {"t9", "allow_in_repository"},
                                {"t10", "ask_each_time"}, {"t11", "ask_each_time"}})}})));
  ASSERT_FALSE(grant.find("grant_id") == nullptr) << json::write(grant);

  const json::Value review = result(mcp(
      "tool_call", courier_object({{"tool", "t9"},
                           {"arguments", courier_object({{"file_path", "a.txt"}, {"description", "edit"},
                                                 {"proposed_content", "two\n"},
                                                 {"repository_root", json::Value(repo.root().string())}})}})));
  // The apply below takes review_id, file_path and patch from the review's normalized arguments,
  // not from what was first sent, so it asks for exactly what was reviewed.
  const json::Value reviewed =
      result(mcp("action_status", courier_object({{"action_id", *review.find("action_id")}})));
  const json::Value& n = *reviewed.find("normalized_arguments");
  const json::Value waiting = result(mcp(
      "tool_call", courier_object({{"tool", "t10"},
                           {"arguments", courier_object({{"review_id", *n.find("review_id")},
                                                 {"file_path", *n.find("file_path")},
                                                 {"patch", *n.find("patch")},
                                                 {"repository_root", json::Value(repo.root().string())}})}})));
  ASSERT_EQ(waiting.find("state")->as_string(), "awaiting_owner") << json::write(waiting);
  const std::string apply_id = waiting.find("action_id")->as_string();

  // The courier publishes the request; the phone opens it.
  const std::string request_file =
      link::tuple_digest(core::kApprovalRequestSchema, p.pair_id, apply_id);
  ASSERT_TRUE(within_passes([&] { return files("repository-approval-requests").count(request_file); }))
      << test::read_file(log);
  // at() cannot miss on a file the wait above has just seen, unless it is removed in between.
  auto request = core::parse_approval_request(
      phone_reads(files("repository-approval-requests").at(request_file)));
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->tool, "t10");
  EXPECT_EQ(request->request_id, apply_id);

  // The phone approves.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  core::RepositoryApprovalDecision d;
  d.decision_id = link::tuple_digest(core::kApprovalDecisionSchema, p.pair_id, apply_id);
  d.request_id = apply_id;
  // The hash is taken over the request as the phone opened it, and the fields after it are copied
  // from there, so the decision names the same action, runner, repository and grant epoch.
  d.request_hash = core::approval_request_hash(*request);
  d.action_hash = request->action_hash;
  d.target_runner_identity = request->target_runner_identity;
  d.repository_instance_id = request->repository_instance_id;
  d.grant_id = request->grant_id;
  d.grant_epoch = request->grant_epoch;
  d.pair_id = p.pair_id;
  // The envelope's header carries the same number; change both together.
  d.pair_generation = 3;
  d.device_identity = p.phone_id;
  d.decision = "approve";
  d.nonce = std::string(64, 'e');
  d.created_at = now;
  d.expires_at = now + 60;
  // The nonce is part of the record's id but not of decision_id: another nonce would give another
  // file for the same decision.
  const std::string record_id =
      link::tuple_digest(core::kApprovalDecisionSchema, p.pair_id, apply_id + ":" + d.nonce);
  // Repeats the ids, times and request hash outside the sealed payload, taken from d so that the
  // two agree.
  json::Object header{{"kind", json::Value(std::string(core::kApprovalDecisionSchema))},
                      {"record_id", json::Value(record_id)},
                      {"generation", json::Value(1)},
                      {"pair_id", json::Value(p.pair_id)},
                      {"pair_generation", json::Value(3)},
                      {"sender", json::Value(p.phone_id)},
                      {"recipient", json::Value(p.mac_id)},
                      {"created_at", json::Value(d.created_at)},
                      {"expires_at", json::Value(d.expires_at)},
                      {"bound_request_hash", json::Value(d.request_hash)}};
  const json::Value sealed = link::testing::run_phone_one(json::Value(json::Object{
      {"op", "seal_envelope"},
      {"sign_seed_hex", json::Value(p.phone_seed)},
      {"recipient_kem_pub", json::Value(link::b64url_encode(p.records.mac_card.kem_pub))},
      {"context", json::Value(p.context())},
      {"header", json::Value(std::move(header))},
      {"payload", json::Value(core::approval_decision_json(d))}}));
  // Writing this file is all the phone does; nothing tells the host, which finds it on a later
  // pass.
  put("repository-approval-decisions", record_id, link::testing::text_of(sealed, "json"));

  ASSERT_TRUE(within_passes([&] {
    // Each poll is a new request with its own id. An answer without a result counts as not yet.
    const json::Value status = mcp("action_status", courier_object({{"action_id", json::Value(apply_id)}}));
    return status.find("result") != nullptr &&
           status.find("result")->find("state")->as_string() == "succeeded";
  })) << test::read_file(log);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "two\n");

  // The next snapshot shows it; the decision read again on later passes runs nothing twice.
  ASSERT_TRUE(within_passes([&] {
    // The snapshot's file name is not worked out here, so every one present is opened and
    // searched.
    for (const auto& [id, envelope] : files("repository-approval-snapshots")) {
      if (phone_reads(envelope).find("t10 succeeded") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(test::sqlite_cli(config() / "repository-authority.sqlite3",
                             "SELECT count(*) FROM action_receipts WHERE action_id='" + apply_id + "'"),
            "1\n");
  // Shows that the approval was booked to the phone and not to Controls, which made the grant.
  EXPECT_EQ(test::sqlite_cli(config() / "repository-authority.sqlite3",
                             "SELECT json_extract(body,'$.payload.principal.kind') FROM "
                             "owner_decisions WHERE action_id='" + apply_id + "'"),
            "paired_device\n");
  // The input is closed before the wait, so the host's own exit code is what gets checked.
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace kibo::runner
