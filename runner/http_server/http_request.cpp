// The parts of the server that need no sockets: request heads, replies, the loopback and
// bearer guards and listen addresses.
#include "runner/http_server/http_server.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/utf8.h"

namespace kibo::http_server {

const std::string* RequestHead::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (utf8::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (utf8::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view RequestHead::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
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
    return u >= 0x20 && u < 0x7f;
  });
}

}  // namespace

std::string status_line(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

// ---------------------------------------------------------------- guards

bool is_loopback_host(std::string_view host) {
  const std::string lower = utf8::ascii_lower(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    in6_addr v6{};
    const std::string inner = lower.substr(1, lower.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, lower.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return is_loopback_host(host);
}

bool addressed_to_this_computer(const RequestHead& head) {
  const std::vector<std::string_view> hosts = head.values("host");
  if (hosts.size() != 1 || !is_loopback_authority(hosts.front())) return false;
  // A page may send more than one Origin; every one of them must be this computer.
  for (std::string_view origin : head.values("origin")) {
    if (origin.substr(0, 7) == "http://") origin.remove_prefix(7);
    else if (origin.substr(0, 8) == "https://") origin.remove_prefix(8);
    else return false;
    if (!is_loopback_authority(origin.substr(0, origin.find('/')))) return false;
  }
  return true;
}

std::optional<std::string_view> bearer_token(const RequestHead& head) {
  const std::vector<std::string_view> values = head.values("authorization");
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = values.front();
  if (!is_visible_ascii(value) || value.substr(0, 7) != "Bearer ") return std::nullopt;
  return value.substr(7);
}

bool bearer_matches(const RequestHead& head, const crypto::Bytes32& digest) {
  const auto token = bearer_token(head);
  return token && crypto::constant_time_eq_32(crypto::sha256(*token), digest);
}

bool is_json_content_type(std::string_view value) {
  const std::string type = utf8::ascii_lower(utf8::trim_ascii(value.substr(0, value.find(';'))));
  if (type == "application/json") return true;
  return type.size() >= 17 && type.substr(0, 12) == "application/" &&
         std::string_view(type).substr(type.size() - 5) == "+json";
}

// ---------------------------------------------------------------- listen addresses

std::string ListenAddress::text() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Result<ListenAddress> parse_listen_address(std::string_view host, uint16_t port) {
  std::string text(host);
  if (text == "localhost") text = "127.0.0.1";
  if (text == "::1") text = "[::1]";
  ListenAddress out;
  out.port = port;
  char printed[INET6_ADDRSTRLEN] = {};
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    in6_addr v6{};
    const std::string inner = text.substr(1, text.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 &&
        ::inet_ntop(AF_INET6, &v6, printed, sizeof printed) != nullptr) {
      out.ip = printed;
      out.v6 = true;
      out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
      return out;
    }
  } else {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 &&
        ::inet_ntop(AF_INET, &v4, printed, sizeof printed) != nullptr) {
      out.ip = printed;
      out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
      return out;
    }
  }
  return err("invalid socket address syntax");
}

}  // namespace kibo::http_server
