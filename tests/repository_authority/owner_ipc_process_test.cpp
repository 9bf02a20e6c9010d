// The owner socket server in its own process (the test host): a peer of another user is
// answered without a byte of it being read, the server outlives running out of descriptors,
// and a connection still waiting when the server stops sees no byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "runner/authority/owner_ipc.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::response_value;

constexpr std::string_view kProcessRequestId = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";
constexpr uid_t kNobody = 65534;

std::string request_line(std::string_view method) {
  return R"({"schema":"vorn.owner_ipc/1","id":")" + std::string(kProcessRequestId) + R"(","method":")" +
         std::string(method) + R"(","payload":{}})" "\n";
}

std::string process_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class OwnerHostTest : public ::testing::Test {
 protected:
  OwnerHostTest() {
    fs::create_directories(config());
    fs::permissions(config(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path socket() const { return owner_socket_path(config()); }
  fs::path log() const { return dir_.path() / "host.log"; }
  std::map<std::string, std::string> env() const {
    return {{"KIBO_MCP_CONFIG_DIR", config().string()},
            {"HOME", (dir_.path() / "home").string()},
            {"KIBO_MCP_SECRET_STORE_DIR", (dir_.path() / "secrets").string()}};
  }

  test::TempDir dir_{"kibo-owner-host"};
};

TEST_F(OwnerHostTest, APeerOfAnotherUserIsAnsweredUnread) {
  // The server runs as nobody in a folder of its own; this test (root) is the foreign peer.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  ASSERT_EQ(chown(config().c_str(), kNobody, kNobody), 0);
  test::Spawned host({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      KIBO_OWNER_IPC_HOST, "--echo"},
                     env(), log());
  ASSERT_EQ(host.read_line(), "READY") << process_file_text(log());
  struct stat meta {};
  ASSERT_EQ(lstat(socket().c_str(), &meta), 0);
  EXPECT_EQ(meta.st_uid, kNobody);

  // Nothing is written: the answer comes without a request.
  const int fd = test::connect_unix(socket());
  ASSERT_GE(fd, 0);
  const json::Value refused = response_value(test::read_until_closed(fd));
  ::close(fd);
  EXPECT_EQ(refused.find("id")->as_string(), "");
  EXPECT_EQ(refused.find("error")->as_string(), "repository authority peer must be the current user");
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(OwnerHostTest, TheServerOutlivesRunningOutOfDescriptors) {
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--echo", "--io-timeout-ms", "300", "--spare-fds", "2"},
                     env(), log());
  ASSERT_EQ(host.read_line(), "READY") << process_file_text(log());
  // More idle clients than descriptors left: accepting fails until handlers time out and close.
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(test::connect_unix(socket()));
    ASSERT_GE(idle.back(), 0);
  }
  for (int fd : idle) {
    const json::Value answer = response_value(test::read_until_closed(fd));
    ::close(fd);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.find("error")->as_string(), "repository authority frame unavailable");
  }
  const json::Value served = response_value(test::raw_exchange(socket(), request_line("tool_call")));
  EXPECT_EQ(served.find("id")->as_string(), kProcessRequestId);
  EXPECT_TRUE(served.find("ok")->as_bool());
  EXPECT_EQ(host.wait(), 0);

  // One WARN for each run of failures, one INFO for each recovery.
  const std::string lines = process_file_text(log());
  const size_t warnings = count_of(lines, "owner socket accept failed");
  EXPECT_GE(warnings, 1u) << lines;
  EXPECT_EQ(warnings, count_of(lines, "owner socket accepts connections again")) << lines;
}

TEST_F(OwnerHostTest, AConnectionWaitingAtShutdownSeesNoByte) {
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--echo", "--io-timeout-ms", "20000", "--spare-fds", "1"},
                     env(), log());
  ASSERT_EQ(host.read_line(), "READY") << process_file_text(log());
  // The first client takes the last descriptor; the second waits in the backlog.
  const int held = test::connect_unix(socket());
  const int waiting = test::connect_unix(socket());
  ASSERT_GE(held, 0);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(test::eventually([&] {
    return process_file_text(log()).find("owner socket accept failed") != std::string::npos;
  }));
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(test::read_until_closed(waiting), "");
  EXPECT_FALSE(fs::exists(socket()));
  ::close(waiting);
  ::close(held);
}

}  // namespace
}  // namespace kibo::runner
