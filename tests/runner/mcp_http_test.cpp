// The Streamable HTTP transport inside the test process, spoken to with raw requests over
// loopback sockets: every answer of the status table, sessions evicted and idled out on a
// manual clock, a fault while handling, the port rules and the state file with its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "program_run.h"
#include "runner/mcp/serve_http.h"
#include "runner/mcp/serve_http_token.h"
#include "mcp_test_services.h"
#include "tests/runner/malformed_chunked.h"
#include "tests/support/raw_http.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace mcp_http_test {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::runner;
using kibo::runner::testing::read_file;
using kibo::runner::testing::TempDir;
using kibo::runner::testing::write_file;

namespace {

// The server's directory never gets this text: store_http_token files its digest, while
// usual_headers sends the token itself.
constexpr std::string_view kHttpToken = "kibo_http_the-test-token-of-this-case";

// Writes a token record the server can check requests against. The record holds the SHA-256 of the
// token in hex and, as its id, the first 8 digits of that digest. A later call for the same
// directory puts another token in force.
void store_http_token(const fs::path& dir, std::string_view token) {
  StoredToken record;
  record.schema = std::string(kServeHttpTokenSchema);
  record.sha256 = token_sha256_hex(token);
  record.id = record.sha256.substr(0, 8);
  record.created_at = "2026-12-16T10:00:00Z";
  // RunningServer passes a subdirectory of its temporary home that nothing has made yet, so the
  // directory has to come before the file.
  fs::create_directories(dir);
  write_file(serve_http_token_path(dir), serialize_stored_token(record));
}

// Makes a new server with an empty context and empty sources. Cases that need a tool to behave in
// a special way take this server and replace one handler.
McpServer plain_server() {
  return tool_registry(ServerContext{}, RegistrySources{}, runner::testing::naming_tool_handlers(),
                       runner::testing::no_repository_authority());
}

// A listening socket that keeps a port busy.
struct PortHolder {
  // Stays -1 when the port could not be taken; the case using it checks this before it relies on
  // port.
  int fd = -1;
  uint16_t port = 0;
  // With wanted 0 the kernel picks a free port, which is then read back into port. A failed bind
  // or listen leaves fd at -1 and port at 0.
  explicit PortHolder(uint16_t wanted) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    // Bound to loopback only, where serve_http also listens, so the two really compete for the
    // same address and port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // The port is only known after bind: for a request of 0, addr still holds 0 until getsockname
    // fills in the real one.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// serve_http on its own thread until the case ends.
class RunningServer {
 public:
  // Starts serve_http and returns once it either serves or has given up. state() tells the two
  // apart: it is filled when the server serves and empty when serve_http returned without serving.
  // The defaults ask for a free port on the system clock; every instance has its own temporary
  // home, so servers in one case share no files.
  explicit RunningServer(std::function<McpServer()> make = plain_server,
                         std::shared_ptr<const time::Clock> clock = nullptr, uint16_t port = 0,
                         bool port_is_explicit = true, std::string ipv6_address = "::1")
      : clock_(clock ? std::move(clock) : std::make_shared<time::SystemClock>()) {
    // Goes into the same directory that serve_http gets below, so requests carrying kHttpToken are
    // accepted from the first one on.
    store_http_token(dir(), kHttpToken);
    ServeHttpHooks hooks;
    hooks.new_server = std::move(make);
    hooks.clock = clock_;
    // The server calls this from its side while the case may be reading lines(), hence the lock
    // around the vector.
    hooks.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    // The case ends the server through the stop handle, so the signals of the test process stay
    // out of it.
    hooks.stop_on_signals = false;
    hooks.ipv6_address = std::move(ipv6_address);
    // The handle has two uses: stop() calls it, and the thread below takes its presence as the
    // sign that the server got as far as serving.
    hooks.on_stop_handle = [this](std::function<void()> stop) { stop_ = std::move(stop); };
    // A local of the constructor, which the hook and the thread reach by reference. It is answered
    // once: by on_serving with the state, or by the thread with nothing.
    std::promise<std::optional<ServeHttpState>> serving;
    auto ready = serving.get_future();
    // A promise takes one value and throws on a second, so this hook may be called only once for
    // each server.
    hooks.on_serving = [&serving](const ServeHttpState& state) { serving.set_value(state); };
    // The hooks are copied into the thread, because the constructor's own copy is gone while the
    // server still runs.
    thread_ = std::thread([this, hooks, port, port_is_explicit, &serving] {
      // Written on the server's thread, so result() may be read only after that thread was joined:
      // after stop(), or after a constructor that left state() empty.
      result_ = serve_http(hooks, port, port_is_explicit, dir());
      // Without a stop handle nobody has answered the promise, and the constructor would wait
      // forever. With one, the promise was answered long ago and no longer exists when serve_http
      // returns, so it must not be touched.
      if (!stop_) serving.set_value(std::nullopt);
    });
    // Blocks until the port is bound and known, so a case can send its first request at once
    // without retrying.
    state_ = ready.get();
    // Joining here makes result() readable right away for the error text, and leaves stop()
    // nothing to do.
    if (!state_) thread_.join();
  }
  ~RunningServer() { stop(); }

  // Stops the server and waits for serve_http to return.
  void stop() {
    // Makes a second call harmless: a case may stop the server itself to look at the result, and
    // the destructor calls stop() again.
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }

  fs::path dir() const { return home_.path() / "config"; }
  const std::optional<ServeHttpState>& state() const { return state_; }
  // Gives 0 when the server is not serving, so check state() before sending requests to it.
  uint16_t port() const { return state_ ? state_->port : 0; }
  const Result<void>& result() const { return result_; }
  // Returns a copy taken under the lock, since the server may add a line at any moment.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  TempDir home_;
  std::shared_ptr<const time::Clock> clock_;
  // Started in the constructor's body, when all members exist, and joined in the destructor's
  // body, before any of them is destroyed. The thread uses stop_, result_, mu_ and lines_, so both
  // halves of that order matter.
  std::thread thread_;
  std::function<void()> stop_;
  std::optional<ServeHttpState> state_;
  Result<void> result_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One request as sent on the wire; each header "Name: value".
std::string request_text(std::string_view method, std::string_view path,
                         const std::vector<std::string>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  // Content-Length is always sent, as 0 for an empty body, so a row without a body is still a
  // complete request. Connection: close asks the server to end the connection after its one
  // answer.
  out += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The headers of a request that passes the host and token checks. StatusTable builds its own lists
// instead, because its rows each leave out or change one of them.
std::vector<std::string> usual_headers(uint16_t port) {
  return {"Host: 127.0.0.1:" + std::to_string(port), "Authorization: Bearer " + std::string(kHttpToken),
          "Content-Type: application/json"};
}

// Sends body to /mcp with the usual headers. The extra ones are added, not put in place of the
// usual: an Authorization header passed here makes two of them. Without a session no
// Mcp-Session-Id is sent, which is how initialize goes out.
test::RawReply post_mcp(uint16_t port, std::string_view body, std::vector<std::string> extra = {},
                    std::optional<std::string> session = std::nullopt) {
  std::vector<std::string> headers = usual_headers(port);
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (session) headers.push_back("Mcp-Session-Id: " + *session);
  return test::raw_exchange(port, request_text("POST", "/mcp", headers, body));
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
// Compared byte for byte, so it has the members in the order the server writes them, which is
// alphabetical and not the order of the request.
constexpr std::string_view kPong = R"({"id":7,"jsonrpc":"2.0","result":{}})";

// Opens a session and finishes its handshake; its id.
std::string open_http_session(uint16_t port) {
  // The session id comes back in a response header, not in the JSON body; later requests have to
  // repeat it.
  const test::RawReply init = post_mcp(port, kInitialize);
  EXPECT_EQ(init.status, 200) << init.raw;
  const std::string id = init.header("mcp-session-id");
  // These expectations do not end the case: after a failure the helper goes on and returns
  // whatever id it got, possibly an empty one.
  EXPECT_EQ(id.size(), 43u) << init.raw;
  const test::RawReply done =
      post_mcp(port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, id);
  // A notification has no id and so gets no JSON-RPC reply, only the status 202.
  EXPECT_EQ(done.status, 202) << done.raw;
  return id;
}

// The message is put between the quotes as it is, without escaping, so it must contain no quote or
// backslash.
std::string error_body(std::string_view message) {
  return R"({"error":")" + std::string(message) + R"("})";
}

// The same answer serves for a foreign Origin and for a foreign or missing Host, so the body does
// not tell which of them failed.
const std::string kOtherSite = error_body("pages from other sites may not use this server");

// All rows share one server and one session, each on its own connection. A new row must therefore
// leave the session usable for the rows after it.
TEST(McpHttp, StatusTable) {
  RunningServer server;
  ASSERT_TRUE(server.state()) << server.result().error();
  const uint16_t port = server.port();
  const std::string session = open_http_session(port);
  // The three headers of an accepted request are kept apart, so that a row can drop or replace one
  // and show which status that alone causes.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string bearer = "Authorization: Bearer " + std::string(kHttpToken);
  const std::string live = "Mcp-Session-Id: " + session;

  struct Case {
    std::string label;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string body_expected;  // exact, or a prefix when it ends with "…"
    std::vector<std::pair<std::string, std::string>> headers_expected = {};
  };
  // A missing, a wrong and a badly written token all get this one text, so the answer does not say
  // what was wrong.
  const std::string bad_token =
      error_body("missing or invalid bearer token (create one with `kibo-mcp token create`)");
  const std::vector<std::pair<std::string, std::string>> challenge = {{"www-authenticate", "Bearer"}};
  // One byte beyond the limit. Its row also has a foreign host and no token, yet expects 413, so
  // the size is judged before either of them.
  const std::string too_big(kMaxMessageBytes + 1, ' ');
  // The rows also fix the order of the checks. GET without a token is 405, so the method precedes
  // the token; a foreign site without a token is 401, so the token precedes the site. A port in
  // Origin is judged by its digits alone: 99999 passes, 123456 does not. A session header that is
  // not text counts as missing (400), while an empty one counts as unknown (404). Text that is not
  // JSON, or a batch, is 400, but JSON that is no JSON-RPC message gets 200 with the error in its
  // body.
  const std::vector<Case> cases = {
      {"body over 4 MiB, before any check", "POST", "/mcp", {"Host: evil.example"}, too_big, 413, ""},
      {"no token", "POST", "/mcp", {host, live}, std::string(kPing), 401, bad_token, challenge},
      {"wrong token", "POST", "/mcp", {host, live, "Authorization: Bearer kibo_http_wrong"},
       std::string(kPing), 401, bad_token, challenge},
      {"lower-case scheme", "POST", "/mcp", {host, live, "Authorization: bearer " + std::string(kHttpToken)},
       std::string(kPing), 401, bad_token, challenge},
      {"two spaces after the scheme", "POST", "/mcp",
       {host, live, "Authorization: Bearer  " + std::string(kHttpToken)}, std::string(kPing), 401, bad_token},
      {"another site without a token: the token comes first", "POST", "/mcp",
       {"Host: evil.example", "Origin: http://evil.example", live}, std::string(kPing), 401, bad_token},
      {"another site's page with the token", "POST", "/mcp",
       {host, bearer, live, "Origin: http://evil.example"}, std::string(kPing), 403, kOtherSite},
      {"origin LOCALHOST with a port", "POST", "/mcp",
       {host, bearer, live, "Origin: http://LOCALHOST:3000"}, std::string(kPing), 200, std::string(kPong)},
      {"origin https [::1]", "POST", "/mcp", {host, bearer, live, "Origin: https://[::1]"},
       std::string(kPing), 200, std::string(kPong)},
      {"origin 127.0.0.1 with five digits", "POST", "/mcp",
       {host, bearer, live, "Origin: http://127.0.0.1:99999"}, std::string(kPing), 200, std::string(kPong)},
      {"origin colon without digits", "POST", "/mcp", {host, bearer, live, "Origin: http://localhost:"},
       std::string(kPing), 403, kOtherSite},
      {"origin six-digit port", "POST", "/mcp", {host, bearer, live, "Origin: http://localhost:123456"},
       std::string(kPing), 403, kOtherSite},
      {"origin with a path", "POST", "/mcp", {host, bearer, live, "Origin: http://localhost/app"},
       std::string(kPing), 403, kOtherSite},
      {"origin unclosed bracket", "POST", "/mcp", {host, bearer, live, "Origin: http://[::1"},
       std::string(kPing), 403, kOtherSite},
      {"origin null", "POST", "/mcp", {host, bearer, live, "Origin: null"}, std::string(kPing), 403, kOtherSite},
      {"origin of another scheme", "POST", "/mcp", {host, bearer, live, "Origin: file://localhost"},
       std::string(kPing), 403, kOtherSite},
      {"origin 127.0.0.2", "POST", "/mcp", {host, bearer, live, "Origin: http://127.0.0.2"},
       std::string(kPing), 403, kOtherSite},
      {"host rebound to this computer", "POST", "/mcp", {"Host: evil.example:4142", bearer, live},
       std::string(kPing), 403, kOtherSite},
      {"host a subdomain of localhost", "POST", "/mcp", {"Host: localhost.evil.example", bearer, live},
       std::string(kPing), 403, kOtherSite},
      {"host 127.0.0.2", "POST", "/mcp", {"Host: 127.0.0.2", bearer, live}, std::string(kPing), 403, kOtherSite},
      {"host with an empty port", "POST", "/mcp", {"Host: localhost:", bearer, live}, std::string(kPing), 403,
       kOtherSite},
      {"no host", "POST", "/mcp", {bearer, live}, std::string(kPing), 403, kOtherSite},
      {"host LocalHost with a port", "POST", "/mcp", {"Host: LocalHost:4142", bearer, live},
       std::string(kPing), 200, std::string(kPong)},
      {"host [::1]", "POST", "/mcp", {"Host: [::1]", bearer, live}, std::string(kPing), 200, std::string(kPong)},
      {"unknown protocol version", "POST", "/mcp", {host, bearer, live, "MCP-Protocol-Version: 2099-01-01"},
       std::string(kPing), 400, error_body("unsupported MCP-Protocol-Version")},
      {"known protocol version", "POST", "/mcp", {host, bearer, live, "MCP-Protocol-Version: 2024-11-05"},
       std::string(kPing), 200, std::string(kPong)},
      {"no body", "POST", "/mcp", {host, bearer, live}, "", 400,
       R"({"error":{"code":-32700,"message":"JSON parse error: …)"},
      {"not JSON", "POST", "/mcp", {host, bearer, live}, "{", 400,
       R"({"error":{"code":-32700,"message":"JSON parse error: …)"},
      {"a batch", "POST", "/mcp", {host, bearer, live}, "[" + std::string(kPing) + "]", 400,
       R"({"error":{"code":-32600,"message":"batched messages are not supported; send one message per request"},"id":null,"jsonrpc":"2.0"})"},
      {"no session header", "POST", "/mcp", {host, bearer}, std::string(kPing), 400,
       error_body("missing Mcp-Session-Id: send initialize first")},
      {"session header not text", "POST", "/mcp", {host, bearer, "Mcp-Session-Id: caf\xc3\xa9"},
       std::string(kPing), 400, error_body("missing Mcp-Session-Id: send initialize first")},
      {"empty session header", "POST", "/mcp", {host, bearer, "Mcp-Session-Id: "}, std::string(kPing), 404,
       error_body("unknown or expired session: send initialize again")},
      {"unknown session", "POST", "/mcp", {host, bearer, "Mcp-Session-Id: " + std::string(43, 'A')},
       std::string(kPing), 404, error_body("unknown or expired session: send initialize again")},
      {"another path", "POST", "/other", {host, bearer, live}, std::string(kPing), 404, ""},
      {"GET without a token", "GET", "/mcp", {host}, "", 405, error_body("this server answers POST only"),
       {{"allow", "POST"}}},
      {"DELETE without a token", "DELETE", "/mcp", {host}, "", 405, error_body("this server answers POST only"),
       {{"allow", "POST"}}},
      {"another method", "PUT", "/mcp", {host, bearer, live}, std::string(kPing), 405, ""},
      {"a notification", "POST", "/mcp", {host, bearer, live},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", 202, ""},
      {"a client's reply", "POST", "/mcp", {host, bearer, live}, R"({"jsonrpc":"2.0","id":4,"result":{}})", 202, ""},
      {"not a JSON-RPC message", "POST", "/mcp", {host, bearer, live}, R"({"id":4})", 200,
       R"({"error":{"code":-32600,"message":"not a JSON-RPC message: …)"},
      {"a number", "POST", "/mcp", {host, bearer, live}, "5", 200,
       R"({"error":{"code":-32600,"message":"not a JSON-RPC message: …)"},
      {"unknown method", "POST", "/mcp", {host, bearer, live}, R"({"jsonrpc":"2.0","id":9,"method":"nope"})",
       200, R"({"error":{"code":-32601,…)"},
      {"ping", "POST", "/mcp", {host, bearer, live}, std::string(kPing), 200, std::string(kPong),
       {{"content-type", "application/json"}}},
  };
  // Failures are expectations, not assertions, so one bad row does not hide the others; the trace
  // names the row by its label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test::RawReply reply =
        test::raw_exchange(port, request_text(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 600);
    constexpr std::string_view kEllipsis = "…";
    if (c.body_expected.ends_with(kEllipsis)) {
      // The ellipsis is one character but three bytes in UTF-8, so its size is subtracted instead
      // of 1. In the unknown method row this leaves the text up to and including "-32601,".
      const std::string prefix = c.body_expected.substr(0, c.body_expected.size() - kEllipsis.size());
      EXPECT_TRUE(reply.body.starts_with(prefix)) << reply.body;
    } else if (c.status != 413) {
      // For 413 only the status is checked; every other row without an ellipsis must match its
      // whole body, including those that expect an empty one.
      EXPECT_EQ(reply.body, c.body_expected);
    }
    for (const auto& [name, value] : c.headers_expected) EXPECT_EQ(reply.header(name), value) << name;
    // No row sends initialize, so none may be given a session id, not even those that succeed
    // within a session.
    EXPECT_EQ(reply.header("mcp-session-id"), "");
  }
}

// A chunked request body or trailer that cannot be taken is answered (400, 431 for a trailer
// over the header limit) before the close; a chunked request in order is served.
TEST(McpHttp, MalformedChunkedBodiesAreAnsweredBeforeTheClose) {
  RunningServer server;
  ASSERT_TRUE(server.state()) << server.result().error();
  const uint16_t port = server.port();
  // Ends after the last header without the blank line, so each request below can add its own
  // transfer headers before closing the head.
  std::string head = "POST /mcp HTTP/1.1\r\n";
  for (const std::string& h : usual_headers(port)) head += h + "\r\n";
  test::expect_malformed_chunked_refused(port, head + "Transfer-Encoding: chunked\r\n\r\n");
  char size[16];
  // Chunk sizes are written in hexadecimal without a prefix: a body of 160 bytes would be
  // announced as a0. A decimal number here would make the server read the wrong length.
  std::snprintf(size, sizeof size, "%zx", kInitialize.size());
  // One chunk with the whole body, then the chunk of size 0 and an empty trailer. Content-Length
  // is left out because the chunks give the length.
  const test::RawReply reply =
      test::raw_exchange(port, head + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   size + "\r\n" + std::string(kInitialize) + "\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 200) << reply.raw;
}

TEST(McpHttp, InitializeOpensSessionsOnlyWhenItSucceeds) {
  // Every McpServer made answers runner_doctor with its own number.
  auto made = std::make_shared<std::atomic<int>>(0);
  // The numbers expected below, 1 and 2, hold only if the server calls this once for each session
  // opened and not in advance. The counter is atomic and shared, since the calls come from the
  // server's side.
  RunningServer server([made] {
    McpServer s = plain_server();
    const int number = ++*made;
    // The number is captured by value, so each handler keeps the one its server was made with,
    // however far the counter moves on.
    s.handlers->runner_doctor = [number](std::string_view, const ToolRoute&,
                                        const json::Value&) -> ToolAnswer {
      return json::Value("server " + std::to_string(number));
    };
    return s;
  });
  ASSERT_TRUE(server.state());
  const uint16_t port = server.port();
  const std::string first = open_http_session(port);
  const std::string second = open_http_session(port);
  EXPECT_NE(first, second);
  // Letters, digits, '-' and '_' can stand in a header without quoting. The cast matters because
  // isalnum is undefined for negative char values.
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << id;
  }
  // Each session keeps the McpServer that answered its initialize.
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"runner_doctor","arguments":{}}})";
  // The second session is asked before the first, so a server that merely answered in order of
  // creation would give the wrong numbers.
  EXPECT_EQ(post_mcp(port, call, {}, second).body, R"({"id":2,"jsonrpc":"2.0","result":"server 2"})");
  EXPECT_EQ(post_mcp(port, call, {}, first).body, R"({"id":2,"jsonrpc":"2.0","result":"server 1"})");

  // An initialize that fails, or comes as a notification, opens nothing.
  const test::RawReply bad =
      post_mcp(port, R"({"jsonrpc":"1.0","id":1,"method":"initialize","params":{}})");
  // The HTTP exchange itself worked, so the refusal of version 1.0 comes as a JSON-RPC error under
  // status 200; only the absent session header shows that nothing was opened.
  EXPECT_EQ(bad.status, 200) << bad.raw;
  EXPECT_NE(bad.body.find(R"("error":)"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.header("mcp-session-id"), "");
  // Without an id this is a notification, so there is no reply that could report a session.
  const test::RawReply quiet = post_mcp(port, R"({"jsonrpc":"2.0","method":"initialize","params":{}})");
  EXPECT_EQ(quiet.status, 202) << quiet.raw;
  EXPECT_EQ(quiet.header("mcp-session-id"), "");
}

TEST(McpHttp, The65thInitializeEvictsTheLeastRecentlyUsedSession) {
  // With a clock that moves only when told, each session gets a distinct time of last use and none
  // can idle out by itself.
  auto clock = std::make_shared<time::ManualClock>(time::Timestamp{1'800'000'000, 0});
  RunningServer server(plain_server, clock);
  ASSERT_TRUE(server.state());
  const uint16_t port = server.port();
  std::vector<std::string> ids;
  // Fills the table exactly to its limit. Session i is last used at second i, because its whole
  // handshake happens before the clock moves.
  for (size_t i = 0; i < kMaxMcpHttpSessions; ++i) {
    ids.push_back(open_http_session(port));
    clock->advance(std::chrono::seconds(1));
  }
  // The oldest is used again, so the second oldest is now the least recently used.
  EXPECT_EQ(post_mcp(port, kPing, {}, ids[0]).status, 200);
  clock->advance(std::chrono::seconds(1));
  // With 64 sessions the clock now stands at 65 seconds. ids[0] was last used at 64 and ids[1] at
  // 1, so ids[1] has to make room.
  const std::string newest = open_http_session(port);
  const test::RawReply evicted = post_mcp(port, kPing, {}, ids[1]);
  EXPECT_EQ(evicted.status, 404) << evicted.raw;
  EXPECT_EQ(evicted.body, error_body("unknown or expired session: send initialize again"));
  // The one saved by its late use, the next in line for eviction, the last of the first 64 and the
  // new one: exactly one session was dropped. Pinging them opens nothing, so the checks cannot
  // evict each other.
  for (const std::string& id : {ids[0], ids[2], ids[63], newest}) {
    EXPECT_EQ(post_mcp(port, kPing, {}, id).body, kPong);
  }
}

TEST(McpHttp, ASessionIdleExactly3600SecondsIsExpired) {
  auto clock = std::make_shared<time::ManualClock>(time::Timestamp{1'800'000'000, 0});
  RunningServer server(plain_server, clock);
  ASSERT_TRUE(server.state());
  const uint16_t port = server.port();
  const std::string id = open_http_session(port);
  // One nanosecond short of 3600 seconds, the longest idle time in which the session still
  // answers.
  clock->advance(std::chrono::seconds(3599) + std::chrono::nanoseconds(999'999'999));
  EXPECT_EQ(post_mcp(port, kPing, {}, id).body, kPong);  // and used again now
  // Counted from the ping above, not from the opening. The session is now idle for exactly 3600
  // seconds, which already counts as expired.
  clock->advance(std::chrono::seconds(3600));
  EXPECT_EQ(post_mcp(port, kPing, {}, id).status, 404);
}

TEST(McpHttp, AFaultWhileHandlingAnswers500AndTheServerGoesOn) {
  RunningServer server([] {
    McpServer s = plain_server();
    // Opening a session does not call this tool, so the handshake succeeds and the fault first
    // appears in the tools/call.
    s.handlers->runner_doctor = [](std::string_view, const ToolRoute&, const json::Value&) -> ToolAnswer {
      throw std::runtime_error("broken handler");
    };
    return s;
  });
  ASSERT_TRUE(server.state());
  const uint16_t port = server.port();
  const std::string id = open_http_session(port);
  const test::RawReply failed = post_mcp(
      port, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"runner_doctor","arguments":{}}})",
      {}, id);
  EXPECT_EQ(failed.status, 500) << failed.raw;
  // A fixed text: the exception's own message, "broken handler", stays out of the answer.
  EXPECT_EQ(failed.body, error_body("the request failed"));
  // The same session still answers, so the exception ended only its own request.
  EXPECT_EQ(post_mcp(port, kPing, {}, id).body, kPong);
}

// The server runs throughout while the file changes under it. Each status shows that the record is
// read again for the request, not kept from the start.
TEST(McpHttp, TokenFileChangesTakeEffectOnTheNextRequest) {
  RunningServer server;
  ASSERT_TRUE(server.state());
  const uint16_t port = server.port();
  const std::string id = open_http_session(port);
  EXPECT_EQ(post_mcp(port, kPing, {}, id).status, 200);
  // Damaged.
  write_file(serve_http_token_path(server.dir()), "{}");
  // The file is valid JSON but has none of the members of a record. That refuses the request with
  // 401 and is not treated as a fault with 500.
  EXPECT_EQ(post_mcp(port, kPing, {}, id).status, 401);
  // A digest in upper case never matches.
  StoredToken upper;
  upper.schema = std::string(kServeHttpTokenSchema);
  upper.sha256 = token_sha256_hex(kHttpToken);
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Taken from the changed digest, so the id still fits it and the letter case is the only thing
  // different from a good record.
  upper.id = upper.sha256.substr(0, 8);
  upper.created_at = "2026-12-16T10:00:00Z";
  write_file(serve_http_token_path(server.dir()), serialize_stored_token(upper));
  EXPECT_EQ(post_mcp(port, kPing, {}, id).status, 401);
  // Replaced by another token.
  store_http_token(server.dir(), "kibo_http_another");
  // post_mcp still sends kHttpToken, whose digest is no longer the stored one.
  EXPECT_EQ(post_mcp(port, kPing, {}, id).status, 401);
  EXPECT_EQ(post_mcp(port, kPing, {"Authorization: Bearer kibo_http_another"}, id).status, 401)
      << "two Authorization headers are no token";
  const std::string other_bearer = "Authorization: Bearer kibo_http_another";
  // Written out by hand because usual_headers would add the old token as a second Authorization
  // header.
  std::vector<std::string> headers = {"Host: localhost", other_bearer, "Mcp-Session-Id: " + id};
  // The session was opened with the former token and goes on under the new one, so a session is
  // not bound to the token that opened it.
  EXPECT_EQ(test::raw_exchange(port, request_text("POST", "/mcp", headers, kPing)).body, kPong);
  // Removed.
  fs::remove(serve_http_token_path(server.dir()));
  EXPECT_EQ(test::raw_exchange(port, request_text("POST", "/mcp", headers, kPing)).status, 401);
}

TEST(McpHttp, PortsStateFileAndStop) {
  // The default port taken by another program: a free port, said once, published.
  PortHolder holder(0);
  // Everything below depends on this port being busy, so the case ends here if it could not be
  // taken. The holder lives to the end of the case and blocks both servers.
  ASSERT_GE(holder.fd, 0) << "could not hold a port";
  {
    // The last argument says the port was not asked for explicitly, which is what allows the move
    // to a free one.
    RunningServer fallback(plain_server, nullptr, holder.port, false);
    ASSERT_TRUE(fallback.state()) << fallback.result().error();
    EXPECT_NE(fallback.port(), holder.port);
    const std::vector<std::string> lines = fallback.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Port " + std::to_string(holder.port) +
                            " is in use, so serve --http took a free port. To keep one, run "
                            "`kibo-mcp config set serve_http.port <port>`.");
    const std::string port = std::to_string(fallback.port());
    EXPECT_EQ(lines[1], "Quillmar Tallox for Mac: MCP over HTTP at http://127.0.0.1:" + port +
                            "/mcp and http://[::1]:" + port +
                            "/mcp (Authorization: Bearer <your serve --http token>)");
    // Parses the file directly. load_serve_http_state would also look at the lock and, as shown
    // below, give nothing here.
    auto written = parse_serve_http_state(read_file(serve_http_state_path(fallback.dir())));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, *fallback.state());
    EXPECT_EQ(written->port, fallback.port());
    // The server is a thread of the test process, so the process id it publishes is the test's
    // own.
    EXPECT_EQ(written->pid, static_cast<uint32_t>(::getpid()));
    // Nobody holds the lock in this case, so readers do not trust the file.
    EXPECT_FALSE(load_serve_http_state(fallback.dir()));
    // The result is written when serve_http returns, so the server has to be stopped and joined
    // before the next line reads it.
    fallback.stop();
    EXPECT_TRUE(fallback.result().ok());
    EXPECT_FALSE(fs::exists(serve_http_state_path(fallback.dir())));
  }
  // The same port given explicitly: an error, and nothing written.
  RunningServer explicit_port(plain_server, nullptr, holder.port, true);
  // The constructor has already joined the thread, so the error can be read without calling
  // stop().
  ASSERT_FALSE(explicit_port.state());
  EXPECT_EQ(explicit_port.result().error(),
            "port " + std::to_string(holder.port) +
                " is in use by another program. Choose another with `--port N` or `kibo-mcp "
                "config set serve_http.port N` (0 = any free port).");
  EXPECT_FALSE(fs::exists(serve_http_state_path(explicit_port.dir())));
}

TEST(McpHttp, PortZeroSaysNothingAndAMissingIpv6LoopbackOnlyWarns) {
  // An address this computer does not have stands for a missing IPv6 loopback.
  RunningServer server(plain_server, nullptr, 0, true, "2001:db8::7");
  ASSERT_TRUE(server.state()) << server.result().error();
  const std::string port = std::to_string(server.port());
  // Only the address that was really bound is published, so a reader of the state file is not sent
  // to an IPv6 address that does not answer.
  EXPECT_EQ(server.state()->urls, std::vector<std::string>{"http://127.0.0.1:" + port + "/mcp"});
  // Compares the whole list: asking for port 0 brings no line about a port in use, and the missing
  // IPv6 address adds none here either.
  EXPECT_EQ(server.lines(), std::vector<std::string>{
                                "Quillmar Tallox for Mac: MCP over HTTP at http://127.0.0.1:" +
                                port + "/mcp (Authorization: Bearer <your serve --http token>)"});
  EXPECT_EQ(post_mcp(server.port(), kInitialize).status, 200);
}

TEST(ServeHttpState, WrittenPrettyAndReadOnlyWhileTheLockIsHeld) {
  TempDir home;
  const fs::path dir = home.path();
  ServeHttpState state{std::string(kServeHttpStateSchema),
                       {"http://127.0.0.1:4142/mcp", "http://[::1]:4142/mcp"}, 4142, 77,
                       "2026-12-16T10:00:00.5+00:00"};
  // The text is compared exactly: two spaces of indentation, the members in this fixed order and
  // no newline at the end.
  EXPECT_EQ(serialize_serve_http_state(state),
            "{\n  \"schema\": \"kibo-mcp.serve-http/1\",\n  \"urls\": [\n    "
            "\"http://127.0.0.1:4142/mcp\",\n    \"http://[::1]:4142/mcp\"\n  ],\n  \"port\": "
            "4142,\n  \"pid\": 77,\n  \"started_at\": \"2026-12-16T10:00:00.5+00:00\"\n}");
  write_file(serve_http_state_path(dir), serialize_serve_http_state(state));
  // A free lock: the file is stale.
  EXPECT_FALSE(load_serve_http_state(dir));
  // Held by another holder (a second open file on the lock, as another process would).
  {
    auto held = files::try_lock_file(serve_http_lock_path(dir));
    // Two questions: whether trying the lock worked at all, and whether it was free and is now
    // ours. The lock lasts until the end of this block, which every read below needs.
    ASSERT_TRUE(held && held->acquired());
    auto read = load_serve_http_state(dir);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, state);
    // Without pid, or with a port beyond 16 bits, the record is not read.
    write_file(serve_http_state_path(dir), R"({"schema":"x","urls":[],"port":1,"started_at":"t"})");
    EXPECT_FALSE(load_serve_http_state(dir));
    // 65536 is one more than 16 bits can hold and would become 0 if it were simply cut down, so
    // the record must be refused instead.
    write_file(serve_http_state_path(dir),
               R"({"schema":"x","urls":[],"port":65536,"pid":1,"started_at":"t"})");
    EXPECT_FALSE(load_serve_http_state(dir));
    // Other members are ignored and the schema is not compared.
    write_file(serve_http_state_path(dir),
               R"({"schema":"other","urls":["u"],"port":1,"pid":2,"started_at":"t","extra":true})");
    // Loading succeeds although the schema is "other" and there is an extra member, so a changed
    // record stays readable as long as the known members are there.
    auto extra = load_serve_http_state(dir);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->urls, std::vector<std::string>{"u"});
  }
}

TEST(BearerToken, MatchesOnlyTheStoredDigest) {
  TempDir home;
  const fs::path dir = home.path();
  // A missing file is an ordinary refusal, not an error the caller has to handle.
  EXPECT_FALSE(bearer_token_matches(dir, kHttpToken));  // no file
  EXPECT_FALSE(bearer_token_matches(dir, ""));
  store_http_token(dir, kHttpToken);
  EXPECT_TRUE(bearer_token_matches(dir, kHttpToken));
  EXPECT_FALSE(bearer_token_matches(dir, ""));
  // The token is compared as given, without trimming: one space at the end gives a different
  // digest.
  EXPECT_FALSE(bearer_token_matches(dir, std::string(kHttpToken) + " "));
  store_http_token(dir, "");
  EXPECT_FALSE(bearer_token_matches(dir, "")) << "the empty token never matches";
}

}  // namespace

}  // namespace mcp_http_test
