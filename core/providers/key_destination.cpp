#include "core/providers/key_destination.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kibo::core {

namespace {

struct SpeechProvider {
  std::string_view id;
  std::string_view host;
};
constexpr SpeechProvider kSpeechProviders[] = {
    {"elevenlabs", "api.elevenlabs.io"},
    {"deepgram", "api.deepgram.com"},
};

bool same_family(ApiStyle a, ApiStyle b) {
  return (a == ApiStyle::AnthropicMessages) == (b == ApiStyle::AnthropicMessages);
}

std::optional<std::string> https_host(std::string_view url) {
  auto origin = parse_https_origin(url);
  if (!origin) return std::nullopt;
  return origin->host;
}

bool is_custom_route_name(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "elevenlabs.voices") return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

KeyDestinationError wrong_owner(std::string provider, std::optional<std::string> owner) {
  KeyDestinationError e;
  e.kind = KeyDestinationError::Kind::WrongOwner;
  e.provider = std::move(provider);
  e.owner = std::move(owner);
  return e;
}

}  // namespace

std::string KeyDestinationError::message() const {
  const std::string where = "Settings > Providers on your iPhone";
  switch (kind) {
    case Kind::NotHttps:
      return "the route's address " + base_url + " isn't a secure https address. Fix it in " + where;
    case Kind::WrongOwner:
      if (owner) {
        return "the route is " + provider + ", but its address belongs to " + *owner +
               ". Check the route's address in " + where;
      }
      return "the route is " + provider + ", but its address isn't " + provider +
             "'s own. Check the route's address in " + where;
    case Kind::BadName: {
      std::string quoted;
      json::write_string(quoted, provider);
      return "the route name " + quoted + " can't be used. Rename the route in " + where;
    }
  }
  return {};
}

std::optional<HttpsOrigin> parse_https_origin(std::string_view url) {
  std::string_view text = utf8::trim(url);
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const size_t authority_end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, authority_end);
  if (authority.empty()) return std::nullopt;
  if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host_part = authority;
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    if (host_part.empty() || authority.substr(colon + 1) != "443") return std::nullopt;
  }
  std::string host = utf8::ascii_lower(host_part);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.find_first_of("/\\ ") != std::string::npos) return std::nullopt;

  std::string_view rest = authority_end == std::string_view::npos ? std::string_view{}
                                                                  : text.substr(authority_end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return HttpsOrigin{std::move(host), std::string(rest)};
}

std::optional<std::string> canonical_https_endpoint(std::string_view url) {
  auto origin = parse_https_origin(url);
  if (!origin) return std::nullopt;
  return "https://" + origin->host + origin->path;
}

std::optional<std::string> provider_id_for_endpoint(std::string_view base_url, ApiStyle style) {
  auto host = https_host(base_url);
  if (!host) return std::nullopt;
  for (const BuiltinProvider& row : builtin_providers()) {
    if (https_host(row.base_url) == host) {
      // The first row on that host decides; a later row is not tried.
      if (same_family(row.api_style, style)) return row.id;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_speech_provider(std::string_view id) {
  for (const SpeechProvider& p : kSpeechProviders) {
    if (p.id == id) return true;
  }
  return false;
}

std::optional<std::string> speech_provider_for_host(std::string_view url) {
  auto host = https_host(url);
  if (!host) return std::nullopt;
  for (const SpeechProvider& p : kSpeechProviders) {
    if (p.host == *host) return std::string(p.id);
  }
  return std::nullopt;
}

Result<void, KeyDestinationError> check_key_destination(const KeyDestination& destination) {
  const std::string base_url = destination.base_url;
  if (!canonical_https_endpoint(base_url)) {
    KeyDestinationError e;
    e.kind = KeyDestinationError::Kind::NotHttps;
    e.base_url = base_url;
    return Err(std::move(e));
  }
  const std::string& provider = destination.provider;
  if (is_builtin_provider(provider)) {
    auto owner = provider_id_for_endpoint(base_url, destination.api_style);
    if (owner == provider) return {};
    return Err(wrong_owner(provider, owner));
  }
  if (is_speech_provider(provider)) {
    auto owner = speech_provider_for_host(base_url);
    if (owner == provider) return {};
    return Err(wrong_owner(provider, owner));
  }
  if (!is_custom_route_name(provider)) {
    KeyDestinationError e;
    e.kind = KeyDestinationError::Kind::BadName;
    e.provider = provider;
    return Err(std::move(e));
  }
  if (auto speech = speech_provider_for_host(base_url)) return Err(wrong_owner(provider, speech));
  const auto host = https_host(base_url);
  for (const BuiltinProvider& row : builtin_providers()) {
    if (https_host(row.base_url) == host) return Err(wrong_owner(provider, row.id));
  }
  return {};
}

}  // namespace kibo::core
