// The MCP servers' client of the owner socket: its refusals before anything is written (the
// method, the socket file, the connection, the peer's user and program, the payload, the size),
// the answers of a Python stand-in server it must not trust, and, end to end, a read of a
// repository file through the real authority in the test host.
#include "runner/authority/owner_ipc_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runner/authority/owner_ipc.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/git_repository.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

const std::string kPeers = KIBO_OWNER_PEERS_DIR;
const std::string kUnavailable =
    "Vorn repository authority is unavailable. Open vorn-controls://show and start Quillmar "
    "Tallox for Mac.";

json::Value client_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AuthorityClientTest : public ::testing::Test {
 protected:
  AuthorityClientTest() {
    fs::create_directories(config());
    fs::permissions(config(), fs::perms::owner_all, fs::perm_options::replace);
    settings_.socket_path = owner_socket_path(config());
    settings_.runner_executable = "/nonexistent/kibo-mcp";
  }
  fs::path config() const { return dir_.path() / "config"; }

  // Starts the stand-in server; the client then takes its program as the runner's.
  void fake_server(const std::string& mode) {
    fake_ = std::make_unique<test::Spawned>(std::vector<std::string>{
        "python3", kPeers + "/fake_owner_server.py", settings_.socket_path.string(), mode});
    ASSERT_EQ(fake_->read_line(), "READY");
    settings_.runner_executable = fs::read_symlink("/proc/" + std::to_string(fake_->pid()) + "/exe");
  }

  std::string call_error(std::string_view method, json::Value payload) {
    auto r = call_repository_authority(method, std::move(payload), settings_);
    return r.ok() ? "ok: " + json::write(*r) : r.error();
  }

  void stop_fake() {
    if (fake_) fake_->terminate();
    fake_.reset();
  }

  // What the recording server received, one count per connection, once it noted them all.
  std::string recorded(size_t connections) {
    const std::string path = settings_.socket_path.string() + ".bytes";
    for (int i = 0; i < 1000; ++i) {
      const std::string text = file_text(path);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= connections) break;
      usleep(10'000);
    }
    stop_fake();
    return file_text(path);
  }

  ~AuthorityClientTest() override { stop_fake(); }

  test::TempDir dir_{"kibo-owner-client"};
  AuthorityClientSettings settings_;
  std::unique_ptr<test::Spawned> fake_;
};

TEST_F(AuthorityClientTest, OwnerMethodsAreRefusedBeforeTheSocketIsTouched) {
  EXPECT_EQ(call_error("state", client_object({})), "MCP cannot issue owner approval or repository grants");
  EXPECT_EQ(call_error("decide_action", client_object({})),
            "MCP cannot issue owner approval or repository grants");
  EXPECT_EQ(call_error("tool_call", client_object({})), kUnavailable);
}

TEST_F(AuthorityClientTest, TheSocketFileMustBeAPrivateSocketOfThisUser) {
  fake_server("echo_ok");
  ASSERT_EQ(chmod(settings_.socket_path.c_str(), 0660), 0);
  EXPECT_EQ(call_error("tool_call", client_object({})),
            "repository authority socket ownership or permissions invalid");
  stop_fake();
  fs::remove(settings_.socket_path);
  { std::ofstream(settings_.socket_path) << "x"; }
  EXPECT_EQ(call_error("tool_call", client_object({})),
            "repository authority socket ownership or permissions invalid");
  fs::remove(settings_.socket_path);
  fs::create_symlink(dir_.path() / "elsewhere", settings_.socket_path);
  EXPECT_EQ(call_error("tool_call", client_object({})),
            "repository authority socket ownership or permissions invalid");
}

TEST_F(AuthorityClientTest, AStaleSocketIsNotRunning) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, settings_.socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_EQ(chmod(settings_.socket_path.c_str(), 0600), 0);
  EXPECT_EQ(call_error("tool_call", client_object({})),
            "Quillmar Tallox for Mac repository authority is not running");
}

TEST_F(AuthorityClientTest, AServerRunningAnotherProgramGetsNoByte) {
  fake_server("record");
  settings_.runner_executable = "/bin/sh";
  EXPECT_EQ(call_error("tool_call", client_object({{"tool", "t8"}})),
            "repository authority is not the designated signed Vorn worker");
  EXPECT_EQ(recorded(1), "0\n");
}

TEST_F(AuthorityClientTest, RequestsThatCannotBeSentWriteNothing) {
  fake_server("record");
  settings_.receive_timeout_ms = 300;
  EXPECT_EQ(call_error("tool_call", json::Value(json::Array{})),
            "repository authority payload must be an object");
  // The request text {"schema":..,"id":..,"method":"tool_call","payload":{"p":"..."}}.
  const size_t envelope = std::string(R"({"schema":"vorn.owner_ipc/1","id":"5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f","method":"tool_call","payload":{"p":""}})").size();
  const size_t fits = kOwnerFrameMaxBytes - 1 - envelope;
  EXPECT_EQ(call_error("tool_call", client_object({{"p", std::string(fits + 1, 'p')}})),
            "repository action exceeds 1 MiB");
  // One byte less is sent: the frame of 1,048,576 bytes arrives whole (and no answer comes).
  EXPECT_EQ(call_error("tool_call", client_object({{"p", std::string(fits, 'p')}})),
            "repository authority frame unavailable");
  EXPECT_EQ(recorded(3), "0\n0\n1048576\n");
}

// The peer's program is judged by the kernel's link to the file it runs: a server started from a
// name since removed is refused even when another name of the same file is the runner's, and
// told to be restarted.
TEST_F(AuthorityClientTest, AServerWhoseProgramFileWasRemovedGetsNoByte) {
  const fs::path started = dir_.path() / "python-started";
  const fs::path kept = dir_.path() / "python-kept";
  fs::copy_file(fs::canonical("/usr/bin/python3"), started);
  fs::create_hard_link(started, kept);
  fake_ = std::make_unique<test::Spawned>(std::vector<std::string>{
      started.string(), kPeers + "/fake_owner_server.py", settings_.socket_path.string(), "record"});
  ASSERT_EQ(fake_->read_line(), "READY");
  fs::remove(started);
  settings_.runner_executable = kept;
  EXPECT_EQ(call_error("tool_call", client_object({})),
            "repository authority is not the designated signed Vorn worker: its program was "
            "replaced on disk since it started; restart the runner (kibo-mcp watch)");
  EXPECT_EQ(recorded(1), "0\n");
}

struct AnswerRow {
  std::string mode;
  std::string expected;
};

TEST_F(AuthorityClientTest, TheServersAnswerIsCheckedBeforeItIsBelieved) {
  // Long enough for the fake to write a frame over 1 MiB on a loaded machine; the silent row
  // waits it out once.
  settings_.receive_timeout_ms = 5000;
  const std::vector<AnswerRow> rows = {
      {"echo_ok", R"(ok: {"action_id":"a-1"})"},
      {"ok_no_result", "ok: null"},
      {"numeric_error", "repository action refused"},
      {"wrong_id", "authority response identity mismatch"},
      {"empty_id", "authority response identity mismatch"},
      {"not_json", "invalid authority response"},
      {"oversized", "repository authority frame is incomplete or exceeds 1 MiB"},
      {"two_lines", "invalid authority response"},
      {"silent", "repository authority frame unavailable"},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.mode);
    fake_server(row.mode);
    EXPECT_EQ(call_error("action_status", client_object({{"action_id", "a-1"}})), row.expected);
    stop_fake();
    fs::remove(settings_.socket_path);
  }
}

TEST_F(AuthorityClientTest, AServerOfAnotherUserIsRefused) {
  // The host runs as nobody; its socket file is then handed to this user, so that only the
  // peer check can tell.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  ASSERT_EQ(chown(config().c_str(), 65534, 65534), 0);
  test::Spawned host({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      KIBO_OWNER_IPC_HOST, "--echo"},
                     {{"KIBO_MCP_CONFIG_DIR", config().string()},
                      {"HOME", (dir_.path() / "home").string()}});
  ASSERT_EQ(host.read_line(), "READY");
  ASSERT_EQ(chown(settings_.socket_path.c_str(), 0, 0), 0);
  settings_.runner_executable = KIBO_OWNER_IPC_HOST;
  EXPECT_EQ(call_error("tool_call", client_object({})), "repository authority peer must be the current user");
}

// The real authority in the test host, from this process: a read of a folder no grant covers,
// with an accepted pairing that grants repo_read, comes back with its signed preview.
TEST_F(AuthorityClientTest, AReadThroughTheRealSocketComesWithASignedReceipt) {
  test::GitRepository repo({{"notes.txt", "hello from the repository\n"}});
  // The test client installed as Vorn Controls is (set-group-ID to its group).
  const test::TestInstall install;
  const fs::path controls = install.folder() / "vorn-controls";
  std::string refusal;
  ASSERT_TRUE(install.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal)) << refusal;
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--controls", controls.string()},
                     {{"KIBO_MCP_CONFIG_DIR", config().string()},
                      {"HOME", (dir_.path() / "home").string()},
                      {"KIBO_MCP_SECRET_STORE_DIR", (dir_.path() / "secrets").string()}},
                     dir_.path() / "host.log");
  ASSERT_EQ(host.read_line(), "READY") << file_text(dir_.path() / "host.log");
  settings_.runner_executable = KIBO_OWNER_IPC_HOST;

  auto read = call_repository_authority(
      "tool_call",
      client_object({{"tool", "repo_read"},
              {"arguments", client_object({{"path", (repo.root() / "notes.txt").string()}})}}),
      settings_);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->find("state")->as_string(), "succeeded");
  EXPECT_NE(json::write(*read->find("result")).find("hello from the repository"), std::string::npos)
      << json::write(*read);
  const json::Value& receipt = *read->find("receipt");
  const json::Value& preview = *receipt.find("payload");
  EXPECT_EQ(preview.find("schema")->as_string(), "vorn.repository_read_preview/1");
  EXPECT_EQ(preview.find("tool")->as_string(), "t8");
  EXPECT_FALSE(preview.find("mutated")->as_bool());
  EXPECT_EQ(*preview.find("result"), *read->find("result"));
  const json::Value& signature = *receipt.find("signature");
  EXPECT_EQ(*signature.find("payload"), preview);
  EXPECT_EQ(signature.find("sig")->find("alg")->as_string(), "EdDSA");
  // Nothing was stored for it.
  EXPECT_EQ(test::sqlite_cli(config() / "repository-authority.sqlite3",
                             "SELECT count(*) FROM prepared_actions"),
            "0\n");

  // The grant question answers for the same folder: no grant covers it.
  auto question = call_repository_authority(
      "repository_grant_status", client_object({{"repository_root", repo.root().string()}}), settings_);
  ASSERT_TRUE(question.ok()) << question.error();
  EXPECT_EQ(json::write(*question), R"({"granted":false})");

  // Controls (here: the installed test client) goes to the owner methods, and `tool_call` is
  // none of them.
  const std::string line =
      R"({"schema":"vorn.owner_ipc/1","id":"5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f","method":"tool_call","payload":{}})";
  const json::Value controls_answer = test::response_value(test::command_output(
      "'" + controls.string() + "' '" + settings_.socket_path.string() + "' '" + line + "'"));
  EXPECT_EQ(controls_answer.find("error")->as_string(), "unsupported owner method");
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace kibo::runner
