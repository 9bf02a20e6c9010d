/*
 * Holds the table of built-in model providers and the rules that turn a route request into a
 * concrete endpoint, provider id, auth slot and descriptive card. resolve_route drives most of it:
 * it picks the address, completes it with route_endpoint_url, checks scheme, locality and
 * credentials in that order, and only then names the provider and fills the route.
 * provider_id_for_endpoint and resolve_route_endpoint answer the narrower question of whose
 * address a base URL is. The table is built once and not changed; the rest works on its arguments
 * alone.
 */
#include "core/providers/provider_table.h"

#include "base/case_map.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/providers/key_destination.h"

namespace kibo::core {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// These texts differ from api_style_settings_text in the OpenAI styles (`open_ai_chat` here,
// `openai_chat` there), so the two functions cannot stand in for each other.
std::string_view api_style_record_text(ApiStyle style) {
  switch (style) {
    case ApiStyle::OpenAiChat: return "open_ai_chat";
    case ApiStyle::OpenAiResponses: return "open_ai_responses";
    case ApiStyle::AnthropicMessages: return "anthropic_messages";
  }
  return "open_ai_chat";
}

// A route label made safe as a provider id: lower-case letters, digits, '-', '.', '_'.
std::string label_slug(std::string_view label) {
  std::string slug;
  // Works byte by byte: a two-byte UTF-8 letter becomes two dashes, and inner runs of dashes are
  // kept. "My Server!" becomes "my-server-" and, once the outer dashes are cut, "my-server".
  for (char c : utf8::trim(label)) {
    const char lower = case_map::ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' ||
        lower == '.' || lower == '_') {
      slug += lower;
    } else {
      slug += '-';
    }
  }
  const size_t first = slug.find_first_not_of('-');
  // A label with nothing but replaced characters or dashes gives an empty slug, for which
  // resolve_route picks a generic name.
  if (first == std::string::npos) return {};
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace

bool same_api_family(ApiStyle a, ApiStyle b) {
  return (a == ApiStyle::AnthropicMessages) == (b == ApiStyle::AnthropicMessages);
}

json::Value serialize_api_style(ApiStyle style) { return json::Value(api_style_record_text(style)); }

std::string_view api_style_settings_text(ApiStyle style) {
  switch (style) {
    case ApiStyle::OpenAiChat: return "openai_chat";
    case ApiStyle::OpenAiResponses: return "openai_responses";
    case ApiStyle::AnthropicMessages: return "anthropic_messages";
  }
  return "openai_chat";
}

const std::vector<ProviderDef>& builtin_providers() {
  // Built on the first call and kept for the life of the program, so references to its rows stay
  // valid.
  static const std::vector<ProviderDef> table = {
      {"openai", "OpenAI", ApiStyle::OpenAiChat, "https://api.openai.com/v1", std::nullopt},
      {"anthropic", "Anthropic", ApiStyle::AnthropicMessages, "https://api.anthropic.com",
       std::nullopt},
      {"deepseek", "DeepSeek", ApiStyle::OpenAiChat, "https://api.deepseek.com/v1", std::nullopt},
      {"openrouter", "OpenRouter", ApiStyle::OpenAiChat, "https://openrouter.ai/api/v1",
       std::nullopt},
      {"xai", "xAI Grok", ApiStyle::OpenAiChat, "https://api.x.ai/v1", std::nullopt},
      {"gemini", "Google Gemini", ApiStyle::OpenAiChat,
       "https://generativelanguage.googleapis.com/v1beta/openai", std::nullopt},
      {"meta", "Meta Model API", ApiStyle::OpenAiChat, "https://api.llama.com/v1", std::nullopt},
  };
  return table;
}

bool is_builtin_provider(std::string_view id) {
  for (const ProviderDef& row : builtin_providers()) {
    if (row.id == id) return true;
  }
  return false;
}

std::string normalize_provider_id(std::string_view name) {
  constexpr char32_t kKelvinSign = 0x212A;
  const std::string_view text = utf8::trim(name);
  std::string id;
  id.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    // KELVIN SIGN takes three bytes in UTF-8 and is replaced by the single byte 'k', so the id can
    // be shorter than the text.
    if (d.valid && d.scalar == kKelvinSign) {
      id += 'k';
    } else if (d.valid && d.scalar >= 'A' && d.scalar <= 'Z') {
      id += case_map::ascii_lower(static_cast<char>(d.scalar));
    } else {
      // Other characters and invalid bytes are copied as they are, not rejected; such an id simply
      // equals no built-in one.
      id.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return id;
}

AuthSlot bearer_auth_slot() { return {"Authorization", "Bearer "}; }

AuthSlot auth_slot_for_api_style(ApiStyle style) {
  if (style == ApiStyle::AnthropicMessages) return {"x-api-key", ""};
  return bearer_auth_slot();
}

std::optional<std::string> https_origin(std::string_view url) {
  auto origin = parse_https_origin(url);
  if (!origin) return std::nullopt;
  return origin->host;
}

std::string route_endpoint_url(ApiStyle style, std::string_view base_url) {
  std::string url(utf8::trim(base_url));
  // A blank address stays empty instead of becoming a bare path such as "/chat/completions".
  if (url.empty()) return url;
  strip_trailing_slashes(url);
  switch (style) {
    case ApiStyle::OpenAiChat:
      // An address that already ends in the request path is left alone, so a full URL may be given
      // as the base and applying the function twice changes nothing.
      if (!ends_with(url, "/chat/completions")) url += "/chat/completions";
      return url;
    case ApiStyle::OpenAiResponses:
      if (ends_with(url, "/responses")) return url;
      if (ends_with(url, "/chat/completions")) {
        url.resize(url.size() - std::string_view("/chat/completions").size());
        strip_trailing_slashes(url);
      }
      return url + "/responses";
    case ApiStyle::AnthropicMessages:
      if (ends_with(url, "/messages")) return url;
      if (ends_with(url, "/v1")) return url + "/messages";
      return url + "/v1/messages";
  }
  return url;
}

bool has_http_scheme(std::string_view url) {
  auto parsed = url::parse(url);
  return parsed && url::is_http_or_https(*parsed);
}

bool is_local_endpoint_url(std::string_view text) {
  auto parsed = url::parse(utf8::trim(text));
  if (!parsed || !url::is_http_or_https(*parsed)) return false;
  // `authority` is read without a check of its own, relying on the http(s) test above, so that
  // test has to stay first.
  const url::Host& host = parsed->authority->host;
  return url::is_loopback(host) ||
         (host.kind == url::Host::Kind::Name && host.text.ends_with(".local"));
}

std::optional<std::string> provider_id_for_endpoint(std::string_view base_url, ApiStyle style,
                                                    const std::vector<ProviderDef>& entries) {
  const auto host = https_origin(base_url);
  if (!host) return std::nullopt;
  for (const ProviderDef& row : builtin_providers()) {
    // Only hosts are compared, so a built-in provider is recognised whatever the path, including a
    // completed request URL.
    if (https_origin(row.base_url) == host) {
      // The first row on that host decides; a later row is not tried.
      if (same_api_family(row.api_style, style)) return row.id;
      return std::nullopt;
    }
  }
  const auto canonical = canonical_https_endpoint(base_url);
  if (!canonical) return std::nullopt;
  for (const ProviderDef& entry : entries) {
    // An owner's entry that reuses a built-in id is skipped; it cannot attach that id to another
    // address.
    if (is_builtin_provider(entry.id) || !same_api_family(entry.api_style, style)) continue;
    // `canonical` is known to hold a value here, so an entry whose own address is unusable
    // compares unequal.
    if (canonical_https_endpoint(entry.base_url) == canonical) return entry.id;
  }
  return std::nullopt;
}

std::optional<ProviderEndpoint> resolve_route_endpoint(std::string_view base_url, ApiStyle style,
                                                       const std::vector<ProviderDef>& entries) {
  auto provider = provider_id_for_endpoint(base_url, style, entries);
  auto canonical = canonical_https_endpoint(base_url);
  if (!provider || !canonical) return std::nullopt;
  return ProviderEndpoint{std::move(*provider), std::move(*canonical), style};
}

std::string_view ResolveRouteError::message() const {
  switch (kind) {
    case Kind::NoAddress:
      return "This route has no address. Add its key with Add a key, or type your server's "
             "address.";
    case Kind::BadScheme: return "route endpoint must be an http(s) URL";
    case Kind::AuthMismatch: return "route auth policy does not match the selected endpoint";
    case Kind::NoCredential: return "route requires auth but no credential is available";
    case Kind::BadFallback: return "fallback target endpoint is invalid";
    case Kind::FallbackAuthMismatch:
      return "fallback target auth policy does not match its endpoint";
  }
  return {};
}

Result<ResolvedRoute, ResolveRouteError> resolve_route(const RouteRequest& request) {
  using Kind = ResolveRouteError::Kind;
  // An empty override counts as not given. One of spaces counts as given and then fails as
  // NoAddress, without falling back to base_url.
  const bool override_used = request.override_url && !request.override_url->empty();
  const std::string& base = override_used ? *request.override_url : request.base_url;
  if (utf8::is_blank(base)) return Err(ResolveRouteError{Kind::NoAddress});

  const std::string endpoint = route_endpoint_url(request.api_style, base);
  if (!has_http_scheme(endpoint)) return Err(ResolveRouteError{Kind::BadScheme});
  const bool local = is_local_endpoint_url(endpoint);
  // Auth must be required exactly when the endpoint is remote. Local with auth and remote without
  // it both make the two flags equal, and both are refused.
  if (local == request.auth_required) return Err(ResolveRouteError{Kind::AuthMismatch});
  if (!local && !request.credential_available) return Err(ResolveRouteError{Kind::NoCredential});

  ResolvedRoute route;
  // No owner entries are passed, so just the built-in rows can match; other remote endpoints are
  // named from the label.
  if (auto id = provider_id_for_endpoint(endpoint, request.api_style, {})) {
    route.provider = std::move(*id);
  } else if (local) {
    route.provider = "local";
  } else {
    std::string slug = label_slug(request.label);
    if (slug.empty()) {
      slug = request.api_style == ApiStyle::AnthropicMessages ? "anthropic-compatible"
                                                              : "openai-compatible";
    } else if (is_builtin_provider(slug)) {
      // The address matched no built-in row of this family, so a label such as "openai" becomes
      // "openai-compatible" and cannot pass for the built-in provider.
      slug += "-compatible";
    }
    route.provider = std::move(slug);
  }
  // Local wins over the protocol: a loopback Anthropic route is family 2, not 1.
  route.family = local ? 2 : (request.api_style == ApiStyle::AnthropicMessages ? 1 : 0);
  route.endpoint = endpoint;
  route.model = std::string(utf8::trim(request.model));
  if (route.model.empty()) route.model = std::string(utf8::trim(request.model_fallback));
  if (!local) route.auth = auth_slot_for_api_style(request.api_style);

  if (request.fallback) {
    const RouteFallback& f = *request.fallback;
    // The completed URL serves only to check scheme and auth by the same rule as the main route;
    // the resolved fallback keeps base_url as it was given. Whether a credential exists for the
    // fallback is not examined.
    const std::string fallback_endpoint = route_endpoint_url(f.api_style, utf8::trim(f.base_url));
    if (!has_http_scheme(fallback_endpoint)) return Err(ResolveRouteError{Kind::BadFallback});
    if (is_local_endpoint_url(fallback_endpoint) == f.auth_required) {
      return Err(ResolveRouteError{Kind::FallbackAuthMismatch});
    }
    route.fallback = ResolvedFallback{f.provider, f.base_url, f.model,
                                      f.auth_required, f.flag, f.api_style};
  }
  route.fallback_max_attempts = request.fallback_max_attempts;
  route.catalog_refresh = request.catalog_refresh;
  route.carried_a = request.carried_a;
  route.carried_b = request.carried_b;
  route.api_style = request.api_style;
  route.override_used = override_used;

  // Lower-casing applies to the whole text, giving "route_source:internalgateway" or
  // "route_source:direct".
  const std::string source =
      utf8::ascii_lower(override_used ? "route_source:InternalGateway" : "route_source:Direct");
  route.card = {
      "provider:" + route.provider,
      "api_style:" + std::string(api_style_record_text(request.api_style)),
      source,
      "endpoint:" + route.endpoint,
      "model:" + route.model,
      "auth_slot:" + (route.auth ? route.auth->header : std::string("none")),
      route.fallback ? "fallback:explicit(max_attempts=" +
                           std::to_string(request.fallback_max_attempts) + ")"
                     : std::string("fallback:disabled"),
      "catalog_refresh:" + std::string(request.catalog_refresh.enabled ? "true" : "false") +
          "(max_attempts=" + std::to_string(request.catalog_refresh.max_attempts) +
          ",max_models=" + std::to_string(request.catalog_refresh.max_models) + ")",
  };
  return route;
}

}  // namespace kibo::core
