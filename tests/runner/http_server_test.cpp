// The shared HTTP server: its guards as tables, then a real server on a loopback port with a
// small handler, spoken to by raw sockets with small limits.
#include "runner/http_server/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"
#include "tests/support/tcp_table.h"

namespace kibo::http_server {
namespace {

using test::closed_by_server;
using test::connect_to;
using test::raw_exchange;
using test::read_to_close;
using test::send_all;

// ---------------------------------------------------------------- guards

RequestHead head_with(std::vector<Header> headers) {
  RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.headers = std::move(headers);
  return head;
}

TEST(HttpServerGuards, AddressedToThisComputer) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    bool addressed;
  };
  const std::vector<Case> cases = {
      {"loopback host", {{"Host", "127.0.0.1:4141"}}, true},
      {"loopback name", {{"Host", "LocalHost.:4141"}}, true},
      {"IPv6 loopback", {{"Host", "[::1]:4141"}}, true},
      {"another loopback address", {{"Host", "127.3.2.1"}}, true},
      {"no host", {}, false},
      {"foreign host", {{"Host", "rebound.example:4141"}}, false},
      {"loopback as a subdomain", {{"Host", "localhost.evil.example"}}, false},
      {"name that starts like loopback", {{"Host", "127.0.0.1.nip.io"}}, false},
      {"user information", {{"Host", "localhost:80@evil.example"}}, false},
      {"two hosts", {{"Host", "localhost"}, {"host", "localhost"}}, false},
      {"loopback origin", {{"Host", "localhost"}, {"Origin", "http://localhost:3000"}}, true},
      {"https loopback origin", {{"Host", "localhost"}, {"Origin", "https://[::1]"}}, true},
      {"null origin", {{"Host", "localhost"}, {"Origin", "null"}}, false},
      {"origin with a path", {{"Host", "localhost"}, {"Origin", "http://localhost/x"}}, false},
      {"foreign origin", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, false},
      {"second origin foreign", {{"Host", "localhost"}, {"Origin", "http://localhost"}, {"ORIGIN", "http://evil.example"}}, false},
      {"every origin loopback", {{"Host", "localhost"}, {"Origin", "http://localhost"}, {"Origin", "http://127.0.0.2:80"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(addressed_to_this_computer(head_with(c.headers)), c.addressed) << c.name;
}

TEST(HttpServerGuards, BearerToken) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer tok-1"}}, "tok-1"},
      {"kept as sent", {{"authorization", "Bearer  tok-1 "}}, " tok-1 "},
      {"lower-case scheme", {{"Authorization", "bearer tok-1"}}, std::nullopt},
      {"other scheme", {{"Authorization", "Basic dG9rLTE="}}, std::nullopt},
      {"control byte", {{"Authorization", "Bearer tok\x01"}}, std::nullopt},
      {"two headers", {{"Authorization", "Bearer tok-1"}, {"Authorization", "Bearer tok-2"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  const crypto::Bytes32 digest = crypto::sha256(std::string_view("tok-1"));
  for (const Case& c : cases) {
    const RequestHead head = head_with(c.headers);
    const auto token = bearer_token(head);
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token) << c.name;
    EXPECT_EQ(bearer_matches(head, digest), c.token == "tok-1") << c.name;
  }
}

TEST(HttpServerGuards, JsonContentTypesAndListenAddresses) {
  for (const char* t : {"application/json", "Application/JSON; charset=utf-8", "application/merge-patch+json"}) {
    EXPECT_TRUE(is_json_content_type(t)) << t;
  }
  for (const char* t : {"", "text/json", "application/jsonx", "text/plain+json"}) {
    EXPECT_FALSE(is_json_content_type(t)) << t;
  }
  struct Case {
    const char* host;
    std::string text;  // empty: refused
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:80", true},  {"localhost", "127.0.0.1:80", true},
      {"::1", "[::1]:80", true},            {"[::1]", "[::1]:80", true},
      {"LOCALHOST", "127.0.0.1:80", true},  {"127.1", "127.0.0.1:80", true},
      {"0.0.0.0", "0.0.0.0:80", false},     {"[fe80::1]", "[fe80::1]:80", false},
      {" 127.0.0.1", "", false},            {"example.com", "", false},
      {"[::1", "", false},
  };
  for (const Case& c : cases) {
    auto address = parse_listen_address(c.host, 80);
    if (c.text.empty()) {
      ASSERT_FALSE(address.ok()) << c.host;
      EXPECT_EQ(address.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(address.ok()) << c.host;
    EXPECT_EQ(address->text(), c.text) << c.host;
    EXPECT_EQ(address->loopback, c.loopback) << c.host;
  }
}

// ---------------------------------------------------------------- a running server

// A reply given byte for byte: header names in their own case, its own framing.
constexpr std::string_view kExactReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Mixed-Case: Kept\r\n"
    "Connection: close\r\nContent-Length: 5\r\n\r\nhello";

// A refusal in the handler's words, naming the status the server would have used.
std::string own_refusal(unsigned usual) {
  return "HTTP/1.1 404 Not Found\r\nX-Usual: " + std::to_string(usual) + "\r\nContent-Length: 0\r\n\r\n";
}

// /ping is answered from the head; /echo returns the body; /hold waits until the test
// releases it; /stream sends `frames` numbered frames through the event stream; /exact and
// /exact-later answer kExactReply from the head and after the body; /drop closes unanswered.
class TestHandler final : public Handler {
 public:
  size_t body_limit = 1024;
  int frames = 1000;
  bool own_refusals = false;

  HeadDecision on_head(const RequestHead& head) override {
    if (head.path() == "/ping") return HeadDecision::reply(Response::text(200, "pong"));
    if (head.path() == "/refuse") return HeadDecision::refuse(Response::text(403, "no"));
    if (head.path() == "/exact") return HeadDecision::reply(Response::exact_bytes(std::string(kExactReply)));
    if (head.path() == "/drop") return HeadDecision::close_unanswered();
    return HeadDecision::read_body(body_limit);
  }

  Response on_refusal(Response usual) override {
    return own_refusals ? Response::exact_bytes(own_refusal(usual.status)) : usual;
  }

  void on_request(Exchange exchange) override {
    requests.fetch_add(1);
    const std::string_view path = exchange.head().path();
    if (path == "/echo") {
      exchange.respond(Response::text(200, exchange.body()));
    } else if (path == "/exact-later") {
      exchange.respond(Response::exact_bytes(std::string(kExactReply)));
    } else if (path == "/hold") {
      std::lock_guard lock(mu);
      held.push_back(exchange);
    } else if (path == "/stream") {
      produce(exchange.open_event_stream({{"content-type", "text/event-stream"}, {"connection", "keep-alive"}}), 0);
    } else if (path == "/open") {
      // One frame now; the test places the rest through `on_open`.
      EventStream stream = exchange.open_event_stream({{"content-type", "text/event-stream"}});
      std::string first = "data: first\n\n";
      stream.try_push(first);
      std::lock_guard lock(mu);
      open_streams.emplace_back(exchange, stream);
    } else {
      exchange.respond(Response::empty(404));
    }
  }

  // Answers every held exchange; from the test's thread.
  void release() {
    std::lock_guard lock(mu);
    for (const Exchange& e : held) e.respond(Response::text(200, "released"));
    held.clear();
  }
  // Closes every held exchange unanswered; from the test's thread.
  void close_held() {
    std::lock_guard lock(mu);
    for (const Exchange& e : held) e.close_unanswered();
    held.clear();
  }
  // Runs `task` with the stream of the first /open request on that request's thread.
  void on_open(std::function<void(EventStream&)> task) {
    std::lock_guard lock(mu);
    auto [exchange, stream] = open_streams.front();
    exchange.post([stream, task = std::move(task)]() mutable { task(stream); });
  }
  size_t open_count() {
    std::lock_guard lock(mu);
    return open_streams.size();
  }
  size_t held_count() {
    std::lock_guard lock(mu);
    return held.size();
  }
  // Lets go of every exchange and stream: once the server has stopped, before it is destroyed,
  // as they use its event loops.
  void forget() {
    std::lock_guard lock(mu);
    held.clear();
    open_streams.clear();
  }

  std::atomic<int> requests{0};
  std::atomic<int> refused_pushes{0};

 private:
  // Places frame `next` and, once it is placed, the ones after it.
  void produce(EventStream stream, int next) {
    while (next < frames) {
      std::string frame = "data: " + std::to_string(next) + "\n\n";
      if (stream.try_push(frame)) {
        ++next;
        continue;
      }
      stream.push(std::move(frame), std::chrono::seconds(10), [this, stream, next](bool placed) {
        if (placed) produce(stream, next + 1);
        else refused_pushes.fetch_add(1);
      });
      return;
    }
    stream.finish();
  }

  std::mutex mu;
  std::vector<Exchange> held;
  std::vector<std::pair<Exchange, EventStream>> open_streams;
};

// The connections to `port` that this process has accepted: a connection still in the
// listening socket's queue belongs to no socket yet (inode 0).
size_t accepted_on(uint16_t port) {
  size_t accepted = 0;
  for (const test::TcpEntry& e : test::tcp_entries("/proc/self")) {
    if (e.local_port == port && e.state == "01" && e.inode != "0") ++accepted;
  }
  return accepted;
}

class RunningHttpServer {
 public:
  RunningHttpServer(Limits limits, std::shared_ptr<TestHandler> handler) : handler_(std::move(handler)) {
    ServerOptions options;
    options.limits = limits;
    options.threads = 2;
    options.stop_on_signals = false;
    options.body_too_large_text = "too large";
    server_ = std::make_unique<Server>(options, handler_);
    auto port = server_->listen(*parse_listen_address("127.0.0.1", 0));
    if (!port) throw std::runtime_error(port.error());
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningHttpServer() { stop(); }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  void stop() {
    if (!thread_.joinable()) return;
    handler_->release();
    server_->stop();
    thread_.join();
    handler_->forget();
  }

 private:
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string get(std::string_view path, std::string_view extra = "Connection: close\r\n") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "Connection: close\r\n") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Limits small_limits() {
  Limits limits;
  limits.request_grace = std::chrono::milliseconds(1000);
  limits.min_bytes_per_second = 1000;
  limits.idle = std::chrono::milliseconds(1000);
  return limits;
}

TEST(HttpServer, RequestsMustArriveAtTheMinimumRate) {
  auto handler = std::make_shared<TestHandler>();
  RunningHttpServer server(small_limits(), handler);
  // A head that trickles in a byte at a time is cut off before it is complete.
  const int trickle = connect_to(server.port());
  std::thread trickler([&] {
    const std::string head = get("/echo");
    for (char c : head) {
      if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // So is a body that stops half-way.
  const int stalled = connect_to(server.port());
  send_all(stalled, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
  // A head in two parts that arrive in time is served.
  const int halves = connect_to(server.port(), 10);
  send_all(halves, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_all(halves, "Connection: close\r\n\r\n");

  EXPECT_TRUE(closed_by_server(trickle, 10));
  EXPECT_TRUE(closed_by_server(stalled, 10));
  const test::RawReply served = test::parse_reply(read_to_close(halves));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(handler->requests.load(), 1);  // only the one that arrived in time
  ::shutdown(trickle, SHUT_RDWR);
  trickler.join();
  for (int fd : {trickle, stalled, halves}) ::close(fd);
}

TEST(HttpServer, KeptAliveConnectionsServeInOrderThenIdleOut) {
  auto handler = std::make_shared<TestHandler>();
  RunningHttpServer server(small_limits(), handler);
  const int fd = connect_to(server.port(), 10);
  // Two requests in one write are answered in order on the same connection.
  send_all(fd, post("/echo", "first", "") + post("/echo", "second", ""));
  std::string replies;
  char buf[4096];
  while (replies.find("second") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << replies;
    replies.append(buf, static_cast<size_t>(n));
  }
  EXPECT_LT(replies.find("first"), replies.find("second"));
  EXPECT_EQ(replies.find("connection: close"), std::string::npos);
  // Then the kept-alive connection idles out.
  EXPECT_TRUE(closed_by_server(fd, 10));
  ::close(fd);
  // A refusal ends the connection that the client would keep.
  const test::RawReply refused = raw_exchange(server.port(), get("/refuse", ""), 10);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.raw.find("connection: close"), std::string::npos);
}

TEST(HttpServer, BodyLimitAndContinue) {
  auto handler = std::make_shared<TestHandler>();
  handler->body_limit = 10;
  RunningHttpServer server(small_limits(), handler);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"at the limit", post("/echo", "0123456789"), 200, "0123456789"},
      {"length over the limit", post("/echo", "0123456789a"), 413, "too large"},
      {"chunks over the limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
       413, "too large"},
      {"chunks within it",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    const test::RawReply reply = raw_exchange(server.port(), c.request, 10);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
  // A client that asks first gets the interim answer before it sends the body.
  const int fd = connect_to(server.port(), 10);
  send_all(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "hello");
  const test::RawReply reply = test::parse_reply(read_to_close(fd));
  EXPECT_EQ(reply.body, "hello");
  ::close(fd);
}

// A head the server cannot take is answered before the connection closes, and nothing of it
// reaches the handler.
TEST(HttpServer, HeadsThatCannotBeTakenAreAnsweredBeforeTheClose) {
  auto handler = std::make_shared<TestHandler>();
  Limits limits = small_limits();
  limits.header_bytes = 1024;
  RunningHttpServer server(limits, handler);
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a head over the limit", "GET /ping HTTP/1.1\r\n" + host + "X-Pad: " + std::string(2000, 'p') + "\r\n\r\n",
       431, "request head too large"},
      {"a garbage request line", "\x16\x03\x01 hello there\r\n" + host + "\r\n", 400, "malformed request"},
      {"no version", "GET /ping\r\n" + host + "\r\n", 400, "malformed request"},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400,
       "malformed request"},
      {"two equal lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400,
       "more than one Content-Length header"},
      {"a length, then chunks",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, "malformed request"},
      {"chunks, then a length",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, "malformed request"},
      {"another coding, then a length",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400,
       "Content-Length with Transfer-Encoding"},
      {"a coding that is not chunked",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nabc", 400,
       "Transfer-Encoding must end with chunked"},
      {"two hosts", "GET /ping HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400,
       "more than one Host header"},
      {"a host in the chunked body's trailer",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nHost: evil.example\r\n\r\n",
       400, "more than one Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RawReply reply = raw_exchange(server.port(), c.request, 10);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.raw.find("connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(reply.closed_by_server);
  }
  EXPECT_EQ(handler->requests.load(), 0);
  // A request that is in order is still served.
  EXPECT_EQ(raw_exchange(server.port(), post("/echo", "fine"), 10).body, "fine");
}

TEST(HttpServer, CapClosesTheLongestWaitingAndRefusesWhenAllAreBusy) {
  auto handler = std::make_shared<TestHandler>();
  Limits limits;
  limits.max_connections = 3;
  RunningHttpServer server(limits, handler);
  // Three connections busy with a request each: a fourth is turned away at once.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connect_to(server.port(), 10));
    send_all(busy.back(), get("/hold"));
  }
  for (int i = 0; i < 200 && handler->held_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(handler->held_count(), 3u);
  const test::RawReply refused = raw_exchange(server.port(), get("/ping"), 10);
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.closed_by_server);
  handler->release();
  for (int fd : busy) {
    EXPECT_EQ(test::parse_reply(read_to_close(fd)).body, "released");
    ::close(fd);
  }
  // The server forgets a connection just after closing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Three connections that only wait: a new one is served and the one waiting longest goes.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect_to(server.port(), 10));
    if (i == 0) {
      // The first is taken before the others are made (each worker accepts on its own socket,
      // so a loaded worker could otherwise take it after them).
      for (int t = 0; t < 1000 && accepted_on(server.port()) == 0; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(accepted_on(server.port()), 1u);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  send_all(waiting[1], "GET /pi");  // a head under way is as good as waiting
  const test::RawReply served = raw_exchange(server.port(), get("/ping"), 10);
  EXPECT_EQ(served.body, "pong");
  EXPECT_TRUE(closed_by_server(waiting[0], 10));
  send_all(waiting[1], "ng HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::parse_reply(read_to_close(waiting[1])).body, "pong");
  for (int fd : waiting) ::close(fd);
}

TEST(HttpServer, EventStreamsForBothVersions) {
  // Without a hold, and with one far longer than the test: a full queue and the stream's end
  // must send the held frames.
  for (const auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(std::chrono::hours(1))}) {
  SCOPED_TRACE(hold.count());
  auto handler = std::make_shared<TestHandler>();
  Limits limits = small_limits();
  limits.stream_hold = hold;
  RunningHttpServer server(limits, handler);
  std::string expected;
  for (int i = 0; i < handler->frames; ++i) expected += "data: " + std::to_string(i) + "\n\n";

  // HTTP/1.1: chunked, the connection kept.
  const int fd = connect_to(server.port(), 10);
  send_all(fd, get("/stream", ""));
  std::string raw;
  char buf[16384];
  while (!raw.ends_with("\r\n0\r\n\r\n")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << raw.size();
    raw.append(buf, static_cast<size_t>(n));
  }
  const test::RawReply chunked = test::parse_reply(raw);
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.header("connection"), "keep-alive");
  EXPECT_EQ(chunked.body, expected);
  send_all(fd, get("/ping"));
  EXPECT_EQ(test::parse_reply(read_to_close(fd)).body, "pong");
  ::close(fd);

  // HTTP/1.0: no chunks; the body ends with the connection.
  const test::RawReply plain = raw_exchange(server.port(), "GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", 10);
  EXPECT_TRUE(plain.closed_by_server);
  EXPECT_EQ(plain.header("transfer-encoding"), "");
  EXPECT_EQ(plain.header("connection"), "close");
  EXPECT_EQ(plain.body, expected);
  EXPECT_EQ(handler->refused_pushes.load(), 0);
  }
}

// Reads from the socket until the bytes received end with `tail`.
std::string read_until(int fd, std::string_view tail) {
  std::string raw;
  char buf[16384];
  while (!raw.ends_with(tail)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

TEST(HttpServer, HeldFramesGoOutWhenTheQueueFillsOrTheStreamEnds) {
  auto handler = std::make_shared<TestHandler>();
  Limits limits = small_limits();
  limits.stream_hold = std::chrono::hours(1);
  RunningHttpServer server(limits, handler);
  const int fd = connect_to(server.port(), 10);
  send_all(fd, get("/open", ""));
  // The first frame follows no write, so it goes at once.
  EXPECT_TRUE(read_until(fd, "data: first\n\n\r\n").ends_with("data: first\n\n\r\n"));
  ASSERT_EQ(handler->open_count(), 1u);

  // A full queue is written without waiting for the hold to pass.
  std::string full;
  handler->on_open([](EventStream& stream) {
    for (size_t i = 0; i < EventStream::kCapacity; ++i) {
      std::string frame = "data: " + std::to_string(i) + "\n\n";
      stream.try_push(frame);
    }
  });
  for (size_t i = 0; i < EventStream::kCapacity; ++i) full += "data: " + std::to_string(i) + "\n\n";
  EXPECT_NE(read_until(fd, full + "\r\n").find(full), std::string::npos);

  // Two frames and the end: the end sends them at once.
  handler->on_open([](EventStream& stream) {
    std::string a = "data: a\n\n";
    std::string b = "data: b\n\n";
    stream.try_push(a);
    stream.try_push(b);
    stream.finish();
  });
  const std::string rest = read_until(fd, "0\r\n\r\n");
  EXPECT_NE(rest.find("data: a\n\ndata: b\n\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
  ::close(fd);
}

TEST(HttpServer, EveryWorkerListensAndTheStopClosesEveryListener) {
  auto handler = std::make_shared<TestHandler>();
  ServerOptions options;
  options.threads = 4;
  options.stop_on_signals = false;
  Server server(options, handler);
  auto port = server.listen(*parse_listen_address("127.0.0.1", 0));
  ASSERT_TRUE(port.ok()) << port.error();
  // The port is taken: a second server is told so, and does not join the first.
  Server second(options, handler);
  auto again = second.bind_listener(*parse_listen_address("127.0.0.1", *port));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().address_in_use);
  std::thread runner([&server] { server.run(); });

  // Many connections at once, spread over the listeners by the kernel: each is answered.
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    fds.push_back(connect_to(*port, 10));
    send_all(fds.back(), get("/ping"));
  }
  for (int fd : fds) {
    EXPECT_EQ(test::parse_reply(read_to_close(fd)).body, "pong");
    ::close(fd);
  }
  server.stop();
  runner.join();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(test::connection_refused(*port)) << i;
}

// A SIGTERM that comes as soon as the port is open, before run(), is the graceful stop run()
// begins with; it does not end the process.
TEST(HttpServer, ASignalBeforeTheRunStopsItGracefully) {
  auto handler = std::make_shared<TestHandler>();
  ServerOptions options;
  options.threads = 2;
  bool stopping = false;
  options.on_stopping = [&stopping] { stopping = true; };
  Server server(options, handler);
  auto port = server.listen(*parse_listen_address("127.0.0.1", 0));
  ASSERT_TRUE(port.ok()) << port.error();
  ASSERT_EQ(::raise(SIGTERM), 0);
  server.run();  // returns: the stop began at once and no connection was open
  EXPECT_TRUE(stopping);
  EXPECT_TRUE(test::connection_refused(*port));
}

TEST(HttpServer, StopClosesWaitingConnectionsAndFinishesAnswers) {
  auto handler = std::make_shared<TestHandler>();
  auto server = std::make_unique<RunningHttpServer>(Limits{}, handler);
  const int waiting = connect_to(server->port(), 10);
  const int answering = connect_to(server->port(), 10);
  send_all(answering, get("/hold", ""));
  for (int i = 0; i < 200 && handler->held_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(handler->held_count(), 1u);
  server->server().stop();
  EXPECT_TRUE(closed_by_server(waiting, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handler->held_count(), 1u);
  handler->release();
  const test::RawReply reply = test::parse_reply(read_to_close(answering));
  EXPECT_EQ(reply.body, "released");
  EXPECT_NE(reply.raw.find("connection: close"), std::string::npos);
  server.reset();  // run() has returned
  ::close(waiting);
  ::close(answering);
}

// A reply given whole goes out byte for byte, from the head or after the body, and ends the
// connection: a request sent behind it on the same connection gets nothing.
TEST(HttpServer, ExactRepliesGoOutAsGivenAndEndTheConnection) {
  auto handler = std::make_shared<TestHandler>();
  RunningHttpServer server(small_limits(), handler);
  const std::vector<std::string> requests = {get("/exact", ""), post("/exact-later", "body", ""),
                                             "GET /exact HTTP/1.0\r\n\r\n"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const test::RawReply reply = raw_exchange(server.port(), request + get("/ping", ""), 10);
    EXPECT_EQ(reply.raw, kExactReply);
    EXPECT_TRUE(reply.closed_by_server);
  }
}

// A refusal of the server's own (a head over the limit or malformed, a body over its limit)
// goes out in the handler's words, and the request never reaches the handler.
TEST(HttpServer, RefusalsInTheHandlersWords) {
  auto handler = std::make_shared<TestHandler>();
  handler->own_refusals = true;
  handler->body_limit = 4;
  Limits limits = small_limits();
  limits.header_bytes = 1024;
  RunningHttpServer server(limits, handler);
  struct Case {
    const char* name;
    std::string request;
    unsigned usual;
  };
  const std::vector<Case> cases = {
      {"a head over the limit", "GET /" + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"no version", "GET /ping\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a body over the limit", post("/echo", "too long"), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RawReply reply = raw_exchange(server.port(), c.request, 10);
    EXPECT_EQ(reply.raw, own_refusal(c.usual));
    EXPECT_TRUE(reply.closed_by_server);
  }
  EXPECT_EQ(handler->requests.load(), 0);
}

// A request may be closed without a byte of a reply: from its head, or once it has been
// handed over, from another thread.
TEST(HttpServer, ClosedUnansweredWithoutAByte) {
  auto handler = std::make_shared<TestHandler>();
  RunningHttpServer server(small_limits(), handler);
  const test::RawReply dropped = raw_exchange(server.port(), get("/drop", ""), 10);
  EXPECT_EQ(dropped.raw, "");
  EXPECT_TRUE(dropped.closed_by_server);

  const int fd = connect_to(server.port(), 10);
  send_all(fd, get("/hold", ""));
  for (int i = 0; i < 500 && handler->held_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(handler->held_count(), 1u);
  handler->close_held();
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  // A closed exchange is answered no more: a late reply goes nowhere, and the server goes on.
  EXPECT_EQ(raw_exchange(server.port(), get("/ping"), 10).body, "pong");
}

// A socket bound and listening before the server exists (its port handed out first) is served
// once it is taken over, connections that came early included, and closed by the stop.
TEST(HttpServer, ServesASocketBoundBeforeIt) {
  auto opened = open_listening_socket(*parse_listen_address("127.0.0.1", 0));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const uint16_t port = opened->port;
  auto taken = open_listening_socket(*parse_listen_address("127.0.0.1", port));
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().address_in_use);
  EXPECT_EQ(taken.error().step, ListenFailure::Step::Bind);

  const int early = connect_to(port, 10);
  send_all(early, get("/ping"));
  auto handler = std::make_shared<TestHandler>();
  ServerOptions options;
  options.threads = 2;
  options.stop_on_signals = false;
  Server server(options, handler);
  auto served = server.serve_listener(std::move(opened->fd));
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_EQ(*served, port);
  std::thread runner([&server] { server.run(); });
  EXPECT_EQ(test::parse_reply(read_to_close(early)).body, "pong");
  EXPECT_EQ(raw_exchange(port, get("/ping"), 10).body, "pong");
  server.stop();
  runner.join();
  ::close(early);
  EXPECT_TRUE(test::connection_refused(port));
}

// Only a listening TCP socket is taken over; anything else is refused and closed.
TEST(HttpServer, ServesOnlyAListeningSocket) {
  Server server(ServerOptions{}, std::make_shared<TestHandler>());
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[1]);
  for (const int fd : {bound, pipe_ends[0]}) {
    EXPECT_FALSE(server.serve_listener(UniqueFd(fd)).ok()) << fd;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "still open: " << fd;
  }
}

}  // namespace
}  // namespace kibo::http_server
