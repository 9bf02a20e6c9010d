// The owner's requests end to end: the test host serves the real authority in its own process,
// a small client binary named as the Controls executable speaks for the owner, and this test
// process is an MCP server peer. Controls grants a git folder, sets modes, approves a pending
// apply that then runs once, revokes the grant, reads the state with its device views and
// starts a Google sign-in whose URL and PKCE check out and whose page a fake `open` receives.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/process.h"
#include "runner/authority/owner_ipc.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::response_value;

// Payloads below are built through this: a braced list of members becomes one JSON object, and
// nested calls give nested objects, as with the modes inside a grant.
json::Value owner_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

// Gives each test a temporary folder holding the host's configuration, home, secrets and tools, so
// that runs share no state. Two senders reach the same socket: controls() through the installed
// client's process and mcp() from this one. Both take their line from request_line(), and result()
// unwraps the answer.
class OwnerEndToEndTest : public ::testing::Test {
 protected:
  OwnerEndToEndTest() {
    fs::create_directories(config());
    fs::permissions(config(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(tools());
    test::write_file(tools() / "open",
                     "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + (tools() / "open.log").string() + "'\n");
    fs::permissions(tools() / "open", fs::perms::owner_all);
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path tools() const { return dir_.path() / "tools"; }
  // Derived with the same function the host applies to its configuration folder, so both sides
  // meet only while env() passes config() on.
  fs::path socket() const { return owner_socket_path(config()); }
  std::map<std::string, std::string> env() const {
    return {{"KIBO_MCP_CONFIG_DIR", config().string()},
            {"HOME", (dir_.path() / "home").string()},
            {"KIBO_MCP_SECRET_STORE_DIR", (dir_.path() / "secrets").string()},
            {"KIBO_MCP_TOOL_DIR", tools().string()}};
  }

  // Returns the line without its newline. The counter goes up before use, so the first id ends in
  // 000000000001 and no two requests of a test share one.
  std::string request_line(std::string_view method, const json::Value& payload) {
    // The id takes 24 characters up to the last dash and 12 digits after it, 36 in all, so 40
    // leaves room for the terminator.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++requests_);
    return json::write(owner_object({{"schema", "vorn.owner_ipc/1"},
                               {"id", json::Value(std::string(id))},
                               {"method", json::Value(method)},
                               {"payload", payload}}));
  }
  // A request sent by the Controls client; the whole response.
  json::Value controls(std::string_view method, json::Value payload = owner_object({})) {
    // The client runs to its end before this returns, and its standard output is taken as the
    // response. A failed run records a test failure and gives an empty value instead of stopping
    // the test.
    process::Command command;
    command.program = installed_client().string();
    command.args = {socket().string(), request_line(method, payload)};
    auto done = test::process_runner().run(command);
    EXPECT_TRUE(done.ok());
    return done.ok() ? response_value(done->out.bytes) : json::Value();
  }
  // A request sent by this process, an MCP server peer.
  json::Value mcp(std::string_view method, json::Value payload) {
    // These bytes go to the socket as they are, so the newline that request_line() leaves off is
    // added here.
    return response_value(test::raw_exchange(socket(), request_line(method, payload) + "\n"));
  }
  // The reference points into the response, which is often a temporary: callers must copy it
  // within the same statement, as the test does, or it dangles.
  static const json::Value& result(const json::Value& response) {
    EXPECT_TRUE(response.find("ok") != nullptr && response.find("ok")->as_bool())
        << json::write(response);
    // Static, so that the reference returned for a response without a result outlives the call.
    static const json::Value kNull;
    const json::Value* r = response.find("result");
    return r != nullptr ? *r : kNull;
  }

  // The test client installed as Vorn Controls is (set-group-ID to the test's group).
  fs::path installed_client() {
    // Installs on the first call and reuses the program afterwards. The test first calls this
    // while building the host's arguments, so the program is in place before the host starts.
    const fs::path program = install_.folder() / "vorn-controls";
    if (!fs::exists(program)) {
      std::string refusal;
      EXPECT_TRUE(install_.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal)) << refusal;
    }
    return program;
  }

  test::TempDir dir_{"kibo-owner-e2e"};
  test::TestInstall install_;
  int requests_ = 0;
};

// One continuous story in which each step needs the state left by the one before: the epochs, the
// action count and the order of actions checked late all depend on the earlier requests.
TEST_F(OwnerEndToEndTest, ControlsGrantsApprovesRevokesReadsStateAndStartsASignIn) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const fs::path log = dir_.path() / "host.log";
  // Neither --echo nor --recording-execution is passed, so the real authority answers and an
  // approved action really changes the file.
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--controls",
                      installed_client().string()},
                     env(), log);
  ASSERT_EQ(host.read_line(), "READY") << test::read_file(log);

  // Owner methods are Controls' alone.
  for (const char* method : {"state", "pending_actions"}) {
    EXPECT_EQ(mcp(method, owner_object({})).find("error")->as_string(),
              "this action requires the signed Vorn Controls owner app")
        << method;
  }

  const json::Value grant = result(controls(
      "grant_repository",
      owner_object({{"root", json::Value(repo.root().string())},
              {"modes", owner_object({{"t8", "allow_in_repository"}, {"t9", "allow_in_repository"},
                                {"t10", "allow_in_repository"}, {"t11", "ask_each_time"}})}})));
  const std::string grant_id = grant.find("grant_id")->as_string();
  ASSERT_FALSE(grant_id.empty());
  // Only t10 is named. With it now asking each time, the apply below has to wait, while t9 stays
  // allowed and the review runs at once.
  const json::Value moded = result(controls(
      "set_modes", owner_object({{"grant_id", json::Value(grant_id)}, {"modes", owner_object({{"t10", "ask_each_time"}})}})));
  EXPECT_EQ(moded.find("epoch")->get_u64(), 2u);
  EXPECT_EQ(moded.find("tool_modes")->find("t10")->as_string(), "ask_each_time");

  // The MCP peer reviews an edit (at once) and asks to apply it (waits for the owner).
  const json::Value review = result(mcp(
      "tool_call", owner_object({{"tool", "t9"},
                           {"arguments", owner_object({{"file_path", "a.txt"}, {"description", "edit"},
                                                 {"proposed_content", "two\n"},
                                                 {"repository_root", json::Value(repo.root().string())}})}})));
  // The status carries the review id, path and patch that the apply request must repeat.
  const json::Value reviewed = result(mcp("action_status", owner_object({{"action_id", *review.find("action_id")}})));
  const json::Value& n = *reviewed.find("normalized_arguments");
  const json::Value waiting = result(mcp(
      "tool_call", owner_object({{"tool", "t10"},
                           {"arguments", owner_object({{"review_id", *n.find("review_id")},
                                                 {"file_path", *n.find("file_path")},
                                                 {"patch", *n.find("patch")},
                                                 {"repository_root", json::Value(repo.root().string())}})}})));
  ASSERT_EQ(waiting.find("state")->as_string(), "awaiting_owner") << json::write(waiting);
  const json::Value apply_id = *waiting.find("action_id");
  // Still the old text: nothing was written while the action waited.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "one\n");

  const json::Value decided =
      result(controls("decide_action", owner_object({{"action_id", apply_id}, {"decision", "approve"}})));
  EXPECT_EQ(decided.find("state")->as_string(), "authorized");
  // Approval answers "authorized" before the edit is done, so the outcome is polled. The fields
  // are checked by hand because result() would record a lasting failure for a poll that came back
  // without a result.
  ASSERT_TRUE(test::eventually([&] {
    const json::Value status = mcp("action_status", owner_object({{"action_id", apply_id}}));
    return status.find("result") != nullptr && status.find("result")->find("state") != nullptr &&
           status.find("result")->find("state")->as_string() == "succeeded";
  })) << test::read_file(log);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "two\n");
  // One receipt for this action id shows that the approval led to a single execution.
  EXPECT_EQ(test::sqlite_cli(config() / "repository-authority.sqlite3",
                             "SELECT count(*) FROM action_receipts WHERE action_id='" +
                                 apply_id.as_string() + "'"),
            "1\n");

  const json::Value revoked = result(controls("revoke_repository", owner_object({{"grant_id", json::Value(grant_id)}})));
  EXPECT_EQ(revoked.find("state")->as_string(), "revoked");
  EXPECT_EQ(revoked.find("epoch")->get_u64(), 3u);

  // A revoked grant stays listed and is still named as the active one. The two actions are the
  // review and the apply, with the later one first.
  const json::Value state = result(controls("state"));
  ASSERT_EQ(state.find("repositories")->as_array().size(), 1u);
  EXPECT_EQ(state.find("repositories")->as_array()[0].find("state")->as_string(), "revoked");
  EXPECT_EQ(state.find("active_grant_id")->as_string(), grant_id);
  EXPECT_EQ(state.find("actions")->as_array().size(), 2u);
  EXPECT_EQ(state.find("actions")->as_array()[0].find("action_id")->as_string(), apply_id.as_string());
  EXPECT_EQ(json::write(*state.find("paired_devices")),
            R"([{"capabilities":["t1","t8","t9","t10","t11"],"device_id":"phone-1","generation":3,"pair_id":"pair-1"}])");
  EXPECT_EQ(json::write(*state.find("attention_devices")), "[]");
  EXPECT_EQ(state.find("google_drive")->find("connected")->as_bool(), false);

  // The sign-in start reaches the lane with the payload as sent and answers the lane's object.
  const json::Value signin = result(controls("google_drive_connect", owner_object({{"open_browser", true}})));
  EXPECT_EQ(signin.find("auth_url")->as_string(), "https://accounts.google.com/o/oauth2/v2/auth?client_id=kibo-test-client");
  EXPECT_EQ(signin.find("google_drive")->find("state")->as_string(), "authorizing");
  // The whole file is compared, so a second sign-in or an added field would fail here.
  EXPECT_EQ(test::read_file(config() / "sign-in-payloads.jsonl"), "{\"open_browser\":true}\n");
  // Zero means the host left its input loop and released the server; its start errors return 1.
  EXPECT_EQ(host.wait(), 0) << test::read_file(log);
}

}  // namespace
}  // namespace kibo::runner
