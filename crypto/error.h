// The error of the OpenSSL wrappers: what went wrong, in a fixed message per kind.
#pragma once

#include <string>

namespace kibo::crypto {

struct CryptoError {
  enum class Kind : uint8_t {
    InvalidLength,         // a key, nonce, tag or output length the operation does not take
    AuthenticationFailed,  // an AEAD tag that does not match
    ZeroSharedSecret,      // X25519 with a small-order peer key
    RandomUnavailable,     // the operating system's random source failed
    Library,               // OpenSSL refused the operation
  };
  Kind kind;
  std::string detail;  // which input, or OpenSSL's reason

  // "invalid length: {detail}", "authentication failed", "X25519 shared secret is all zeros",
  // "random source unavailable: {detail}", "OpenSSL error: {detail}".
  std::string message() const;
};

// OpenSSL's oldest queued error as a Library error ("unknown" when the queue is empty); the
// queue is cleared so a later failure does not report this one.
CryptoError library_error();

}  // namespace kibo::crypto
