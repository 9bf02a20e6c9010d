// A TLS front for loopback fakes: accepts TLS connections on a loopback port with a given
// certificate and relays each one, decrypted, to a plain loopback port (a LoopbackHttpServer),
// so that a program which only talks https reaches the fake over real TLS. One thread per
// connection; OpenSSL with blocking sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kibo::test {

class TlsFront {
 public:
  // Listens on 127.0.0.1:`port` (0: a free one, see port()) with the certificate chain and key in PEM files; every
  // connection goes on to 127.0.0.1:`backend_port`.
  TlsFront(uint16_t port, const std::string& chain_file, const std::string& key_file,
           uint16_t backend_port)
      : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx_ != nullptr) SSL_CTX_free(ctx_);
      throw std::runtime_error("tls front: cannot load " + chain_file + " and " + key_file);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      SSL_CTX_free(ctx_);
      throw std::runtime_error("tls front: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TlsFront() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& w : workers) w.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // The port it listens on.
  uint16_t port() const { return port_; }

  // Connections whose TLS handshake failed (a client that did not trust the certificate).
  int failed_handshakes() const { return failed_handshakes_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { relay(fd); });
    }
  }

  // Waits until `fd` is readable; false when the front is stopping.
  bool wait_readable(int fd, int other_fd, bool& other_ready) {
    for (;;) {
      if (stopping_) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
      const int n = ::poll(p, 2, 50);
      if (n <= 0) continue;
      other_ready = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (other_ready || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    }
  }

  void relay(int client_fd) {
    // A client may close while its answer is being written (a runner stopped mid-request):
    // the write fails with EPIPE instead of ending the test program. The signal is directed at
    // this thread, which blocks it and ends with the relay, so it is never delivered.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client_fd);
    const int backend_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(backend_port_);
    if (SSL_accept(ssl) != 1) {
      ++failed_handshakes_;
    } else if (::connect(backend_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[16384];
      bool open = true;
      while (open) {
        bool backend_ready = false;
        if (SSL_pending(ssl) == 0 && !wait_readable(client_fd, backend_fd, backend_ready)) break;
        if (backend_ready) {
          const ssize_t n = ::read(backend_fd, buf, sizeof buf);
          if (n <= 0) break;  // the fake answered and closed: so does the front
          if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          continue;
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        for (int sent = 0; sent < n && open;) {
          const ssize_t w = ::write(backend_fd, buf + sent, static_cast<size_t>(n - sent));
          if (w <= 0) open = false;
          else sent += static_cast<int>(w);
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(backend_fd);
    ::close(client_fd);
  }

  uint16_t backend_port_;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failed_handshakes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace kibo::test
