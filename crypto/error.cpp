#include "crypto/error.h"

#include <openssl/crypto.h>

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

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace kibo::crypto
