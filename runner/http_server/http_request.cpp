// The parts of the server that need no sockets: request heads, replies, the loopback and
// bearer guards and listen addresses.
#include "runner/http_server/http_server.h"

#include <algorithm>

#include "base/url.h"
#include "base/utf8.h"

namespace kibo::http_server {

// Names match without regard to ASCII case, and the first match wins, so a repeated header goes
// unnoticed here. The pointer reaches into `headers` and lasts only as long as that entry; a
// header with an empty value still gives a non-null pointer.
const std::string* RequestHead::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (utf8::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Keeps duplicates in the order received, so that callers can refuse a repeated header by its
// count. The views point into this head's strings.
std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (utf8::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view RequestHead::path() const {
  const std::string_view t = target;
  // Without a '?', `find` gives npos and the whole target is returned; "/a/b?x=1" gives "/a/b".
  return t.substr(0, t.find('?'));
}

Response Response::empty(unsigned status) { return Response(status); }

Response Response::text(unsigned status, std::string body) {
  return Response(status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body));
}

// Only `exact` is set: the connection writes these bytes without adding a status line or headers,
// and ends after them.
Response Response::exact_bytes(std::string bytes) {
  Response response;
  response.exact = std::move(bytes);
  return response;
}

namespace {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Space passes, but tab, other control characters, DEL and bytes from 0x80 up do not.
    return u >= 0x20 && u < 0x7f;
  });
}

}  // namespace

std::string status_line(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

// ---------------------------------------------------------------- guards

bool addressed_to_this_computer(const RequestHead& head) {
  // The host decision is base/url.h's loopback rule, the one the whole program uses.
  const std::vector<std::string_view> hosts = head.values("host");
  // A missing Host is refused like a repeated one. A request without any Origin passes the loop
  // below.
  if (hosts.size() != 1 || !url::is_loopback_authority(hosts.front())) return false;
  // A page may send more than one Origin; every one of them must be this computer.
  for (std::string_view origin : head.values("origin")) {
    const auto parsed = url::parse_origin(origin);
    // An origin that does not parse counts as foreign.
    if (!parsed || !url::is_loopback(parsed->authority->host)) return false;
  }
  return true;
}

std::optional<std::string_view> bearer_token(const RequestHead& head) {
  const std::vector<std::string_view> values = head.values("authorization");
  // With two Authorization headers neither is chosen; the request counts as having no token.
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = values.front();
  // The scheme is matched case-sensitively with one space. A value shorter than 7 characters fails
  // the comparison, so the `substr(7)` below stays in range; "Bearer " alone gives an empty token,
  // not none.
  if (!is_visible_ascii(value) || value.substr(0, 7) != "Bearer ") return std::nullopt;
  return value.substr(7);
}

bool bearer_matches(const RequestHead& head, const crypto::Bytes32& digest) {
  const auto token = bearer_token(head);
  // Hashing first gives both sides 32 bytes whatever the token's length, and the comparison's time
  // does not tell how much of them agrees.
  return token && crypto::constant_time_eq_32(crypto::sha256(*token), digest);
}

bool is_json_content_type(std::string_view value) {
  // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
  const std::string type = utf8::ascii_lower(utf8::trim_ascii(value.substr(0, value.find(';'))));
  if (type == "application/json") return true;
  // 17 is the 12 characters of "application/" plus the 5 of "+json", so prefix and suffix cannot
  // overlap and the suffix offset cannot wrap below zero.
  return type.size() >= 17 && type.substr(0, 12) == "application/" &&
         std::string_view(type).substr(type.size() - 5) == "+json";
}

// ---------------------------------------------------------------- listen addresses

std::string ListenAddress::text() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Result<ListenAddress> parse_listen_address(std::string_view host, uint16_t port) {
  const auto parsed = url::parse_host(host);
  if (!parsed) return err("invalid socket address syntax");
  ListenAddress out;
  out.port = port;
  // Set before the switch, because the name case below decides by it.
  out.loopback = url::is_loopback(*parsed);
  switch (parsed->kind) {
    case url::Host::Kind::Ipv4: out.ip = parsed->text; break;
    case url::Host::Kind::Ipv6:
      out.ip = parsed->text;
      out.v6 = true;
      break;
    case url::Host::Kind::Name:
      // The loopback name binds 127.0.0.1, so that what the loopback rule allowed is what
      // listens; other names are not looked up.
      if (!out.loopback) return err("invalid socket address syntax");
      out.ip = "127.0.0.1";
      break;
  }
  return out;
}

}  // namespace kibo::http_server
