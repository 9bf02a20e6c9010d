// Where a sealed provider key may be sent: the check that an endpoint is an https address that
// really belongs to the provider the key was sealed for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/providers/provider_table.h"

namespace kibo::core {

// The endpoint a provider key is bound to.
struct KeyDestination {
  std::string provider;
  ApiStyle api_style = ApiStyle::OpenAiChat;
  std::string base_url;  // empty when a capsule named no address
  bool operator==(const KeyDestination&) const = default;
};

// Why a destination is refused; every message is shown to the owner.
struct KeyDestinationError {
  enum class Kind : uint8_t { NotHttps, WrongOwner, BadName };
  Kind kind = Kind::NotHttps;
  std::string base_url;              // NotHttps
  std::string provider;              // WrongOwner, BadName
  std::optional<std::string> owner;  // WrongOwner: who the address belongs to, when known

  std::string message() const;
};

// An https origin: the host as base/url.h reads it (lower-cased, without its trailing dot,
// IPv4 in dotted form), and the path without query, fragment and trailing slashes. None for
// other schemes, texts that do not read as a URL (user information among them), IPv6 hosts
// and ports other than 443.
struct HttpsOrigin {
  std::string host;
  std::string path;
};
std::optional<HttpsOrigin> parse_https_origin(std::string_view url);
// "https://" + host + path of parse_https_origin.
std::optional<std::string> canonical_https_endpoint(std::string_view url);

// Why missions leave out a provider whose address has no canonical https endpoint, though the
// settings accept plain http on this computer: "{url} is not an https address on the standard
// port, and missions send a provider's key only to one". None when missions can use it.
std::optional<std::string> mission_address_refusal(std::string_view url);

// The built-in provider whose host the URL is on, when that row speaks the same family of
// protocol (Anthropic or not) as `style`; none otherwise.
std::optional<std::string> provider_id_for_endpoint(std::string_view base_url, ApiStyle style);

// "elevenlabs" or "deepgram", exactly.
bool is_speech_provider(std::string_view id);
// The speech provider whose API host is the URL's host.
std::optional<std::string> speech_provider_for_host(std::string_view url);

// Accepts the destination when its base URL is an https endpoint of the named provider (a
// built-in provider's own host, a speech provider's host, or for an owner-named route any host
// that is not a known provider's); otherwise refuses it with a readable reason.
Result<void, KeyDestinationError> check_key_destination(const KeyDestination& destination);

}  // namespace kibo::core
