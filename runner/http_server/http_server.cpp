// The server's sockets: listeners, connections with their time limits, the connection cap and
// the event-stream queue. Every Boost.Asio and Beast template of the server is compiled here.
#include "runner/http_server/http_server.h"

// g++ 12 misreads Boost.Asio's recycling allocator for coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <utility>  // before Boost.Asio 1.74, whose awaitable.hpp needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "runner/http_server/deadline.h"

namespace kibo::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using SteadyTime = Clock::time_point;

// ---------------------------------------------------------------- the lazy deadline

struct LazyDeadline::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  SteadyTime deadline = SteadyTime::max();
  SteadyTime armed = SteadyTime::max();
  uint64_t generation = 0;  // of the wait that counts; older waits were cancelled
  bool waiting = false;
  bool expired = false;
  bool stopped = false;
  std::function<void()> on_expiry;

  static void arm(const std::shared_ptr<State>& state, SteadyTime at) {
    state->armed = at;
    state->waiting = true;
    const uint64_t generation = ++state->generation;
    state->timer.expires_at(at);
    state->timer.async_wait(
        [state, generation](const boost::system::error_code&) { wake(state, generation); });
  }

  static void wake(const std::shared_ptr<State>& state, uint64_t generation) {
    if (state->stopped || generation != state->generation) return;
    state->waiting = false;
    if (state->deadline == SteadyTime::max()) return;
    if (Clock::now() < state->deadline) {
      arm(state, state->deadline);
      return;
    }
    state->expired = true;
    state->deadline = SteadyTime::max();
    if (state->on_expiry) state->on_expiry();
  }
};

LazyDeadline::LazyDeadline(asio::io_context& io, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(io)) {
  state_->on_expiry = std::move(on_expiry);
}

LazyDeadline::~LazyDeadline() {
  state_->stopped = true;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

void LazyDeadline::expires_at(SteadyTime deadline) {
  State& s = *state_;
  s.deadline = deadline;
  s.expired = false;
  if (deadline == SteadyTime::max()) return;
  // A later limit waits for the armed wake-up; only an earlier one needs the timer moved.
  if (!s.waiting || deadline < s.armed) State::arm(state_, deadline);
}

bool LazyDeadline::expired() const { return state_->expired; }

// ---------------------------------------------------------------- exchanges and event streams

namespace detail {

struct StreamState {
  StreamState(asio::io_context& io, Clock::duration hold)
      : io(io), hold(hold), reader_wake(io), push_wake(io) {}

  asio::io_context& io;
  Clock::duration hold;  // Limits::stream_hold
  std::vector<std::string> frames;
  asio::steady_timer reader_wake;  // the writer waits here for frames
  bool reader_waiting = false;
  asio::steady_timer push_wake;    // the limit of a push waiting for room
  std::optional<std::string> pending;
  std::function<void(bool)> pending_done;
  uint64_t push_generation = 0;
  bool finished = false;
  bool abandoned = false;
  bool holding = false;  // the writer holds back a write: only a full queue or the end wakes it

  void wake_reader() {
    if (reader_waiting && (!holding || frames.size() >= EventStream::kCapacity || finished || abandoned)) {
      reader_waiting = false;
      reader_wake.cancel();
    }
  }

  // Ends the waiting push; its caller learns the outcome from the event loop.
  void end_push(bool placed) {
    std::function<void(bool)> done = std::move(pending_done);
    pending_done = nullptr;
    pending.reset();
    ++push_generation;
    push_wake.cancel();
    if (done) asio::post(io, [done = std::move(done), placed] { done(placed); });
  }

  void abandon() {
    abandoned = true;
    frames.clear();
    if (pending) end_push(false);
    wake_reader();
  }

  // Every waiting frame into `out` (replacing what it held) once there is one; false once the
  // stream is finished and empty, or abandoned. Taking them together lets the reply send a
  // burst of frames in one gathered write, and swapping the storage spares copying them.
  asio::awaitable<bool> pop_all(std::vector<std::string>& out, SteadyTime hold_until) {
    // Frames that follow a write closely wait for more to join them, up to `hold_until`.
    while (Clock::now() < hold_until && !finished && !abandoned && frames.size() < EventStream::kCapacity) {
      holding = true;
      reader_waiting = true;
      reader_wake.expires_at(hold_until);
      boost::system::error_code ec;
      co_await reader_wake.async_wait(asio::redirect_error(use_awaitable, ec));
      reader_waiting = false;
      holding = false;
    }
    while (true) {
      if (!frames.empty()) {
        out.clear();
        out.swap(frames);
        if (pending) {
          frames.push_back(std::move(*pending));
          end_push(true);
        }
        co_return true;
      }
      if (finished || abandoned) co_return false;
      reader_waiting = true;
      reader_wake.expires_at(SteadyTime::max());
      boost::system::error_code ec;
      co_await reader_wake.async_wait(asio::redirect_error(use_awaitable, ec));
      reader_waiting = false;
    }
  }
};

struct ExchangeState {
  ExchangeState(asio::io_context& io, Clock::duration hold, RequestHead head, std::string body)
      : io(io), hold(hold), wake(io), head(std::move(head)), body(std::move(body)) {}

  asio::io_context& io;
  Clock::duration hold;
  asio::steady_timer wake;  // the connection waits here for the answer
  bool connection_waiting = false;
  RequestHead head;
  std::string body;
  bool answered = false;
  bool unanswered = false;  // closed without a reply
  std::optional<Response> response;
  std::vector<Header> stream_headers;
  std::shared_ptr<StreamState> stream;

  static Exchange handle(std::shared_ptr<ExchangeState> state) { return Exchange(std::move(state)); }

  void answer() {
    answered = true;
    if (connection_waiting) {
      connection_waiting = false;
      wake.cancel();
    }
  }

  EventStream open_stream(std::vector<Header> headers) {
    auto state = std::make_shared<StreamState>(io, hold);
    if (answered) {
      state->abandoned = true;  // a second answer goes nowhere
    } else {
      stream = state;
      stream_headers = std::move(headers);
      answer();
    }
    return EventStream(std::move(state));
  }
};

}  // namespace detail

const RequestHead& Exchange::head() const { return state_->head; }
const std::string& Exchange::body() const { return state_->body; }

void Exchange::respond(Response response) const {
  asio::dispatch(state_->io, [state = state_, response = std::move(response)]() mutable {
    if (state->answered) return;
    state->response = std::move(response);
    state->answer();
  });
}

void Exchange::close_unanswered() const {
  asio::dispatch(state_->io, [state = state_] {
    if (state->answered) return;
    state->unanswered = true;
    state->answer();
  });
}

EventStream Exchange::open_event_stream(std::vector<Header> headers) const {
  return state_->open_stream(std::move(headers));
}

void Exchange::post(std::function<void()> task) const { asio::post(state_->io, std::move(task)); }

asio::io_context& Exchange::io_context() const { return state_->io; }

bool EventStream::try_push(std::string& frame) {
  detail::StreamState& s = *state_;
  if (s.abandoned || s.pending || s.frames.size() >= kCapacity) return false;
  s.frames.push_back(std::move(frame));
  s.wake_reader();
  return true;
}

void EventStream::push(std::string frame, std::chrono::steady_clock::duration limit,
                       std::function<void(bool)> done) {
  detail::StreamState& s = *state_;
  if (!s.abandoned && !s.pending && s.frames.size() < kCapacity) {
    s.frames.push_back(std::move(frame));
    s.wake_reader();
    asio::post(s.io, [done = std::move(done)] { done(true); });
    return;
  }
  if (s.abandoned || s.pending) {
    asio::post(s.io, [done = std::move(done)] { done(false); });
    return;
  }
  s.pending = std::move(frame);
  s.pending_done = std::move(done);
  const uint64_t generation = ++s.push_generation;
  s.push_wake.expires_at(deadline_after(limit));
  s.push_wake.async_wait([state = state_, generation](const boost::system::error_code&) {
    if (state->push_generation == generation && state->pending) state->end_push(false);
  });
}

void EventStream::finish() {
  state_->finished = true;
  state_->wake_reader();
}

bool EventStream::abandoned() const { return state_->abandoned; }

asio::io_context& EventStream::io_context() const { return state_->io; }

// ---------------------------------------------------------------- connections

namespace {

using RequestParser = http::request_parser<http::string_body>;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Where a connection stands. Only a connection that waits for or is still receiving a request
// may be closed to make room; a graceful stop closes those that wait for a head.
enum class Phase : uint8_t { Waiting, ReceivingHead, ReceivingBody, Answering };

struct Connection;

// What every connection of a server shares.
struct ServerCore {
  ServerCore(ServerOptions o, std::shared_ptr<Handler> h)
      : options(std::move(o)), handler(std::move(h)) {}
  ServerOptions options;
  std::shared_ptr<Handler> handler;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<std::shared_ptr<Connection>> connections;
};

RequestHead head_of(const RequestParser& parser) {
  const auto& req = parser.get();
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = req.version();
  for (const auto& field : req) {
    head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  head.keep_alive = req.keep_alive();
  head.has_body = !parser.is_done();
  if (const auto length = parser.content_length()) head.content_length = *length;
  return head;
}

struct Connection {
  Connection(tcp::socket s, asio::io_context& io, ServerCore& core)
      : socket(std::move(s)), io(io), core(core), deadline(io, [this] { close(); }) {
    phase_since.store(now_ns());
  }

  tcp::socket socket;
  asio::io_context& io;
  ServerCore& core;
  // The limit of the current read or write: one lazily re-armed timer for the connection
  // instead of one timer wait per operation.
  LazyDeadline deadline;
  std::atomic<Phase> phase{Phase::Waiting};
  std::atomic<int64_t> phase_since{0};  // since it waits for its current request
  std::atomic<bool> evicting{false};
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const Limits& limits() const { return core.options.limits; }

  // The limit of a request head or body that began at `start` and has brought `received`
  // bytes: the grace, plus the time those bytes may take at the minimum rate.
  SteadyTime receive_deadline(SteadyTime start, uint64_t received) const {
    auto limit = std::chrono::duration_cast<Clock::duration>(limits().request_grace);
    if (limits().min_bytes_per_second > 0) {
      limit += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(received) / static_cast<double>(limits().min_bytes_per_second)));
    }
    return start + limit;
  }

  asio::awaitable<void> serve();
  // How reading a request head ended: a head, a connection gone (or timed out), or a head the
  // client is told about before the connection closes.
  enum class HeadRead : uint8_t { Done, Gone, TooLarge, Malformed };
  asio::awaitable<HeadRead> read_head(beast::flat_buffer& buffer, RequestParser& parser, bool fresh);
  // How reading a body ended: the whole body, one over its limit, a connection gone (or timed
  // out), or a chunked body or trailer the client is told about before the connection closes.
  enum class BodyRead : uint8_t { Done, TooLarge, Failed, Malformed, TrailerTooLarge };
  asio::awaitable<BodyRead> read_body(beast::flat_buffer& buffer, RequestParser& parser, size_t limit);
  // The buffers must outlive the write.
  asio::awaitable<bool> write_buffers(const std::vector<asio::const_buffer>& buffers);
  asio::awaitable<bool> write_text(std::string text);
  asio::awaitable<bool> write_response(const Response& response, bool keep_alive);
  // The server's own refusal in the handler's words; the connection ends after it.
  asio::awaitable<void> refuse(Response usual);
  // Ends the connection once the reply is out: the write side first, then what the client
  // still sends is read and dropped for a moment, so that the close does not reset the
  // connection before the client has read the reply.
  asio::awaitable<void> linger();
  // The event stream of an exchange to its end; whether the connection may carry another request.
  asio::awaitable<bool> write_stream(detail::ExchangeState& exchange, bool keep_alive);
};

asio::awaitable<Connection::HeadRead> Connection::read_head(beast::flat_buffer& buffer,
                                                           RequestParser& parser, bool fresh) {
  if (!fresh) phase_since.store(now_ns());
  // A fresh connection owes its head from the start; a kept-alive one may first idle.
  bool begun = fresh || buffer.size() > 0;
  phase.store(begun && !fresh ? Phase::ReceivingHead : Phase::Waiting);
  SteadyTime start = Clock::now();
  uint64_t received = buffer.size();
  deadline.expires_at(begun ? receive_deadline(start, received) : deadline_after(limits().idle));
  boost::system::error_code ec;
  while (true) {
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || parser.is_header_done()) break;
    }
    const size_t n = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 64 * 1024)),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    buffer.commit(n);
    if (!begun) {
      begun = true;
      start = Clock::now();
    }
    phase.store(Phase::ReceivingHead);
    received += n;
    deadline.expires_at(receive_deadline(start, received));
  }
  deadline.expires_never();
  if (!ec && parser.is_header_done()) co_return HeadRead::Done;
  if (ec == http::error::header_limit) co_return HeadRead::TooLarge;
  // The parser's own errors are about the bytes sent; the socket's mean the client is gone.
  if (ec.category() == make_error_code(http::error::bad_method).category()) {
    co_return HeadRead::Malformed;
  }
  co_return HeadRead::Gone;
}

// Why a parsed head cannot be taken, as the client is told: a body whose length is not told
// one way only (a request could otherwise be read as two, or two as one).
std::optional<std::string> framing_refusal(const RequestHead& head, const RequestParser& parser) {
  const size_t lengths = head.values("content-length").size();
  const bool transfer_encoding = !head.values("transfer-encoding").empty();
  if (lengths > 1) return "more than one Content-Length header";
  if (transfer_encoding && lengths > 0) return "Content-Length with Transfer-Encoding";
  if (transfer_encoding && !parser.chunked()) return "Transfer-Encoding must end with chunked";
  return std::nullopt;
}

// What the bytes a chunked body's parser has not taken say while it waits for more. The parser
// takes a chunk's data as it comes, but holds a chunk-size line until its CRLF, and the last
// chunk with its whole trailer until the blank line: those are bounded like a head (`limit`),
// and a line ended by a bare LF, which the parser would wait on for good, is refused at once.
enum class PendingChunk : uint8_t { Fine, Malformed, TrailerTooLarge };

PendingChunk judge_pending_chunk(std::string_view pending, size_t limit) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return PendingChunk::Malformed;
  }
  if (pending.size() <= limit) return PendingChunk::Fine;
  // The CRLF that ends the chunk before, then the size line: all zeros is the last chunk, whose
  // trailer is what has grown.
  std::string_view line = pending;
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  const size_t zeros = std::min(line.find_first_not_of('0'), line.size());
  const bool last_chunk =
      zeros > 0 && zeros < line.size() && (line[zeros] == '\r' || line[zeros] == ';');
  return last_chunk ? PendingChunk::TrailerTooLarge : PendingChunk::Malformed;
}

// The fields a trailer may not carry (RFC 9110, 6.5.1): those that frame or route the message,
// modify or authenticate the request, or say how to read its content, and those of the
// connection itself. A Host there is told as a second Host.
constexpr http::field kTrailerForbidden[] = {
    http::field::content_length,      http::field::transfer_encoding,
    http::field::trailer,             http::field::te,
    http::field::connection,          http::field::keep_alive,
    http::field::upgrade,             http::field::proxy_connection,
    http::field::content_type,        http::field::content_encoding,
    http::field::content_range,       http::field::expect,
    http::field::max_forwards,        http::field::cache_control,
    http::field::pragma,              http::field::range,
    http::field::if_match,            http::field::if_none_match,
    http::field::if_modified_since,   http::field::if_unmodified_since,
    http::field::if_range,            http::field::authorization,
    http::field::proxy_authorization, http::field::cookie,
};

// Why the trailer of a chunked body cannot be taken: a field it may not carry. The trailer's
// fields are those the whole request has beyond its head.
std::optional<std::string> trailer_refusal(const RequestHead& head, const RequestParser& parser) {
  const auto& fields = parser.get();
  if (fields.count(http::field::host) > head.values("host").size()) {
    return "more than one Host header";
  }
  for (const http::field f : kTrailerForbidden) {
    const std::string_view name(http::to_string(f).data(), http::to_string(f).size());
    if (fields.count(f) > head.values(name).size()) {
      return std::string(name) + " is not allowed in a trailer";
    }
  }
  return std::nullopt;
}

asio::awaitable<Connection::BodyRead> Connection::read_body(beast::flat_buffer& buffer,
                                                            RequestParser& parser, size_t limit) {
  parser.body_limit(limit);
  parser.eager(true);
  const bool chunked = parser.chunked();
  const SteadyTime start = Clock::now();
  uint64_t received = 0;
  deadline.expires_at(receive_deadline(start, received));
  boost::system::error_code ec;
  PendingChunk pending = PendingChunk::Fine;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || parser.is_done()) break;
      if (used > 0) continue;
      if (chunked) {
        const auto bytes = buffer.data();
        pending = judge_pending_chunk(
            std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
            limits().header_bytes);
        if (pending != PendingChunk::Fine) break;
      }
    }
    const size_t n = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 64 * 1024)),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    buffer.commit(n);
    received += n;
    deadline.expires_at(receive_deadline(start, received));
  }
  deadline.expires_never();
  if (pending == PendingChunk::Malformed) co_return BodyRead::Malformed;
  if (pending == PendingChunk::TrailerTooLarge) co_return BodyRead::TrailerTooLarge;
  if (ec == http::error::body_limit) co_return BodyRead::TooLarge;
  // The parser's own errors are about the bytes sent; the socket's mean the client is gone.
  if (ec && ec.category() == make_error_code(http::error::bad_method).category()) {
    co_return BodyRead::Malformed;
  }
  co_return !ec && parser.is_done() ? BodyRead::Done : BodyRead::Failed;
}

asio::awaitable<bool> Connection::write_buffers(const std::vector<asio::const_buffer>& buffers) {
  boost::system::error_code ec;
  deadline.expires_after(limits().write);
  co_await asio::async_write(socket, buffers, asio::redirect_error(use_awaitable, ec));
  deadline.expires_never();
  co_return !ec;
}

asio::awaitable<bool> Connection::write_text(std::string text) {
  const std::vector<asio::const_buffer> buffers{asio::buffer(text)};
  co_return co_await write_buffers(buffers);
}

// A whole reply as it goes out (not one given byte for byte).
std::string response_bytes(const Response& response, bool keep_alive) {
  std::string out = status_line(response.status);
  for (const Header& h : response.headers) out += h.name + ": " + h.value + "\r\n";
  out += "content-length: " + std::to_string(response.body.size()) + "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

asio::awaitable<bool> Connection::write_response(const Response& response, bool keep_alive) {
  if (response.exact) {
    if (co_await write_text(*response.exact)) co_await linger();
    co_return false;
  }
  const bool written = co_await write_text(response_bytes(response, keep_alive));
  co_return written && keep_alive;
}

asio::awaitable<void> Connection::refuse(Response usual) {
  const Response reply = core.handler->on_refusal(std::move(usual));
  // A refusal often comes while the client is still sending (a body, a trailer): what it sends
  // is read and dropped a moment, so that the close does not reset the connection before the
  // client has read why. A reply given byte for byte does so on its own.
  if (reply.exact) {
    co_await write_response(reply, false);
  } else if (co_await write_text(response_bytes(reply, false))) {
    co_await linger();
  }
}

asio::awaitable<void> Connection::linger() {
  constexpr std::chrono::milliseconds kLinger{500};
  constexpr size_t kLingerBytes = 64 * 1024;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  deadline.expires_after(kLinger);
  char sink[4096];
  size_t drained = 0;
  while (!ec && !closed && drained < kLingerBytes) {
    drained += co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  }
  deadline.expires_never();
}

asio::awaitable<bool> Connection::write_stream(detail::ExchangeState& exchange, bool keep_alive) {
  detail::StreamState& stream = *exchange.stream;
  // HTTP/1.0 knows no chunks: the body ends where the connection does.
  const bool chunked = exchange.head.version >= 11;
  std::string out = status_line(200);
  bool connection_named = false;
  for (const Header& h : exchange.stream_headers) {
    const bool connection = utf8::ascii_iequals(h.name, "connection");
    connection_named = connection_named || connection;
    out += h.name + ": " + (connection && !chunked ? std::string("close") : h.value) + "\r\n";
  }
  if (!chunked && !connection_named) out += "connection: close\r\n";
  if (chunked) out += "transfer-encoding: chunked\r\n";
  out += "\r\n";
  bool client_ok = co_await write_text(std::move(out));
  if (!client_ok) stream.abandon();
  // One write per burst of frames (one HTTP chunk), gathered from the frames themselves.
  std::vector<std::string> frames;
  std::vector<asio::const_buffer> buffers;
  char size_line[24];
  // Frames that come soon after a write wait for the hold to pass, so that a fast producer's
  // frames go out together; a frame after a quiet spell goes at once.
  SteadyTime hold_until = SteadyTime::min();
  while (client_ok) {
    if (!co_await stream.pop_all(frames, hold_until)) break;
    size_t total = 0;
    for (const std::string& f : frames) total += f.size();
    if (total == 0) continue;  // an empty chunk would end the body
    buffers.clear();
    if (chunked) {
      auto [end, _] = std::to_chars(size_line, size_line + 20, total, 16);
      *end++ = '\r';
      *end++ = '\n';
      buffers.emplace_back(size_line, static_cast<size_t>(end - size_line));
    }
    for (const std::string& f : frames) buffers.emplace_back(f.data(), f.size());
    if (chunked) buffers.emplace_back("\r\n", 2);
    if (!co_await write_buffers(buffers)) {
      stream.abandon();
      client_ok = false;
    }
    hold_until = Clock::now() + stream.hold;
  }
  if (!client_ok || !chunked) co_return false;
  if (!co_await write_text("0\r\n\r\n")) co_return false;
  co_return keep_alive;
}

asio::awaitable<void> Connection::serve() {
  beast::flat_buffer buffer;
  bool fresh = true;
  while (!core.stopping.load()) {
    std::optional<RequestParser> parser_storage;
    RequestParser& parser = parser_storage.emplace();
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limits().header_bytes, UINT32_MAX)));
    // The body's size is judged once the handler has seen the head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    const HeadRead got = co_await read_head(buffer, parser, fresh);
    if (got == HeadRead::TooLarge) {
      phase.store(Phase::Answering);
      co_await refuse(Response::text(431, "request head too large"));
      break;
    }
    if (got == HeadRead::Malformed) {
      phase.store(Phase::Answering);
      co_await refuse(Response::text(400, "malformed request"));
      break;
    }
    if (got != HeadRead::Done) break;
    fresh = false;
    phase.store(Phase::Answering);
    RequestHead head = head_of(parser);
    // HTTP/1.0 connections end with their reply.
    const bool keep_alive = head.keep_alive && head.version >= 11 && !core.stopping.load();
    if (head.values("host").size() > 1) {
      co_await refuse(Response::text(400, "more than one Host header"));
      break;
    }
    if (auto refusal = framing_refusal(head, parser)) {
      co_await refuse(Response::text(400, std::move(*refusal)));
      break;
    }
    HeadDecision decision = core.handler->on_head(head);
    if (!decision.answer && decision.end_connection) break;
    if (decision.answer) {
      // A body that was not read would be taken for the next request.
      const bool again = keep_alive && !head.has_body && !decision.end_connection;
      if (!co_await write_response(*decision.answer, again)) break;
      continue;
    }
    if (head.content_length && *head.content_length > decision.body_limit) {
      co_await refuse(Response::text(413, core.options.body_too_large_text));
      break;
    }
    if (head.has_body) {
      const std::string* expect = head.find("expect");
      if (expect != nullptr && utf8::ascii_lower(*expect) == "100-continue") {
        if (!co_await write_text("HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      phase.store(Phase::ReceivingBody);
      const BodyRead read = co_await read_body(buffer, parser, decision.body_limit);
      if (read == BodyRead::TooLarge) {
        co_await refuse(Response::text(413, core.options.body_too_large_text));
      } else if (read == BodyRead::Malformed) {
        co_await refuse(Response::text(400, "malformed request"));
      } else if (read == BodyRead::TrailerTooLarge) {
        co_await refuse(Response::text(431, "request trailer too large"));
      }
      if (read != BodyRead::Done) break;
      // The trailer of a chunked body adds its fields to the request's.
      if (auto refusal = trailer_refusal(head, parser)) {
        co_await refuse(Response::text(400, std::move(*refusal)));
        break;
      }
      phase.store(Phase::Answering);
    }
    auto exchange = std::make_shared<detail::ExchangeState>(io, limits().stream_hold, std::move(head),
                                                            std::move(parser.get().body()));
    // Neither the parsed request nor an empty receive buffer is kept while the answer lasts
    // (an event stream may stay open for long).
    parser_storage.reset();
    if (buffer.size() == 0) buffer.shrink_to_fit();
    core.handler->on_request(detail::ExchangeState::handle(exchange));
    while (!exchange->answered) {
      exchange->connection_waiting = true;
      exchange->wake.expires_at(SteadyTime::max());
      boost::system::error_code ignored;
      co_await exchange->wake.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    // A stop that began meanwhile ends the connection with this answer.
    const bool keep = keep_alive && !core.stopping.load();
    bool again = false;
    if (exchange->unanswered) break;
    if (exchange->response) again = co_await write_response(*exchange->response, keep);
    else again = co_await write_stream(*exchange, keep);
    if (!again) break;
  }
  close();
}

}  // namespace

// ---------------------------------------------------------------- the server

// One worker per core this process may run on, from 2 to 16, and fewer when the descriptor
// limit is small: each worker holds four descriptors of its own for as long as the server runs
// (its listening socket and its event loop's epoll, wake-up and timer descriptors), and those
// may take at most a quarter of the limit, so that most descriptors stay free for connections.
namespace {
unsigned default_worker_count() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  unsigned workers = std::clamp(cores, 2u, 16u);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kDescriptorsPerWorker = 4;
    const rlim_t affordable = std::max<rlim_t>(1, files.rlim_cur / 4 / kDescriptorsPerWorker);
    workers = static_cast<unsigned>(std::min<rlim_t>(workers, affordable));
  }
  return workers;
}
}  // namespace

struct Server::Impl : ServerCore {
  // A listener of one worker thread and the pause after a failed accept. Each worker accepts
  // its own connections from its own socket of the address (SO_REUSEPORT, the kernel spreads
  // the connections), so a request is read and answered on the thread that the kernel woke
  // for it, with no hand-off between threads.
  struct Listener {
    explicit Listener(asio::io_context& io) : io(io), acceptor(io), pause(io) {}
    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    // It pauses because the process ran out of descriptors: a connection that ends wakes it.
    std::atomic<bool> starved{false};
  };

  Impl(ServerOptions o, std::shared_ptr<Handler> h) : ServerCore(std::move(o), std::move(h)) {
    unsigned threads = options.threads;
    if (threads == 0) threads = default_worker_count();
    // Each worker thread runs its own I/O context and keeps its connections, so that a frame
    // goes from a relay to its client on one thread.
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
    strand.emplace(asio::make_strand(*contexts.front()));
    signals.emplace(*strand);
    // Taken from the start: a signal that comes once the port is open but before run() waits
    // for it is kept for run(), where it starts the graceful stop instead of ending the process.
    if (options.stop_on_signals) {
      boost::system::error_code ignored;
      signals->add(SIGINT, ignored);
      signals->add(SIGTERM, ignored);
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  // The stop and the signals run on this strand.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::optional<asio::signal_set> signals;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::optional<SteadyTime> last_accept_warning;  // under mu

  // Stops accepting, closes connections that wait for a head, and ends the run once no
  // connection is open; a relay whose client has gone is dropped then.
  void begin_stop() {
    if (stopping.exchange(true)) return;
    if (options.on_stopping) options.on_stopping();
    boost::system::error_code ignored;
    for (auto& l : listeners) {
      // New connections are refused from here on (shutting a listening socket down is safe
      // from any thread); the socket itself is closed on its own thread, where its accept waits.
      ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
      asio::post(l->io, [l = l.get()] {
        boost::system::error_code ignored;
        l->acceptor.close(ignored);
        l->pause.cancel();
      });
    }
    signals->cancel(ignored);
    std::lock_guard lock(mu);
    for (const auto& conn : connections) {
      asio::post(conn->io, [conn] {
        const Phase p = conn->phase.load();
        if (p == Phase::Waiting || p == Phase::ReceivingHead) conn->close();
      });
    }
    if (connections.empty()) end_run();
  }

  void end_run() {
    for (auto& c : contexts) c->stop();
  }

  void connection_ended() {
    std::lock_guard lock(mu);
    if (stopping.load() && connections.empty()) end_run();
  }

  // Closes the connection that has waited longest for its request, other than `except`;
  // false when every connection is busy answering.
  bool make_room(const Connection* except) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mu);
      int64_t oldest = std::numeric_limits<int64_t>::max();
      for (const auto& c : connections) {
        if (c.get() == except || c->evicting.load() || c->phase.load() == Phase::Answering) continue;
        const int64_t since = c->phase_since.load();
        if (since < oldest) {
          oldest = since;
          victim = c;
        }
      }
      if (!victim) return false;
      victim->evicting.store(true);
    }
    asio::post(victim->io, [victim] {
      if (victim->phase.load() != Phase::Answering) victim->close();
      else victim->evicting.store(false);
    });
    return true;
  }

  void admit(tcp::socket socket, asio::io_context& io) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), io, *this);
    std::list<std::shared_ptr<Connection>>::iterator where;
    size_t open = 0;
    {
      std::lock_guard lock(mu);
      where = connections.insert(connections.end(), conn);
      open = connections.size();
    }
    if (open > options.limits.max_connections && !make_room(conn.get())) {
      // Every other connection is busy with a request: this one is turned away.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      conn->socket.non_blocking(true, ignored);
      conn->socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
      conn->close();
      std::lock_guard lock(mu);
      connections.erase(where);
      return;
    }
    asio::co_spawn(io, conn->serve(), [this, where](std::exception_ptr) {
      {
        std::lock_guard lock(mu);
        // The connection's socket is closed by now: its descriptor is free again.
        connections.erase(where);
      }
      wake_starved_listeners();
      asio::post(*strand, [this] { connection_ended(); });
    });
  }

  // A descriptor came back: listeners that pause for want of one try again at once instead of
  // waiting out their pause.
  void wake_starved_listeners() {
    for (auto& l : listeners) {
      if (!l->starved.load()) continue;
      asio::post(l->io, [l = l.get()] {
        if (l->starved.load()) l->pause.cancel();
      });
    }
  }

  static bool out_of_descriptors(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
  }

  // `evict`: out of descriptors or memory, a connection that only waits gives one back.
  void accept_failed(const boost::system::error_code& ec, bool evict) {
    if (evict && out_of_descriptors(ec)) make_room(nullptr);
    // Once a minute at most: the failure repeats for as long as its cause lasts.
    const SteadyTime now = Clock::now();
    {
      std::lock_guard lock(mu);
      if (last_accept_warning && now - *last_accept_warning < std::chrono::minutes(1)) return;
      last_accept_warning = now;
    }
    log::warn(kLogTarget, "could not accept a connection (" + ec.message() + "); trying again shortly");
  }

  asio::awaitable<void> accept_loop(Listener& listener) {
    constexpr std::chrono::milliseconds kFirstPause{10};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    std::chrono::milliseconds pause = kFirstPause;
    asio::io_context& io = listener.io;
    // Whether this accept follows a wake-up by a returned descriptor rather than a full pause.
    bool woken = false;
    while (!stopping.load()) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      co_await listener.acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (stopping.load() || !listener.acceptor.is_open() || ec == asio::error::operation_aborted) break;
      if (ec) {
        // A retry after a wake-up closes no other connection: another listener may have taken
        // the descriptor, and closing one for each wake-up would feed a storm of closes.
        accept_failed(ec, !woken);
        // Set before the pause begins, so that a connection ending from here on cancels it;
        // the cancel is posted to this thread and so comes after the wait has started.
        listener.starved.store(out_of_descriptors(ec));
        // Retrying at once would spin for as long as the cause lasts.
        listener.pause.expires_after(pause);
        co_await listener.pause.async_wait(asio::redirect_error(use_awaitable, ec));
        listener.starved.store(false);
        woken = ec == asio::error::operation_aborted;
        if (!woken) pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      pause = kFirstPause;
      woken = false;
      admit(std::move(socket), io);
    }
  }
};

// What a stop handle reaches: the server while it exists. Posting the stop happens under the
// lock, so that the server's contexts stay until a stop that began on another thread is posted.
struct Server::StopLatch {
  std::mutex mu;
  Server* server = nullptr;
};

Server::Server(ServerOptions options, std::shared_ptr<Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))),
      stop_latch_(std::make_shared<StopLatch>()) {
  stop_latch_->server = this;
}

Server::~Server() {
  std::lock_guard lock(stop_latch_->mu);
  stop_latch_->server = nullptr;
}

std::function<void()> Server::stop_handle() {
  return [latch = stop_latch_] {
    std::lock_guard lock(latch->mu);
    if (latch->server != nullptr) latch->server->stop();
  };
}

Result<uint16_t> Server::listen(const ListenAddress& address) {
  auto bound = bind_listener(address);
  if (!bound) return err(std::move(bound).error().message);
  return *bound;
}

Result<uint16_t, ListenFailure> Server::bind_listener(const ListenAddress& address) {
  Impl& s = *impl_;
  boost::system::error_code ec;
  auto failed = [&ec] {
    return err(ListenFailure{ec.message(), ec == asio::error::address_in_use});
  };
  const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) return failed();
  tcp::endpoint endpoint(ip, address.port);
  const bool shared = s.contexts.size() > 1;
  if (shared && address.port != 0) {
    // Sockets that share a port all carry SO_REUSEPORT, so another server of this user that
    // listens there already would let ours join it. A socket without the option finds out.
    tcp::acceptor probe(*s.contexts.front());
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return failed();
  }
  std::vector<std::unique_ptr<Impl::Listener>> bound;
  for (const auto& io : s.contexts) {
    auto listener = std::make_unique<Impl::Listener>(*io);
    tcp::acceptor& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && shared) {
      const int one = 1;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed();
    // The others take the port the first was given (port 0 asks for any).
    endpoint.port(acceptor.local_endpoint(ec).port());
    if (ec) return failed();
    bound.push_back(std::move(listener));
    if (!shared) break;
  }
  for (auto& l : bound) s.listeners.push_back(std::move(l));
  return endpoint.port();
}

Result<uint16_t> Server::serve_listener(UniqueFd socket) {
  Impl& s = *impl_;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int listening = 0;
  socklen_t flag_length = sizeof listening;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0) {
    return err(boost::system::error_code(errno, boost::system::system_category()).message());
  }
  if (listening == 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    return err(std::string("not a listening TCP socket"));
  }
  auto listener = std::make_unique<Impl::Listener>(*s.contexts.front());
  boost::system::error_code ec;
  listener->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(), ec);
  if (ec) return err(ec.message());
  (void)socket.release();  // the acceptor owns it now
  const uint16_t port = listener->acceptor.local_endpoint(ec).port();
  if (ec) return err(ec.message());
  s.listeners.push_back(std::move(listener));
  return port;
}

Result<ListeningSocket, ListenFailure> open_listening_socket(const ListenAddress& address) {
  using Step = ListenFailure::Step;
  boost::system::error_code ec;
  auto failed = [&ec](Step step) {
    return err(ListenFailure{ec.message(), ec == asio::error::address_in_use, step});
  };
  const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) return failed(Step::Bind);
  const tcp::endpoint endpoint(ip, address.port);
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  // Not handed to child processes while it waits to be served.
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(Step::Bind);
  acceptor.native_non_blocking(true, ec);
  if (ec) return failed(Step::Configure);
  const uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return failed(Step::Port);
  return ListeningSocket{UniqueFd(acceptor.release()), port};
}

void Server::run() {
  Impl& s = *impl_;
  for (auto& l : s.listeners) asio::co_spawn(l->io, s.accept_loop(*l), asio::detached);
  if (s.options.stop_on_signals) {
    s.signals->async_wait([&s](const boost::system::error_code& ec, int) {
      if (!ec) s.begin_stop();
    });
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.contexts.size(); ++i) {
    threads.emplace_back([&s, i] { s.contexts[i]->run(); });
  }
  s.contexts.front()->run();
  for (std::thread& t : threads) t.join();
}

void Server::stop() {
  Impl* s = impl_.get();
  asio::post(*s->strand, [s] { s->begin_stop(); });
}

}  // namespace kibo::http_server
