// The HTTP/1.1 server under the program's loopback endpoints (serve-api, serve --http, the
// sign-in callback): listeners, a connection cap that makes room by closing the oldest waiting
// connection, time limits for request heads, bodies and replies, whole replies and event
// streams. Requests and replies are plain structs; Boost.Asio and Beast stay in the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "crypto/hash.h"

// The I/O context of a connection's thread, for code that runs its own Asio work there.
namespace boost::asio {
class io_context;
}

namespace kibo::http_server {

inline constexpr std::string_view kLogTarget = "runner::http_server";

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A request head as the client sent it.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<Header> headers;   // in order, names as sent
  bool keep_alive = true;        // the client's wish (version and Connection header)
  bool has_body = false;         // a body follows (a Content-Length above 0, or chunked)
  std::optional<uint64_t> content_length;

  // The first value of the header (name without regard to ASCII case), or null.
  const std::string* find(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The target up to its query.
  std::string_view path() const;
};

// A whole reply; the server adds `content-length` and, when the connection ends after it,
// `connection: close`.
struct Response {
  explicit Response(unsigned status = 200, std::vector<Header> headers = {}, std::string body = {})
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  unsigned status = 200;
  std::vector<Header> headers;  // in order; `content-type` among them when there is a body
  std::string body;
  // When set, the whole reply as it goes out (status line, headers, blank line, body): the
  // server writes these bytes as given and adds nothing (the members above are not used),
  // then ends the connection.
  std::optional<std::string> exact;

  static Response empty(unsigned status);
  // A text/plain; charset=utf-8 body.
  static Response text(unsigned status, std::string body);
  // A reply written byte for byte as given.
  static Response exact_bytes(std::string bytes);
};

// "HTTP/1.1 <status> <reason>\r\n".
std::string status_line(unsigned status);

// ---------------------------------------------------------------- guards

// Whether a request is addressed to this computer, so that a web page cannot reach a loopback
// listener through a name it re-points at 127.0.0.1: it has one Host, which names this
// computer, and so does every Origin it carries (an "http" or "https" origin). Which hosts are
// this computer is base/url.h's loopback rule.
bool addressed_to_this_computer(const RequestHead& head);

// The token of the one `Authorization` header when it is visible ASCII and starts with
// "Bearer " (this case, one space); the rest is the token, untrimmed. None otherwise.
std::optional<std::string_view> bearer_token(const RequestHead& head);

// Whether the request carries the bearer token whose SHA-256 is `digest`; the comparison goes
// through digests, so its time says nothing about the token.
bool bearer_matches(const RequestHead& head, const crypto::Bytes32& digest);

// Whether a Content-Type value is JSON: application/json or application/<anything>+json,
// parameters allowed.
bool is_json_content_type(std::string_view value);

// ---------------------------------------------------------------- listen addresses

// A numeric listen address.
struct ListenAddress {
  std::string ip;  // IPv4 dotted, or IPv6 without brackets
  bool v6 = false;
  uint16_t port = 0;
  bool loopback = false;
  // "127.0.0.1:4141" or "[::1]:4141".
  std::string text() const;
};

// "{host}:{port}" read as a socket address: an IPv4 or IPv6 address as base/url.h reads a
// host (IPv6 with or without brackets), or the loopback name, which stands for 127.0.0.1.
// Other names are not looked up. "invalid socket address syntax" otherwise.
Result<ListenAddress> parse_listen_address(std::string_view host, uint16_t port);

// ---------------------------------------------------------------- replies in progress

namespace detail {
struct ExchangeState;
struct StreamState;
}  // namespace detail

// The sending side of an event-stream reply (`text/event-stream` frames, already formatted).
// Every call is made on the connection's thread.
class EventStream {
 public:
  // Frames waiting to be written before `push` has to wait for room.
  static constexpr size_t kCapacity = 32;

  // Places the frame when there is room and takes it; false (the frame left as it was) when
  // the queue is full or the client is gone.
  bool try_push(std::string& frame);
  // Places the frame, waiting for room up to `limit`. `done(true)` once placed, `done(false)`
  // when the limit passed or the client went away; it runs later on the connection's thread,
  // never inside `push`. One waiting push at a time.
  void push(std::string frame, std::chrono::steady_clock::duration limit,
            std::function<void(bool placed)> done);
  // The last frame has been placed: the reply ends once the waiting frames are written.
  void finish();
  // The client has gone or stopped taking bytes; further frames are dropped.
  bool abandoned() const;
  boost::asio::io_context& io_context() const;

 private:
  friend struct detail::ExchangeState;
  explicit EventStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StreamState> state_;
};

// One request with its whole body, handed to the handler. It is answered exactly once: by
// `respond`, by `open_event_stream` and later `EventStream::finish`, or left unanswered by
// `close_unanswered`. It and its event stream use the server's event loops: every copy is let
// go before the server is destroyed.
class Exchange {
 public:
  const RequestHead& head() const;
  const std::string& body() const;
  // Sends a whole reply; from any thread.
  void respond(Response response) const;
  // Ends the connection without sending a byte of a reply; from any thread.
  void close_unanswered() const;
  // Sends the head of a 200 event stream with these headers and returns its sending side;
  // on the connection's thread. HTTP/1.1 clients get a chunked body (a `connection` header
  // as given), HTTP/1.0 clients a body that ends when the connection closes
  // (`connection: close`).
  EventStream open_event_stream(std::vector<Header> headers) const;
  // Runs the task on the connection's thread.
  void post(std::function<void()> task) const;
  boost::asio::io_context& io_context() const;

 private:
  friend struct detail::ExchangeState;
  explicit Exchange(std::shared_ptr<detail::ExchangeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ExchangeState> state_;
};

// What the server does once a request head has arrived.
struct HeadDecision {
  // Answer at once; a body that follows is not read and the connection ends after the reply.
  std::optional<Response> answer;
  // With an answer: the connection ends after it even when it could be kept. Without one:
  // the connection is closed at once, unanswered.
  bool end_connection = false;
  // Otherwise: read a body of at most this many bytes (413 beyond), then `on_request`.
  size_t body_limit = 0;

  // Answers from the head alone.
  static HeadDecision reply(Response response) { return {std::move(response), false, 0}; }
  // Answers from the head alone and ends the connection.
  static HeadDecision refuse(Response response) { return {std::move(response), true, 0}; }
  // Reads a body of at most `limit` bytes first.
  static HeadDecision read_body(size_t limit) { return {std::nullopt, false, limit}; }
  // Closes the connection without a reply.
  static HeadDecision close_unanswered() { return {std::nullopt, true, 0}; }
};

// The application behind a server. Every call runs on the connection's thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual HeadDecision on_head(const RequestHead& head) = 0;
  virtual void on_request(Exchange exchange) = 0;
  // The reply to a request the server refuses on its own (`usual`: 431 for a head over the
  // limit, 400 for a head it cannot take, 413 for a body over its limit); a handler may
  // answer in its own words. The connection ends after it either way.
  virtual Response on_refusal(Response usual) { return usual; }
};

// ---------------------------------------------------------------- the server

struct Limits {
  // Open connections; beyond it the oldest connection that waits for or is still sending a
  // request is closed to make room (a new one is refused only when every one is busy).
  size_t max_connections = 96;
  size_t header_bytes = 16 * 1024;
  // A kept-alive connection waits this long for the first byte of its next request.
  std::chrono::milliseconds idle{60'000};
  // A request head must be complete this long after it began (after the connection was
  // accepted, or after its first byte on a kept-alive connection), and a body this long after
  // the head, each extended by the bytes received at `min_bytes_per_second`.
  std::chrono::milliseconds request_grace{10'000};
  uint64_t min_bytes_per_second = 32 * 1024;
  // A client that takes no byte of a reply for this long is treated as gone.
  std::chrono::milliseconds write{60'000};
  // An event stream's frames that come within this time after its last write wait until it
  // has passed (or the queue is full, or the stream ends) and go out in one write. 0: none.
  std::chrono::microseconds stream_hold{0};
};

struct ServerOptions {
  Limits limits;
  // Worker threads; 0: one per core the process may run on, at least 2 and at most 16, and
  // fewer when the descriptor limit is small (each keeps four descriptors of its own).
  unsigned threads = 0;
  // SIGINT and SIGTERM start the graceful stop.
  bool stop_on_signals = true;
  // Called once when the graceful stop begins.
  std::function<void()> on_stopping;
  // The body of the 413 reply to a body over its limit.
  std::string body_too_large_text = "request body too large";
};

// Why a listener could not be bound.
struct ListenFailure {
  std::string message;  // the system's error text
  bool address_in_use = false;
  // The step that failed: binding (with opening and listening), making the socket
  // non-blocking, or reading its port.
  enum class Step : uint8_t { Bind, Configure, Port } step = Step::Bind;
};

// A bound, listening, non-blocking socket not yet served, and its port.
struct ListeningSocket {
  UniqueFd fd;
  uint16_t port = 0;
};

// Binds and listens on the address (port 0: the system picks a free one) for a server to
// serve later (`Server::serve_listener`), so that the port is known before the server runs.
Result<ListeningSocket, ListenFailure> open_listening_socket(const ListenAddress& address);

// A server: listeners, connections and worker threads. A graceful stop stops accepting,
// closes connections that wait for a request and lets every answer in progress finish.
class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a listener; the bound port (useful with port 0), or the system's error text.
  Result<uint16_t> listen(const ListenAddress& address);
  // As listen, telling an address already in use apart from other failures.
  Result<uint16_t, ListenFailure> bind_listener(const ListenAddress& address);
  // Serves a socket that is already bound and listening (`open_listening_socket`), taking it
  // over (closed with the server, or at once when refused); its port. One worker thread
  // accepts on it.
  Result<uint16_t> serve_listener(UniqueFd socket);
  // Serves every listener until the graceful stop has ended.
  void run();
  // Starts the graceful stop; from any thread, before or during `run`.
  void stop();
  // `stop` as a function that may be called from any thread at any time, also while or after
  // the server is destroyed (it then does nothing): the destruction waits for a stop that is
  // being posted.
  std::function<void()> stop_handle();

 private:
  struct Impl;
  struct StopLatch;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<StopLatch> stop_latch_;
};

}  // namespace kibo::http_server
