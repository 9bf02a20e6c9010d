// The scripted loopback HTTP server of the tests (see loopback_http_server.h).
#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace kibo::test {

// Runs a small HTTP server for tests, with one accepting thread that hands each connection to its
// own worker. A worker either sends raw bytes straight away or reads one request, records it,
// picks an answer from the script, the responder or a fallback 500, and plays it out. The script,
// the recorded requests, the open descriptors and the worker list are shared under one mutex,
// while an atomic flag tells the threads to finish. Stopping sets that flag first, then wakes
// whatever is blocked, then joins. A second, separate class holds a port on which connecting
// fails.
CannedResponse CannedResponse::with_status(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

CannedResponse CannedResponse::hang() {
  CannedResponse r;
  r.action = Action::Hang;
  return r;
}

CannedResponse CannedResponse::close_at_once() {
  CannedResponse r;
  r.action = Action::CloseAtOnce;
  return r;
}

CannedResponse CannedResponse::raw_at_once(std::string bytes) {
  CannedResponse r;
  r.action = Action::RawAtOnce;
  // The body doubles as the raw payload here; status, reason and headers stay unused for this
  // action.
  r.body = std::move(bytes);
  return r;
}

const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // name as k has.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, hence the casts to unsigned
          // char.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      // Points into headers, so it is valid only while that vector is left unchanged.
      return &v;
    }
  }
  return nullptr;
}

LoopbackHttpServer::LoopbackHttpServer(Family family) : family_(family) {
  listen_fd_ = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
  if (!bind_loopback(listen_fd_, family) || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: bind or listen failed");
  }
  port_ = bound_port(listen_fd_);
  // Started last, since the new thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackHttpServer::stop() {
  // The exchange lets one caller do the work; a later call, such as the destructor's after an
  // explicit stop, returns at once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // The flag was set before this lock is taken. A connection being accepted meanwhile is
    // therefore either already in open_fds_ and shut down here, or accept_loop sees the flag and
    // closes it. A worker about to sleep on stop_cv_ likewise sees the flag or is already waiting
    // when the notify comes.
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Joined before the workers are collected, so that no new worker can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that the joins run without mu_, which each worker needs in
    // order to finish.
    workers.swap(workers_);
  }
  for (std::thread& w : workers) w.join();
  ::close(listen_fd_);
}

bool LoopbackHttpServer::bind_loopback(int fd, Family family) {
  if (family == Family::V4) {
    // The port stays zero, which makes the kernel choose a free one; bound_port reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

uint16_t LoopbackHttpServer::bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

std::string LoopbackHttpServer::reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status without an entry still gets a phrase: 418 goes out as "418 Status".
    default: return "Status";
  }
}

bool LoopbackHttpServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held across the check, the registration and the thread start, so stop() sees either all of
    // them or none.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool LoopbackHttpServer::read_request(int fd, ReceivedRequest& out, bool& expects_continue) {
  std::string data;
  char buf[16 * 1024];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > kRequestLimit) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(data.data(), header_end);
  size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  out.method = std::string(request_line.substr(0, sp1));
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4:
  // "/a?b".
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  // head excludes the blank line, so the last header has no line end after it; line_end then
  // becomes npos and ends the loop.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(std::move(name), std::string(value));
  }
  if (const std::string* cl = out.header("Content-Length")) content_length = std::stoul(*cl);
  if (content_length > kRequestLimit) return false;
  if (const std::string* ex = out.header("Expect")) expects_continue = (*ex == "100-continue");
  // The reads above may already have picked up part of the body; it starts after the four bytes of
  // the blank line.
  std::string body = data.substr(header_end + 4);
  // A client that sent Expect may hold its body back until this interim answer, so reading on
  // without it could stall.
  if (expects_continue && body.size() < content_length) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (body.size() < content_length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  // Drops bytes beyond the declared length; without a Content-Length the body is empty.
  body.resize(content_length);
  out.body = std::move(body);
  return true;
}

bool LoopbackHttpServer::wait_for_stop_or_peer_close(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Polls in slices of at most 50 ms so that a stop is noticed soon even on a silent connection.
    // With 5000 ms left it waits 50, with 20 left it waits 20.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (ready > 0) {
      char buf[4096];
      // Bytes that arrive are read and dropped; only an end of stream or an error counts as
      // closed.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return false;  // peer closed
    }
  }
  return true;
}

void LoopbackHttpServer::serve(int fd) {
  {
    std::unique_lock lock(mu_);
    // Checked before any read, because this action must not wait for a request.
    if (!script_.empty() && script_.front().action == CannedResponse::Action::RawAtOnce) {
      const std::string bytes = std::move(script_.front().body);
      script_.pop_front();
      lock.unlock();
      send_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
      // Keeps reading what the client sends, since closing with unread input can reset the
      // connection and lose the bytes just sent.
      wait_for_stop_or_peer_close(fd, std::chrono::seconds(5));
      lock.lock();
      std::erase(open_fds_, fd);
      ::close(fd);
      return;
    }
  }
  ReceivedRequest request;
  bool expects_continue = false;
  // A failed read records nothing and leaves the script untouched for the next connection.
  if (read_request(fd, request, expects_continue)) {
    CannedResponse response;
    {
      std::lock_guard lock(mu_);
      // Recorded before answering, so a client that has its response will find the request in
      // requests().
      received_.push_back(request);
      if (script_.empty() && responder_) {
        // Runs with mu_ held, so the responder must not call enqueue(), requests() or other
        // locking methods of this server.
        response = responder_(request);
      } else if (script_.empty()) {
        response = CannedResponse::with_status(500, "loopback server: no scripted response left");
      } else {
        response = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Called without mu_, which answer() takes itself for a delay.
    answer(fd, response);
  }
  std::lock_guard lock(mu_);
  // Removed and closed under one lock, so stop() cannot shut down a descriptor number that has
  // since been reused.
  std::erase(open_fds_, fd);
  ::close(fd);
}

void LoopbackHttpServer::answer(int fd, const CannedResponse& response) {
  using Action = CannedResponse::Action;
  if (response.action == Action::Hang) {
    wait_for_stop_or_peer_close(fd, std::chrono::hours(1));
    return;
  }
  if (response.action == Action::CloseAtOnce) return;
  if (response.held_until) {
    while (!response.held_until->load()) {
      if (stopping_) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        // Peeking detects a closed client without consuming any data.
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) return;  // the client gave up
      }
    }
  }
  if (response.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The delay counts from the release of held_until, if there is one, and a stop cuts it short.
    stop_cv_.wait_for(lock, response.delay, [this] { return stopping_.load(); });
    if (stopping_) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    (response.reason.empty() ? reason_for(response.status) : response.reason) +
                    "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.send_content_length) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += response.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes away.
  wait_for_stop_or_peer_close(fd, std::chrono::seconds(5));
}

RefusingLoopbackPort::RefusingLoopbackPort(bool ipv6) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t size = 0;
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    size = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a4;
  }
  // listen() is not called on this socket, so connection attempts to the bound port are refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    throw std::runtime_error("refusing port: bind failed");
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

}  // namespace kibo::test
