// `kibo-mcp serve --http` as a child process with a temporary configuration folder: the
// official MCP SDK client over Streamable HTTP, the port rules, a second server, the start-up
// refusals, kill -9 and SIGTERM, and token rotation and revocation on the terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/mcp/serve_http.h"
#include "runner/mcp/serve_http_token.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_context.h"

// Starts the built program as a child process in a temporary home folder, talks to it over
// loopback sockets, and judges it by replies, output, exit status and the files it leaves. A case
// that needs a live server first puts a token in the configuration folder, then starts
// ServeHttpProcess, waits for the banner, and reads the state file to learn which port was taken.
// That folder is the state shared by the server, the node clients and the terminal commands, so a
// token changed by one is seen by the others. Such cases end with SIGTERM and expect exit status
// 0.
extern char** environ;

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace mcp_http_binary_test {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::runner;
using kibo::runner::testing::PtySession;
using kibo::runner::testing::read_file;
using kibo::runner::testing::TempDir;
using kibo::runner::testing::write_file;
namespace rt = kibo::runner::testing;

namespace {

// The clear text clients send as their bearer token. The stored record holds its SHA-256 hash
// instead, so the server has to hash what it receives to compare.
constexpr std::string_view kHttpBinaryToken = "kibo_http_a-token-this-test-wrote-itself";

// The folder ServeHttpProcess and run_node hand over as KIBO_MCP_CONFIG_DIR, so a test reads the
// same token, lock and state files as the child.
fs::path config_of(const TempDir& home) { return home.path() / "config"; }

// Writes the token record directly, without the terminal dialogue of token_command. It has to run
// before the server starts, because serve --http exits with 1 when no token is stored.
void store_token(const fs::path& dir, std::string_view token) {
  StoredToken record;
  record.schema = std::string(kServeHttpTokenSchema);
  record.sha256 = token_sha256_hex(token);
  // The id is the first 8 hex digits of the hash, so it can be shown without giving away the
  // token.
  record.id = record.sha256.substr(0, 8);
  record.created_at = "2026-12-16T10:00:00Z";
  // A fresh temporary home has no configuration folder yet, so it is created before the file is
  // written.
  fs::create_directories(dir);
  write_file(serve_http_token_path(dir), serialize_stored_token(record));
}

// Declared ahead because a constructor of the class below calls it, while its body comes after the
// class.
std::vector<std::string> with_serve_http(const std::vector<std::string>& extra_args);

// The running program, its standard output and error in files; killed at the end of the case
// if it is still there.
class ServeHttpProcess {
 public:
  // The name picks the output files, `serve.out` and `serve.err` by default. Processes sharing a
  // home need different names, since opening the files truncates them.
  ServeHttpProcess(const TempDir& home, const std::vector<std::string>& extra_args,
                   std::string_view name = "serve")
      : ServeHttpProcess(home, name, with_serve_http(extra_args)) {}

  // Any program, with the same folders.
  ServeHttpProcess(const TempDir& home, std::string_view name, std::vector<std::string> args) {
    // The child gets the caller's environment without KIBO_ variables, HOME and NO_COLOR, which
    // are then set anew where needed. Settings of the person running the tests thus cannot change
    // the result, and no variable appears twice. PATH is passed on, for example, while an
    // inherited KIBO_MCP_LOG_DIR is dropped and replaced.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v(*e);
      const std::string var = v.substr(0, v.find('='));
      // rfind with position 0 can match at the very start alone, which makes it a prefix test:
      // KIBO_X is skipped, MY_KIBO_X is kept.
      if (var.rfind("KIBO_", 0) == 0 || var == "HOME" || var == "NO_COLOR") continue;
      vars.push_back(v);
    }
    vars.push_back("HOME=" + home.path().string());
    vars.push_back("KIBO_MCP_CONFIG_DIR=" + config_of(home).string());
    vars.push_back("KIBO_MCP_LOG_DIR=" + (home.path() / "logs").string());
    vars.push_back("KIBO_MCP_SECRET_STORE_DIR=" + (home.path() / "secrets").string());
    vars.push_back("NO_COLOR=1");
    // The arrays hold pointers into the strings of args and vars, so neither vector may change
    // from here until the spawn: growing one could move its strings and leave dangling pointers.
    // Both arrays end with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    out_path_ = (home.path() / (std::string(name) + ".out")).string();
    err_path_ = (home.path() / (std::string(name) + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the child reads end of file at once and cannot wait on the
    // test's terminal. Output goes to files because a pipe that nobody drains would block the
    // child when full, and a file can still be read after the child has ended.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so the first argument must be a path to the program. It
    // returns an error number on failure, and pid_ then goes back to -1 so that the destructor has
    // nothing to kill.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeHttpProcess() {
    // Once the child has been reaped its process id may belong to another process, so the kill
    // must be skipped.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the banner is out (true) or the program has ended (false).
  bool wait_serving() { return wait_for_output("Quillmar Tallox for Mac: MCP over HTTP at "); }

  // Waits until standard output holds `text` (true) or the program has ended (false).
  bool wait_for_output(std::string_view text) {
    // 3000 rounds with a 10 ms pause give the program about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      // Output is looked at before the exit status, so a program that had already printed the text
      // still counts as a success even if it has ended since.
      if (out().find(text) != std::string::npos) return true;
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child runs and its id once it has ended. That
      // call also reaps the child, so the status is kept for a later wait(), which could not
      // collect it a second time.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // WEXITSTATUS has a meaning only after a normal exit; death by a signal is recorded as -1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time ran out with the program still running, so false does not prove that it ended; wait()
    // would block here until it does.
    return false;
  }
  // Only sends the signal. Call wait() afterwards before checking what the program left behind.
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when ended by a signal.
  int wait() {
    // Skipped when wait_for_output or an earlier call has reaped the child, so repeated calls
    // return the same status. There is no time limit on the wait.
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }
  // Reads the file again on each call, which is how the polling above sees new output.
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  // Stays -1 when the spawn failed.
  pid_t pid_ = -1;
  // True once the exit status has been collected; from then on the child must be neither waited
  // for nor killed by the destructor.
  bool reaped_ = false;
  // Means something only when reaped_ is true.
  int status_ = -1;
  std::string out_path_;
  std::string err_path_;
};

std::vector<std::string> with_serve_http(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {KIBO_MCP_BINARY, "serve", "--http"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

// Parses the state file whether or not a server holds the lock, unlike load_serve_http_state,
// which finds nothing after the server was killed even though the file is still there. Empty when
// the text does not parse.
std::optional<ServeHttpState> state_file(const fs::path& dir) {
  auto parsed = parse_serve_http_state(read_file(serve_http_state_path(dir)));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The id is pasted into the JSON unquoted, so a test controls its exact spelling, such as 1E+400.
// With the default id 7 the body is 40 bytes long, and that is the Content-Length sent. The
// session comes from open_session on the same server.
std::string ping_request(uint16_t port, std::string_view token, std::string_view session,
                         std::string_view id = "7") {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(token) + "\r\nMcp-Session-Id: " +
         std::string(session) + "\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends an initialize request and returns the session id from the reply's header, which later
// requests must carry. The status check is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::string open_session(uint16_t port, std::string_view token) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";
  const test::RawReply r = test::raw_exchange(
      port, "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(token) +
                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.header("mcp-session-id");
}

// Runs a node script against the same folders as the server and returns the JSON it printed. When
// node could not run or its output is not JSON, the case is marked failed and a default value
// comes back, so callers check the value before looking up fields.
json::Value run_node(const TempDir& home, const std::vector<std::string>& args) {
  process::Command c;
  c.program = "node";
  c.args = args;
  c.env_remove = rt::kScrubbedVariables;
  c.env_set = {{"HOME", home.path().string()},
               {"KIBO_MCP_CONFIG_DIR", config_of(home).string()},
               {"KIBO_MCP_LOG_DIR", (home.path() / "logs").string()},
               {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}};
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  if (!run) return {};
  auto v = json::parse(run->out.bytes);
  EXPECT_TRUE(v) << run->out.bytes << run->err.bytes;
  return v ? *v : json::Value();
}

// The stdio client serves as the reference: tool list, server details, instructions and one call
// must be equal over both transports, for every address in the state file.
TEST(McpHttpBinary, SdkClientListsAndCallsToolsLikeTheStdioClient) {
  TempDir home;
  store_token(config_of(home), kHttpBinaryToken);
  // Port 0 asks for any free port, so cases running side by side do not collide; the state file
  // tells which one it was.
  ServeHttpProcess server(home, {"--port", "0"});
  ASSERT_TRUE(server.wait_serving()) << server.out() << server.err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->urls.empty());
  // The state file is trusted while the server holds its lock.
  auto live = load_serve_http_state(config_of(home));
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *state);

  const std::string peers = std::string(KIBO_SOURCE_DIR) + "/tests/peers/";
  for (const std::string& url : state->urls) {
    SCOPED_TRACE(url);
    // A call whose answer does not depend on the clock, so both transports must give it alike.
    const json::Value seen = run_node(home, {peers + "mcp_http_client.mjs", url, std::string(kHttpBinaryToken), "mission_status"});
    ASSERT_TRUE(seen.is_object());
    ASSERT_EQ(seen.find("error"), nullptr) << json::write(seen);
    const json::Value stdio = run_node(
        home, {peers + "mcp_client.mjs", KIBO_MCP_BINARY, R"(["serve"])", "mission_status"});
    ASSERT_EQ(stdio.find("error"), nullptr) << json::write(stdio);
    EXPECT_EQ(*seen.find("tools"), *stdio.find("tools"));
    // Two empty lists would also compare equal, so the number of tools is checked as well.
    EXPECT_GT(seen.find("tools")->as_array().size(), 20u);
    EXPECT_EQ(*seen.find("server"), *stdio.find("server"));
    EXPECT_EQ(*seen.find("instructions"), *stdio.find("instructions"));
    EXPECT_EQ(*seen.find("call"), *stdio.find("call"));
    EXPECT_EQ(*seen.find("ping"), json::Value(json::Object{}));
    EXPECT_EQ(seen.find("sessionId")->as_string().size(), 43u);
    // Its GET for a server stream and its DELETE both get 405, and neither hurts the session.
    EXPECT_EQ(seen.find("terminated")->as_string(), "ok");
    std::vector<std::string> exchanges;
    // Turns each exchange into one string to search and count, for example method POST with status
    // 202 into "POST 202".
    for (const json::Value& e : seen.find("exchanges")->as_array()) {
      exchanges.push_back(e.find("method")->as_string() + " " +
                          std::to_string(*e.find("status")->get_u64()));
    }
    EXPECT_NE(std::find(exchanges.begin(), exchanges.end(), "GET 405"), exchanges.end());
    EXPECT_EQ(exchanges.back(), "DELETE 405");
    EXPECT_EQ(std::count(exchanges.begin(), exchanges.end(), "POST 200"), 4) << json::write(*seen.find("exchanges"));
    // Streamable HTTP answers a POSTed notification with 202 and no body, while requests get 200
    // with their result.
    EXPECT_EQ(std::count(exchanges.begin(), exchanges.end(), "POST 202"), 1);
  }

  // SIGTERM lets the server shut down in order and remove its state file; SIGKILL, tried in a
  // later case, leaves it behind.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_FALSE(fs::exists(serve_http_state_path(config_of(home))));
  EXPECT_FALSE(load_serve_http_state(config_of(home)));
}

TEST(McpHttpBinary, ConformanceRunnerThroughTheTokenProxy) {
  TempDir home;
  store_token(config_of(home), kHttpBinaryToken);
  ServeHttpProcess server(home, {"--port", "0"});
  ASSERT_TRUE(server.wait_serving()) << server.out() << server.err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  const std::string peers = std::string(KIBO_SOURCE_DIR) + "/tests/peers/";
  const std::string node22 = peers + "node_modules/.bin/node";
  // The proxy is given the server's address and the token, while the conformance runner below gets
  // just the proxy's address and no token. The destructor ends the proxy.
  ServeHttpProcess proxy(home, "proxy",
                         {node22, peers + "token_proxy.mjs",
                          "http://127.0.0.1:" + std::to_string(state->port), std::string(kHttpBinaryToken)});
  // The proxy's first line is its port. Waiting for the newline makes sure the whole number has
  // been written before it is cut out.
  ASSERT_TRUE(proxy.wait_for_output("\n")) << proxy.err();
  const std::string proxy_port = proxy.out().substr(0, proxy.out().find('\n'));

  process::Command c;
  c.program = node22;
  c.args = {peers + "node_modules/@modelcontextprotocol/conformance/dist/index.js", "server",
            "--url", "http://127.0.0.1:" + proxy_port + "/mcp", "--expected-failures",
            peers + "conformance-expected-failures.yml"};
  c.env_set = {{"NO_COLOR", "1"}, {"HOME", home.path().string()}};
  c.timeout = std::chrono::seconds(300);
  auto run = test::process_runner().run(c);
  ASSERT_TRUE(run) << run.error().message;
  const std::string& out = run->out.bytes;
  EXPECT_EQ(run->status.code, 0) << out << run->err.bytes;
  // The run is given a list of expected failures, so exit status 0 alone does not show that a
  // given scenario passed. These four must appear with a check mark.
  for (const std::string scenario : {"server-initialize", "ping", "tools-list", "dns-rebinding-protection"}) {
    EXPECT_NE(out.find("\u2713 " + scenario + ": "), std::string::npos) << scenario << "\n" << out;
  }
  EXPECT_NE(out.find("Baseline check passed"), std::string::npos) << out;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(McpHttpBinary, RefusesToStartWithoutAUsableTokenBeforeTakingTheLock) {
  TempDir home;
  const rt::ProgramRun none = rt::run_program({"serve", "--http"}, home.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("error: serve --http needs a token first: run `kibo-mcp token create` in Terminal."),
            std::string::npos)
      << none.err;
  // No lock file means the token was checked first, so a refused start leaves nothing that could
  // stand in the way of the next one.
  EXPECT_FALSE(fs::exists(serve_http_lock_path(config_of(home))));

  fs::create_directories(config_of(home));
  // Valid JSON without the required fields, to reach the refusal for a damaged file rather than
  // the one for a missing token.
  write_file(serve_http_token_path(config_of(home)), "{}");
  const rt::ProgramRun damaged = rt::run_program({"serve", "--http"}, home.path());
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("serve-http-token.json is unreadable (missing field `schema`"), std::string::npos)
      << damaged.err;
  EXPECT_FALSE(fs::exists(serve_http_lock_path(config_of(home))));
}

TEST(McpHttpBinary, DefaultPortInUseSecondServerKillAndTerm) {
  // 4142 held here (or by someone else already: busy either way).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServeHttpDefaultPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(holder, 4);

  TempDir home;
  store_token(config_of(home), kHttpBinaryToken);
  // No --port is given, so the busy default port makes the server fall back to a free one instead
  // of failing.
  auto first = std::make_unique<ServeHttpProcess>(home, std::vector<std::string>{}, "first");
  ASSERT_TRUE(first->wait_serving()) << first->out() << first->err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  EXPECT_NE(state->port, kServeHttpDefaultPort);
  const std::string port = std::to_string(state->port);
  // Compares the whole output, so the notice must come before the banner and nothing else may be
  // printed.
  EXPECT_EQ(first->out(),
            "Port 4142 is in use, so serve --http took a free port. To keep one, run `kibo-mcp "
            "config set serve_http.port <port>`.\nQuillmar Tallox for Mac: MCP over HTTP at "
            "http://127.0.0.1:" + port + "/mcp and http://[::1]:" + port +
                "/mcp (Authorization: Bearer <your serve --http token>)\n");

  // A second server for the same folder names the first one.
  const rt::ProgramRun second = rt::run_program({"serve", "--http"}, home.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("error: serve --http is already running at http://127.0.0.1:" + port + "/mcp\n"),
            std::string::npos)
      << second.err;

  // The busy port given explicitly, in another folder: the port-in-use error.
  TempDir other;
  // The other folder has its own token and lock, so neither the missing token nor the running
  // server can be the reason for the refusal.
  store_token(config_of(other), kHttpBinaryToken);
  // A port named on the command line must be used or refused; there is no fallback as with the
  // default.
  const rt::ProgramRun taken = rt::run_program({"serve", "--http", "--port", "4142"}, other.path());
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("error: port 4142 is in use by another program. Choose another with "
                           "`--port N` or `kibo-mcp config set serve_http.port N` (0 = any free port)."),
            std::string::npos)
      << taken.err;
  EXPECT_FALSE(fs::exists(serve_http_state_path(config_of(other))));

  // kill -9 leaves the file behind; readers ignore it because the lock is free.
  first->signal(SIGKILL);
  // The lock is released only when the process is gone, so the child is reaped before the lock is
  // tested.
  first->wait();
  EXPECT_TRUE(fs::exists(serve_http_state_path(config_of(home))));
  EXPECT_FALSE(load_serve_http_state(config_of(home)));
  // The next server takes over and overwrites it; the owner's setting counts as explicit.
  const rt::ProgramRun set = rt::run_program({"config", "set", "serve_http.port", "0"}, home.path());
  ASSERT_EQ(set.status, 0) << set.err;
  ServeHttpProcess next(home, {}, "next");
  ASSERT_TRUE(next.wait_serving()) << next.out() << next.err();
  EXPECT_EQ(next.out().find("is in use"), std::string::npos) << next.out();
  const auto replaced = load_serve_http_state(config_of(home));
  ASSERT_TRUE(replaced);
  // A leftover file would parse just as well; the new start time shows that it was overwritten.
  EXPECT_NE(replaced->started_at, state->started_at);
  // Opening a session proves that the port in the new file is really being served.
  EXPECT_EQ(open_session(replaced->port, kHttpBinaryToken).size(), 43u);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0) << next.err();
  EXPECT_FALSE(fs::exists(serve_http_state_path(config_of(home))));
  ::close(holder);
}

// Runs `kibo-mcp token <action>` on a terminal and answers yes; the token it showed, if any.
std::string token_command(const TempDir& home, const std::string& action) {
  PtySession s(PtySession::program({"token", action}, home.path()));
  EXPECT_TRUE(s.wait_for(" Type yes to apply: ")) << s.screen();
  s.type("yes\n");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  // The terminal turns each \n into \r\n, so the marker has to use \r\n. It ends with the two
  // spaces of indentation, right where the token begins.
  const std::string marker = "hash):\r\n\r\n  ";
  const size_t at = s.screen().find(marker);
  // An action that shows no token, such as revoke, gives an empty string.
  if (at == std::string::npos) return {};
  // Cut by length, the prefix plus 43 characters, because more text may follow on the screen.
  return s.screen().substr(at + marker.size(), kServeHttpTokenPrefix.size() + 43);
}

// One server runs through the whole case without a restart, so it must notice a changed token file
// by itself.
TEST(McpHttpBinary, TokenRotateAndRevokeTakeEffectOnTheNextRequest) {
  TempDir home;
  const std::string created = token_command(home, "create");
  ASSERT_FALSE(created.empty());
  ServeHttpProcess server(home, {"--port", "0"});
  ASSERT_TRUE(server.wait_serving()) << server.out() << server.err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  const uint16_t port = state->port;
  const std::string session = open_session(port, created);
  EXPECT_EQ(test::raw_exchange(port, ping_request(port, created, session)).status, 200);

  const std::string rotated = token_command(home, "rotate");
  ASSERT_FALSE(rotated.empty());
  ASSERT_NE(rotated, created);
  EXPECT_EQ(test::raw_exchange(port, ping_request(port, created, session)).status, 401);
  // The session was opened with the old token and still works with the new one: rotation replaces
  // the credential and keeps open sessions.
  EXPECT_EQ(test::raw_exchange(port, ping_request(port, rotated, session)).status, 200);

  // The result is ignored because no token is shown; the effect is checked by the next request,
  // which uses the token that worked a moment ago.
  token_command(home, "revoke");
  const test::RawReply refused = test::raw_exchange(port, ping_request(port, rotated, session));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("www-authenticate"), "Bearer");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A number id goes back written as the client wrote it.
TEST(McpHttpBinary, NumberIdsComeBackByteForByte) {
  TempDir home;
  const std::string token = token_command(home, "create");
  ASSERT_FALSE(token.empty());
  ServeHttpProcess server(home, {"--port", "0"});
  ASSERT_TRUE(server.wait_serving()) << server.out() << server.err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  const std::string session = open_session(state->port, token);
  const std::string ninety =
      "987654321098765432109876543210987654321098765432109876543210987654321098765432109876543210";
  // A 1 followed by 400 zeros, past the largest double of about 1.8e308, so the server cannot keep
  // the id as a double and write it back.
  const std::string four_hundred = "1" + std::string(400, '0');
  // The list needs a single element type, hence c_str() on the two long strings; both outlive the
  // loop, so the pointers stay valid.
  for (const std::string id : {"-0", "1E2", "1.50", "-2.5e-3", "12", ninety.c_str(), "1E+400", "-1e400",
                               four_hundred.c_str()}) {
    SCOPED_TRACE(id);
    const test::RawReply r = test::raw_exchange(state->port, ping_request(state->port, token, session, id));
    EXPECT_EQ(r.status, 200) << r.raw;
    // The body is compared as text, since comparing parsed values could hide a rewritten number,
    // such as 1E2 coming back as 100.
    EXPECT_EQ(r.body, R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})") << r.body;
  }
  // Only an id may be beyond a double's range; anywhere else such a number is a parse error.
  const std::string body = R"({"jsonrpc":"2.0","id":1E+400,"method":"ping","params":{"n":-1E+400}})";
  const test::RawReply refused = test::raw_exchange(
      state->port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(state->port) +
                       "\r\nAuthorization: Bearer " + token + "\r\nMcp-Session-Id: " + session +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  // Column 66 is the last character of the second number: the text up to `"n":` takes 59
  // characters and -1E+400 takes 7 more. The id at columns 23 to 28 was therefore accepted. The
  // reply's id is null because the request as a whole did not parse.
  EXPECT_EQ(refused.body,
            R"({"error":{"code":-32700,"message":"JSON parse error: number out of range at line 1 column 66"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A request with two Host headers is refused with 400, whichever names this computer, and so is
// a second Host in the trailer of a chunked body.
TEST(McpHttpBinary, TwoHostHeadersAreABadRequest) {
  TempDir home;
  store_token(config_of(home), kHttpBinaryToken);
  ServeHttpProcess server(home, {"--port", "0"});
  ASSERT_TRUE(server.wait_serving()) << server.out() << server.err();
  const auto state = state_file(config_of(home));
  ASSERT_TRUE(state);
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(state->port) + "\r\n";
  // Everything but the Host line and the body framing, so the cases can put Host lines in any
  // number and order.
  const std::string start = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + std::string(kHttpBinaryToken) +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char chunk_size[16];
  // Chunk sizes are written in hex: this body of 146 bytes is announced as 92.
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", body.size());
  // Stops right after the zero-size chunk, without the blank line that would end the message, so a
  // case can add a trailer line and then close it.
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" + std::string(chunk_size) + "\r\n" + body + "\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The first case shows that the same request with one Host is accepted, so the 400s after it
  // come from the second Host. In the last case the head names one valid host, and the other
  // arrives after the body.
  const std::vector<Case> cases = {
      {"one host", start + host + length, 200},
      {"a loopback host, then another", start + host + "Host: evil.com\r\n" + length, 400},
      {"another host, then a loopback one", start + "Host: evil.com\r\n" + host + length, 400},
      {"the same host twice", start + host + host + length, 400},
      {"a host in the trailer", start + host + chunked + "Host: evil.com\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RawReply r = test::raw_exchange(state->port, c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace

}  // namespace mcp_http_binary_test
