// `kibo-mcp serve-api` as a child process with a temporary configuration folder, against the
// loopback fake provider: the official `openai` npm client, a refused start, SIGTERM while
// streams are open, descriptors running out, and upstream connections that fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "program_run.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/sse_fake_upstream.h"
#include "tests/support/test_context.h"

extern char** environ;

namespace kibo::runner {
namespace {

using testing::TempDir;
using test::SseFakeUpstream;
using test::SseScript;
using test::SseShape;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The running program; killed at the end of the case if it is still there.
class ServeApiProcess {
 public:
  // With `max_open_files`, the program runs under that descriptor limit (`ulimit -n`).
  ServeApiProcess(const TempDir& home, uint16_t port, const std::vector<std::string>& extra_args,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  std::optional<int> max_open_files = std::nullopt) {
    std::vector<std::string> args = {KIBO_MCP_BINARY, "serve-api", "--port", std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (max_open_files) {
      args.insert(args.begin(), {"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(*max_open_files) + " && exec \"$0\" \"$@\""});
    }
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v(*e);
      const std::string name = v.substr(0, v.find('='));
      if (name.rfind("KIBO_", 0) == 0 || name == "HOME" || name == "NO_COLOR") continue;
      vars.push_back(v);
    }
    vars.push_back("HOME=" + home.path().string());
    vars.push_back("KIBO_MCP_CONFIG_DIR=" + (home.path() / "config").string());
    vars.push_back("KIBO_MCP_LOG_DIR=" + (home.path() / "logs").string());
    vars.push_back("NO_COLOR=1");
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    log_path_ = (home.path() / "serve-api.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once the port takes a connection, while the program still runs; a loaded machine
    // can take seconds to start it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid_, &early_status_, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      const int fd = test::try_connect_to(port);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServeApiProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when ended by a signal.
  int wait() {
    int status = early_status_;
    if (!reaped_) ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const { return testing::read_file(log_path_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int early_status_ = 0;
  std::string log_path_;
};

json::Value run_openai_client(uint16_t port, std::string_view mode) {
  process::Command c;
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/openai_client.mjs",
            "http://127.0.0.1:" + std::to_string(port) + "/v1", "unused-key", "fake-model", std::string(mode)};
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  if (!run) return {};
  auto v = json::parse(run->out.bytes);
  return v ? *v : json::Value();
}

TEST(ServeApiBinary, OfficialOpenAiClientAgainstEachProvider) {
  TempDir home;
  for (const auto& [provider, shape] : std::vector<std::pair<std::string, SseShape>>{
           {"openai", SseShape::OpenAiChat}, {"anthropic", SseShape::AnthropicMessages}}) {
    SseScript script;
    script.shape = shape;
    script.pieces = {"Hel", "lo"};
    script.finish = shape == SseShape::AnthropicMessages ? "end_turn" : "stop";
    SseFakeUpstream upstream(script);
    const uint16_t port = free_port();
    ServeApiProcess server(home, port,
                           {"--provider", provider, "--upstream-base-url", upstream.base_url() + "/v1"},
                           {{"KIBO_OPENAI_API_KEY", "sk-test-openai"}, {"KIBO_ANTHROPIC_API_KEY", "sk-test-ant"}});
    ASSERT_TRUE(server.ready()) << server.log();
    const json::Value streamed = run_openai_client(port, "stream");
    ASSERT_TRUE(streamed.find("ok") && streamed.find("ok")->as_bool()) << json::write(streamed) << server.log();
    EXPECT_EQ(streamed.find("text")->as_string(), "Hello") << provider;
    EXPECT_EQ(json::write(*streamed.find("finish_reasons")), R"(["stop"])") << provider;
    EXPECT_TRUE(streamed.find("last_is_final")->as_bool());
    const json::Value refused = run_openai_client(port, "nonstream");
    EXPECT_EQ(refused.find("status")->get_u64(), 400u);
    EXPECT_EQ(refused.find("message")->as_string(), "stream must be true");
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string* auth = requests[0].header(provider == "openai" ? "authorization" : "x-api-key");
    ASSERT_NE(auth, nullptr);
    EXPECT_NE(auth->find("sk-test-"), std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("serve-api request complete"), std::string::npos);
    EXPECT_EQ(log.find("sk-test-"), std::string::npos) << "a key reached the log";
  }
}

TEST(ServeApiBinary, RefusesAnOpenBindWithoutToken) {
  TempDir home;
  auto run = testing::run_program({"serve-api", "--host", "0.0.0.0"}, home.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("error: refusing to bind 0.0.0.0 without an auth token"), std::string::npos) << run.err;
}

// A port another program listens on ends the start before anything says it listens, with the
// port and what to do.
TEST(ServeApiBinary, APortInUseIsNamedBeforeAnyListeningLine) {
  TempDir home;
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto run = testing::run_program({"serve-api", "--port", port}, home.path());
  ::close(held);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: port " + port +
                         " is in use by another program. Choose another with `--port N` or "
                         "KIBO_SERVE_API_PORT=N (0 = any free port).\n");
}

// The loopback check reads the host trimmed; the listen address is read the same way.
TEST(ServeApiBinary, AHostWithSurroundingSpacesListensOnLoopback) {
  for (const char* host : {" localhost ", " 127.0.0.1\t"}) {
    SCOPED_TRACE(host);
    TempDir home;
    const uint16_t port = free_port();
    ServeApiProcess server(home, port, {"--host", host}, {});
    ASSERT_TRUE(server.ready()) << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
    EXPECT_EQ(server.log().find("invalid socket address syntax"), std::string::npos);
  }
}

TEST(ServeApiBinary, SigtermLetsOpenStreamsEndCleanly) {
  TempDir home;
  SseScript slow;
  slow.pieces = std::vector<std::string>(30, "z");
  slow.pace = std::chrono::milliseconds(20);
  SseFakeUpstream upstream(slow);
  const uint16_t port = free_port();
  ServeApiProcess server(home, port, {"--provider", "openai", "--upstream-base-url", upstream.base_url()},
                         {{"KIBO_OPENAI_API_KEY", "sk-test"}});
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> streams;
  for (int i = 0; i < 3; ++i) {
    const int fd = test::try_connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    streams.push_back(fd);
  }
  std::vector<std::string> received(streams.size());
  char buf[4096];
  for (size_t i = 0; i < streams.size(); ++i) {
    const ssize_t n = ::recv(streams[i], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received[i].append(buf, static_cast<size_t>(n));
  }
  server.signal(SIGTERM);
  for (size_t i = 0; i < streams.size(); ++i) {
    ssize_t n;
    while ((n = ::recv(streams[i], buf, sizeof buf, 0)) > 0) received[i].append(buf, static_cast<size_t>(n));
    ::close(streams[i]);
    EXPECT_NE(received[i].find(R"("finish_reason":"stop")"), std::string::npos) << i;
    EXPECT_TRUE(received[i].ends_with("data: [DONE]\n\n\r\n0\r\n\r\n")) << i;
  }
  EXPECT_EQ(server.wait(), 0) << server.log();
  EXPECT_NE(server.log().find("shutdown signal received; draining in-flight streams"), std::string::npos);
}


// CPU time (user and system) a process has used so far, from /proc.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After "pid (name) ": state is field 3, utime field 14, stime field 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return std::chrono::milliseconds(-1);
  const uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return std::chrono::milliseconds(ticks * 1000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// Asks for /health until it is answered with 200 (50 tries); the last reply.
std::string health_reply(uint16_t port) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  for (int attempt = 0; attempt < 50 && reply.rfind("HTTP/1.1 200", 0) != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply.clear();
    const int fd = test::try_connect_to(port);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  return reply;
}

// One descriptor of a process: what /proc names it ("socket:[…]", "pipe:[…]", a path), and
// for a socket whether it is a connection (a socket that does not listen), asked of the socket
// itself through a copy of the descriptor. The process's connections are not looked up in the
// network namespace's TCP table: that table is read in pieces, and while sockets come and go
// a reading can miss every connection a process holds.
struct Descriptor {
  std::string target;
  bool connection = false;
  bool operator==(const Descriptor&) const = default;
};
using Descriptors = std::map<int, Descriptor>;

Descriptors descriptors_of(pid_t pid) {
  Descriptors out;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    Descriptor d{std::filesystem::read_symlink(entry.path(), ec).string()};
    if (ec) continue;  // closed meanwhile
    const int fd = std::stoi(entry.path().filename().string());
    if (d.target.rfind("socket:[", 0) == 0 && pidfd >= 0) {
      const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
      if (copy < 0) continue;  // closed meanwhile
      struct stat st {};
      int listening = 0;
      socklen_t size = sizeof listening;
      // The copy is of the socket named above, not of one that took its number since.
      const bool same = ::fstat(copy, &st) == 0 && "socket:[" + std::to_string(st.st_ino) + "]" == d.target;
      const bool asked = ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0;
      ::close(copy);
      if (!same || !asked) continue;
      d.connection = listening == 0;
    }
    out[fd] = std::move(d);
  }
  if (pidfd >= 0) ::close(pidfd);
  return out;
}

size_t connections_in(const Descriptors& descriptors) {
  return static_cast<size_t>(std::count_if(descriptors.begin(), descriptors.end(),
                                           [](const auto& d) { return d.second.connection; }));
}

// The descriptors that differ between two sets, one per line ("12: socket:[345] / -").
std::string descriptor_difference(const Descriptors& held, const Descriptors& expected) {
  std::string out;
  const auto name = [](const Descriptors& set, int fd) {
    const auto it = set.find(fd);
    if (it == set.end()) return std::string("-");
    return it->second.target + (it->second.connection ? " (connection)" : "");
  };
  std::set<int> fds;
  for (const auto& [fd, d] : held) fds.insert(fd);
  for (const auto& [fd, d] : expected) fds.insert(fd);
  for (int fd : fds) {
    if (name(held, fd) != name(expected, fd)) out += std::to_string(fd) + ": " + name(held, fd) + " / " + name(expected, fd) + "\n";
  }
  return out;
}

// Waits (a generous limit) until the process holds no connection; what it holds then.
Descriptors idle_descriptors(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Descriptors held = descriptors_of(pid);
  while (connections_in(held) > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = descriptors_of(pid);
  }
  EXPECT_EQ(connections_in(held), 0u) << "connections held after every client left";
  return held;
}

// Waits (a generous limit) until the process holds exactly the `expected` descriptors; the
// difference that remains, empty once they are back. A connection is closed a moment after its
// client left, and one that still waits in a listener's queue is accepted and closed after
// that, so a count taken at once may be one too many; a descriptor kept longer is not.
std::string descriptors_come_back(pid_t pid, const Descriptors& expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Descriptors held = descriptors_of(pid);
  while (held != expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = descriptors_of(pid);
  }
  return descriptor_difference(held, expected);
}

// The descriptors whose numbers are below `limit`, the only ones a descriptor limit counts.
size_t numbered_below(const Descriptors& descriptors, int limit) {
  return static_cast<size_t>(std::distance(descriptors.begin(), descriptors.lower_bound(limit)));
}

TEST(ServeApiBinary, AcceptBacksOffWhenDescriptorsRunOut) {
  TempDir home;
  SseFakeUpstream upstream;
  const uint16_t port = free_port();
  ServeApiProcess server(home, port, {"--provider", "openai", "--upstream-base-url", upstream.base_url()},
                         {{"KIBO_OPENAI_API_KEY", "sk-test"}}, 40);
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    const int fd = test::try_connect_to(port);
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 60u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = cpu_time_of(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto used = cpu_time_of(server.pid()) - before;
  EXPECT_LT(used.count(), 400) << "CPU time used while out of descriptors (ms)";
  for (int fd : held) ::close(fd);

  const std::string reply = health_reply(port);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  const std::string log = server.log();
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("could not accept a connection", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

// A server started with descriptors already open (as a parent may hand some down) and a small
// descriptor limit still has room for connections; once the clients of an eviction storm are
// gone, every descriptor they took comes back.
TEST(ServeApiBinary, AnEvictionStormGivesEveryDescriptorBack) {
  TempDir home;
  SseFakeUpstream upstream;
  const uint16_t port = free_port();
  // Inherited by the program: no close-on-exec.
  std::vector<int> handed_down;
  for (int i = 0; i < 3; ++i) handed_down.push_back(::open("/dev/null", O_RDONLY));
  ServeApiProcess server(home, port, {"--provider", "openai", "--upstream-base-url", upstream.base_url()},
                         {{"KIBO_OPENAI_API_KEY", "sk-test"}}, 40);
  for (int fd : handed_down) ::close(fd);
  ASSERT_TRUE(server.ready()) << server.log();
  std::string reply = health_reply(port);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply << server.log();
  const Descriptors baseline = idle_descriptors(server.pid());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
      const int fd = test::try_connect_to(port);
      if (fd >= 0) held.push_back(fd);
    }
    ASSERT_EQ(held.size(), 60u);
    // Until the server has taken connections; the rest wait in its queue.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connections_in(descriptors_of(server.pid())) == 0 && std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(connections_in(descriptors_of(server.pid())), 0u) << "no connection was taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : held) ::close(fd);

    reply = health_reply(port);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(descriptors_come_back(server.pid(), baseline), "")
        << "descriptors held after every client left (held / before)";
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.log();
}

const std::string kServeApiChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

std::string serve_api_chat_request() {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(kServeApiChatBody.size()) + "\r\n\r\n" + kServeApiChatBody;
}

// The `error` of a reply that must be one error frame and then [DONE]; null otherwise.
std::optional<json::Value> error_frame_of(const test::RawReply& reply) {
  constexpr std::string_view kDone = "data: [DONE]\n\n";
  if (reply.status != 200 || !reply.body.starts_with("data: ") || !reply.body.ends_with(kDone)) {
    return std::nullopt;
  }
  const std::string frame = reply.body.substr(6, reply.body.size() - 6 - kDone.size());
  auto parsed = json::parse(frame);
  if (!parsed || parsed->find("error") == nullptr) return std::nullopt;
  return *parsed->find("error");
}

// An upstream connection that fails (nothing listens there) ends every client's stream with the
// 502 error frame and [DONE]; the program goes on answering, and ends cleanly on SIGTERM.
TEST(ServeApiBinary, ARefusedUpstreamEndsEveryStreamAndTheServerGoesOn) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    TempDir home;
    test::RefusingLoopbackPort refusing(ipv6);
    const uint16_t port = free_port();
    ServeApiProcess server(home, port, {"--provider", "openai", "--upstream-base-url", refusing.url("/v1")},
                           {{"KIBO_OPENAI_API_KEY", "sk-test"}});
    ASSERT_TRUE(server.ready()) << server.log();
    std::vector<std::thread> clients;
    std::vector<test::RawReply> replies(6);
    for (size_t i = 0; i < replies.size(); ++i) {
      clients.emplace_back([&, i] { replies[i] = test::raw_exchange(port, serve_api_chat_request()); });
    }
    for (auto& c : clients) c.join();
    replies.push_back(test::raw_exchange(port, serve_api_chat_request()));
    for (const test::RawReply& reply : replies) {
      const auto error = error_frame_of(reply);
      ASSERT_TRUE(error) << reply.raw << server.log();
      EXPECT_EQ(error->find("code")->get_u64(), 502u);
      EXPECT_EQ(error->find("detail")->as_string(), "Connection refused");
    }
    EXPECT_EQ(health_reply(port).rfind("HTTP/1.1 200", 0), 0u) << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
    EXPECT_EQ(server.log().find("panicked"), std::string::npos) << server.log();
  }
}

// Out of descriptors when the relay opens its upstream socket (`ulimit -n` leaves room for the
// client's connection and no more): each client gets the 502 error frame and [DONE], and the
// server goes on answering /health and the next request.
TEST(ServeApiBinary, NoDescriptorForTheUpstreamSocketIsA502) {
  TempDir home;
  test::RefusingLoopbackPort refusing;
  const std::vector<std::string> args = {"--provider", "openai", "--upstream-base-url", refusing.url("/v1")};
  const std::vector<std::pair<std::string, std::string>> env = {{"KIBO_OPENAI_API_KEY", "sk-test"}};
  // What the program holds while idle under a small limit (one worker thread below 32).
  constexpr int kProbeLimit = 24;
  size_t idle = 0;
  {
    const uint16_t port = free_port();
    ServeApiProcess probe(home, port, args, env, kProbeLimit);
    ASSERT_TRUE(probe.ready()) << probe.log();
    ASSERT_EQ(health_reply(port).rfind("HTTP/1.1 200", 0), 0u) << probe.log();
    // The limit bounds descriptor numbers: one handed down above it takes no room below it.
    idle = numbered_below(idle_descriptors(probe.pid()), kProbeLimit);
    probe.signal(SIGTERM);
    ASSERT_EQ(probe.wait(), 0) << probe.log();
  }
  const uint16_t port = free_port();
  ServeApiProcess server(home, port, args, env, static_cast<int>(idle) + 1);
  ASSERT_TRUE(server.ready()) << server.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const test::RawReply reply = test::raw_exchange(port, serve_api_chat_request());
    const auto error = error_frame_of(reply);
    ASSERT_TRUE(error) << reply.raw << server.log();
    EXPECT_EQ(error->find("code")->get_u64(), 502u);
    EXPECT_EQ(error->find("detail")->as_string(), "Too many open files") << server.log();
    EXPECT_EQ(health_reply(port).rfind("HTTP/1.1 200", 0), 0u) << server.log();
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.log();
}

// A finish reason that holds the key reaches neither the client nor the log: it is "other".
TEST(ServeApiBinary, AFinishReasonIsOnlyEverAKnownValue) {
  const std::string key = "sk-test-finish-reason-key";
  for (const auto& [provider, shape] : std::vector<std::pair<std::string, SseShape>>{
           {"openai", SseShape::OpenAiChat}, {"anthropic", SseShape::AnthropicMessages}}) {
    SCOPED_TRACE(provider);
    TempDir home;
    SseScript script;
    script.shape = shape;
    script.finish = key;
    SseFakeUpstream upstream(script);
    const uint16_t port = free_port();
    ServeApiProcess server(home, port,
                           {"--provider", provider, "--upstream-base-url", upstream.base_url() + "/v1"},
                           {{"KIBO_OPENAI_API_KEY", key}, {"KIBO_ANTHROPIC_API_KEY", key}});
    ASSERT_TRUE(server.ready()) << server.log();
    const test::RawReply reply = test::raw_exchange(port, serve_api_chat_request());
    EXPECT_NE(reply.body.find(R"("finish_reason":"other")"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("finish-reason-key"), std::string::npos) << reply.body;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find(R"(serve-api request complete)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(finish_reason="other")"), std::string::npos) << log;
    EXPECT_EQ(log.find("finish-reason-key"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kibo::runner
