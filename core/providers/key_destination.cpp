/*
 * Decides whether a provider's key may go to a given address. check_key_destination is the gate:
 * it first requires an https endpoint, then treats the provider name as built-in, speech or
 * owner-named and compares hosts accordingly. The address under test is read through
 * parse_https_origin, which brings it to one form, so the comparisons can be exact. Nothing here
 * keeps state; the built-in hosts come from builtin_providers.
 */
#include "core/providers/key_destination.h"

#include "base/json.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kibo::core {

namespace {

struct SpeechProvider {
  std::string_view id;
  std::string_view host;
};
// Hosts are compared exactly with the parsed, lower-cased host, so entries here must be lower case
// too, and a subdomain does not match.
constexpr SpeechProvider kSpeechProviders[] = {
    {"elevenlabs", "api.elevenlabs.io"},
    {"deepgram", "api.deepgram.com"},
};

// The two OpenAI styles count as one family: OpenAiChat with OpenAiResponses compares false ==
// false and gives true, while either one with AnthropicMessages gives false.
bool same_family(ApiStyle a, ApiStyle b) {
  return (a == ApiStyle::AnthropicMessages) == (b == ApiStyle::AnthropicMessages);
}

std::optional<std::string> https_host(std::string_view url) {
  auto origin = parse_https_origin(url);
  if (!origin) return std::nullopt;
  return origin->host;
}

bool is_custom_route_name(std::string_view id) {
  // "elevenlabs.voices" consists of allowed characters only, so it needs its own refusal.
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
      // A refused name may hold quotes or control characters, so it is written as an escaped JSON
      // string to keep the message readable.
      json::write_string(quoted, provider);
      return "the route name " + quoted + " can't be used. Rename the route in " + where;
    }
  }
  return {};
}

std::optional<HttpsOrigin> parse_https_origin(std::string_view text) {
  auto parsed = url::parse(utf8::trim(text));
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  const url::Authority& authority = *parsed->authority;
  // A key is bound to a named or IPv4 host on the default port.
  if (authority.host.kind == url::Host::Kind::Ipv6) return std::nullopt;
  if (authority.port && *authority.port != 443) return std::nullopt;
  std::string path = std::move(parsed->path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A written-out port 443 is left out of the result, so both spellings give the same endpoint.
  // Trailing slashes are gone as well: "/v1//" has become "/v1", and "/" an empty path.
  return HttpsOrigin{authority.host.text, std::move(path)};
}

std::optional<std::string> canonical_https_endpoint(std::string_view url) {
  auto origin = parse_https_origin(url);
  if (!origin) return std::nullopt;
  return "https://" + origin->host + origin->path;
}

std::optional<std::string> mission_address_refusal(std::string_view url) {
  if (canonical_https_endpoint(url)) return std::nullopt;
  return std::string(url) +
         " is not an https address on the standard port, and missions send a provider's key "
         "only to one";
}

std::optional<std::string> provider_id_for_endpoint(std::string_view base_url, ApiStyle style) {
  auto host = https_host(base_url);
  if (!host) return std::nullopt;
  for (const ProviderDef& row : builtin_providers()) {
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
    // The owner is none when the host is unknown or its row speaks another protocol family. None
    // does not equal a name, so both cases are refused.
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
  // An owner-named route may not sit on a known host. Unlike provider_id_for_endpoint, the loop
  // below ignores the style, so choosing another style does not let the route onto a built-in
  // host.
  if (auto speech = speech_provider_for_host(base_url)) return Err(wrong_owner(provider, speech));
  // Holds a value, since the https check at the top has passed. Without that, two nones would
  // compare equal and refuse the route at a row that has no https address.
  const auto host = https_host(base_url);
  for (const ProviderDef& row : builtin_providers()) {
    if (https_host(row.base_url) == host) return Err(wrong_owner(provider, row.id));
  }
  return {};
}

}  // namespace kibo::core
