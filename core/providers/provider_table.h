// The built-in model providers and the pure rules over provider addresses: which wire protocol
// a route speaks, how a base URL becomes a request URL, where the key goes in a request, which
// endpoints are local, and how a route request is resolved into a route card. No network, no
// files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

// The wire protocol of a provider route.
enum class ApiStyle : uint8_t {
  OpenAiChat,
  OpenAiResponses,
  AnthropicMessages,
};

// Two styles are of the same family when both are Anthropic messages or neither is.
bool same_api_family(ApiStyle a, ApiStyle b);

// The record form as a JSON string: "open_ai_chat", "open_ai_responses", "anthropic_messages".
json::Value serialize_api_style(ApiStyle style);
// The settings form: "openai_chat", "openai_responses", "anthropic_messages".
std::string_view api_style_settings_text(ApiStyle style);

// One model provider: a row of the built-in table or an owner's `provider.<id>` settings
// entry. Members in the order of its JSON form.
struct ProviderDef {
  std::string id;     // "openai"
  std::string label;  // display name, "OpenAI"
  ApiStyle api_style = ApiStyle::OpenAiChat;
  std::string base_url;                      // without a trailing '/'
  std::optional<std::string> default_model;  // absent in every built-in row
  bool operator==(const ProviderDef&) const = default;
};

// The seven built-in providers in their fixed order: openai, anthropic, deepseek, openrouter,
// xai, gemini, meta. Lookups stop at the first match, so the order matters.
const std::vector<ProviderDef>& builtin_providers();

// Exact, case-sensitive equality with the id of a built-in row.
bool is_builtin_provider(std::string_view id);

// A typed provider name as an id: trimmed of white space and lower-cased. Ids are ASCII, so
// beyond ASCII only KELVIN SIGN matters, whose lower case is 'k'.
std::string normalize_provider_id(std::string_view name);

// Where a provider's requests go: provider id, canonical endpoint and protocol.
struct ProviderEndpoint {
  std::string provider;
  std::string endpoint;  // canonical https endpoint, used as the base URL
  ApiStyle api_style = ApiStyle::OpenAiChat;
  bool operator==(const ProviderEndpoint&) const = default;
};

// Where a key goes in a request: the header and the text before the key in its value.
struct AuthSlot {
  std::string header;
  std::string value_prefix;
  bool operator==(const AuthSlot&) const = default;
};

// "Authorization" with "Bearer ": OpenAI styles and every plain bearer-token service.
AuthSlot bearer_auth_slot();
// "x-api-key" without a prefix for Anthropic; the bearer slot otherwise.
AuthSlot auth_slot_for_api_style(ApiStyle style);

// The host of parse_https_origin (core/key_destination.h).
std::optional<std::string> https_origin(std::string_view url);

// The full request URL for a base URL: .../chat/completions, .../responses or .../v1/messages.
std::string route_endpoint_url(ApiStyle style, std::string_view base_url);

// The URL reads as an http or https URL (base/url.h).
bool has_http_scheme(std::string_view url);

// The URL (trimmed) reads as an http(s) URL whose host is the loopback (base/url.h) or a name
// ending in ".local"; ports are not examined.
bool is_local_endpoint_url(std::string_view url);

// The provider a base URL belongs to: a built-in row on the same host (when its protocol family
// matches), else the first of `entries` that is not built-in, of the same family and with the
// same canonical endpoint.
std::optional<std::string> provider_id_for_endpoint(std::string_view base_url, ApiStyle style,
                                                    const std::vector<ProviderDef>& entries);

// {provider id, canonical endpoint, style}, or none when either is unknown.
std::optional<ProviderEndpoint> resolve_route_endpoint(std::string_view base_url, ApiStyle style,
                                                       const std::vector<ProviderDef>& entries);

// How a route's address was chosen.
enum class RouteSource : uint8_t { Direct, InternalGateway, ExplicitFallback };

struct RouteFallback {
  std::string provider;
  std::string base_url;
  std::string model;
  bool auth_required = false;
  bool flag = false;  // carried through unread
  ApiStyle api_style = ApiStyle::OpenAiChat;
};

struct CatalogRefreshPolicy {
  uint16_t max_models = 0;
  uint8_t max_attempts = 0;
  bool enabled = false;
};

// Input of resolve_route.
struct RouteRequest {
  std::string label;
  std::string base_url;
  std::string model;
  std::string model_fallback;
  std::string reserved_text;
  std::optional<std::string> override_url;
  std::optional<RouteFallback> fallback;
  uint8_t fallback_max_attempts = 0;
  CatalogRefreshPolicy catalog_refresh;
  uint8_t carried_a = 3;  // copied to the route unread
  uint8_t carried_b = 1;  // copied to the route unread
  bool auth_required = false;
  bool credential_available = false;
  ApiStyle api_style = ApiStyle::OpenAiChat;
};

struct ResolvedFallback {
  std::string provider;
  std::string base_url;
  std::string model;
  bool auth_required = false;
  bool flag = false;
  ApiStyle api_style = ApiStyle::OpenAiChat;
};

// Output of resolve_route.
struct ResolvedRoute {
  std::string provider;
  uint8_t family = 0;  // 0 OpenAI-compatible remote, 1 Anthropic-compatible remote, 2 local
  std::string endpoint;
  std::string model;
  std::vector<std::string> card;
  std::optional<AuthSlot> auth;
  std::optional<ResolvedFallback> fallback;
  uint8_t fallback_max_attempts = 0;
  CatalogRefreshPolicy catalog_refresh;
  uint8_t carried_a = 3;
  uint8_t carried_b = 1;
  ApiStyle api_style = ApiStyle::OpenAiChat;
  bool override_used = false;
};

struct ResolveRouteError {
  enum class Kind : uint8_t {
    NoAddress,
    BadScheme,
    AuthMismatch,
    NoCredential,
    BadFallback,
    FallbackAuthMismatch,
  };
  Kind kind = Kind::NoAddress;
  std::string_view message() const;
};

// Resolves a route request into its endpoint, provider, auth slot and route card.
Result<ResolvedRoute, ResolveRouteError> resolve_route(const RouteRequest& request);

}  // namespace kibo::core
