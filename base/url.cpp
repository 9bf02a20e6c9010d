/*
 * Parses URLs, authorities and hosts into checked values, or an UrlError, and answers questions
 * about them. parse() takes the scheme, hands the text after "//" to parse_authority(), which
 * splits off the port and passes the rest to parse_host(), then cuts off the fragment and the
 * query. parse_host() rewrites each host to one spelling, and the loopback tests compare against
 * that spelling, so they expect a Host that came from it. The tests that take text parse it first
 * and answer false when it does not parse. Path, query and fragment are kept as written, with no
 * percent-decoding.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "base/case_map.h"

namespace kibo::url {

namespace {

// Both limits count characters without the dots that end a name or a label; parse_host() drops one
// trailing dot before it measures.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool is_control_or_space(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
  // as controls.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    if (is_control_or_space(c)) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes lower case only, so parse_host() lowers each character first. Dots pass here; empty labels
// are caught later.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.';
}

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A name whose last label is a number (decimal, or 0x and hex digits) can only be an IPv4
// address: resolvers read it as one, so it must not pass as a name.
bool ends_in_number(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // A name that still ends in a dot is left to the label check in parse_host(), which refuses it.
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && last[1] == 'x') {
    // A bare "0x" counts as a number as well, and ipv4_part() reads it as 0.
    for (char c : last.substr(2)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 address in any of its notations; none when it does not read or passes
// 32 bits.
std::optional<uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  uint64_t base = 10;
  if (part.size() >= 2 && part[0] == '0' && part[1] == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A leading zero means octal: "010" is 8 and "08" is refused. A lone "0" is too short for this
    // branch and stays decimal.
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    const int d = digit_value(c);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
    // Tested after each digit, so the 64-bit value cannot overflow however long the part is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// "a.b.c.d", "a.b.c", "a.b" or "a" with the last part filling the remaining bytes.
std::optional<uint32_t> parse_ipv4(std::string_view name) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const auto part = ipv4_part(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // An empty part, as in "1..2", fails in ipv4_part(); a fifth part is refused here.
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const size_t n = parts.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the others leave: below 256 with four parts, below 2^32 with
  // one. That keeps it from running into the bytes of the parts before it.
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - n));
  if (parts[n - 1] >= last_limit) return std::nullopt;
  uint64_t value = parts[n - 1];
  // "127.1" has the parts 127 and 1: 1 + (127 << 24) is 0x7F000001, which is written as 127.0.0.1.
  for (size_t i = 0; i + 1 < n; ++i) value += parts[i] << (8 * (3 - i));
  return static_cast<uint32_t>(value);
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Takes the address without brackets. The character check also refuses a zone suffix such as
// "%eth0".
Result<Host, UrlError> parse_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return Err(UrlError::BadHost);
  for (char c : text) {
    if (!(is_hex_digit(c) || c == ':' || c == '.')) return Err(UrlError::BadHost);
  }
  std::array<unsigned char, 16> bytes{};
  // inet_pton() needs a zero-terminated string, which a view does not promise.
  const std::string z(text);
  if (inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return Err(UrlError::BadHost);
  char out[INET6_ADDRSTRLEN] = {};
  // Writing the bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1", the
  // text is_loopback() looks for.
  if (inet_ntop(AF_INET6, bytes.data(), out, sizeof out) == nullptr) return Err(UrlError::BadHost);
  return Host{Host::Kind::Ipv6, std::string(out)};
}

Result<uint16_t, UrlError> parse_port(std::string_view text) {
  // Five digits at most keep the sum within 32 bits. Empty text is an error, so "host:" is
  // refused; port 0 and leading zeros are accepted.
  if (text.empty() || text.size() > 5) return Err(UrlError::BadPort);
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return Err(UrlError::BadPort);
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return Err(UrlError::BadPort);
  return static_cast<uint16_t>(value);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string host_in_url(const Host& host) {
  // Brackets keep the colons of the address apart from the one before a port.
  if (host.kind == Host::Kind::Ipv6) return "[" + host.text + "]";
  return host.text;
}

// Accepts IPv6 with or without brackets, IPv4 in its short, octal and hex notations, and names.
// The port must already be gone: a colon outside brackets makes the text an IPv6 address, so
// "localhost:80" is refused.
Result<Host, UrlError> parse_host(std::string_view text) {
  if (text.empty()) return Err(UrlError::BadHost);
  if (has_control_or_space(text)) return Err(UrlError::BadCharacter);
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return Err(UrlError::BadHost);
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (text.find(':') != std::string_view::npos) return parse_ipv6(text);

  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    const char l = case_map::ascii_lower(c);
    if (!is_name_char(l)) return Err(UrlError::BadHost);
    name += l;
  }
  // Drops one trailing dot, so "example.com." and "example.com" give the same host. A lone "."
  // becomes empty and is refused.
  if (name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > kMaxNameLength) return Err(UrlError::BadHost);
  if (ends_in_number(name)) {
    const auto v4 = parse_ipv4(name);
    if (!v4) return Err(UrlError::BadHost);
    return Host{Host::Kind::Ipv4, ipv4_text(*v4)};
  }
  size_t start = 0;
  // The bound includes size() so that a dot at the end yields an empty label: "a.." has become
  // "a." by now and is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t length = dot - start;
    if (length == 0 || length > kMaxLabelLength) return Err(UrlError::BadHost);
    start = dot + 1;
  }
  return Host{Host::Kind::Name, std::move(name)};
}

Result<Authority, UrlError> parse_authority(std::string_view text) {
  if (has_control_or_space(text)) return Err(UrlError::BadCharacter);
  // An "@" anywhere is refused, so no user part can stand in front of the real host.
  if (text.find('@') != std::string_view::npos) return Err(UrlError::UserInfo);
  std::string_view host_text = text;
  std::optional<std::string_view> port_text;
  // Brackets are handled first because the first colon inside them belongs to the address. After
  // the closing one, only a colon and a port may follow.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Err(UrlError::BadHost);
    host_text = text.substr(0, close + 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(UrlError::BadHost);
      port_text = after.substr(1);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so an IPv6 address needs its brackets here, unlike in
    // parse_host(): "::1" leaves an empty host and fails.
    host_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return Err(host.error());
  Authority authority{std::move(*host), std::nullopt};
  if (port_text) {
    auto port = parse_port(*port_text);
    if (!port) return Err(port.error());
    authority.port = *port;
  }
  return authority;
}

// The view points into this Url and holds only while the Url lives unchanged; it is empty when
// there is no authority.
std::string_view Url::host() const {
  return authority ? std::string_view(authority->host.text) : std::string_view();
}

std::optional<uint16_t> Url::effective_port() const {
  if (authority && authority->port) return authority->port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::string Url::origin() const {
  if (!authority) return scheme + ":";
  std::string out = scheme + "://" + host_in_url(authority->host);
  if (authority->port) out += ":" + std::to_string(*authority->port);
  return out;
}

std::optional<std::string_view> scheme_of(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !(text[0] >= 'a' && text[0] <= 'z')) {
    return std::nullopt;
  }
  for (char c : text.substr(0, colon)) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  return text.substr(0, colon);
}

Result<Url, UrlError> parse(std::string_view text) {
  const auto scheme = scheme_of(text);
  if (!scheme) return Err(UrlError::NoScheme);
  // Covers the whole text, so a space in the path or query is refused too and must arrive
  // percent-encoded.
  if (has_control_or_space(text)) return Err(UrlError::BadCharacter);

  Url url;
  url.scheme = std::string(*scheme);
  std::string_view rest = text.substr(scheme->size() + 1);
  const bool special = is_special(url.scheme);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority_text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority_text.empty() && !special) {
      url.authority = Authority{};
    } else {
      auto authority = parse_authority(authority_text);
      if (!authority) return Err(authority.error());
      url.authority = std::move(*authority);
    }
  } else if (special) {
    // http and https cannot do without "//": "http:a" ends here.
    return Err(UrlError::BadHost);
  }
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment: "/a#b?c" has the fragment "b?c" and no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    // "/a?" sets an empty query, which is not the same as none; parse_origin() refuses both an
    // empty and a filled one.
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

Result<Url, UrlError> parse_origin(std::string_view text) {
  auto url = parse(text);
  if (!url) return url;
  if (!is_http_or_https(*url) || !url->path.empty() || url->query || url->fragment) {
    return Err(UrlError::NotOrigin);
  }
  return url;
}

bool is_loopback(const Host& host) {
  switch (host.kind) {
    case Host::Kind::Name: return host.text == "localhost";
    case Host::Kind::Ipv4: return host.text.starts_with("127.");
    case Host::Kind::Ipv6:
      if (host.text == "::1") return true;
      // An IPv4-mapped address reaches the IPv4 loopback.
      if (host.text.starts_with("::ffff:")) {
        auto v4 = parse_host(std::string_view(host.text).substr(7));
        return v4 && v4->kind == Host::Kind::Ipv4 && is_loopback(*v4);
      }
      return false;
  }
  return false;
}

// Takes a host without a port; is_loopback_authority() is the one that accepts "localhost:80".
bool is_loopback_host(std::string_view host) {
  auto parsed = parse_host(host);
  return parsed && is_loopback(*parsed);
}

bool is_loopback_authority(std::string_view authority) {
  auto parsed = parse_authority(authority);
  return parsed && is_loopback(parsed->host);
}

bool is_http_or_https(const Url& url) { return is_special(url.scheme); }

// https passes with any host, http with a loopback host only; a URL without an authority fails
// whatever its scheme.
bool is_https_or_loopback_http(const Url& url) {
  if (!url.authority) return false;
  if (url.scheme == "https") return true;
  return url.scheme == "http" && is_loopback(url.authority->host);
}

bool is_https_or_loopback_http(std::string_view url) {
  auto parsed = parse(url);
  return parsed && is_https_or_loopback_http(*parsed);
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A "%" turns into "%25" unless `keep` lists
// it, so encoding a text twice changes it again. Passing "/" as `keep` leaves path separators
// alone.
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The shift uses the unsigned copy: a negative char would index outside the digit table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace kibo::url
