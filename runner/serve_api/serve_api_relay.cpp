// The sockets of serve-api's relay: the upstream request over TCP or TLS, its response read
// piece by piece under the relay's time limits, and the frames handed to the client's event
// stream. Every Boost.Asio template of the relay is compiled here, once: the exchange is
// written against one pair of read and write functions rather than per stream type.
#include "runner/serve_api/serve_api_stream.h"

// g++ 12 misreads Boost.Asio's recycling allocator for coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>  // before Boost.Asio 1.74, whose awaitable.hpp needs std::exchange

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/request_headers.h"
#include "runner/http_server/deadline.h"

namespace kibo::runner {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using SteadyTime = std::chrono::steady_clock::time_point;
using http_server::deadline_after;

struct UpstreamTls {
  // Creating a TLS stream does not change the context, which OpenSSL shares between threads.
  mutable asio::ssl::context context{asio::ssl::context::tls_client};
};

Result<UpstreamClient> make_upstream_client(std::chrono::seconds connect_timeout) {
  try {
    auto tls = std::make_shared<UpstreamTls>();
    tls->context.set_default_verify_paths();
    tls->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3);
    return UpstreamClient{std::move(tls), connect_timeout};
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

namespace {

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// An upstream address split for the connection.
struct UpstreamUrl {
  bool https = false;
  std::string host;  // without brackets
  std::string port;  // for the resolver
  uint16_t port_number = 0;
  std::string host_header;
  std::string target;
};

Result<UpstreamUrl> parse_upstream_url(std::string_view text) {
  const auto scheme = url::scheme_of(text);
  if (scheme != "http" && scheme != "https") return err("the upstream address is not an http(s) URL");
  auto parsed = url::parse(text);
  if (!parsed) return err("the upstream address has no usable host");
  const url::Authority& authority = *parsed->authority;
  UpstreamUrl out;
  out.https = parsed->scheme == "https";
  out.host = authority.host.text;
  out.port_number = *parsed->effective_port();
  out.port = std::to_string(out.port_number);
  out.host_header = url::host_in_url(authority.host);
  if (authority.port) out.host_header += ":" + std::to_string(*authority.port);
  out.target = parsed->path.empty() || parsed->path.front() != '/' ? "/" + parsed->path : parsed->path;
  if (parsed->query) out.target += "?" + *parsed->query;
  return out;
}

class Relay {
 public:
  Relay(PreparedUpstreamRequest request, http_server::EventStream stream, UpstreamClient client,
        std::shared_ptr<const time::Clock> clock)
      : request_(std::move(request)),
        stream_(std::move(stream)),
        client_(std::move(client)),
        clock_(std::move(clock)),
        io_(stream_.io_context()),
        socket_(io_),
        // From the connection on, the limits are kept by one deadline for the whole exchange
        // rather than by a timer armed for every read; on expiry it closes the socket.
        deadline_(io_, [this] { close_socket(); }),
        started_(std::chrono::steady_clock::now()),
        content_frames_(*clock_, request_.route.model) {}

  // The connection to the provider (and the TLS handshake); none when the relay has ended.
  // Kept apart from the rest so that its frame is gone while the stream lasts.
  asio::awaitable<std::optional<UpstreamUrl>> connect(SteadyTime request_deadline);
  // Sends the request and reads the response head; false when the relay has ended.
  asio::awaitable<bool> send_request(const UpstreamUrl& url, SteadyTime request_deadline);
  // The response: its events relayed, or its error status.
  asio::awaitable<void> relay_response();

 private:
  bool is_event_stream() const;
  // Whether the body comes with a Content-Encoding other than identity.
  bool body_is_encoded() const;
  // Splits the events received so far off `events` and relays them; false once the relay has
  // ended. A coroutine of its own, so that what one burst needs is not held by the frame that
  // waits for the next.
  asio::awaitable<bool> relay_events(std::string& events, bool at_end, SteadyTime& next_event_deadline);
  // Relays a status other than 2xx as an error frame quoting the start of its body.
  asio::awaitable<void> relay_error_status(unsigned status);

  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }
  void close_socket() {
    boost::system::error_code ignored;
    lowest().close(ignored);
  }
  // After each operation: a passed limit is the operation's outcome.
  void settle(boost::system::error_code& ec) {
    if (deadline_.expired()) ec = asio::error::timed_out;
    deadline_.expires_never();
  }
  // The buffer grows with what arrives, so that a quiet stream holds little memory.
  size_t read_size() { return beast::read_size(buffer_, 64 * 1024); }
  // The room of the next body read: it doubles each time a read fills it (a provider that
  // sends faster than the relay reads is read in bursts, as many events per read as have
  // come) and stays small for a stream that trickles.
  static constexpr size_t kFirstBodyReadRoom = 512;
  size_t body_read_room_ = kFirstBodyReadRoom;
  asio::awaitable<void> write_all(asio::const_buffer buffer, boost::system::error_code& ec);
  // Appends the next piece of the response body, at most `most` bytes (at least 1), to `into`:
  // its size, 0 at the end, or an error in ec. The piece goes straight from the receive buffer
  // to its destination, so a stream holds no piece buffer of its own.
  asio::awaitable<size_t> read_piece(SteadyTime until, std::string& into, size_t most,
                                     boost::system::error_code& ec);

  asio::awaitable<bool> send(std::string frame);
  asio::awaitable<void> fail(unsigned status, std::string_view reason,
                             std::optional<std::string> detail);
  // Ends the relay with an error frame of its own, then the completion log.
  asio::awaitable<void> end_with(unsigned status, std::string_view reason,
                                 std::optional<std::string> detail) {
    co_await fail(status, reason, std::move(detail));
    log_complete(status, std::nullopt);
  }
  // Ends the relay after the upstream request failed or ran out of time.
  asio::awaitable<void> end_with_request_error(const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out) co_await end_with(504, "upstream request timed out", std::nullopt);
    else co_await end_with(502, "upstream request failed", ec.message());
  }
  // Carries out one event's actions; false when the relay must stop.
  asio::awaitable<bool> translate(const SseEvent& event);
  void log_complete(unsigned status, const std::optional<std::string>& finish_reason);

  PreparedUpstreamRequest request_;
  http_server::EventStream stream_;
  UpstreamClient client_;
  std::shared_ptr<const time::Clock> clock_;  // dates the frames
  asio::io_context& io_;
  tcp::socket socket_;
  // Takes the socket over for https; on the heap, so that a plain-http stream does not carry it.
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  http_server::LazyDeadline deadline_;
  beast::flat_buffer buffer_;
  // One parser per response head: an interim (1xx) head is read and let go with its own.
  std::optional<http::response_parser<http::buffer_body>> parser_;
  SteadyTime started_;
  StreamState state_;
  RelayCounters counters_;
  ContentFrames content_frames_;
};


asio::awaitable<void> Relay::write_all(asio::const_buffer buffer, boost::system::error_code& ec) {
  if (tls_) {
    co_await asio::async_write(*tls_, buffer, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await asio::async_write(socket_, buffer, asio::redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<size_t> Relay::read_piece(SteadyTime until, std::string& into, size_t most,
                                          boost::system::error_code& ec) {
  while (!parser_->is_done()) {
    // Bytes already received are parsed without a trip through the event loop, so that the
    // frames of a whole burst are queued before the reply gets to write: one write for the
    // burst rather than one per frame.
    if (buffer_.size() > 0) {
      // The body bytes of one parse never outnumber the bytes received.
      const size_t room = std::max<size_t>(1, std::min(most, buffer_.size()));
      const size_t before = into.size();
      into.resize(before + room);
      parser_->get().body().data = into.data() + before;
      parser_->get().body().size = room;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      const size_t n = room - parser_->get().body().size;
      into.resize(before + n);
      parser_->get().body().data = nullptr;
      parser_->get().body().size = 0;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) co_return 0;
      if (n > 0) co_return n;
      if (used > 0) continue;
    }
    deadline_.expires_at(until);
    // Read here rather than through a helper coroutine: one frame less per open stream.
    size_t got = 0;
    const size_t room = std::max(body_read_room_, read_size());
    if (tls_) got = co_await tls_->async_read_some(buffer_.prepare(room), asio::redirect_error(use_awaitable, ec));
    else got = co_await socket_.async_read_some(buffer_.prepare(room), asio::redirect_error(use_awaitable, ec));
    if (got == room && body_read_room_ < 64 * 1024) body_read_room_ *= 2;
    settle(ec);
    if (ec == asio::error::eof) {
      // A body without a length ends with the connection; any other body is cut short.
      parser_->put_eof(ec);
      if (ec) co_return 0;
      continue;
    }
    if (ec) co_return 0;
    buffer_.commit(got);
  }
  co_return 0;
}

asio::awaitable<bool> Relay::send(std::string frame) {
  const size_t size = frame.size();
  bool delivered = stream_.try_push(frame);
  if (!delivered && !stream_.abandoned()) {
    // The queue is full: wait for room, up to the downstream send limit.
    delivered = co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(
        [this](auto handler, std::string frame) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          stream_.push(std::move(frame), request_.downstream_send_timeout,
                       [shared](bool placed) { (*shared)(placed); });
        },
        use_awaitable, std::move(frame));
  }
  if (delivered) {
    counters_.bytes += size;
    counters_.chunks += 1;
  }
  co_return delivered;
}

asio::awaitable<void> Relay::fail(unsigned status, std::string_view reason,
                                  std::optional<std::string> detail) {
  const std::string& key = request_.route.key;
  // The reason may quote the provider (an error event's message), so it is masked as well.
  const std::string message = masked_or(upstream_failure_text(request_.route, status, reason), key,
                                        upstream_failure_text(request_.route, status, "[REDACTED]"));
  const std::string masked_detail = detail ? masked_or(*detail, key, "") : std::string();
  const bool error_sent =
      co_await send(
          frame_text(error_chunk(*clock_, request_.route.model, status, message, masked_detail)));
  bool done_sent = false;
  if (error_sent) done_sent = co_await send(std::string(kDoneFrame));
  log::info(kServeApiTarget, "serve-api error frame emitted",
            {{"request_id", json::Value(request_.request_id)},
             {"provider", json::Value(request_.route.provider)},
             {"status", json::Value(static_cast<uint64_t>(status))},
             {"error_frame_sent", json::Value(error_sent)},
             {"done_frame_sent", json::Value(done_sent)}});
}

void Relay::log_complete(unsigned status, const std::optional<std::string>& finish_reason) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  log::info(kServeApiTarget, "serve-api request complete",
            {{"request_id", json::Value(request_.request_id)},
             {"provider", json::Value(request_.route.provider)},
             {"route", json::Value(std::string(route_choice_label(request_.route_choice)))},
             {"status", json::Value(static_cast<uint64_t>(status))},
             {"duration_ms", json::Value(static_cast<uint64_t>(elapsed.count()))},
             {"bytes", json::Value(counters_.bytes)},
             {"chunks", json::Value(counters_.chunks)},
             {"finish_reason", json::Value(finish_reason.value_or("none"))}});
}

asio::awaitable<bool> Relay::translate(const SseEvent& event) {
  auto actions = upstream_event_actions(event, request_.anthropic, request_.route.provider, state_);
  if (!actions) {
    co_await fail(502, actions.error(), std::nullopt);
    co_return false;
  }
  for (TranslateAction& action : *actions) {
    if (auto* text = std::get_if<TextAction>(&action)) {
      if (!co_await send(content_frames_.frame(text->text))) {
        co_return false;
      }
    } else if (auto* finish = std::get_if<FinishAction>(&action)) {
      state_.done = true;
      if (finish->reason) state_.finish_reason = finish->reason;
      if (!co_await send(
              frame_text(final_chunk(*clock_, request_.route.model, state_.finish_reason)))) {
        co_return false;
      }
      if (!co_await send(std::string(kDoneFrame))) co_return false;
    } else if (auto* failure = std::get_if<FailAction>(&action)) {
      co_await fail(502, failure->message, failure->error_type);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<std::optional<UpstreamUrl>> Relay::connect(SteadyTime request_deadline) {
  auto url = parse_upstream_url(request_.route.endpoint);
  if (!url) {
    co_await end_with(502, "upstream request failed", url.error());
    co_return std::nullopt;
  }
  if (request_.route.send_key && !is_visible_ascii(request_.route.key)) {
    co_await end_with(502, "upstream request failed", std::string("the key is not a valid header value"));
    co_return std::nullopt;
  }

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A numeric address (the usual loopback override) needs no trip through the resolver.
  const auto numeric = asio::ip::make_address(url->host, ec);
  if (!ec) {
    endpoints.emplace_back(numeric, url->port_number);
  } else {
    ec = {};
    tcp::resolver resolver(io_);
    auto results =
        co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(use_awaitable, ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (ec) {
    co_await end_with(502, "upstream request failed", ec.message());
    co_return std::nullopt;
  }
  if (std::chrono::steady_clock::now() >= request_deadline) {
    co_await end_with(504, "upstream request timed out", std::nullopt);
    co_return std::nullopt;
  }
  // Each address in turn, all of them under the connect limit and the request limit.
  const SteadyTime connect_deadline = deadline_after(client_.connect_timeout);
  ec = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    socket_.open(endpoint.protocol(), ec);
    if (ec) continue;
    deadline_.expires_at(std::min(connect_deadline, request_deadline));
    co_await socket_.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
    settle(ec);
    if (!ec || ec == asio::error::timed_out) break;
  }
  if (ec) {
    if (ec == asio::error::timed_out && request_deadline <= connect_deadline) {
      co_await end_with(504, "upstream request timed out", std::nullopt);
    } else {
      // Built apart from the co_await: g++ 12 destroys a class temporary chosen by `?:` inside
      // an expression that awaits twice.
      std::string detail = ec.message();
      if (ec == asio::error::timed_out) detail = "connection timed out";
      co_await end_with(502, "upstream request failed", std::move(detail));
    }
    co_return std::nullopt;
  }
  socket_.set_option(tcp::no_delay(true), ec);

  if (url->https) {
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), client_.tls->context);
    if (!SSL_set_tlsext_host_name(tls_->native_handle(), url->host.c_str())) {
      co_await end_with(502, "upstream request failed", std::string("TLS server name could not be set"));
      co_return std::nullopt;
    }
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_verify_callback(asio::ssl::host_name_verification(url->host));
    deadline_.expires_at(request_deadline);
    co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(use_awaitable, ec));
    settle(ec);
    if (ec) {
      co_await end_with_request_error(ec);
      co_return std::nullopt;
    }
  }
  co_return std::move(*url);
}

asio::awaitable<bool> Relay::send_request(const UpstreamUrl& url, SteadyTime request_deadline) {
  boost::system::error_code ec;
  std::string head = "POST " + url.target + " HTTP/1.1\r\nHost: " + url.host_header +
                     "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n";
  const auto style = request_.anthropic ? core::ApiStyle::AnthropicMessages : core::ApiStyle::OpenAiChat;
  for (const core::HeaderField& h : core::provider_request_headers(
           style, request_.route.send_key ? std::optional<std::string_view>(request_.route.key)
                                          : std::nullopt)) {
    head += h.name + ": " + h.value + "\r\n";
  }
  {
    // Moved out and scoped: neither the request's tree nor its text is kept for the life of
    // the stream (a long conversation can weigh hundreds of kilobytes).
    const std::string body = json::write(json::Value(std::move(request_.body)));
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    head += body;
  }

  deadline_.expires_at(request_deadline);
  co_await write_all(asio::buffer(head), ec);
  settle(ec);
  // The request, key included, is not needed any more.
  std::fill(head.begin(), head.end(), '\0');
  head = {};
  if (ec) {
    co_await end_with_request_error(ec);
    co_return false;
  }

  auto new_parser = [this] {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // The event buffer below has its own bound. (Beast 1.74 mishandles boost::none here.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
  };
  new_parser();
  while (!ec) {
    if (buffer_.size() > 0) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
      if (parser_->is_header_done()) {
        // An interim answer (100 Continue, 103 Early Hints) comes before the final one, which
        // is read after it; 101 would switch protocols and is final (an error here).
        const unsigned status = parser_->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        new_parser();
        continue;
      }
    }
    deadline_.expires_at(request_deadline);
    size_t got = 0;
    if (tls_) got = co_await tls_->async_read_some(buffer_.prepare(read_size()), asio::redirect_error(use_awaitable, ec));
    else got = co_await socket_.async_read_some(buffer_.prepare(read_size()), asio::redirect_error(use_awaitable, ec));
    settle(ec);
    if (ec == asio::error::eof) {
      ec = parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (!ec) buffer_.commit(got);
  }
  if (ec) {
    co_await end_with_request_error(ec);
    co_return false;
  }
  parser_->eager(true);
  co_return true;
}

asio::awaitable<void> Relay::relay_error_status(unsigned status) {
  boost::system::error_code ec;
  if (body_is_encoded()) {
    // A compressed body cannot be searched for the key as it is sent: it is not quoted.
    co_await fail(status, "upstream returned an error status", std::string(kUpstreamErrorStatus));
    log_complete(status, std::nullopt);
    co_return;
  }
  {
    // The error body is bounded in size and time; only its start is quoted. A key that
    // begins within the bound is still read whole, so that it is masked whole.
    const size_t limit = kErrorBodyLimit + utf8::trim(request_.route.key).size();
    std::string error_body;
    bool readable = true;
    const SteadyTime body_deadline = deadline_after(request_.upstream_request_timeout);
    while (error_body.size() < limit) {
      const size_t n = co_await read_piece(body_deadline, error_body, limit - error_body.size(), ec);
      if (ec) {
        readable = false;
        break;
      }
      if (n == 0) break;
    }
    // A body that ended early (the connection closed before its length, or time ran out) may
    // stop inside a quoted key; it is not quoted at all.
    const std::string detail = readable ? upstream_error_detail(error_body, request_.route.key)
                                        : std::string(kUpstreamErrorStatus);
    co_await fail(status, "upstream returned an error status", detail);
    log_complete(status, std::nullopt);
  }
}

asio::awaitable<void> Relay::relay_response() {
  const unsigned status = parser_->get().result_int();
  if (status < 200 || status > 299) {
    co_await relay_error_status(status);
    co_return;
  }
  if (!is_event_stream()) {
    co_await end_with(502, "upstream response was not SSE",
                      upstream_failure_text(request_.route, 502, "upstream response was not SSE"));
    co_return;
  }
  boost::system::error_code ec;
  const SteadyTime total_deadline = deadline_after(request_.total_stream_timeout);
  SteadyTime next_event_deadline = deadline_after(request_.first_frame_timeout);
  std::string events;
  while (true) {
    const SteadyTime deadline = std::min(total_deadline, next_event_deadline);
    if (std::chrono::steady_clock::now() >= deadline) {
      co_await end_with(504, "stream timed out waiting for provider frame", std::nullopt);
      co_return;
    }
    const size_t n = co_await read_piece(deadline, events, kMaxSseEventBytes + 1, ec);
    if (ec) {
      if (ec == asio::error::timed_out) co_await end_with(504, "stream timed out waiting for provider frame", std::nullopt);
      else co_await end_with(502, "stream read failed", std::nullopt);
      co_return;
    }
    if (!co_await relay_events(events, n == 0, next_event_deadline)) co_return;
    // A stream that trickles (its reads still at their first size) keeps no buffer while it
    // waits for the next piece; a fast one keeps its buffers for the next burst.
    if (body_read_room_ == kFirstBodyReadRoom) {
      if (events.empty()) events.shrink_to_fit();
      // What is left is at most the end of a chunk.
      if (buffer_.size() <= 16) buffer_.shrink_to_fit();
    }
  }
}

bool Relay::body_is_encoded() const {
  const auto fields = parser_->get().equal_range(http::field::content_encoding);
  for (auto it = fields.first; it != fields.second; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    size_t start = 0;
    while (start <= value.size()) {
      const size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view coding = utf8::trim_ascii(value.substr(start, comma - start));
      if (!coding.empty() && !utf8::ascii_iequals(coding, "identity")) return true;
      start = comma + 1;
    }
  }
  return false;
}

bool Relay::is_event_stream() const {
  const auto field = parser_->get()[http::field::content_type];
  const std::string_view content_type(field.data(), field.size());
  return is_visible_ascii(content_type) && content_type.find("text/event-stream") != std::string_view::npos;
}

asio::awaitable<bool> Relay::relay_events(std::string& events, bool at_end, SteadyTime& next_event_deadline) {
  SseSplit split = split_sse_events(events, at_end);
  if (split.block_completed) next_event_deadline = deadline_after(request_.idle_frame_timeout);
  for (const SseEvent& event : split.events) {
    if (!co_await translate(event)) {
      log_complete(502, state_.finish_reason);
      co_return false;
    }
  }
  if (!state_.done && at_end) {
    // The body ended without a terminal event: close the stream as a normal end.
    co_await send(frame_text(final_chunk(*clock_, request_.route.model, state_.finish_reason)));
    co_await send(std::string(kDoneFrame));
  }
  if (state_.done || at_end) {
    log_complete(200, state_.finish_reason);
    co_return false;
  }
  if (events.size() > kMaxSseEventBytes) {
    co_await end_with(502, "upstream event exceeded 1 MiB without an end", std::nullopt);
    co_return false;
  }
  co_return true;
}

// The relay is made before the coroutine, so that its frame holds a pointer rather than the
// relay and the moved-from arguments that built it.
asio::awaitable<void> relay_stream(std::unique_ptr<Relay> relay, SteadyTime request_deadline,
                                   http_server::EventStream stream, StreamPermit permit) {
  bool sent = false;
  if (std::optional<UpstreamUrl> url = co_await relay->connect(request_deadline)) {
    sent = co_await relay->send_request(*url, request_deadline);
  }
  // Each step's frame is gone before the next begins: only the last stays for the stream.
  if (sent) co_await relay->relay_response();
  relay.reset();
  stream.finish();
  permit.release();
}

}  // namespace

void open_upstream_stream(PreparedUpstreamRequest request, http_server::EventStream stream,
                          StreamPermit permit, UpstreamClient client,
                          std::shared_ptr<const time::Clock> clock) {
  asio::io_context& io = stream.io_context();
  const SteadyTime request_deadline = deadline_after(request.upstream_request_timeout);
  auto relay = std::make_unique<Relay>(std::move(request), stream, std::move(client), std::move(clock));
  asio::co_spawn(io, relay_stream(std::move(relay), request_deadline, std::move(stream), std::move(permit)),
                 asio::detached);
}

}  // namespace kibo::runner
