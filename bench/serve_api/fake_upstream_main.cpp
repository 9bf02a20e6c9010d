// The loopback fake provider as a program for the benchmark: OpenAI chat chunks whose pieces
// carry their send time. Usage: serve_api_fake_upstream <pieces> <pause µs> [one-thread];
// prints the port, runs until standard input closes.
//
// By default each connection gets a thread (the test fake). "one-thread" serves every
// connection from one poll loop, all streams sending a piece together each pause: the memory
// step holds hundreds of slow streams open, which a thread per stream could not always start
// on a busy machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sse_fake_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + bytes + "\r\n";
}

std::string stamped(std::string event) {
  for (size_t at; (at = event.find("@T@")) != std::string::npos;) {
    event.replace(at, 3, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch())
                                            .count()));
  }
  return event;
}

struct Stream {
  int fd = -1;
  std::string request;   // until its head and body are in
  bool answering = false;
  size_t next = 0;       // the next event
};

// Every connection on one thread: reads each request, then sends the events, the pieces one
// pause apart for all streams at once. Ends when `stop` is set.
void serve_on_one_thread(int listener, const kibo::test::SseScript& script, const std::atomic<bool>& stop) {
  const std::vector<std::string> events = kibo::test::SseFakeUpstream::events_of(script, "fake-model");
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  std::vector<Stream> streams;
  Clock::time_point next_tick = Clock::now() + script.pace;
  auto send_all = [](int fd, const std::string& bytes) {
    // Each stream sends little and seldom; a stream whose client stops reading is dropped.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
  };
  while (!stop) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Stream& s : streams) fds.push_back({s.fd, POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 100)));
    if (fds[0].revents & POLLIN) {
      for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        streams.push_back({c, {}, false, 0});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = streams[i - 1];
      char buf[16384];
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      if (s.answering) continue;
      s.request.append(buf, static_cast<size_t>(n));
      const size_t head_end = s.request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t length = 0;
      const size_t at = s.request.find("ontent-Length:");
      const size_t at_lower = s.request.find("ontent-length:");
      const size_t found = at != std::string::npos ? at : at_lower;
      if (found != std::string::npos && found < head_end) length = std::stoul(s.request.substr(found + 14));
      if (s.request.size() < head_end + 4 + length) continue;
      s.answering = true;
      s.request = {};
      // The head and every event before the first piece go at once.
      std::string out = head;
      while (s.next < events.size() && events[s.next].find("\"content\":\"t") == std::string::npos) {
        out += chunk(stamped(events[s.next++]));
      }
      if (!send_all(s.fd, out)) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
    if (Clock::now() >= next_tick) {
      next_tick += script.pace;
      for (Stream& s : streams) {
        if (s.fd < 0 || !s.answering) continue;
        std::string out;
        if (s.next < events.size()) out = chunk(stamped(events[s.next++]));
        // After the last piece: the rest of the events and the end of the body.
        while (s.next < events.size() && events[s.next].find("\"content\":\"t") == std::string::npos) {
          out += chunk(stamped(events[s.next++]));
        }
        if (s.next >= events.size()) out += "0\r\n\r\n";
        if (!send_all(s.fd, out) || s.next >= events.size()) {
          ::close(s.fd);
          s.fd = -1;
        }
      }
    }
    std::erase_if(streams, [](const Stream& s) { return s.fd < 0; });
  }
  for (const Stream& s : streams) ::close(s.fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pieces> <pause microseconds> [one-thread]\n", argv[0]);
    return 2;
  }
  kibo::test::SseScript script;
  script.pieces.assign(static_cast<size_t>(std::stoul(argv[1])), "t@T@");
  script.pace = std::chrono::microseconds(std::stoul(argv[2]));
  script.usage = false;
  script.stamp = true;
  std::string line;
  if (argc > 3 && std::string(argv[3]) == "one-thread") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("fake upstream");
      return 1;
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::thread server([&] { serve_on_one_thread(fd, script, stop); });
    while (std::getline(std::cin, line)) {
    }
    stop = true;
    server.join();
    ::close(fd);
    return 0;
  }
  kibo::test::SseFakeUpstream upstream(script);
  std::printf("%u\n", upstream.port());
  std::fflush(stdout);
  while (std::getline(std::cin, line)) {
  }
  upstream.stop();
  return 0;
}
