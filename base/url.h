// URLs, hosts and the loopback rule. Every decision of this program about an address (is it a
// URL, which host does it name, is that host this computer, may a secret travel there) reads
// the address here, so that two places never read one text as two different hosts.
//
// The reader is strict on purpose:
// - The scheme must be written in lower case ("HTTPS://" is refused, not folded), so that a
//   plain text comparison with "https://" elsewhere and this reader never disagree.
// - No control character, space or DEL anywhere in the text.
// - No user information ("user@host"): in an address it only serves to hide the real host
//   ("https://api.example.com@evil.test"), and keys travel in headers, never in URLs.
// - Host names are ASCII letters, digits, '-', '_' and '.', in labels of 1 to 63 characters,
//   253 at most in all, with one trailing dot allowed; no '%' (no percent-decoding, no IPv6
//   zone). Names are lower-cased and lose their trailing dot: "LocalHost." reads "localhost".
// - A host whose last label is a number is an IPv4 address and must read as one, in the forms
//   that resolvers and browsers accept (1 to 4 parts, each decimal, octal with a leading 0, or
//   hexadecimal with 0x): "127.1", "0x7f000001", "2130706433" and "0177.0.0.1" all read as
//   127.0.0.1, so that they are never taken for some other host; "1.2.3.999" is refused.
//   "127.0.0.1.nip.io" is a name (its last label is not a number).
// - IPv6 addresses stand in brackets in URLs and authorities and are kept in their compressed
//   form without brackets: "[0:0:0:0:0:0:0:1]" reads as "::1".
// - http and https need a host; a port is 1 to 5 digits up to 65535 (never empty after ':').
//
// Loopback (`is_loopback`): the name "localhost" (any case, with or without its trailing dot),
// an IPv4 address in 127.0.0.0/8, "::1", and an IPv4-mapped IPv6 address of 127.0.0.0/8. Not
// loopback: subdomains ("localhost.evil.com", "evil-localhost"), names that merely start with
// "127.", "0.0.0.0" and "::", and any text that does not read as a host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::url {

// Why a text is not an address.
enum class UrlError : uint8_t {
  NoScheme,      // no lower-case "scheme:" at the start
  BadCharacter,  // a control character, space or DEL
  UserInfo,      // "user@" before the host
  BadHost,       // no host where one is needed, or one that does not read as a host
  BadPort,       // empty after ':', not digits, or above 65535
  NotOrigin,     // a path, query or fragment after an origin, or a scheme other than http(s)
};

// A host as it reads: a lower-case name without trailing dot, a dotted-quad IPv4 address, or
// a compressed IPv6 address without brackets.
struct Host {
  enum class Kind : uint8_t { Name, Ipv4, Ipv6 };
  Kind kind = Kind::Name;
  std::string text;
  bool operator==(const Host&) const = default;
};

// The host as written in a URL or a Host header: IPv6 in brackets.
std::string host_in_url(const Host& host);

// Reads a host: a name, an IPv4 address, or an IPv6 address with or without brackets.
Result<Host, UrlError> parse_host(std::string_view text);

// "host[:port]", as in a Host header; IPv6 only in brackets; no user information.
struct Authority {
  Host host;
  std::optional<uint16_t> port;
  bool operator==(const Authority&) const = default;
};
Result<Authority, UrlError> parse_authority(std::string_view text);

// An absolute URL. `authority` is present when "//" follows the scheme (always for http and
// https); other schemes may leave the host empty ("file:///x") or have no authority ("mailto:").
struct Url {
  std::string scheme;  // lower case
  std::optional<Authority> authority;
  std::string path;                     // as written, possibly empty
  std::optional<std::string> query;     // without its '?'
  std::optional<std::string> fragment;  // without its '#'
  bool operator==(const Url&) const = default;

  // The host's text, empty without an authority.
  std::string_view host() const;
  // The explicit port, else 443 for https, 80 for http, none otherwise.
  std::optional<uint16_t> effective_port() const;
  // "scheme://host[:port]" with the port only when written ("scheme:" without authority).
  std::string origin() const;
};
Result<Url, UrlError> parse(std::string_view text);

// The scheme a text begins with (lower case, before its ':'), even when the rest does not
// read; none when the text has no scheme by the rule above.
std::optional<std::string_view> scheme_of(std::string_view text);

// An origin: an http or https URL with nothing after its authority (no path, query or
// fragment), as a browser sends it in an Origin header.
Result<Url, UrlError> parse_origin(std::string_view text);

// Whether the host is this computer's loopback (see the rule at the top).
bool is_loopback(const Host& host);
// The same for a host's text; false for a text that does not read as a host (" localhost",
// "localhost:80", "127.0.0.1%2f").
bool is_loopback_host(std::string_view host);
// The same for "host[:port]"; false for one that does not read ("localhost:80@evil.com").
bool is_loopback_authority(std::string_view authority);

// Where a secret may travel: https anywhere, plain http only to a loopback host.
bool is_https_or_loopback_http(const Url& url);
// The same for a URL's text; false for a text that does not read as a URL.
bool is_https_or_loopback_http(std::string_view url);

// The scheme is http or https.
bool is_http_or_https(const Url& url);

// Every byte other than the unreserved ASCII letters, digits, '-', '.', '_' and '~' (and the
// bytes of `keep`) as "%XX" in upper case: a query value, a form field or a path segment.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace kibo::url
