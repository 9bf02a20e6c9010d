/*
 * Accepts OpenAI-style chat requests over HTTP, routes each to a model provider and hands it over
 * for streaming. serve_api_main builds the provider view and configuration; serve_api_run binds
 * the port and runs the server with a ServeApiHandler. on_head decides from the request head
 * alone, then on_request parses the body, takes a stream permit and calls
 * prepare_upstream_request, which returns a refusal with its status or a complete upstream
 * request. That request, the event stream and the permit move together into open_upstream_stream;
 * the permit count is shared between requests.
 */
#include "runner/serve_api/serve_api.h"

#include <algorithm>

#include "base/log.h"
#include "base/number.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/key_destination.h"
#include "crypto/hash.h"
#include "core/llm_client/model_catalog.h"
#include "core/settings/settings.h"
#include "runner/http_server/http_server.h"

namespace kibo::runner {

// ---------------------------------------------------------------- providers

std::string ServeApiError::message() const {
  // For Other, value is the whole message; for the other kinds it is the part set into a fixed
  // sentence. The return after the switch covers a number outside the enum.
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

// Answers provider questions from the settings below root_. It keeps copies of the context and
// services but caches no answer, so every call goes back to the core functions.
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
    // The lookup is given a list of this one provider, so a hit means that this provider carries
    // the model.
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

// Only the asked name is normalized. The ids from provider_ids() are compared as they are, so an
// implementation has to return them in normalized form.
bool ServeApiProviders::is_known_provider(std::string_view name) const {
  const std::string id = core::normalize_provider_id(name);
  for (const std::string& known : provider_ids()) {
    if (known == id) return true;
  }
  return false;
}

// A provider without a route counts as having no key. The route's error is dropped here;
// prepare_upstream_request asks for the route itself and reports the error then.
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

// The strict check used in validation. message_content_text is more lenient and also takes the
// text of parts with another type.
bool is_text_part(const json::Value& part) {
  if (!part.is_object()) return false;
  const json::Value* type = part.find("type");
  const json::Value* text = part.find("text");
  return type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr &&
         text->is_string();
}

// An absent field and a value of another kind, such as the string "100", both give nullopt, so the
// caller moves on to its next choice.
std::optional<uint64_t> non_negative_integer(const json::Value* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->get_u64();
}

// Rebuilds an OpenAI-style request as an Anthropic Messages body. It relies on the validation in
// prepare_upstream_request: messages, role and model are dereferenced without a check. Only the
// fields named here are carried over; others are left behind.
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
    // Blank messages go before turns are merged: user "a", assistant " ", user "b" become one user
    // turn "a\n\nb".
    if (text.empty()) continue;
    const std::string& role = message.find("role")->as_string();
    // The Messages API takes system text as a field of its own, not as a turn. Since it is
    // collected apart, a system message between two user messages does not keep those two from
    // merging.
    if (role == "system") {
      system.push_back(std::move(text));
    } else if (!turns.empty() && turns.back().role == role) {
      turns.back().text += "\n\n" + text;
    } else {
      turns.push_back({role, std::move(text)});
    }
  }
  // A conversation is made to open with a user turn. Removing one turn is enough, because merging
  // has left no two neighbours with the same role.
  if (!turns.empty() && turns.front().role == "assistant") turns.erase(turns.begin());

  json::Object body;
  json::Array out_turns;
  for (Turn& t : turns) {
    out_turns.push_back(json::Value(json::Object{{"content", json::Value(std::move(t.text))},
                                                 {"role", json::Value(std::move(t.role))}}));
  }
  // The Messages API requires max_tokens, so there has to be a value. max_tokens wins over
  // max_completion_tokens: 500 and 900 together give 500, 900 alone gives 900, and neither gives
  // 2048.
  uint64_t max_tokens = 2048;
  if (auto m = non_negative_integer(request.find("max_tokens"))) max_tokens = *m;
  else if (auto c = non_negative_integer(request.find("max_completion_tokens"))) max_tokens = *c;
  body.push_back("max_tokens", json::Value(max_tokens));
  body.push_back("messages", json::Value(std::move(out_turns)));
  body.push_back("model", *request.find("model"));
  // The upstream field is a list, so "END" becomes ["END"]. In an array, entries that are not
  // strings are dropped; a stop of another type, null included, adds no field.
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
  // System texts are joined by a blank line in request order; without any, the field is omitted
  // altogether.
  for (size_t i = 0; i < system.size(); ++i) joined += (i ? "\n\n" : "") + system[i];
  if (!joined.empty()) body.push_back("system", json::Value(std::move(joined)));
  if (const json::Value* t = request.find("temperature")) body.push_back("temperature", *t);
  if (const json::Value* p = request.find("top_p")) body.push_back("top_p", *p);
  // Sorting gives the body one fixed key order, so the order of the insertions above does not
  // matter.
  body.sort_keys_recursive();
  return body;
}

}  // namespace

// Flattens message content of various shapes to plain text. A part with type "text" yields its
// text, or nothing when that is not a string; a part of another type still yields its text field
// if it has one. Whatever is left gives an empty string.
std::string message_content_text(const json::Value& content) {
  if (content.is_string()) return content.as_string();
  if (content.is_array()) {
    std::string out;
    // Parts are joined without a separator: ["a", {"type": "text", "text": "b"}] gives "ab".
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

// The numbered steps run in order and the first failure is the answer. The status tells the cause:
// 400 for a malformed request or an unusable provider choice, 422 for a role, content or tools
// that are not supported, 401 for a missing key, 403 for a key that may not go to the override
// address, and 502 when no endpoint can be built.
Result<PreparedUpstreamRequest, ChatRefusal> prepare_upstream_request(
    const ServeApiConfig& config, const ServeApiProviders& providers, const json::Object& request,
    std::string_view request_id) {
  // 1. Validation.
  if (const json::Value* stream = request.find("stream")) {
    // A missing stream field is accepted, and the body sent upstream gets stream set to true. An
    // explicit false is refused, because the reply is delivered as an event stream.
    if (!stream->is_bool()) return err(refusal(400, "stream must be a boolean"));
    if (!stream->as_bool()) return err(refusal(400, "stream must be true"));
  }
  const json::Value* messages = request.find("messages");
  if (messages == nullptr || !messages->is_array()) return err(refusal(400, "missing messages array"));
  if (messages->as_array().empty()) return err(refusal(400, "messages array cannot be empty"));
  const json::Value* model = request.find("model");
  // A blank model is reported ahead of faults in single messages, while a missing or non-string
  // model is reported after them. Moving either check changes which error a request with several
  // faults receives.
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
    // One part that is not text, such as an image, refuses the whole message. An empty array
    // passes, because all_of is true for an empty range.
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
  // A provider field that is not a string is ignored, as if no hint had been sent.
  if (const json::Value* p = request.find("provider"); p != nullptr && p->is_string()) {
    hint = p->as_string();
  }
  std::string chosen;
  RouteChoice choice = RouteChoice::Fallback;
  if (config.provider_override) {
    // Just the hint is normalized for this comparison, so the configured override has to be in
    // normalized form already. A hint that names the same provider is accepted and changes
    // nothing.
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
    // Without an override or hint, the first provider wins that both lists the model and has a
    // usable key. The key is looked up only for providers whose catalog carries the model.
    const std::vector<std::string> ids = providers.provider_ids();
    for (const std::string& id : ids) {
      if (providers.catalog_carries(id, model_text) && providers.has_usable_key(id)) {
        chosen = id;
        choice = RouteChoice::Catalog;
        break;
      }
    }
    if (chosen.empty()) {
      // Builds the fallback list: configured order first, without unknown ids and repeats, then
      // the remaining known ids. With order b, x, b and known ids a and b, the list is b, a.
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
      // The first entry stays chosen when no provider has a key. The request then fails at the key
      // step with a 401 that names a concrete provider.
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
  // The route is filled in before this point because the failure text is built from it.
  if (!key) {
    return err(refusal(401, upstream_failure_text(prepared.route, 401, "no usable key configured")));
  }
  // An override of nothing but spaces counts as not set, so the provider's own address is used.
  const bool base_overridden =
      config.upstream_base_url && !utf8::trim(*config.upstream_base_url).empty();
  // Tested before the key is moved into the route, so a refused request does not carry the key any
  // further.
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
    // A model server on a local address may run without a credential, so a key is demanded only
    // for other overrides.
    route_request.auth_required = !core::is_local_endpoint_url(route_request.base_url);
  } else {
    // Without an override the provider's listed endpoint has to pass as a canonical HTTPS address;
    // otherwise the request ends with 502 rather than being sent elsewhere.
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
  // The decision about the key below looks at this resolved address, the one that is called, and
  // not at the base URL it was derived from.
  prepared.route.endpoint = resolved->endpoint;
  // A key travels in clear text only to this Mac itself.
  prepared.route.send_key = url::is_https_or_loopback_http(std::string_view(resolved->endpoint));

  // 5 and 6. Body.
  if (prepared.anthropic) {
    // anthropic_body does not copy these two fields, so the request is refused openly instead of
    // losing its tools without a word.
    if (request.contains("tools") || request.contains("tool_choice")) {
      return err(refusal(422, "tools/tool_choice are not supported on an Anthropic Messages route"));
    }
    prepared.body = anthropic_body(request);
  } else {
    // On an OpenAI-style route the request passes through as a copy, tools and unknown fields
    // included. The provider field is removed because it is a hint for this endpoint and not part
    // of the upstream API.
    prepared.body = request;
    prepared.body.set("stream", json::Value(true));
    prepared.body.erase("provider");
  }
  // The limits travel with the request, since the stream is handled after this function has
  // returned and takes no configuration of its own.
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

// Turns the setting's text into a stream limit without failing: no text, "0" and "abc" give 32, "
// 8 " gives 8, and 5000000 is cut to 1000000.
uint64_t max_concurrent_setting(const std::optional<std::string>& text) {
  constexpr uint64_t kDefault = 32;
  // Far beyond any real use; keeps the connection count below arithmetic limits.
  constexpr uint64_t kLargest = 1'000'000;
  if (!text) return kDefault;
  const Result<uint64_t> value = number::parse_unsigned(utf8::trim_ascii(*text));
  if (!value || *value == 0) return kDefault;
  return std::min(*value, kLargest);
}

namespace {

using http_server::Exchange;
using http_server::HeadDecision;
using http_server::Header;
using http_server::RequestHead;
using http_server::Response;

// 2 MiB, or 2097152 bytes; on_head passes it to the server as the most it may read of a body.
constexpr size_t kBodyLimit = 2 * 1024 * 1024;

Response json_error(unsigned status, const std::string& request_id, std::string_view message) {
  return Response{status,
                  {{"content-type", "application/json"}, {"x-request-id", request_id}},
                  serve_api_error_body(request_id, message)};
}

// Accepts tab and printable ASCII. A line break inside a header value would start a new header, so
// it is rejected, as are empty values and bytes from 0x7f up.
bool is_header_value(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// The routes of the endpoint on the shared HTTP server.
class ServeApiHandler final : public http_server::Handler {
 public:
  ServeApiHandler(std::shared_ptr<const time::Clock> clock, ServeApiConfig config,
                  std::shared_ptr<ServeApiProviders> providers, uint64_t max_concurrent,
                  UpstreamClient client, bool loopback_bind)
      : clock_(std::move(clock)),
        config_(std::move(config)),
        providers_(std::move(providers)),
        permits_(std::make_shared<StreamPermits>(max_concurrent)),
        client_(std::move(client)),
        loopback_bind_(loopback_bind) {
    // The digest is computed once, here, for the comparison in on_head. It stays zeroed without a
    // token, and on_head then skips the comparison.
    if (config_.token) token_digest_ = crypto::sha256(*config_.token);
  }

  HeadDecision on_head(const RequestHead& head) override;
  void on_request(Exchange exchange) override;

 private:
  Response health() const;
  void log_rejected(const std::string& request_id, unsigned status,
                    std::chrono::steady_clock::time_point started) const;

  std::shared_ptr<const time::Clock> clock_;  // dates the frames
  ServeApiConfig config_;
  std::shared_ptr<ServeApiProviders> providers_;
  // Shared ownership, because a permit moves on with its stream and can be in use after the
  // handler call that took it has returned.
  std::shared_ptr<StreamPermits> permits_;
  UpstreamClient client_;
  crypto::Bytes32 token_digest_{};
  bool loopback_bind_ = true;
};

// Decides from the head alone, in a fixed order: address, path, method, token, content type. The
// order is visible to clients: an unknown path without a token gets 404, not 401.
HeadDecision ServeApiHandler::on_head(const RequestHead& head) {
  // A loopback listener answers only requests addressed to this computer, so that a web page
  // cannot reach it through a host name that it re-points at 127.0.0.1.
  if (loopback_bind_ && !http_server::addressed_to_this_computer(head)) {
    return HeadDecision::refuse(json_error(
        403, new_request_id(), "request refused: serve-api answers only requests addressed to this computer"));
  }
  const std::string_view path = head.path();
  // Health is answered before the token check, so a monitor needs no token, but on a loopback
  // listener the address check above still applies.
  if (path == "/health") {
    if (head.method != "GET") return HeadDecision::reply(Response::empty(405));
    return HeadDecision::reply(health());
  }
  if (path != "/v1/chat/completions") return HeadDecision::reply(Response::empty(404));
  if (head.method != "POST") return HeadDecision::reply(Response::empty(405));
  // The token is checked from the head, before any of the body is read.
  if (config_.token && !http_server::bearer_matches(head, token_digest_)) {
    return HeadDecision::refuse(json_error(
        401, new_request_id(), "missing or invalid bearer token (Authorization: Bearer <KIBO_SERVE_API_TOKEN>)"));
  }
  const std::string* content_type = head.find("content-type");
  if (content_type == nullptr || !http_server::is_json_content_type(*content_type)) {
    return HeadDecision::refuse(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  return HeadDecision::read_body(kBodyLimit);
}

Response ServeApiHandler::health() const {
  std::vector<std::string> ids = providers_->provider_ids();
  std::sort(ids.begin(), ids.end());
  json::Object providers;
  for (const std::string& id : ids) {
    // Each provider's key is looked up during the call, so the answer reflects the keys at this
    // moment. Only true or false is reported, not the key.
    providers.set(id, json::Value(providers_->has_usable_key(id)));
  }
  json::Object body;
  // Streams in use are the permits not free: with a maximum of 32 and 30 free, 2 are active.
  body.push_back("active_streams", json::Value(permits_->max() - permits_->free()));
  body.push_back("max_concurrent", json::Value(permits_->max()));
  body.push_back("ok", json::Value(true));
  body.push_back("providers", json::Value(std::move(providers)));
  body.push_back("version", json::Value(std::string(kProgramVersion)));
  return Response{200, {{"content-type", "application/json"}},
                  json::write(json::Value(std::move(body)), json::WriteOptions{.sort_keys = true})};
}

// Logs a request turned away before a provider stream was opened, which is why bytes and chunks
// are 0 and the provider is "unknown". Bodies that fail to parse and requests over the stream
// limit are answered without this entry.
void ServeApiHandler::log_rejected(const std::string& request_id, unsigned status,
                                   std::chrono::steady_clock::time_point started) const {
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

void ServeApiHandler::on_request(Exchange exchange) {
  const auto started = std::chrono::steady_clock::now();
  const std::string request_id = new_request_id();
  // With a repeated key the last value counts: {"model": "a", "model": "b"} asks for b.
  auto parsed = json::parse(exchange.body(),
                            json::ParseOptions{.duplicate_keys = json::DuplicateKeys::LastWins});
  if (!parsed) {
    exchange.respond(Response::text(
        400, "Failed to parse the request body as JSON: " + parsed.error().to_string()));
    return;
  }
  // Taken after parsing, so a body that is not JSON uses up no stream slot. At the limit the
  // request is refused at once with 429 instead of waiting.
  if (!permits_->try_take()) {
    exchange.respond(json_error(429, request_id, "too many concurrent streams; retry shortly"));
    return;
  }
  // Holds the slot taken by try_take() above. None of the returns below gives it back by hand, so
  // construct this right after a successful take and only then.
  StreamPermit permit(permits_);
  if (!parsed->is_object()) {
    log_rejected(request_id, 400, started);
    exchange.respond(json_error(400, request_id, "request body must be a JSON object"));
    return;
  }
  // Has to finish before the event stream is opened: a refusal needs its own status code, which
  // can no longer change once the response headers have gone out.
  auto prepared = prepare_upstream_request(config_, *providers_, parsed->as_object(), request_id);
  if (!prepared) {
    log_rejected(request_id, prepared.error().status, started);
    exchange.respond(json_error(prepared.error().status, request_id, prepared.error().message));
    return;
  }
  std::vector<Header> headers = {
      {"content-type", "text/event-stream; charset=utf-8"},
      {"cache-control", "no-cache, no-transform"},
      {"connection", "keep-alive"},
      {"x-accel-buffering", "no"},
      {"x-request-id", request_id},
  };
  // The provider name is left out when it would not be a valid header value; the stream itself
  // goes ahead.
  if (is_header_value(prepared->route.provider)) headers.push_back({"x-kibo-provider", prepared->route.provider});
  headers.push_back({"x-kibo-route", std::string(route_choice_label(prepared->route_choice))});
  http_server::EventStream stream = exchange.open_event_stream(std::move(headers));
  // prepared is moved away here, so whatever the headers need from it has to be read above.
  open_upstream_stream(std::move(*prepared), std::move(stream), std::move(permit), client_,
                       clock_);
}

}  // namespace

Result<void> serve_api_run(const platform::Context& context, ServeApiConfig config,
                           std::shared_ptr<ServeApiProviders> providers,
                           ServeApiRunOptions options) {
  // Read as the loopback check reads it: " localhost " passed that check, so it binds.
  auto address = http_server::parse_listen_address(utf8::trim(config.host), config.port);
  if (!address) return err(address.error());
  // Also reads from config, which is moved into the handler further down; later steps use address
  // instead.
  auto client = make_upstream_client(config.connect_timeout);
  if (!client) return err(client.error());
  // The caller's option wins over the environment variable, and max_concurrent_setting supplies
  // the default when neither is set.
  std::optional<std::string> max_text = options.max_concurrent_text;
  if (!max_text) max_text = context.text_variable("KIBO_SERVE_API_MAX_CONCURRENT");
  const uint64_t max_concurrent = max_concurrent_setting(max_text);

  http_server::ServerOptions server_options;
  // Room for every stream plus health checks and idle keep-alive connections; beyond it the
  // connection that has waited longest for its request is closed.
  server_options.limits.max_connections = max_concurrent + 64;
  // A provider that sends faster than the client reads gets its pieces out in fewer, larger
  // writes; a piece after a pause longer than this goes at once.
  server_options.limits.stream_hold = std::chrono::microseconds(300);
  server_options.body_too_large_text = "Failed to buffer the request body: length limit exceeded";
  server_options.on_stopping = [] {
    log::info(kServeApiTarget, "shutdown signal received; draining in-flight streams");
  };
  const bool loopback_bind = address->loopback;
  http_server::Server server(
      std::move(server_options),
      std::make_shared<ServeApiHandler>(context.clock, std::move(config), std::move(providers),
                                        max_concurrent, std::move(*client), loopback_bind));
  auto port = server.bind_listener(*address);
  // A port in use gets its own message that names the way out; other bind failures report the
  // address and the system's reason.
  if (!port && port.error().address_in_use) {
    return err("port " + std::to_string(address->port) +
               " is in use by another program. Choose another with `--port N` or "
               "KIBO_SERVE_API_PORT=N (0 = any free port).");
  }
  if (!port) return err("could not listen on " + address->text() + ": " + port.error().message);
  // Said only once the port is this server's (the address as given: port 0 stays 0).
  log::info(kServeApiTarget, "serve-api listening on " + address->text() +
                                 " (max_concurrent=" + std::to_string(max_concurrent) + ")");
  // Both callbacks run before run() is entered, the stop handle first, so a caller told that the
  // server is listening can already stop it. on_listening receives the port actually bound, which
  // matters when port 0 was asked for.
  if (options.on_stop_handle) options.on_stop_handle(server.stop_handle());
  if (options.on_listening) options.on_listening(*port);
  server.run();
  return {};
}

Result<void> serve_api_main(const platform::Context& context, const commands::ServeApi& options,
                            const core::ModelAccessServices& model_access) {
  auto dir = context.config_dir();
  if (!dir) return err(dir.error());
  auto providers = settings_serve_api_providers(context, model_access, *dir);
  // The lambda refers to the local providers pointer and serves only while the configuration is
  // built; the pointer is moved into serve_api_run afterwards.
  auto config = build_serve_api_config(
      options, *dir, [&](std::string_view id) { return providers->is_known_provider(id); },
      context.text_environment());
  if (!config) return err(config.error().message());
  return serve_api_run(context, std::move(*config), std::move(providers), {});
}

}  // namespace kibo::runner
