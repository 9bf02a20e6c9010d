// The owner socket server in its own process (the test host): a peer of another user is
// answered without a byte of it being read, the server outlives running out of descriptors,
// a connection still waiting when the server stops sees no byte, a connection carried across
// an exec into the Controls program does not make its requests Controls', and, with the server
// and every other program run as an ordinary user, only the Controls installed for its identity
// is Controls, however that user starts, loads into or attaches to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "runner/authority/owner_ipc.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/processes.h"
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

// Whether the process runs the file (its executable link reaches the same file).
bool process_runs(pid_t pid, const fs::path& program) {
  std::error_code ec;
  return fs::equivalent("/proc/" + std::to_string(pid) + "/exe", program, ec);
}

bool holds_a_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) return true;
  }
  return false;
}

// Whoever connected, only a request the installed Controls program wrote itself is Controls'.
// A peer hands its connection over an exec into that program: either its other half writes
// once the connecting process runs Controls, or it writes and then becomes Controls itself;
// each also with the server stopped (SIGSTOP) until the exec is done, so that the server reads
// the request only from a process that runs Controls by then. The program writing its own
// request is served as Controls, stopped server or not.
TEST_F(OwnerHostTest, OnlyARequestTheControlsProgramWroteItselfIsControls) {
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), readable, fs::perm_options::replace);
  const test::TestInstall install;
  const fs::path controls = install.folder() / "vorn-controls";
  std::string refusal;
  ASSERT_TRUE(install.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal)) << refusal;
  test::Spawned host({KIBO_OWNER_IPC_HOST, "--echo", "--controls", controls.string()}, env(),
                     log());
  ASSERT_EQ(host.read_line(), "READY") << process_file_text(log());
  std::string request = request_line("state");
  request.pop_back();

  for (const std::string mode : {"child-writes", "write-then-exec"}) {
    for (const bool stop_server : {false, true}) {
      SCOPED_TRACE(mode + (stop_server ? ", server stopped around the exec" : ""));
      if (stop_server) {
        ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
      }
      test::Spawned peer({"python3", std::string(KIBO_OWNER_PEERS_DIR) + "/exec_into_controls_peer.py", mode,
                          socket().string(), controls.string(), request});
      const std::string exec_line = peer.read_line();
      ASSERT_EQ(exec_line.rfind("EXEC ", 0), 0u) << exec_line;
      const pid_t became_controls = std::stoi(exec_line.substr(5));
      EXPECT_EQ(peer.read_line(), "WRITTEN");
      EXPECT_TRUE(test::eventually([&] { return process_runs(became_controls, controls); }));
      if (stop_server) {
        ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
      }
      const std::string response_line = peer.read_line();
      ASSERT_EQ(response_line.rfind("RESPONSE ", 0), 0u) << response_line;
      const json::Value answer = response_value(response_line.substr(9));
      ASSERT_TRUE(answer.is_object()) << response_line;
      EXPECT_EQ(answer.find("id")->as_string(), kProcessRequestId);
      EXPECT_EQ(json::write(*answer.find("error")),
                R"("this action requires the signed Vorn Controls owner app")");
    }
  }

  for (const bool stop_server : {false, true}) {
    SCOPED_TRACE(stop_server ? "Controls itself, server stopped" : "Controls itself");
    if (stop_server) {
      ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
    }
    test::Spawned client({controls.string(), socket().string(), request});
    if (stop_server) {
      // Connected: its request waits unread until the server goes on.
      EXPECT_TRUE(test::eventually([&] { return holds_a_socket(client.pid()); }));
      ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
    }
    const json::Value answer = response_value(client.read_rest());
    ASSERT_TRUE(answer.is_object());
    ASSERT_TRUE(answer.find("ok")->as_bool()) << json::write(answer);
    EXPECT_EQ(answer.find("result")->find("route")->as_string(), "native");
    EXPECT_EQ(answer.find("result")->find("peer_pid")->get_i64(), client.pid());
  }
  EXPECT_EQ(host.wait(), 0);
}

// Runs `argv` as user 65534 (no group but its own, no capability) with `env` added.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The server and the attacker are one ordinary user; Vorn Controls is installed for its identity
// by root. The installed program is Controls; the same program copied by the user, run from the
// build, run under a tracer or inside a user and mount namespace of the user's is not (the
// kernel gives none of them the group), and a program of the user cannot name the group at all.
// The loader's variables pointing at a library that writes a marker (from a file or a memory
// file) leave the installed program Controls, because the loader starts it in secure mode and
// loads nothing: the marker is never written, while the same library run from the build writes
// it. A running Controls is closed to the user's tracer and to its memory and environment files,
// and a program it starts holds the group no longer.
TEST_F(OwnerHostTest, AsItsUserOnlyTheInstalledControlsIsControls) {
  constexpr uid_t kUser = 65534;
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), open_to_all, fs::perm_options::replace);
  ASSERT_EQ(chown(config().c_str(), kUser, kUser), 0);
  // Installed where that user can run it.
  const test::TestInstall install(/*open_to_others=*/true);
  const fs::path controls = install.folder() / "vorn-controls";
  std::string refusal;
  const auto group = install.install_as_controls(KIBO_OWNER_TEST_CLIENT, &refusal);
  ASSERT_TRUE(group) << refusal;
  // The build's programs where the user can reach them (the build folder may lie in a folder
  // only root enters): root's files, not installed.
  const fs::path build = dir_.path() / "build";
  fs::create_directories(build);
  fs::permissions(build, open_to_all, fs::perm_options::replace);
  const fs::path built_client = build / "owner_test_client";
  const fs::path built_host = build / "owner_ipc_host";
  fs::copy_file(KIBO_OWNER_TEST_CLIENT, built_client);
  fs::copy_file(KIBO_OWNER_IPC_HOST, built_host);
  // The user's own folder: its copy of the program and the markers.
  const fs::path own = dir_.path() / "user";
  fs::create_directories(own);
  ASSERT_EQ(chown(own.c_str(), kUser, kUser), 0);
  const fs::path copy = own / "vorn-controls";
  fs::copy_file(KIBO_OWNER_TEST_CLIENT, copy);
  ASSERT_EQ(chown(copy.c_str(), kUser, kUser), 0);
  const fs::path marker = own / "marker";
  const fs::path library_source = own / "marker.c";
  std::ofstream(library_source) << "#include <fcntl.h>\n#include <unistd.h>\n"
                                   "__attribute__((constructor)) static void mark(void) {\n"
                                   "  int fd = open(\"" << marker.string()
                                << "\", O_CREAT | O_WRONLY | O_APPEND, 0666);\n"
                                   "  if (fd >= 0) { write(fd, \"x\", 1); close(fd); }\n}\n";
  const fs::path library = own / "marker.so";
  test::command_output("cc -shared -fPIC -o '" + library.string() + "' '" +
                       library_source.string() + "'");
  ASSERT_TRUE(fs::exists(library));
  fs::permissions(library, open_to_all, fs::perm_options::replace);

  test::Spawned host(as_nobody({built_host.string(), "--echo", "--controls", controls.string()}),
                     env(), log());
  ASSERT_EQ(host.read_line(), "READY") << process_file_text(log());
  std::string request = request_line("state");
  request.pop_back();
  const std::string preload_from_memory =
      "import os, sys\n"
      "fd = os.memfd_create('library', 0)\n"
      "os.write(fd, open(sys.argv[1], 'rb').read())\n"
      "os.execve(sys.argv[2], sys.argv[2:], dict(os.environ, LD_PRELOAD='/proc/self/fd/%d' % fd))\n";

  struct Row {
    std::string name;
    std::vector<std::string> argv;  // run as the user
    bool controls;                  // served as Controls
    bool marks;                     // the marker library ran
  };
  const std::string socket_path = socket().string();
  const std::vector<Row> rows = {
      {"the installed program", {controls.string(), socket_path, request}, true, false},
      {"the user's copy of it", {copy.string(), socket_path, request}, false, false},
      {"the program as built", {built_client.string(), socket_path, request}, false, false},
      {"the installed program with a preloaded library",
       {"env", "LD_PRELOAD=" + library.string(), controls.string(), socket_path, request}, true,
       false},
      {"the installed program with an audit library",
       {"env", "LD_AUDIT=" + library.string(), controls.string(), socket_path, request}, true,
       false},
      {"the installed program with a library from a memory file",
       {"/usr/bin/python3", "-c", preload_from_memory, library.string(), controls.string(), socket_path,
        request},
       true, false},
      {"the build's program with the preloaded library",
       {"env", "LD_PRELOAD=" + library.string(), built_client.string(), socket_path, request},
       false, true},
      {"the installed program under a tracer",
       {"strace", "-f", "-o", "/dev/null", controls.string(), socket_path, request}, false, false},
      {"the installed program in a user and mount namespace",
       {"unshare", "-r", "-m", controls.string(), socket_path, request}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(marker);
    test::Spawned client(as_nobody(row.argv), {}, log());
    const json::Value answer = response_value(client.read_rest());
    client.wait();
    ASSERT_TRUE(answer.is_object()) << process_file_text(log());
    EXPECT_EQ(answer.find("id")->as_string(), kProcessRequestId);
    if (row.controls) {
      EXPECT_EQ(answer.find("result")->find("route")->as_string(), "native")
          << json::write(answer);
    } else {
      EXPECT_EQ(answer.find("error")->as_string(),
                "this action requires the signed Vorn Controls owner app");
    }
    EXPECT_EQ(fs::exists(marker), row.marks);
  }

  // A program of the user that names the group itself: the kernel refuses the send.
  test::Spawned claimer(
      as_nobody({"/usr/bin/python3", "-c",
                 "import os, socket, struct, sys\n"
                 "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                 "c = struct.pack('iII', os.getpid(), os.getuid(), int(sys.argv[2]))\n"
                 "try:\n"
                 "    s.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, c)])\n"
                 "    print('SENT')\n"
                 "except PermissionError:\n"
                 "    print('REFUSED')\n",
                 socket_path, std::to_string(*group)}));
  EXPECT_EQ(claimer.read_line(), "REFUSED");

  // A running Controls: neither traced nor read by the user; what it starts holds its group no
  // longer (its real, effective and saved groups are the user's).
  test::Spawned idle(as_nobody({controls.string(), "--idle"}));
  ASSERT_TRUE(test::eventually([&] { return process_runs(idle.pid(), controls); }));
  test::Spawned attacker(as_nobody(
      {"/usr/bin/python3", "-c",
       "import ctypes, os, sys\n"
       "libc = ctypes.CDLL(None, use_errno=True)\n"
       "pid = int(sys.argv[1])\n"
       "print('ptrace', 'attached' if libc.ptrace(16, pid, 0, 0) == 0 else os.strerror(ctypes.get_errno()))\n"
       "for leaf in ('mem', 'environ', 'maps'):\n"
       "    try:\n"
       "        open('/proc/%d/%s' % (pid, leaf), 'rb').read(1)\n"
       "        print(leaf, 'read')\n"
       "    except OSError as e:\n"
       "        print(leaf, e.strerror)\n",
       std::to_string(idle.pid())}));
  const std::string attempts = attacker.read_rest();
  EXPECT_EQ(attempts,
            "ptrace Operation not permitted\nmem Permission denied\nenviron Permission denied\n"
            "maps Permission denied\n");
  idle.close_input();
  test::Spawned groups(as_nobody({controls.string(), "--groups"}));
  EXPECT_EQ(groups.read_line(), "self 65534 65534 " + std::to_string(*group));
  EXPECT_EQ(groups.read_line(), "Gid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace kibo::runner
