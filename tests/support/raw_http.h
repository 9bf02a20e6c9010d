// Raw HTTP/1.x over loopback sockets for tests that need to see the bytes: a connection with
// a read guard, one request with its reply read to the server's close, and whether the server
// has closed a connection. Plain POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kibo::test {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string raw;   // every byte received
  bool closed_by_server = false;  // the reading ended at the server's close, not at the guard
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// A connection to the loopback port whose reads give up after `wait_secs` (a guard against a
// hanging server); -1 when the connection is refused.
inline int try_connect_to(uint16_t port, long wait_secs = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{wait_secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// As `try_connect_to`, for a server that must be there: aborts when the connection is refused.
inline int connect_to(uint16_t port, long wait_secs = 30) {
  const int fd = try_connect_to(port, wait_secs);
  if (fd < 0) std::abort();
  return fd;
}

// Whether a connection to the loopback port is refused (one made is closed at once).
inline bool connection_refused(uint16_t port) {
  const int fd = try_connect_to(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// Sends every byte, or as many as the server takes before it closes.
inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the server closes the connection or the read guard gives up.
inline std::string read_to_close(int fd, bool* closed = nullptr) {
  std::string all;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// One reply from its bytes: status, headers and the body, de-chunked when chunked.
inline RawReply parse_reply(std::string all) {
  RawReply r;
  r.raw = std::move(all);
  const size_t head_end = r.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  const std::string head = r.raw.substr(0, head_end);
  r.status = std::atoi(head.substr(9, 3).c_str());
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end;
  }
  const std::string body = r.raw.substr(head_end + 4);
  if (r.header("transfer-encoding") != "chunked") {
    r.body = body;
    return r;
  }
  size_t p = 0;
  while (p < body.size()) {
    const size_t line_end = body.find("\r\n", p);
    if (line_end == std::string::npos) break;
    const size_t size = std::strtoul(body.substr(p, line_end - p).c_str(), nullptr, 16);
    if (size == 0) break;
    r.body.append(body, line_end + 2, size);
    p = line_end + 2 + size + 2;
  }
  return r;
}

// Sends one request on a new connection and reads the reply until the server closes the
// connection (or the read guard gives up).
inline RawReply raw_exchange(uint16_t port, std::string_view request, long wait_secs = 30) {
  const int fd = connect_to(port, wait_secs);
  send_all(fd, request);  // the server may close early (413)
  bool closed = false;
  std::string all = read_to_close(fd, &closed);
  ::close(fd);
  RawReply r = parse_reply(std::move(all));
  r.closed_by_server = closed;
  return r;
}

// Whether the server closes the connection within `wait_secs`, reading and dropping whatever
// comes before the end.
inline bool closed_by_server(int fd, int wait_secs) {
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_secs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

}  // namespace kibo::test
