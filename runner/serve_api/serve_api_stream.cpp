#include "runner/serve_api/serve_api_stream.h"

// g++ 12 misreads Boost.Asio's recycling allocator for coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/request_headers.h"
#include "crypto/random.h"

namespace kibo::runner {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// now + d without running past the end of the clock (limits may be set to years).
SteadyTime deadline_after(std::chrono::steady_clock::duration d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (d <= std::chrono::steady_clock::duration::zero()) return now;
  if (d > SteadyTime::max() - now) return SteadyTime::max();
  return now + d;
}

std::string hex_of(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::array<uint8_t, 16> uuid_v4_bytes(bool from_os) {
  std::array<uint8_t, 16> b{};
  if (from_os && crypto::fill_random(b)) {
    // filled by the operating system
  } else {
    // Frame ids only need to be fresh, not secret: a per-thread generator seeded once.
    thread_local std::mt19937_64 generator = [] {
      std::array<uint8_t, 8> seed{};
      (void)crypto::fill_random(seed);
      uint64_t s = 0;
      for (uint8_t x : seed) s = (s << 8) | x;
      return std::mt19937_64(
          s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }();
    const uint64_t hi = generator();
    const uint64_t lo = generator();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(hi >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

json::Value chunk_object(const time::Clock& clock, std::string_view model, json::Object delta,
                         json::Value finish_reason) {
  json::Object choice;
  choice.push_back("delta", json::Value(std::move(delta)));
  choice.push_back("finish_reason", std::move(finish_reason));
  choice.push_back("index", json::Value(0));
  json::Array choices;
  choices.push_back(json::Value(std::move(choice)));
  json::Object chunk;
  chunk.push_back("choices", json::Value(std::move(choices)));
  chunk.push_back("created", json::Value(static_cast<int64_t>(clock.now().seconds)));
  chunk.push_back("id", json::Value(new_chunk_id()));
  chunk.push_back("model", json::Value(std::string(model)));
  chunk.push_back("object", json::Value("chat.completion.chunk"));
  return json::Value(std::move(chunk));
}

std::string anthropic_finish_reason(const std::string& stop_reason) {
  if (stop_reason == "end_turn") return "stop";
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  return stop_reason;
}

std::string malformed(std::string_view provider) {
  return std::string(provider) + " stream frame was malformed";
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

}  // namespace

// ---------------------------------------------------------------- server-sent events

SseSplit split_sse_events(std::string& buffer, bool at_end) {
  SseSplit out;
  size_t start = 0;
  while (start < buffer.size()) {
    const size_t lf = buffer.find("\n\n", start);
    const size_t crlf = buffer.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    size_t end;
    size_t separator;
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      separator = 4;
    } else {
      end = lf;
      separator = 2;
    }
    out.block_completed = true;
    if (auto event = parse_sse_event(std::string_view(buffer).substr(start, end - start))) {
      out.events.push_back(std::move(*event));
    }
    start = end + separator;
  }
  buffer.erase(0, start);
  if (at_end && !buffer.empty()) {
    if (auto event = parse_sse_event(buffer)) out.events.push_back(std::move(*event));
    buffer.clear();
  }
  return out;
}

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  if (!utf8::is_valid(block)) return std::nullopt;
  SseEvent event;
  bool has_data = false;
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    std::string_view name = line;
    std::string_view value;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "event") {
      event.event = std::string(value);
    } else if (name == "data") {
      if (has_data) event.data.push_back('\n');
      event.data.append(value);
      has_data = true;
    }
  }
  if (!has_data) return std::nullopt;
  return event;
}

// ---------------------------------------------------------------- translation

Result<std::vector<TranslateAction>> upstream_event_actions(const SseEvent& event, bool anthropic,
                                                            std::string_view provider,
                                                            StreamState& state) {
  std::vector<TranslateAction> actions;
  if (state.done) return actions;
  const json::ParseOptions options{.max_depth = 127, .duplicate_keys = json::DuplicateKeys::LastWins};

  if (!anthropic) {
    if (utf8::trim_ascii(event.data) == "[DONE]") {
      state.done = true;
      actions.push_back(FinishAction{state.finish_reason});
      return actions;
    }
    auto parsed = json::parse(event.data, options);
    if (!parsed) return err(malformed(provider));
    const json::Value* choices = parsed->find("choices");
    if (choices == nullptr || !choices->is_array()) return err(malformed(provider));
    if (choices->as_array().empty()) return actions;
    const json::Value& first = choices->as_array().front();
    if (const json::Value* delta = first.find("delta")) {
      if (const std::string* content = delta->find("content") ? delta->find("content")->get_string()
                                                              : nullptr;
          content != nullptr && !content->empty()) {
        actions.push_back(TextAction{*content});
      }
    }
    if (const json::Value* reason = first.find("finish_reason");
        reason != nullptr && reason->is_string()) {
      state.finish_reason = reason->as_string();
      state.done = true;
      actions.push_back(FinishAction{reason->as_string()});
    }
    return actions;
  }

  auto parsed = json::parse(event.data, options);
  if (!parsed) return err(malformed(provider));
  const json::Value* type_value = parsed->find("type");
  if (type_value == nullptr || !type_value->is_string()) return err(malformed(provider));
  const std::string& type = type_value->as_string();
  if (type == "content_block_delta") {
    const json::Value* delta = parsed->find("delta");
    if (delta != nullptr && delta->is_object()) {
      const json::Value* delta_type = delta->find("type");
      const json::Value* text = delta->find("text");
      if (delta_type != nullptr && delta_type->is_string() &&
          delta_type->as_string() == "text_delta" && text != nullptr && text->is_string() &&
          !text->as_string().empty()) {
        actions.push_back(TextAction{text->as_string()});
      }
    }
  } else if (type == "message_delta") {
    const json::Value* delta = parsed->find("delta");
    const json::Value* stop = delta != nullptr ? delta->find("stop_reason") : nullptr;
    if (stop != nullptr && stop->is_string()) {
      state.finish_reason = anthropic_finish_reason(stop->as_string());
    }
  } else if (type == "message_stop") {
    state.done = true;
    actions.push_back(FinishAction{state.finish_reason.value_or("stop")});
  } else if (type == "error") {
    state.done = true;
    state.finish_reason = "error";
    FailAction fail{"upstream mid-stream error", std::nullopt};
    if (const json::Value* error = parsed->find("error")) {
      if (const json::Value* message = error->find("message"); message && message->is_string()) {
        fail.message = message->as_string();
      }
      if (const json::Value* etype = error->find("type"); etype && etype->is_string()) {
        fail.error_type = etype->as_string();
      }
    }
    actions.push_back(std::move(fail));
  }
  return actions;
}

// ---------------------------------------------------------------- frames

std::string frame_text(const json::Value& object) {
  std::string out = "data: ";
  json::write_to(out, object, json::WriteOptions{.sort_keys = true});
  out += "\n\n";
  return out;
}

json::Value content_chunk(const time::Clock& clock, std::string_view model, std::string_view text) {
  json::Object delta;
  delta.push_back("content", json::Value(std::string(text)));
  return chunk_object(clock, model, std::move(delta), json::Value());
}

ContentFrames::ContentFrames(const time::Clock& clock, std::string_view model) : clock_(&clock) {
  suffix_ = ",\"model\":";
  json::write_string(suffix_, model);
  suffix_ += ",\"object\":\"chat.completion.chunk\"}\n\n";
}

std::string ContentFrames::frame(std::string_view text) const {
  static constexpr std::string_view kPrefix = "data: {\"choices\":[{\"delta\":{\"content\":";
  static constexpr std::string_view kAfterText = "},\"finish_reason\":null,\"index\":0}],\"created\":";
  std::string out;
  out.reserve(kPrefix.size() + text.size() + 16 + kAfterText.size() + 80 + suffix_.size());
  out += kPrefix;
  json::write_string(out, text);
  out += kAfterText;
  char created[24];
  const auto end = std::to_chars(created, created + sizeof created,
                                 static_cast<int64_t>(clock_->now().seconds)).ptr;
  out.append(created, end);
  out += ",\"id\":\"";
  out += new_chunk_id();
  out += '"';
  out += suffix_;
  return out;
}

json::Value final_chunk(const time::Clock& clock, std::string_view model,
                        const std::optional<std::string>& reason) {
  return chunk_object(clock, model, json::Object(), json::Value(reason.value_or("stop")));
}

json::Value error_chunk(const time::Clock& clock, std::string_view model, unsigned status,
                        std::string_view message, std::string_view detail) {
  json::Value chunk = chunk_object(clock, model, json::Object(),
                                   json::Value("error_" + std::to_string(status)));
  json::Object error;
  error.push_back("code", json::Value(static_cast<uint64_t>(status)));
  error.push_back("detail", json::Value(std::string(detail)));
  error.push_back("message", json::Value(std::string(message)));
  error.push_back("type", json::Value("upstream_error"));
  chunk.as_object().set("error", json::Value(std::move(error)));
  return chunk;
}

std::string upstream_failure_text(const UpstreamRoute& route, unsigned status,
                                  std::string_view detail) {
  return route.provider + " via " + route.env_var + " returned HTTP " + std::to_string(status) +
         ": " + std::string(detail);
}

std::string mask_key(std::string_view text, std::string_view key) {
  const std::string_view k = utf8::trim(key);
  if (k.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(k, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "[REDACTED]";
    pos = hit + k.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string upstream_error_detail(std::string_view body) {
  std::string detail;
  auto parsed = json::parse(body, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::LastWins});
  if (parsed && parsed->is_object()) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->is_object()) {
      if (const json::Value* m = error->find("message"); m && m->is_string()) {
        detail = std::string(utf8::trim(m->as_string()));
      }
    }
    if (detail.empty()) {
      if (const json::Value* m = parsed->find("message"); m && m->is_string()) {
        detail = std::string(utf8::trim(m->as_string()));
      }
    }
  }
  if (detail.empty()) detail = utf8::to_valid_lossy(utf8::trim(body));
  if (detail.empty()) return "upstream returned an error status";
  return utf8::truncate_scalars(detail, 512, "");
}

std::string new_chunk_id() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto b = uuid_v4_bytes(false);
  // "chatcmpl-" and the 8-4-4-4-12 form, written in place.
  std::string out = "chatcmpl-";
  out.reserve(9 + 36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

std::string new_request_id() {
  const auto b = uuid_v4_bytes(true);
  return "req_" + hex_of(b.data(), b.size());
}

// ---------------------------------------------------------------- the frame queue

FrameQueue::FrameQueue(const asio::any_io_executor& executor)
    : reader_wake_(executor), writer_wake_(executor) {}

asio::awaitable<bool> FrameQueue::push(std::string frame,
                                       std::chrono::steady_clock::duration limit) {
  const SteadyTime deadline = deadline_after(limit);
  while (true) {
    if (abandoned_) co_return false;
    if (frames_.size() < kCapacity) {
      frames_.push_back(std::move(frame));
      reader_wake_.cancel();
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    writer_wake_.expires_at(deadline);
    boost::system::error_code ec;
    co_await writer_wake_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<bool> FrameQueue::pop_all(std::vector<std::string>& out) {
  while (true) {
    if (!frames_.empty()) {
      out.clear();
      out.swap(frames_);
      writer_wake_.cancel();
      co_return true;
    }
    if (writer_done_ || abandoned_) co_return false;
    reader_wake_.expires_at(SteadyTime::max());
    boost::system::error_code ec;
    co_await reader_wake_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

void FrameQueue::finish_writing() {
  writer_done_ = true;
  reader_wake_.cancel();
}

void FrameQueue::abandon() {
  abandoned_ = true;
  frames_.clear();
  writer_wake_.cancel();
  reader_wake_.cancel();
}

// ---------------------------------------------------------------- the lazy deadline

LazyDeadline::LazyDeadline(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor)) {
  state_->on_expiry = std::move(on_expiry);
}

LazyDeadline::~LazyDeadline() {
  state_->stopped = true;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

void LazyDeadline::expires_after(std::chrono::steady_clock::duration limit) {
  expires_at(deadline_after(limit));
}

void LazyDeadline::expires_at(SteadyTime deadline) {
  State& s = *state_;
  s.deadline = deadline;
  s.expired = false;
  if (deadline == SteadyTime::max()) return;
  // A later limit waits for the armed wake-up; only an earlier one needs the timer moved.
  if (!s.waiting || deadline < s.armed) arm(state_, deadline);
}

void LazyDeadline::arm(const std::shared_ptr<State>& state, SteadyTime at) {
  state->armed = at;
  state->waiting = true;
  const uint64_t generation = ++state->generation;
  state->timer.expires_at(at);
  state->timer.async_wait(
      [state, generation](const boost::system::error_code&) { wake(state, generation); });
}

void LazyDeadline::wake(const std::shared_ptr<State>& state, uint64_t generation) {
  if (state->stopped || generation != state->generation) return;
  state->waiting = false;
  if (state->deadline == SteadyTime::max()) return;
  if (std::chrono::steady_clock::now() < state->deadline) {
    arm(state, state->deadline);
    return;
  }
  state->expired = true;
  state->deadline = SteadyTime::max();
  if (state->on_expiry) state->on_expiry();
}

// ---------------------------------------------------------------- permits

bool StreamPermits::try_take() {
  uint64_t current = free_.load(std::memory_order_acquire);
  while (current > 0) {
    if (free_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

StreamPermit& StreamPermit::operator=(StreamPermit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void StreamPermit::release() {
  if (pool_) {
    pool_->give_back();
    pool_.reset();
  }
}

Result<UpstreamClient> make_upstream_client(std::chrono::seconds connect_timeout) {
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    return UpstreamClient{std::move(tls), connect_timeout};
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// ---------------------------------------------------------------- the relay

namespace {

// An upstream address split for the connection.
struct UpstreamUrl {
  bool https = false;
  std::string host;  // without brackets
  std::string port;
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
  out.port = std::to_string(*parsed->effective_port());
  out.host_header = url::host_in_url(authority.host);
  if (authority.port) out.host_header += ":" + std::to_string(*authority.port);
  out.target = parsed->path.empty() || parsed->path.front() != '/' ? "/" + parsed->path : parsed->path;
  if (parsed->query) out.target += "?" + *parsed->query;
  return out;
}

class Relay {
 public:
  Relay(PreparedUpstreamRequest request, std::shared_ptr<FrameQueue> queue, UpstreamClient client,
        std::shared_ptr<const time::Clock> clock)
      : request_(std::move(request)), queue_(std::move(queue)), client_(std::move(client)),
        clock_(std::move(clock)), started_(std::chrono::steady_clock::now()),
        content_frames_(*clock_, request_.route.model) {}

  asio::awaitable<void> run();

 private:
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, SteadyTime request_deadline);

  asio::awaitable<bool> send(std::string frame);
  asio::awaitable<void> fail(unsigned status, std::string_view reason,
                             std::optional<std::string> detail);
  // Carries out one event's actions; false when the relay must stop.
  asio::awaitable<bool> translate(const SseEvent& event);
  void log_complete(unsigned status, const std::optional<std::string>& finish_reason);

  beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
  beast::tcp_stream& lowest(beast::ssl_stream<beast::tcp_stream>& s) {
    return beast::get_lowest_layer(s);
  }

  PreparedUpstreamRequest request_;
  std::shared_ptr<FrameQueue> queue_;
  UpstreamClient client_;
  std::shared_ptr<const time::Clock> clock_;
  SteadyTime started_;
  StreamState state_;
  RelayCounters counters_;
  bool stopped_by_translation_ = false;
  ContentFrames content_frames_;
};

asio::awaitable<bool> Relay::send(std::string frame) {
  const size_t size = frame.size();
  const bool delivered = co_await queue_->push(std::move(frame), request_.downstream_send_timeout);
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
  const std::string message = mask_key(upstream_failure_text(request_.route, status, reason), key);
  const std::string masked_detail = detail ? mask_key(*detail, key) : std::string();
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

asio::awaitable<void> Relay::run() {
  const SteadyTime request_deadline = deadline_after(request_.upstream_request_timeout);
  auto url = parse_upstream_url(request_.route.endpoint);
  if (!url) {
    co_await fail(502, "upstream request failed", url.error());
    log_complete(502, std::nullopt);
    co_return;
  }
  if (request_.route.send_key && !is_visible_ascii(request_.route.key)) {
    co_await fail(502, "upstream request failed", std::string("the key is not a valid header value"));
    log_complete(502, std::nullopt);
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A numeric address (the usual loopback override) needs no trip through the resolver.
  const auto numeric = asio::ip::make_address(url->host, ec);
  const auto port_number = static_cast<uint16_t>(std::strtoul(url->port.c_str(), nullptr, 10));
  if (!ec) {
    endpoints.emplace_back(numeric, port_number);
  } else {
    ec = {};
    tcp::resolver resolver(executor);
    auto results =
        co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(use_awaitable, ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (ec) {
    co_await fail(502, "upstream request failed", ec.message());
    log_complete(502, std::nullopt);
    co_return;
  }
  if (std::chrono::steady_clock::now() >= request_deadline) {
    co_await fail(504, "upstream request timed out", std::nullopt);
    log_complete(504, std::nullopt);
    co_return;
  }
  beast::tcp_stream tcp_stream(executor);
  const SteadyTime connect_deadline = deadline_after(client_.connect_timeout);
  tcp_stream.expires_at(std::min(connect_deadline, request_deadline));
  co_await tcp_stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (ec == beast::error::timeout && request_deadline <= connect_deadline) {
      co_await fail(504, "upstream request timed out", std::nullopt);
      log_complete(504, std::nullopt);
    } else {
      co_await fail(502, "upstream request failed",
                    ec == beast::error::timeout ? std::string("connection timed out") : ec.message());
      log_complete(502, std::nullopt);
    }
    co_return;
  }
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);

  if (!url->https) {
    co_await exchange(tcp_stream, request_deadline);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *client_.tls);
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str())) {
    co_await fail(502, "upstream request failed", std::string("TLS server name could not be set"));
    log_complete(502, std::nullopt);
    co_return;
  }
  tls_stream.set_verify_mode(asio::ssl::verify_peer);
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
  beast::get_lowest_layer(tls_stream).expires_at(request_deadline);
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (ec == beast::error::timeout) {
      co_await fail(504, "upstream request timed out", std::nullopt);
      log_complete(504, std::nullopt);
    } else {
      co_await fail(502, "upstream request failed", ec.message());
      log_complete(502, std::nullopt);
    }
    co_return;
  }
  co_await exchange(tls_stream, request_deadline);
}

template <class Stream>
asio::awaitable<void> Relay::exchange(Stream& stream, SteadyTime request_deadline) {
  boost::system::error_code ec;
  const UpstreamUrl url = *parse_upstream_url(request_.route.endpoint);

  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "text/event-stream");
  const auto style = request_.anthropic ? core::ApiStyle::AnthropicMessages : core::ApiStyle::OpenAiChat;
  for (const core::HeaderField& h : core::provider_request_headers(
           style, request_.route.send_key ? std::optional<std::string_view>(request_.route.key)
                                          : std::nullopt)) {
    req.set(h.name, h.value);
  }
  req.body() = json::write(json::Value(request_.body));
  req.prepare_payload();

  // From here on the limits are kept by one deadline for the whole exchange rather than by a
  // timer armed for every read; on expiry it closes the socket, as the stream's own limit did.
  lowest(stream).expires_never();
  LazyDeadline deadline(lowest(stream).get_executor(), [this, &stream] {
    boost::system::error_code ignored;
    lowest(stream).socket().close(ignored);
  });
  // After each operation: a passed limit is the operation's outcome.
  auto settle = [&] {
    if (deadline.expired()) ec = beast::error::timeout;
    deadline.expires_never();
  };

  deadline.expires_at(request_deadline);
  co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
  settle();
  // The request, key included, is not needed any more.
  req = {};
  auto failed_request = [&]() -> asio::awaitable<void> {
    if (ec == beast::error::timeout) {
      co_await fail(504, "upstream request timed out", std::nullopt);
      log_complete(504, std::nullopt);
    } else {
      co_await fail(502, "upstream request failed", ec.message());
      log_complete(502, std::nullopt);
    }
  };
  if (ec) {
    co_await failed_request();
    co_return;
  }

  beast::flat_buffer buffer(256 * 1024);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  // The event buffer below has its own bound. (Beast 1.74 mishandles boost::none here.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  deadline.expires_at(request_deadline);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  settle();
  if (ec) {
    co_await failed_request();
    co_return;
  }

  std::array<char, 16 * 1024> piece;
  // Reads the next piece of the body; the bytes read, or an error in ec. Zero at the end.
  auto read_piece = [&](SteadyTime until) -> asio::awaitable<size_t> {
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      // Bytes already received are parsed without a trip through the event loop, so that the
      // frames of a whole burst are queued before the response gets to write: one write for
      // the burst rather than one per frame.
      if (buffer.size() > 0) {
        const size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) co_return 0;
        const size_t n = piece.size() - parser.get().body().size;
        if (n > 0) co_return n;
        if (used > 0) continue;
      }
      deadline.expires_at(until);
      co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      settle();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return 0;
      const size_t n = piece.size() - parser.get().body().size;
      if (n > 0) co_return n;
    }
    co_return 0;
  };

  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    // The error body is bounded in size and time; only its start is quoted.
    constexpr size_t kErrorBodyLimit = 64 * 1024;
    std::string body;
    bool readable = true;
    const SteadyTime body_deadline = deadline_after(request_.upstream_request_timeout);
    while (body.size() < kErrorBodyLimit) {
      const size_t n = co_await read_piece(body_deadline);
      if (ec) {
        readable = false;
        break;
      }
      if (n == 0) break;
      body.append(piece.data(), std::min(n, kErrorBodyLimit - body.size()));
    }
    const std::string detail =
        readable || !body.empty() ? upstream_error_detail(body) : "upstream returned an error status";
    co_await fail(status, "upstream returned an error status", detail);
    log_complete(status, std::nullopt);
    co_return;
  }

  std::string content_type(parser.get()[http::field::content_type]);
  if (!is_visible_ascii(content_type)) content_type.clear();
  if (content_type.find("text/event-stream") == std::string::npos) {
    co_await fail(502, "upstream response was not SSE",
                  upstream_failure_text(request_.route, 502, "upstream response was not SSE"));
    log_complete(502, std::nullopt);
    co_return;
  }

  const SteadyTime total_deadline = deadline_after(request_.total_stream_timeout);
  SteadyTime next_event_deadline = deadline_after(request_.first_frame_timeout);
  std::string events;
  while (true) {
    const SteadyTime deadline = std::min(total_deadline, next_event_deadline);
    if (std::chrono::steady_clock::now() >= deadline) {
      co_await fail(504, "stream timed out waiting for provider frame", std::nullopt);
      log_complete(504, std::nullopt);
      co_return;
    }
    const size_t n = co_await read_piece(deadline);
    if (ec) {
      if (ec == beast::error::timeout) {
        co_await fail(504, "stream timed out waiting for provider frame", std::nullopt);
        log_complete(504, std::nullopt);
      } else {
        co_await fail(502, "stream read failed", std::nullopt);
        log_complete(502, std::nullopt);
      }
      co_return;
    }
    const bool at_end = n == 0;
    events.append(piece.data(), n);
    SseSplit split = split_sse_events(events, at_end);
    if (split.block_completed) next_event_deadline = deadline_after(request_.idle_frame_timeout);
    for (const SseEvent& event : split.events) {
      if (!co_await translate(event)) {
        log_complete(502, state_.finish_reason);
        co_return;
      }
    }
    if (state_.done) break;
    if (at_end) {
      // The body ended without a terminal event: close the stream as a normal end.
      co_await send(frame_text(final_chunk(*clock_, request_.route.model, state_.finish_reason)));
      co_await send(std::string(kDoneFrame));
      break;
    }
    if (events.size() > kMaxSseEventBytes) {
      co_await fail(502, "upstream event exceeded 1 MiB without an end", std::nullopt);
      log_complete(502, std::nullopt);
      co_return;
    }
  }
  log_complete(200, state_.finish_reason);
}

}  // namespace

asio::awaitable<void> open_upstream_stream(PreparedUpstreamRequest request,
                                           std::shared_ptr<FrameQueue> queue, StreamPermit permit,
                                           UpstreamClient client,
                                           std::shared_ptr<const time::Clock> clock) {
  {
    Relay relay(std::move(request), queue, std::move(client), std::move(clock));
    co_await relay.run();
  }
  queue->finish_writing();
  permit.release();
}

}  // namespace kibo::runner
