/*
 * Builds the readable text of a crypto error, takes OpenSSL's queued failure into such an error,
 * and overwrites sensitive memory.
 */
#include "crypto/error.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "crypto/secret.h"

namespace kibo::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::InvalidLength: return "invalid length: " + detail;
    case Kind::AuthenticationFailed: return "authentication failed";
    case Kind::ZeroSharedSecret: return "X25519 shared secret is all zeros";
    case Kind::RandomUnavailable: return "random source unavailable: " + detail;
    case Kind::Library: return "OpenSSL error: " + detail;
  }
  return "unknown crypto error";
}

CryptoError library_error() {
  // The code is read before the queue is cleared, since clearing would discard it.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  return CryptoError{CryptoError::Kind::Library, buf};
}

void wipe(void* data, size_t size) {
  // A plain memset of memory about to be released may be optimised away; OPENSSL_cleanse is not.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace kibo::crypto
