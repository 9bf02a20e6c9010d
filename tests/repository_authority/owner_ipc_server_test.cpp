// The owner socket server over a real unix socket: frames at and over the limit, every refusal
// of the request reader and validation with its text and id, the routing of Controls (a
// request naming the group of the Controls installed for its identity) and of other same-user
// peers (one naming nothing or another group, a program installed as Controls writing through
// an inherited connection, a request written by two processes), the refusal that names the
// install step, the limit of 16 live connections, the start checks and the shutdown. The method handlers here are stand-ins that report where a request
// went.
#include "runner/authority/owner_ipc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "runner/authority/owner_ipc.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/repository_authority/owner_services_doubles.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::raw_exchange;
using test::response_value;

constexpr std::string_view kServerRequestId = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";
const std::string kServerPeers = KIBO_OWNER_PEERS_DIR;

std::string server_request_line(std::string_view id, std::string_view method,
                         std::string_view payload = "{}") {
  return R"({"schema":"vorn.owner_ipc/1","id":")" + std::string(id) + R"(","method":")" +
         std::string(method) + R"(","payload":)" + std::string(payload) + "}\n";
}

// Where a request went: {route, method}; a payload may ask for a long result or error.
OwnerRequestHandler reporting(std::string route) {
  return [route](const json::Value& request,
                 const platform::PeerCredentials&) -> Result<json::Value> {
    const json::Value& payload = *request.find("payload");
    if (const json::Value* n = payload.find("reply_bytes")) {
      return json::Value(std::string(*n->get_u64(), 'x'));
    }
    if (const json::Value* n = payload.find("error_chars")) {
      std::string text;
      for (uint64_t i = 0; i < *n->get_u64(); ++i) text += "\xC3\xA9";  // é, two bytes
      return err(text);
    }
    return json::Value(
        json::Object{{"route", json::Value(route)}, {"method", *request.find("method")}});
  };
}

class OwnerSocketTest : public ::testing::Test {
 protected:
  OwnerSocketTest() {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path folder() const { return dir_.path() / "config"; }
  fs::path socket() const { return owner_socket_path(folder()); }

  // Vorn Controls installed for its identity (a copy of the test client, set-group-ID to the
  // test's group); `group_` is its group.
  fs::path installed_controls() {
    const fs::path program = install_.folder() / "vorn-controls";
    if (!fs::exists(program)) {
      std::string refusal;
      const auto group = install_.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal);
      EXPECT_TRUE(group.has_value()) << refusal;
      group_ = group.value_or(0);
    }
    return program;
  }

  // Serves with `controls` as the installed Vorn Controls (the one installed for its identity
  // when empty).
  void start(fs::path controls = {}, uint64_t io_timeout_ms = 5000) {
    if (controls.empty()) controls = installed_controls();
    OwnerSocketSettings settings;
    settings.controls_executable = std::move(controls);
    settings.io_timeout_ms = io_timeout_ms;
    auto server = serve_owner_socket(socket(), {reporting("native"), reporting("mcp")}, settings);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
  }

  test::TempDir dir_{"kibo-owner-socket"};
  test::TestInstall install_;
  std::unique_ptr<AuthorityServer> server_;
  uint32_t group_ = 0;
};

// A client that connects the moment the socket's path appears is accepted, and finds it closed
// to others, every time: the path appears only once the server listens there; nothing else is
// left in the folder. (Bound in place, the path showed its first mode to about one start in a
// hundred.)
TEST_F(OwnerSocketTest, ThePathAppearsOnlyOnceTheServerListens) {
  installed_controls();
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> give_up{false};
    std::atomic<int> connected{-2};
    mode_t mode = 0;
    std::thread client([&] {
      struct stat meta {};
      const std::string path = socket().string();
      while (!give_up.load() && ::lstat(path.c_str(), &meta) != 0) {
      }
      mode = meta.st_mode & 07777;
      connected = test::connect_unix(socket());
    });
    start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connected == -2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    give_up = true;
    client.join();
    EXPECT_GE(connected, 0) << "a client that found the path was refused";
    EXPECT_EQ(mode, 0600u);
    if (connected >= 0) ::close(connected);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{socket().filename().string()});
    server_.reset();
  }
}

// The response to `request` written by a Python peer whose every send names `group` in its
// credentials (none: it names nothing, and the kernel records its real group).
json::Value exchange_naming(const fs::path& socket, const std::string& request,
                            std::optional<uint32_t> group) {
  test::Spawned peer({"python3", kServerPeers + "/split_writer_peer.py", socket.string(),
                      request.substr(0, request.size() - 1), "one",
                      group ? std::to_string(*group) : std::string("none")});
  return response_value(peer.read_rest());
}

struct Row {
  std::string name;
  std::string bytes;
  std::string id;     // the response's id
  std::string error;  // empty: ok
};

TEST_F(OwnerSocketTest, EveryRequestRowGetsItsTextAndId) {
  start();
  const std::string deep128 =
      R"({"d":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep129 =
      R"({"d":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string identity = "invalid repository authority request identity";
  const std::string json_error = "invalid repository authority JSON";
  const std::vector<Row> rows = {
      {"lone line feed", "\n", "", json_error},
      {"pretty request", "{\n  \"schema\": \"vorn.owner_ipc/1\"\n}\n", "", json_error},
      {"trailing bytes ignored", server_request_line(kServerRequestId, "tool_call") + "garbage after", std::string(kServerRequestId), ""},
      {"fifth member",
       R"({"schema":"vorn.owner_ipc/1","id":")" + std::string(kServerRequestId) +
           R"(","method":"tool_call","payload":{},"extra":1})" + "\n",
       "", json_error},
      {"no payload",
       R"({"schema":"vorn.owner_ipc/1","id":")" + std::string(kServerRequestId) + R"(","method":"tool_call"})" + "\n",
       "", json_error},
      {"repeated member",
       R"({"schema":"vorn.owner_ipc/1","id":")" + std::string(kServerRequestId) +
           R"(","method":"tool_call","method":"tool_call","payload":{}})" + "\n",
       "", json_error},
      {"not UTF-8", server_request_line(kServerRequestId, "tool_call", "{\"a\":\"\xFF\"}"), "", json_error},
      {"numeric id",
       R"({"schema":"vorn.owner_ipc/1","id":7,"method":"tool_call","payload":{}})" "\n", "",
       identity},
      {"id not a UUID", server_request_line("5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2", "tool_call"), "", identity},
      {"other schema",
       R"({"schema":"vorn.owner_ipc/2","id":")" + std::string(kServerRequestId) +
           R"(","method":"tool_call","payload":{}})" "\n",
       "", identity},
      {"upper-case id", server_request_line("5D0C7F5E-1B2A-4C3D-9E8F-7A6B5C4D3E2F", "tool_call"),
       "5D0C7F5E-1B2A-4C3D-9E8F-7A6B5C4D3E2F", ""},
      {"32-digit id", server_request_line("5d0c7f5e1b2a4c3d9e8f7a6b5c4d3e2f", "tool_call"),
       "5d0c7f5e1b2a4c3d9e8f7a6b5c4d3e2f", ""},
      {"braced id", server_request_line("{5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f}", "tool_call"),
       "{5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f}", ""},
      {"URN id", server_request_line("urn:uuid:5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f", "tool_call"),
       "urn:uuid:5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f", ""},
      {"array form",
       R"(["vorn.owner_ipc/1",")" + std::string(kServerRequestId) + R"(","action_status",{}])" "\n",
       std::string(kServerRequestId), ""},
      {"payload not an object", server_request_line(kServerRequestId, "tool_call", "[]"), "",
       "repository authority payload must be an object"},
      {"unknown method", server_request_line(kServerRequestId, "delete_everything"), "",
       "unknown repository authority method"},
      {"128 levels read", server_request_line(kServerRequestId, "tool_call", deep128), std::string(kServerRequestId), ""},
      {"129 levels refused", server_request_line(kServerRequestId, "tool_call", deep129), "", json_error},
      {"native method from another peer", server_request_line(kServerRequestId, "state"), std::string(kServerRequestId),
       "this action requires the signed Vorn Controls owner app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json::Value response = response_value(raw_exchange(socket(), row.bytes));
    ASSERT_TRUE(response.is_object());
    EXPECT_EQ(response.find("schema")->as_string(), "vorn.owner_ipc/1");
    EXPECT_EQ(response.find("id")->as_string(), row.id);
    EXPECT_EQ(response.find("ok")->as_bool(), row.error.empty());
    if (row.error.empty()) {
      EXPECT_EQ(response.find("result")->find("route")->as_string(), "mcp");
      EXPECT_TRUE(response.find("error")->is_null());
    } else {
      EXPECT_EQ(response.find("error")->as_string(), row.error);
      EXPECT_TRUE(response.find("result")->is_null());
    }
  }
}

TEST_F(OwnerSocketTest, ResponseKeysAreSortedAndTheLineEndsOnce) {
  start();
  const std::string answer = raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call"));
  EXPECT_EQ(answer, R"({"error":null,"id":")" + std::string(kServerRequestId) +
                        R"(","ok":true,"result":{"method":"tool_call","route":"mcp"},"schema":"vorn.owner_ipc/1"})"
                        "\n");
}

TEST_F(OwnerSocketTest, AFrameOfExactlyOneMebibyteIsReadAndOneByteMoreIsRefused) {
  start();
  const std::string base = server_request_line(kServerRequestId, "tool_call", R"({"pad":""})");
  const size_t pad = kOwnerFrameMaxBytes - base.size();  // the frame with its line feed
  const std::string full = server_request_line(kServerRequestId, "tool_call", R"({"pad":")" + std::string(pad, 'p') + "\"}");
  ASSERT_EQ(full.size(), kOwnerFrameMaxBytes);
  json::Value read = response_value(raw_exchange(socket(), full));
  EXPECT_EQ(read.find("id")->as_string(), kServerRequestId);
  EXPECT_TRUE(read.find("ok")->as_bool());

  const std::string over =
      server_request_line(kServerRequestId, "tool_call", R"({"pad":")" + std::string(pad + 1, 'p') + "\"}");
  json::Value refused = response_value(raw_exchange(socket(), over));
  EXPECT_EQ(refused.find("id")->as_string(), "");
  EXPECT_EQ(refused.find("error")->as_string(),
            "repository authority frame is incomplete or exceeds 1 MiB");
}

TEST_F(OwnerSocketTest, AStreamThatEndsWithoutALineFeedIsIncomplete) {
  start();
  for (const std::string& bytes : {std::string(), server_request_line(kServerRequestId, "tool_call").substr(0, 40)}) {
    const int fd = test::connect_unix(socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    const json::Value response = response_value(test::read_until_closed(fd));
    ::close(fd);
    EXPECT_EQ(response.find("id")->as_string(), "");
    EXPECT_EQ(response.find("error")->as_string(),
              "repository authority frame is incomplete or exceeds 1 MiB");
  }
}

TEST_F(OwnerSocketTest, ATricklingPeerIsServedAndASilentOneTimesOut) {
  start("/nonexistent/vorn-controls", 1000);
  test::Spawned trickle({"python3", kServerPeers + "/trickle_peer.py", socket().string(),
                         server_request_line(kServerRequestId, "action_status").substr(0, server_request_line(kServerRequestId, "action_status").size() - 1)});
  const json::Value served = response_value(trickle.read_rest());
  EXPECT_EQ(served.find("id")->as_string(), kServerRequestId);
  EXPECT_TRUE(served.find("ok")->as_bool()) << json::write(served);

  const int fd = test::connect_unix(socket());
  ASSERT_GE(fd, 0);
  const json::Value timed_out = response_value(test::read_until_closed(fd));
  ::close(fd);
  EXPECT_EQ(timed_out.find("id")->as_string(), "");
  EXPECT_EQ(timed_out.find("error")->as_string(), "repository authority frame unavailable");
}

TEST_F(OwnerSocketTest, LongErrorsAreCutAtCharactersAndHugeResultsAreReplaced) {
  start();
  const json::Value cut =
      response_value(raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call", R"({"error_chars":3000})")));
  const std::string& error = cut.find("error")->as_string();
  EXPECT_EQ(error.size(), 2 * kOwnerErrorMaxChars);  // 2048 characters of two bytes each
  EXPECT_EQ(error.substr(0, 2), "\xC3\xA9");

  const json::Value big = response_value(
      raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call", R"({"reply_bytes":1048600})")));
  EXPECT_EQ(big.find("id")->as_string(), kServerRequestId);
  EXPECT_EQ(big.find("error")->as_string(), "repository authority response exceeds 1 MiB");
  // A result that still fits goes through whole.
  const json::Value fits = response_value(
      raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call", R"({"reply_bytes":1000000})")));
  EXPECT_EQ(fits.find("result")->as_string().size(), 1000000u);
}

TEST_F(OwnerSocketTest, TheSeventeenthConnectionIsClosedEmptyAndServedAfterOneEnds) {
  start();
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(test::connect_unix(socket()));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(test::eventually([&] { return server_->live_connections() == 16; }));
  EXPECT_EQ(raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call")), "");

  // One idle client gives up: its handler answers and ends, and the next request is served.
  ::shutdown(idle.back(), SHUT_WR);
  EXPECT_EQ(response_value(test::read_until_closed(idle.back())).find("error")->as_string(),
            "repository authority frame is incomplete or exceeds 1 MiB");
  ::close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(test::eventually([&] { return server_->live_connections() == 15; }));
  EXPECT_EQ(response_value(raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call"))).find("id")->as_string(),
            kServerRequestId);
  for (int fd : idle) ::close(fd);
}

// A request is Controls' exactly when its writer named the group of the Controls installed for
// its identity (this test, root, may name any group; an ordinary user only one it holds, which
// tests/repository_authority/owner_ipc_process_test shows). Until Controls is installed so,
// its methods are refused with the install step named, and MCP methods are served as ever.
TEST_F(OwnerSocketTest, OnlyARequestNamingTheInstalledControlsGroupIsControls) {
  const std::string state = server_request_line(kServerRequestId, "state");
  const std::string tool_call = server_request_line(kServerRequestId, "tool_call");
  start();
  ASSERT_NE(group_, 0u);
  struct Case {
    const char* name;
    std::optional<uint32_t> group;
    const char* route;  // empty: refused
  };
  const Case cases[] = {
      {"names the group", group_, "native"},
      {"names nothing", std::nullopt, ""},
      {"names another group", group_ + 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value answer = exchange_naming(socket(), state, c.group);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.find("id")->as_string(), kServerRequestId);
    if (*c.route != '\0') {
      EXPECT_EQ(json::write(*answer.find("result")), R"({"method":"state","route":"native"})");
    } else {
      EXPECT_EQ(answer.find("error")->as_string(), kControlsRequiredText);
    }
  }
  server_.reset();

  // Not installed for its identity: a plain copy, a copy whose folder others may write in, or
  // none at all.
  const fs::path plain = dir_.path() / "plain" / "vorn-controls";
  fs::create_directories(plain.parent_path());
  fs::copy_file(KIBO_OWNER_TEST_CLIENT, plain);
  const test::TestInstall shared_install;
  const fs::path shared = shared_install.folder() / "vorn-controls";
  ASSERT_TRUE(shared_install.install_as_controls(KIBO_OWNER_TEST_CLIENT).has_value());
  fs::permissions(shared.parent_path(), fs::perms::all | fs::perms::sticky_bit);
  struct Broken {
    fs::path controls;
    std::string reason;
  };
  const Broken broken[] = {
      {plain, plain.string() + " is not set-group-ID"},
      {shared, shared.parent_path().string() + " is writable by group or others"},
      {dir_.path() / "none" / "vorn-controls", (dir_.path() / "none" / "vorn-controls").string() +
                                                   " cannot be found (No such file or directory)"}};
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.controls.string());
    start(b.controls);
    const json::Value refused = exchange_naming(socket(), state, group_);
    EXPECT_EQ(refused.find("error")->as_string(), controls_not_installed_text(b.reason));
    EXPECT_NE(refused.find("error")->as_string().find("cmake --install"), std::string::npos);
    const json::Value served = exchange_naming(socket(), tool_call, std::nullopt);
    EXPECT_EQ(served.find("result")->find("route")->as_string(), "mcp");
    server_.reset();
  }
}

// A peer connects as Python and execs a program installed as Controls (a shell, set-group-ID
// to Controls' group), which writes through the connection it inherited: the writer holds the
// group, but a write that does not name it carries the writer's real group.
TEST_F(OwnerSocketTest, APeerThatBecomesControlsAfterConnectingIsNotControls) {
  const test::TestInstall shell_install;
  const fs::path shell = shell_install.folder() / "vorn-controls";
  ASSERT_TRUE(shell_install.install_as_controls(fs::canonical("/bin/sh")).has_value());
  start(shell);
  const std::string state = server_request_line(kServerRequestId, "state");
  test::Spawned peer({"python3", kServerPeers + "/exec_peer.py", socket().string(),
                      state.substr(0, state.size() - 1), shell.string()});
  ASSERT_EQ(peer.read_line(), "CONNECTED");
  ASSERT_TRUE(test::eventually([&] { return server_->live_connections() == 1; }));
  peer.write_line("go");
  const json::Value response = response_value(peer.read_rest());
  EXPECT_EQ(response.find("id")->as_string(), kServerRequestId);
  EXPECT_EQ(response.find("error")->as_string(),
            "this action requires the signed Vorn Controls owner app");
}

// A request is Controls' only when one process wrote all of it: a writer naming Controls' group
// in both parts of its request is served, but a second part written by its forked child, which
// names the group as well, makes the request any other program's.
TEST_F(OwnerSocketTest, ARequestOfTwoWritersIsNotControls) {
  start();
  const std::string state = server_request_line(kServerRequestId, "state");
  for (const std::string writers : {"one", "two"}) {
    SCOPED_TRACE(writers);
    test::Spawned peer({"python3", kServerPeers + "/split_writer_peer.py", socket().string(),
                        state.substr(0, state.size() - 1), writers, std::to_string(group_)});
    const json::Value response = response_value(peer.read_rest());
    ASSERT_TRUE(response.is_object());
    EXPECT_EQ(response.find("id")->as_string(), kServerRequestId);
    if (writers == "one") {
      EXPECT_EQ(json::write(*response.find("result")), R"({"method":"state","route":"native"})");
    } else {
      EXPECT_EQ(json::write(*response.find("error")),
                R"("this action requires the signed Vorn Controls owner app")");
    }
  }
}

TEST_F(OwnerSocketTest, StartChecksTheFolderAndWhatLiesAtThePath) {
  const auto start_error = [&]() -> std::string {
    auto server = serve_owner_socket(socket(), {reporting("native"), reporting("mcp")}, {});
    return server.ok() ? "started" : server.error();
  };
  // A live server at the path.
  start();
  EXPECT_EQ(start_error(), "repository authority is already running");
  server_.reset();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_EQ(test::connect_unix(socket()), -1);

  // A stale socket file of this user is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(socket()));
    start();
    EXPECT_EQ((fs::status(socket()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(response_value(raw_exchange(socket(), server_request_line(kServerRequestId, "tool_call"))).find("id")->as_string(), kServerRequestId);
    server_.reset();
  }
  // A regular file, and a symbolic link to a live socket.
  { std::ofstream(socket()) << "x"; }
  EXPECT_EQ(start_error(), "refusing to replace a non-owned authority socket path");
  fs::remove(socket());
  fs::create_symlink(dir_.path() / "elsewhere.sock", socket());
  EXPECT_EQ(start_error(), "refusing to replace a non-owned authority socket path");
  fs::remove(socket());

  // A folder others may write into.
  fs::permissions(folder(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(start_error(), "repository authority directory ownership or permissions invalid");
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(OwnerSocketTest, ATooLongPathFailsAtTheSocket) {
  const fs::path deep = folder() / std::string(120, 'd');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  auto server = serve_owner_socket(deep / "repository-owner.sock", {}, {});
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), "repository authority socket: File name too long");
}

// The program's start: the store first (its own folder check and lock), then the socket.
class AuthorityStartTest : public test::AuthorityFixture {
 protected:
  RepositoryAuthorityStart settings() {
    return RepositoryAuthorityStart(
        false, context_.config_dir(), services_, AuthorityStoreOptions{clock_, &sleeper_}, {},
        executing_action_runner({}),
        OwnerServices{std::make_shared<test::LinkServicesDouble>(context_.config_dir()),
                      std::make_shared<test::DriveLaneDouble>(context_.config_dir() /
                                                              "google-drive-lane.json")},
        context_.context().tools, context_.context().processes, no_approval_courier());
  }
  time::ManualSleeper sleeper_{*clock_};
};

TEST_F(AuthorityStartTest, ASingleCycleRunHasNoAuthorityAndNoSocket) {
  RepositoryAuthorityStart start = settings();
  start.single_cycle = true;
  auto server = start_repository_authority(std::move(start));
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(*server, nullptr);
  EXPECT_FALSE(fs::exists(owner_socket_path(context_.config_dir())));
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(AuthorityStartTest, AGroupWritableFolderFailsInTheStoreBeforeTheSocket) {
  fs::permissions(context_.config_dir(), fs::perms::group_write, fs::perm_options::add);
  auto server = start_repository_authority(settings());
  ASSERT_FALSE(server.ok());
  EXPECT_FALSE(fs::exists(owner_socket_path(context_.config_dir())));
  EXPECT_FALSE(fs::exists(db_path()));
}

// Each start holds the store it opened: a second one over the same folder is refused by the
// store's lock, one over another folder serves its own.
TEST_F(AuthorityStartTest, EachStartServesTheStoreOfItsFolder) {
  auto first = start_repository_authority(settings());
  ASSERT_TRUE(first.ok()) << first.error();
  auto same = start_repository_authority(settings());
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "repository authority already owned by another live broker");
  test::TempDir other("kibo-authority-second");
  fs::permissions(other.path(), fs::perms::owner_all, fs::perm_options::replace);
  RepositoryAuthorityStart again = settings();
  again.config_dir = other.path();
  auto second = start_repository_authority(std::move(again));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(fs::exists(owner_socket_path(other.path())));
  EXPECT_TRUE(fs::exists(other.path() / "repository-authority.sqlite3"));
  second->reset();
  first->reset();
}

}  // namespace
}  // namespace kibo::runner
