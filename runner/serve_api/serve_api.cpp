#include "runner/serve_api/serve_api.h"

// g++ 12 misreads Boost.Asio's recycling allocator for coroutine frames as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/key_destination.h"
#include "crypto/hash.h"
#include "core/llm_client/model_catalog.h"
#include "core/settings/settings.h"
#include "runner/keys/probe_provider.h"

namespace kibo::runner {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// ---------------------------------------------------------------- providers

std::string ServeApiError::message() const {
  switch (kind) {
    case Kind::Other: return value;
    case Kind::UnsupportedProvider: return "unsupported provider: " + value;
    case Kind::ResponsesOnly:
      return value + " speaks only the Responses API, which serve-api does not translate";
    case Kind::NoUsableRoute: return "no usable route: " + value;
    case Kind::MalformedFrame: return value + " stream frame was malformed";
  }
  return value;
}

namespace {

class SettingsProviders final : public ServeApiProviders {
 public:
  SettingsProviders(platform::Context context, core::ModelAccessServices services,
                    std::filesystem::path root)
      : context_(std::move(context)), services_(std::move(services)), root_(std::move(root)) {}

  std::vector<std::string> provider_ids() const override {
    return core::serve_api_provider_ids(root_);
  }
  Result<core::ServeApiProviderRoute, core::ServeApiRouteError> provider_route(
      std::string_view name) const override {
    return core::serve_api_provider_route(context_, root_, name);
  }
  std::optional<core::ResolvedKey> resolve_key(
      const core::ServeApiProviderRoute& route) const override {
    return core::resolve_serve_api_key(context_, services_, root_, route);
  }
  bool catalog_carries(std::string_view provider, std::string_view model) const override {
    return core::provider_for_catalog_model(context_, {std::string(provider)}, root_, model)
        .has_value();
  }
  std::vector<std::string> fallback_order() const override {
    return core::provider_fallback_order(root_);
  }

 private:
  platform::Context context_;
  core::ModelAccessServices services_;
  std::filesystem::path root_;
};

}  // namespace

bool ServeApiProviders::is_known_provider(std::string_view name) const {
  const std::string id = core::normalize_provider_id(name);
  for (const std::string& known : provider_ids()) {
    if (known == id) return true;
  }
  return false;
}

bool ServeApiProviders::has_usable_key(std::string_view name) const {
  auto route = provider_route(name);
  return route && resolve_key(*route).has_value();
}

std::shared_ptr<ServeApiProviders> settings_serve_api_providers(
    const platform::Context& context, core::ModelAccessServices services,
    std::filesystem::path config_dir) {
  return std::make_shared<SettingsProviders>(context, std::move(services), std::move(config_dir));
}

// ---------------------------------------------------------------- request preparation

namespace {

ChatRefusal refusal(unsigned status, std::string message) { return {status, std::move(message)}; }

bool is_text_part(const json::Value& part) {
  if (!part.is_object()) return false;
  const json::Value* type = part.find("type");
  const json::Value* text = part.find("text");
  return type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr &&
         text->is_string();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->get_u64();
}

json::Object anthropic_body(const json::Object& request) {
  std::vector<std::string> system;
  struct Turn {
    std::string role;
    std::string text;
  };
  std::vector<Turn> turns;
  const json::Value* messages = request.find("messages");
  for (const json::Value& message : messages->as_array()) {
    const json::Value* content = message.find("content");
    std::string text(utf8::trim(content ? message_content_text(*content) : std::string()));
    if (text.empty()) continue;
    const std::string& role = message.find("role")->as_string();
    if (role == "system") {
      system.push_back(std::move(text));
    } else if (!turns.empty() && turns.back().role == role) {
      turns.back().text += "\n\n" + text;
    } else {
      turns.push_back({role, std::move(text)});
    }
  }
  if (!turns.empty() && turns.front().role == "assistant") turns.erase(turns.begin());

  json::Object body;
  json::Array out_turns;
  for (Turn& t : turns) {
    out_turns.push_back(json::Value(json::Object{{"content", json::Value(std::move(t.text))},
                                                 {"role", json::Value(std::move(t.role))}}));
  }
  uint64_t max_tokens = 2048;
  if (auto m = non_negative_integer(request.find("max_tokens"))) max_tokens = *m;
  else if (auto c = non_negative_integer(request.find("max_completion_tokens"))) max_tokens = *c;
  body.push_back("max_tokens", json::Value(max_tokens));
  body.push_back("messages", json::Value(std::move(out_turns)));
  body.push_back("model", *request.find("model"));
  if (const json::Value* stop = request.find("stop")) {
    if (stop->is_string()) {
      body.push_back("stop_sequences", json::Value(json::Array{*stop}));
    } else if (stop->is_array()) {
      json::Array texts;
      for (const json::Value& s : stop->as_array()) {
        if (s.is_string()) texts.push_back(s);
      }
      body.push_back("stop_sequences", json::Value(std::move(texts)));
    }
  }
  body.push_back("stream", json::Value(true));
  std::string joined;
  for (size_t i = 0; i < system.size(); ++i) joined += (i ? "\n\n" : "") + system[i];
  if (!joined.empty()) body.push_back("system", json::Value(std::move(joined)));
  if (const json::Value* t = request.find("temperature")) body.push_back("temperature", *t);
  if (const json::Value* p = request.find("top_p")) body.push_back("top_p", *p);
  body.sort_keys_recursive();
  return body;
}

}  // namespace

std::string message_content_text(const json::Value& content) {
  if (content.is_string()) return content.as_string();
  if (content.is_array()) {
    std::string out;
    for (const json::Value& part : content.as_array()) out += message_content_text(part);
    return out;
  }
  if (content.is_object()) {
    const json::Value* type = content.find("type");
    const json::Value* text = content.find("text");
    if (type != nullptr && type->is_string() && type->as_string() == "text") {
      return text != nullptr && text->is_string() ? text->as_string() : std::string();
    }
    if (text != nullptr && text->is_string()) return text->as_string();
  }
  return {};
}

Result<PreparedUpstreamRequest, ChatRefusal> prepare_upstream_request(
    const ServeApiConfig& config, const ServeApiProviders& providers, const json::Object& request,
    std::string_view request_id) {
  // 1. Validation.
  if (const json::Value* stream = request.find("stream")) {
    if (!stream->is_bool()) return err(refusal(400, "stream must be a boolean"));
    if (!stream->as_bool()) return err(refusal(400, "stream must be true"));
  }
  const json::Value* messages = request.find("messages");
  if (messages == nullptr || !messages->is_array()) return err(refusal(400, "missing messages array"));
  if (messages->as_array().empty()) return err(refusal(400, "messages array cannot be empty"));
  const json::Value* model = request.find("model");
  if (model != nullptr && model->is_string() && utf8::trim(model->as_string()).empty()) {
    return err(refusal(400, "empty model is not allowed"));
  }
  for (const json::Value& message : messages->as_array()) {
    const json::Value* role = message.find("role");
    if (role == nullptr || !role->is_string()) {
      return err(refusal(400, "each message must include a role"));
    }
    const std::string& r = role->as_string();
    if (r != "system" && r != "user" && r != "assistant") {
      return err(refusal(422, "unsupported message role: " + r));
    }
    const json::Value* content = message.find("content");
    if (content == nullptr) return err(refusal(400, "each message must include content"));
    const bool shape_ok =
        content->is_string() ||
        (content->is_array() &&
         std::all_of(content->as_array().begin(), content->as_array().end(), is_text_part));
    if (!shape_ok) return err(refusal(422, "unsupported message content shape"));
  }
  if (model == nullptr) return err(refusal(400, "missing model"));
  if (!model->is_string()) return err(refusal(400, "empty model is not allowed"));
  const std::string model_text(utf8::trim(model->as_string()));

  // 2. Provider choice.
  std::optional<std::string> hint;
  if (const json::Value* p = request.find("provider"); p != nullptr && p->is_string()) {
    hint = p->as_string();
  }
  std::string chosen;
  RouteChoice choice = RouteChoice::Fallback;
  if (config.provider_override) {
    if (hint && core::normalize_provider_id(*hint) != *config.provider_override) {
      return err(refusal(400, "provider override conflicts with request hint: " + *hint));
    }
    chosen = *config.provider_override;
    choice = RouteChoice::Override;
  } else if (hint) {
    if (!providers.is_known_provider(*hint)) {
      return err(refusal(400, "unsupported provider hint: " + *hint));
    }
    chosen = *hint;
    choice = RouteChoice::Hint;
  } else {
    const std::vector<std::string> ids = providers.provider_ids();
    for (const std::string& id : ids) {
      if (providers.catalog_carries(id, model_text) && providers.has_usable_key(id)) {
        chosen = id;
        choice = RouteChoice::Catalog;
        break;
      }
    }
    if (chosen.empty()) {
      std::vector<std::string> order;
      for (const std::string& id : providers.fallback_order()) {
        if (providers.is_known_provider(id) &&
            std::find(order.begin(), order.end(), id) == order.end()) {
          order.push_back(id);
        }
      }
      for (const std::string& id : ids) {
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
      }
      if (order.empty()) return err(refusal(400, "this Mac knows no provider"));
      chosen = order.front();
      for (const std::string& id : order) {
        if (providers.has_usable_key(id)) {
          chosen = id;
          break;
        }
      }
      log::info(kServeApiTarget, "serve-api: no saved model list carries " + model_text +
                                     "; routed to " + chosen + " by the fallback order");
      choice = RouteChoice::Fallback;
    }
  }
  auto provider_route = providers.provider_route(chosen);
  if (!provider_route) return err(refusal(400, provider_route.error().message()));
  const core::ApiStyle style = provider_route->anthropic ? core::ApiStyle::AnthropicMessages
                                                         : core::ApiStyle::OpenAiChat;

  PreparedUpstreamRequest prepared;
  prepared.request_id = std::string(request_id);
  prepared.route_choice = choice;
  prepared.anthropic = provider_route->anthropic;
  prepared.route.provider = provider_route->route.provider;
  prepared.route.api_style = style;
  prepared.route.env_var = provider_route->env_var;
  prepared.route.model = model_text;

  // 3. Key.
  std::optional<core::ResolvedKey> key = providers.resolve_key(*provider_route);
  if (!key) {
    return err(refusal(401, upstream_failure_text(prepared.route, 401, "no usable key configured")));
  }
  const bool base_overridden =
      config.upstream_base_url && !utf8::trim(*config.upstream_base_url).empty();
  if (key->source == core::KeySource::PhoneCapsule && base_overridden) {
    return err(refusal(403,
                       "This key came from your iPhone and goes only to its own provider; the "
                       "upstream override is not used with it."));
  }
  prepared.route.key = std::move(key->key);

  // 4. Endpoint.
  core::RouteRequest route_request;
  if (base_overridden) {
    route_request.base_url = std::string(utf8::trim(*config.upstream_base_url));
    route_request.auth_required = !core::is_local_endpoint_url(route_request.base_url);
  } else {
    auto canonical = core::canonical_https_endpoint(provider_route->route.endpoint);
    if (!canonical) {
      return err(refusal(502, ServeApiError{ServeApiError::Kind::NoUsableRoute,
                                            prepared.route.provider + " has no key-safe address"}
                                  .message()));
    }
    route_request.base_url = *canonical;
    route_request.auth_required = true;
  }
  route_request.label = prepared.route.provider;
  route_request.model = model_text;
  route_request.model_fallback = model_text;
  route_request.catalog_refresh = core::CatalogRefreshPolicy{128, 1, true};
  route_request.carried_a = 3;
  route_request.carried_b = 1;
  route_request.credential_available = true;
  route_request.api_style = style;
  auto resolved = core::resolve_route(route_request);
  if (!resolved) {
    return err(refusal(502, ServeApiError{ServeApiError::Kind::NoUsableRoute,
                                          prepared.route.provider + ": " +
                                              std::string(resolved.error().message())}
                                .message()));
  }
  prepared.route.endpoint = resolved->endpoint;
  // A key travels in clear text only to this Mac itself.
  prepared.route.send_key = url::is_https_or_loopback_http(std::string_view(resolved->endpoint));

  // 5 and 6. Body.
  if (prepared.anthropic) {
    if (request.contains("tools") || request.contains("tool_choice")) {
      return err(refusal(422, "tools/tool_choice are not supported on an Anthropic Messages route"));
    }
    prepared.body = anthropic_body(request);
  } else {
    prepared.body = request;
    prepared.body.set("stream", json::Value(true));
    prepared.body.erase("provider");
  }
  prepared.upstream_request_timeout = config.upstream_request_timeout;
  prepared.first_frame_timeout = config.first_frame_timeout;
  prepared.idle_frame_timeout = config.idle_frame_timeout;
  prepared.total_stream_timeout = config.total_stream_timeout;
  prepared.downstream_send_timeout = config.downstream_send_timeout;
  return prepared;
}

// ---------------------------------------------------------------- the server

std::string serve_api_error_body(std::string_view request_id, std::string_view message) {
  json::Object error;
  error.push_back("message", json::Value(std::string(message)));
  error.push_back("request_id", json::Value(std::string(request_id)));
  error.push_back("type", json::Value("invalid_request_error"));
  json::Object body;
  body.push_back("error", json::Value(std::move(error)));
  return json::write(json::Value(std::move(body)), json::WriteOptions{.sort_keys = true});
}

uint64_t max_concurrent_setting(const std::optional<std::string>& text) {
  constexpr uint64_t kDefault = 32;
  // Far beyond any real use; keeps the connection count below arithmetic limits.
  constexpr uint64_t kLargest = 1'000'000;
  if (!text) return kDefault;
  const std::string_view t = utf8::trim_ascii(*text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value == 0) return kDefault;
  return std::min(value, kLargest);
}

namespace {

constexpr size_t kBodyLimit = 2 * 1024 * 1024;
constexpr size_t kHeaderLimit = 16 * 1024;
// A connection that sends no complete request head in this time is closed.
constexpr std::chrono::seconds kRequestReadLimit{60};
// A client that takes no bytes of a reply for this long is treated as gone.
constexpr std::chrono::seconds kClientWriteLimit{60};

// One open client connection, reachable by the stop so that idle ones can be closed.
struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), deadline(stream.get_executor(), [this] {
          boost::system::error_code ignored;
          stream.socket().close(ignored);
        }) {}
  beast::tcp_stream stream;
  // The limit of the current read or write: one lazily re-armed timer for the connection
  // instead of one timer wait per operation.
  LazyDeadline deadline;
  bool idle = true;  // waiting for the next request head
  bool closed = false;
};

struct ServerState {
  std::shared_ptr<const time::Clock> clock;
  ServeApiConfig config;
  std::shared_ptr<ServeApiProviders> providers;
  std::shared_ptr<StreamPermits> permits;
  UpstreamClient client;
  crypto::Bytes32 token_digest{};
  bool loopback_bind = true;
  uint64_t max_connections = 0;

  std::atomic<bool> stopping{false};
  std::mutex connections_mu;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<uint64_t> open_connections{0};
};

// Bearer check on the header text: "Bearer " then the token, compared through digests so
// that the time taken says nothing about the token.
bool bearer_matches(const ServerState& state, const http::fields& fields) {
  const auto it = fields.find(http::field::authorization);
  if (it == fields.end()) return false;
  const std::string_view value(it->value().data(), it->value().size());
  if (!std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
      })) {
    return false;
  }
  if (value.substr(0, 7) != "Bearer ") return false;
  return crypto::constant_time_eq_32(crypto::sha256(value.substr(7)), state.token_digest);
}

// "host[:port]" of a Host header, by base/url.h's loopback rule.
bool is_loopback_authority(std::string_view authority) {
  return url::is_loopback_authority(authority);
}

// Requests to a loopback listener must be addressed to this computer, so that a web page
// cannot reach it through a host name that it re-points at 127.0.0.1.
bool addressed_to_this_computer(const http::fields& fields) {
  const auto host = fields.find(http::field::host);
  if (host == fields.end()) return false;
  if (!is_loopback_authority(std::string_view(host->value().data(), host->value().size()))) {
    return false;
  }
  const auto origin = fields.find(http::field::origin);
  if (origin == fields.end()) return true;
  const auto o = url::parse_origin(std::string_view(origin->value().data(), origin->value().size()));
  return o && url::is_loopback(o->authority->host);
}

bool is_json_content_type(std::string_view value) {
  std::string type = utf8::ascii_lower(utf8::trim_ascii(value.substr(0, value.find(';'))));
  if (type == "application/json") return true;
  return type.substr(0, 12) == "application/" && ends_with(type, "+json");
}

std::string status_line(unsigned status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

bool is_header_value(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

class Exchange {
 public:
  Exchange(std::shared_ptr<ServerState> state, std::shared_ptr<Connection> conn)
      : state_(std::move(state)), conn_(std::move(conn)) {}

  asio::awaitable<void> serve();

 private:
  // One request; false when the connection must close.
  asio::awaitable<bool> handle(http::request_parser<http::empty_body>& head);
  asio::awaitable<bool> write_raw(std::string bytes);
  // The buffers must outlive the write.
  asio::awaitable<bool> write_buffers(const std::vector<asio::const_buffer>& buffers);
  // Parameters by value: the coroutine starts only when awaited.
  asio::awaitable<bool> reply(unsigned status, std::string content_type, std::string body,
                              std::vector<std::pair<std::string, std::string>> extra,
                              bool keep_alive);
  asio::awaitable<bool> reply_json_error(unsigned status, const std::string& request_id,
                                         std::string_view message, bool keep_alive) {
    return reply(status, "application/json", serve_api_error_body(request_id, message),
                 {{"x-request-id", request_id}}, keep_alive);
  }
  asio::awaitable<bool> health(bool keep_alive);
  asio::awaitable<bool> chat(http::request_parser<http::empty_body>& head, bool keep_alive);
  void log_rejected(const std::string& request_id, unsigned status,
                    std::chrono::steady_clock::time_point started);

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<Connection> conn_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
};

asio::awaitable<bool> Exchange::write_buffers(const std::vector<asio::const_buffer>& buffers) {
  boost::system::error_code ec;
  conn_->deadline.expires_after(kClientWriteLimit);
  co_await asio::async_write(conn_->stream, buffers, asio::redirect_error(use_awaitable, ec));
  conn_->deadline.expires_never();
  co_return !ec;
}

asio::awaitable<bool> Exchange::write_raw(std::string bytes) {
  boost::system::error_code ec;
  conn_->deadline.expires_after(kClientWriteLimit);
  co_await asio::async_write(conn_->stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  conn_->deadline.expires_never();
  co_return !ec;
}

asio::awaitable<bool> Exchange::reply(unsigned status, std::string content_type,
                                      std::string body,
                                      std::vector<std::pair<std::string, std::string>> extra,
                                      bool keep_alive) {
  std::string out = status_line(status);
  if (!content_type.empty()) out += "content-type: " + content_type + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  out += body;
  const bool written = co_await write_raw(std::move(out));
  co_return written && keep_alive;
}

void Exchange::log_rejected(const std::string& request_id, unsigned status,
                            std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log::info(kServeApiTarget, "serve-api request rejected",
            {{"request_id", json::Value(request_id)},
             {"provider", json::Value("unknown")},
             {"status", json::Value(static_cast<uint64_t>(status))},
             {"duration_ms", json::Value(static_cast<uint64_t>(ms.count()))},
             {"bytes", json::Value(0)},
             {"chunks", json::Value(0)},
             {"finish_reason", json::Value("none")}});
}

asio::awaitable<bool> Exchange::health(bool keep_alive) {
  std::vector<std::string> ids = state_->providers->provider_ids();
  std::sort(ids.begin(), ids.end());
  json::Object providers;
  for (const std::string& id : ids) {
    providers.set(id, json::Value(state_->providers->has_usable_key(id)));
  }
  json::Object body;
  body.push_back("active_streams", json::Value(state_->permits->max() - state_->permits->free()));
  body.push_back("max_concurrent", json::Value(state_->permits->max()));
  body.push_back("ok", json::Value(true));
  body.push_back("providers", json::Value(std::move(providers)));
  body.push_back("version", json::Value(std::string(kProgramVersion)));
  co_return co_await reply(200, "application/json",
                           json::write(json::Value(std::move(body)), json::WriteOptions{.sort_keys = true}),
                           {}, keep_alive);
}

asio::awaitable<bool> Exchange::chat(http::request_parser<http::empty_body>& head,
                                     bool keep_alive) {
  const auto started = std::chrono::steady_clock::now();
  const std::string request_id = new_request_id();
  const http::fields& fields = head.get();

  // The token is checked from the head, before any of the body is read.
  if (state_->config.token && !bearer_matches(*state_, fields)) {
    co_return co_await reply_json_error(
        401, request_id, "missing or invalid bearer token (Authorization: Bearer <KIBO_SERVE_API_TOKEN>)",
        false);
  }
  const auto content_type = fields.find(http::field::content_type);
  if (content_type == fields.end() ||
      !is_json_content_type(std::string_view(content_type->value().data(), content_type->value().size()))) {
    co_return co_await reply(415, "text/plain; charset=utf-8",
                             "Expected request with `Content-Type: application/json`", {}, false);
  }
  if (head.content_length() && *head.content_length() > kBodyLimit) {
    co_return co_await reply(413, "text/plain; charset=utf-8",
                             "Failed to buffer the request body: length limit exceeded", {}, false);
  }
  const auto expect = fields.find(http::field::expect);
  if (expect != fields.end() && utf8::ascii_lower(std::string_view(expect->value().data(), expect->value().size())) == "100-continue") {
    if (!co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
  }
  http::request_parser<http::string_body> body_parser(std::move(head));
  body_parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  conn_->deadline.expires_after(kRequestReadLimit);
  co_await http::async_read(conn_->stream, buffer_, body_parser, asio::redirect_error(use_awaitable, ec));
  conn_->deadline.expires_never();
  if (ec == http::error::body_limit) {
    co_return co_await reply(413, "text/plain; charset=utf-8",
                             "Failed to buffer the request body: length limit exceeded", {}, false);
  }
  if (ec) co_return false;
  const std::string& text = body_parser.get().body();
  auto parsed = json::parse(text, json::ParseOptions{.duplicate_keys = json::DuplicateKeys::LastWins});
  if (!parsed) {
    co_return co_await reply(400, "text/plain; charset=utf-8",
                             "Failed to parse the request body as JSON: " + parsed.error().to_string(),
                             {}, keep_alive);
  }

  StreamPermit permit;
  if (!state_->permits->try_take()) {
    co_return co_await reply_json_error(429, request_id, "too many concurrent streams; retry shortly",
                                        keep_alive);
  }
  permit = StreamPermit(state_->permits);
  if (!parsed->is_object()) {
    log_rejected(request_id, 400, started);
    co_return co_await reply_json_error(400, request_id, "request body must be a JSON object", keep_alive);
  }
  auto prepared = prepare_upstream_request(state_->config, *state_->providers, parsed->as_object(),
                                           request_id);
  if (!prepared) {
    log_rejected(request_id, prepared.error().status, started);
    co_return co_await reply_json_error(prepared.error().status, request_id,
                                        prepared.error().message, keep_alive);
  }

  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<FrameQueue>(executor);
  const std::string provider = prepared->route.provider;
  const RouteChoice route_choice = prepared->route_choice;
  asio::co_spawn(executor,
                 open_upstream_stream(std::move(*prepared), queue, std::move(permit),
                                      state_->client, state_->clock),
                 asio::detached);

  std::string out = status_line(200);
  out += "content-type: text/event-stream; charset=utf-8\r\n";
  out += "cache-control: no-cache, no-transform\r\n";
  out += "connection: keep-alive\r\n";
  out += "x-accel-buffering: no\r\n";
  out += "x-request-id: " + request_id + "\r\n";
  if (is_header_value(provider)) out += "x-kibo-provider: " + provider + "\r\n";
  out += "x-kibo-route: " + std::string(route_choice_label(route_choice)) + "\r\n";
  out += "transfer-encoding: chunked\r\n\r\n";
  bool client_ok = co_await write_raw(std::move(out));
  if (!client_ok) queue->abandon();
  // One HTTP chunk per burst of frames, sent as one gathered write.
  std::vector<std::string> frames;
  std::vector<asio::const_buffer> buffers;
  char size_line[24];
  while (client_ok) {
    if (!co_await queue->pop_all(frames)) break;
    size_t total = 0;
    for (const std::string& f : frames) total += f.size();
    auto [end, _] = std::to_chars(size_line, size_line + 20, total, 16);
    *end++ = '\r';
    *end++ = '\n';
    buffers.clear();
    buffers.emplace_back(size_line, static_cast<size_t>(end - size_line));
    for (const std::string& f : frames) buffers.emplace_back(f.data(), f.size());
    buffers.emplace_back("\r\n", 2);
    if (!co_await write_buffers(buffers)) {
      queue->abandon();
      client_ok = false;
    }
  }
  if (!client_ok) co_return false;
  if (!co_await write_raw("0\r\n\r\n")) co_return false;
  co_return keep_alive;
}

asio::awaitable<bool> Exchange::handle(http::request_parser<http::empty_body>& head) {
  const auto& req = head.get();
  const bool keep_alive = req.keep_alive() && !state_->stopping.load();
  if (state_->loopback_bind && !addressed_to_this_computer(req)) {
    co_return co_await reply_json_error(
        403, new_request_id(),
        "request refused: serve-api answers only requests addressed to this computer", false);
  }
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  if (target == "/health") {
    if (req.method() != http::verb::get) co_return co_await reply(405, "", "", {}, keep_alive && head.is_done());
    co_return co_await health(keep_alive && head.is_done());
  }
  if (target == "/v1/chat/completions") {
    if (req.method() != http::verb::post) co_return co_await reply(405, "", "", {}, keep_alive && head.is_done());
    co_return co_await chat(head, keep_alive);
  }
  co_return co_await reply(404, "", "", {}, keep_alive && head.is_done());
}

asio::awaitable<void> Exchange::serve() {
  while (!state_->stopping.load()) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    // The body's size is judged by the handler, after the token check.
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    conn_->idle = true;
    conn_->deadline.expires_after(kRequestReadLimit);
    co_await http::async_read_header(conn_->stream, buffer_, head, asio::redirect_error(use_awaitable, ec));
    conn_->deadline.expires_never();
    conn_->idle = false;
    if (ec) break;
    if (!co_await handle(head)) break;
  }
  boost::system::error_code ignored;
  conn_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn_->stream.close();
  conn_->closed = true;
}

// "{host}:{port}" as a numeric socket address, the host read by base/url.h; the loopback name
// binds 127.0.0.1, so that what the loopback rule allowed is what listens.
Result<tcp::endpoint> listen_endpoint(const std::string& host, uint16_t port) {
  const auto parsed = url::parse_host(host);
  if (!parsed) return err("invalid socket address syntax");
  boost::system::error_code ec;
  if (parsed->kind == url::Host::Kind::Ipv6) {
    const auto v6 = asio::ip::make_address_v6(parsed->text, ec);
    if (!ec) return tcp::endpoint(v6, port);
  } else {
    const bool loopback_name = parsed->kind == url::Host::Kind::Name && url::is_loopback(*parsed);
    const auto v4 = asio::ip::make_address_v4(loopback_name ? "127.0.0.1" : parsed->text, ec);
    if (!ec) return tcp::endpoint(v4, port);
  }
  return err("invalid socket address syntax");
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The listener's side of the server: the acceptor, the stop and the drain, all on one strand.
// Each worker thread runs its own I/O context and keeps its connections, their relays and
// their upstream sockets, so that a frame goes from the provider to the client on one thread.
struct Listener {
  explicit Listener(std::vector<std::unique_ptr<asio::io_context>>& contexts)
      : contexts(contexts), io(*contexts.front()), strand(asio::make_strand(io)), acceptor(strand),
        slot_freed(strand), signals(strand, SIGINT, SIGTERM) {
    for (auto& c : contexts) keep_running.push_back(asio::make_work_guard(*c));
  }
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  size_t next_context = 0;
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;
  asio::signal_set signals;

  // Stops accepting, closes idle connections, and ends the run once no connection is open;
  // a relay whose client has gone is dropped then.
  void stop(const std::shared_ptr<ServerState>& state) {
    if (state->stopping.exchange(true)) return;
    log::info(kServeApiTarget, "shutdown signal received; draining in-flight streams");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    slot_freed.cancel();
    std::lock_guard lock(state->connections_mu);
    for (const auto& conn : state->connections) {
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->idle && !conn->closed) conn->stream.cancel();
      });
    }
    if (state->connections.empty()) end_run();
  }

  void end_run() {
    for (auto& c : contexts) c->stop();
  }

  void connection_ended(const std::shared_ptr<ServerState>& state) {
    slot_freed.cancel();
    std::lock_guard lock(state->connections_mu);
    if (state->stopping.load() && state->connections.empty()) end_run();
  }
};

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, Listener& listener) {
  while (!state->stopping.load()) {
    // Too many open connections: wait for one to end before taking another from the backlog.
    while (state->open_connections.load() >= state->max_connections && !state->stopping.load()) {
      listener.slot_freed.expires_after(std::chrono::seconds(1));
      boost::system::error_code ignored;
      co_await listener.slot_freed.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    if (state->stopping.load()) break;
    boost::system::error_code ec;
    auto strand = listener.contexts[listener.next_context++ % listener.contexts.size()]->get_executor();
    tcp::socket socket(strand);
    co_await listener.acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::list<std::shared_ptr<Connection>>::iterator where;
    {
      std::lock_guard lock(state->connections_mu);
      where = state->connections.insert(state->connections.end(), conn);
    }
    state->open_connections.fetch_add(1);
    asio::co_spawn(
        strand,
        [state, conn]() -> asio::awaitable<void> {
          Exchange exchange(state, conn);
          co_await exchange.serve();
        },
        [state, where, &listener](std::exception_ptr) {
          {
            std::lock_guard lock(state->connections_mu);
            state->connections.erase(where);
          }
          state->open_connections.fetch_sub(1);
          asio::post(listener.strand, [state, &listener] { listener.connection_ended(state); });
        });
  }
}

}  // namespace

Result<void> serve_api_run(const platform::Context& context, ServeApiConfig config) {
  return serve_api_run(context, std::move(config), {});
}

Result<void> serve_api_run(const platform::Context& context, ServeApiConfig config,
                           ServeApiRunOptions options) {
  auto endpoint = listen_endpoint(config.host, config.port);
  if (!endpoint) return err(endpoint.error());
  auto client = make_upstream_client(config.connect_timeout);
  if (!client) return err(client.error());
  std::optional<std::string> max_text = options.max_concurrent_text;
  if (!max_text) max_text = context.text_variable("KIBO_SERVE_API_MAX_CONCURRENT");
  const uint64_t max_concurrent = max_concurrent_setting(max_text);

  auto state = std::make_shared<ServerState>();
  state->clock = context.clock;
  state->providers = options.providers
                         ? options.providers
                         : settings_serve_api_providers(context, runner_model_access(context),
                                                        config.config_dir);
  state->permits = std::make_shared<StreamPermits>(max_concurrent);
  state->client = std::move(*client);
  if (config.token) state->token_digest = crypto::sha256(*config.token);
  state->loopback_bind = url::is_loopback_host(endpoint->address().to_string());
  // Room for every stream plus health checks and idle keep-alive connections.
  state->max_connections = max_concurrent + 64;
  state->config = std::move(config);

  log::info(kServeApiTarget, "serve-api listening on " + endpoint_text(*endpoint) +
                                 " (max_concurrent=" + std::to_string(max_concurrent) + ")");

  const unsigned workers = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  Listener listener(contexts);
  try {
    listener.acceptor.open(endpoint->protocol());
    listener.acceptor.set_option(tcp::acceptor::reuse_address(true));
    listener.acceptor.bind(*endpoint);
    listener.acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    return err(e.code().message());
  }
  listener.signals.async_wait([state, &listener](const boost::system::error_code& ec, int) {
    if (!ec) listener.stop(state);
  });
  if (options.on_stop_handle) {
    // Valid until serve_api_run returns.
    options.on_stop_handle([state, &listener] {
      asio::post(listener.strand, [state, &listener] { listener.stop(state); });
    });
  }
  asio::co_spawn(listener.strand, accept_loop(state, listener), asio::detached);
  if (options.on_listening) options.on_listening(listener.acceptor.local_endpoint().port());

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&contexts, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (std::thread& t : threads) t.join();
  return {};
}

Result<void> serve_api_main(const platform::Context& context, const commands::ServeApi& options) {
  auto dir = context.config_dir();
  if (!dir) return err(dir.error());
  auto providers = settings_serve_api_providers(context, runner_model_access(context), *dir);
  auto config = build_serve_api_config(
      options, *dir, [&](std::string_view id) { return providers->is_known_provider(id); },
      context.text_environment());
  if (!config) return err(config.error().message());
  ServeApiRunOptions run_options;
  run_options.providers = providers;
  return serve_api_run(context, std::move(*config), std::move(run_options));
}

}  // namespace kibo::runner
