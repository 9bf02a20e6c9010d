/*
 * Opens a TCP connection within a time limit, turns it into a certificate-checked TLS session, and
 * serves reads and writes over it. The open goes in a fixed order (resolve, connect, socket time
 * limits, name check, TLS setup, handshake), and the step that fails is named in the returned
 * failure. Reads share one buffer: fill appends what the peer sent, and read_line and read_exact
 * take bytes from its front, so the two can be mixed on one connection without losing bytes.
 */
#include "runner/couriers/mail_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kibo::runner {
namespace {

Err<TlsOpenFailure> fail(TlsOpenStep step, std::string message) {
  return Err<TlsOpenFailure>{TlsOpenFailure{step, std::move(message)}};
}

// Empties this thread's OpenSSL error queue, joining the entries with "; ", so nothing is left to
// be blamed on a later call. The fallback is used when the queue held nothing.
std::string openssl_errors(std::string fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Splits into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Why an SSL call stopped: a time limit, a closed peer or the library's own report.
std::string io_error(SSL* ssl, int rc, const char* what) {
  // Must directly follow the failed call on the same thread, since SSL_get_error also reads the
  // error queue and errno belongs to the last system call.
  const int e = SSL_get_error(ssl, rc);
  if (e == SSL_ERROR_ZERO_RETURN) return std::string("connection closed by the server during ") + what;
  if (e == SSL_ERROR_SYSCALL) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string(what) + " timed out";
    // No errno means the stream ended without a system error, that is, the peer hung up.
    if (errno == 0) return std::string("connection closed by the server during ") + what;
    return std::string(what) + " failed: " + std::strerror(errno);
  }
  // The socket is blocking here, so a wish to retry means that its send or receive time limit ran
  // out.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::string(what) + " timed out";
  return std::string(what) + " failed: " + openssl_errors("TLS error");
}

}  // namespace

std::optional<std::string> mail_test_ca_file(const platform::Context& context) {
  return context.text_variable("KIBO_MCP_TEST_CA_FILE");
}

// Walks the name once, counting the length of the current label. "a..b" fails at the second dot,
// where the count is 0; "example.com." passes, since one trailing dot is allowed; a lone "."
// fails.
bool valid_server_name(std::string_view host) {
  if (is_ip_address(std::string(host))) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0 || host.back() == '.';
}

Result<std::unique_ptr<TlsStream>, TlsOpenFailure> TlsStream::open(const TlsTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (int rc = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fail(TlsOpenStep::no_address, gai_strerror(rc));
    return fail(TlsOpenStep::resolve, gai_strerror(rc));
  }
  if (found == nullptr) return fail(TlsOpenStep::no_address, "no address");
  // From here on each early return destroys the half-built stream, and the destructor frees just
  // the parts that were set.
  std::unique_ptr<TlsStream> s(new TlsStream());
  // Only the first address is tried.
  s->fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (s->fd_ < 0) {
    freeaddrinfo(found);
    return fail(TlsOpenStep::connect, std::strerror(errno));
  }
  // Non-blocking for the connect alone, so that poll can apply connect_timeout instead of the
  // system's own limit.
  const int flags = fcntl(s->fd_, F_GETFL);
  fcntl(s->fd_, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(s->fd_, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) return fail(TlsOpenStep::connect, std::strerror(errno));
  if (rc != 0) {
    pollfd p{s->fd_, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(target.connect_timeout.count()));
    if (rc == 0) return fail(TlsOpenStep::connect, "connection timed out");
    if (rc < 0) return fail(TlsOpenStep::connect, std::strerror(errno));
    // A socket also turns writable when the connect failed, so SO_ERROR has to tell the two apart.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(s->fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(TlsOpenStep::connect, std::strerror(so_error));
  }
  // Back to blocking: SO_RCVTIMEO and SO_SNDTIMEO bound blocking calls, and the TLS calls below
  // rely on that.
  fcntl(s->fd_, F_SETFL, flags & ~O_NONBLOCK);
  const timeval tv = to_timeval(target.io_timeout);
  if (setsockopt(s->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(s->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(TlsOpenStep::socket_timeout, std::strerror(errno));
  }

  if (!valid_server_name(target.host)) return fail(TlsOpenStep::server_name, "not a valid DNS name or IP address");

  ERR_clear_error();
  s->ctx_ = SSL_CTX_new(TLS_client_method());
  if (s->ctx_ == nullptr) return fail(TlsOpenStep::tls_config, openssl_errors("cannot create the TLS context"));
  SSL_CTX_set_min_proto_version(s->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER, nullptr);
  // A given root file replaces the system roots; it is not added to them.
  const bool roots = target.ca_file ? SSL_CTX_load_verify_locations(s->ctx_, target.ca_file->c_str(), nullptr) == 1
                                    : SSL_CTX_set_default_verify_paths(s->ctx_) == 1;
  if (!roots) return fail(TlsOpenStep::tls_config, openssl_errors("cannot load the root certificates"));
  s->ssl_ = SSL_new(s->ctx_);
  if (s->ssl_ == nullptr) return fail(TlsOpenStep::tls_config, openssl_errors("cannot create the TLS session"));
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // DNS names only.
  if (is_ip_address(target.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1)
      return fail(TlsOpenStep::tls_config, openssl_errors("cannot set the expected address"));
  } else {
    // "*.example.com" can still match, but a wildcard inside a label such as "w*.example.com"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) != 1 ||
        SSL_set_tlsext_host_name(s->ssl_, target.host.c_str()) != 1)
      return fail(TlsOpenStep::tls_config, openssl_errors("cannot set the expected host name"));
  }
  SSL_set_fd(s->ssl_, s->fd_);
  rc = SSL_connect(s->ssl_);
  if (rc != 1) {
    // A failed certificate check is looked at first, because it names the cause more exactly than
    // the general handshake error.
    const long verify = SSL_get_verify_result(s->ssl_);
    if (verify != X509_V_OK)
      return fail(TlsOpenStep::handshake, std::string("certificate verify failed: ") +
                                              X509_verify_cert_error_string(verify));
    return fail(TlsOpenStep::handshake, io_error(s->ssl_, rc, "handshake"));
  }
  return s;
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Status TlsStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (rc != 1) return err(io_error(ssl_, rc, "write"));
    bytes.remove_prefix(written);
  }
  return {};
}

// Blocks until at least some bytes arrive, then appends up to 16384 of them to the buffer.
Status TlsStream::fill() {
  char chunk[16384];
  std::size_t got = 0;
  ERR_clear_error();
  // Cleared so that io_error does not take an old errno for the cause when the peer just closes.
  errno = 0;
  const int rc = SSL_read_ex(ssl_, chunk, sizeof chunk, &got);
  if (rc != 1) return err(io_error(ssl_, rc, "read"));
  buffer_.append(chunk, got);
  return {};
}

Result<std::string> TlsStream::read_line(std::size_t max) {
  // Bytes before this offset hold no line feed, so each round searches the newly received ones
  // alone.
  std::size_t scanned = 0;
  for (;;) {
    const auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The limit counts the line feed: with max 10, nine characters and "\n" pass.
      if (nl + 1 > max) return err("line longer than " + std::to_string(max) + " bytes");
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > max) return err("line longer than " + std::to_string(max) + " bytes");
    scanned = buffer_.size();
    if (auto s = fill(); !s) return err(s.error());
  }
}

// Bytes beyond count stay buffered for the next read; a count of 0 returns an empty text without
// touching the socket.
Result<std::string> TlsStream::read_exact(std::size_t count) {
  while (buffer_.size() < count) {
    if (auto s = fill(); !s) return err(s.error());
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

}  // namespace kibo::runner
