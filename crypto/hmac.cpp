/*
 * Computes HMAC-SHA256 tags and checks received ones by recomputing the tag and comparing its
 * leading bytes.
 */
#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "crypto/secret.h"

namespace kibo::crypto {

Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  static const uint8_t kEmpty[1] = {0};
  Bytes32 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
           message.empty() ? kEmpty : message.data(), message.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    std::abort();  // HMAC-SHA256 cannot fail short of a broken OpenSSL
  }
  return out;
}

bool hmac_sha256_verify(std::span<const uint8_t> key, std::span<const uint8_t> message,
                        std::span<const uint8_t> tag) {
  // A zero-length comparison would match any message, and more than 32 bytes would read past the
  // computed tag.
  if (tag.empty() || tag.size() > 32) return false;
  Bytes32 expected = hmac_sha256(key, message);
  bool equal = CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) == 0;
  // The buffer holds the complete correct tag, even if the caller supplied a short or wrong one,
  // so it is not left on the stack.
  wipe(expected.data(), expected.size());
  return equal;
}

}  // namespace kibo::crypto
