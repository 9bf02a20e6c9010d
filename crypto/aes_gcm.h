// AES-256-GCM authenticated encryption over OpenSSL, with a 16-byte tag after the ciphertext.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace kibo::crypto {

using AesGcmKey = SecretArray<32>;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kAesGcmNonceSize = 12;  // the usual size
inline constexpr size_t kAesGcmMaxNonceSize = 128;  // OpenSSL's limit; nonces of 1 to 128 bytes work

// ciphertext || tag
Result<std::vector<uint8_t>, CryptoError> aes_256_gcm_seal(const AesGcmKey& key,
                                                           std::span<const uint8_t> nonce,
                                                           std::span<const uint8_t> aad,
                                                           std::span<const uint8_t> plaintext);

// Takes ciphertext || tag; AuthenticationFailed when the tag does not match (no plaintext is
// given out then).
Result<SecretBytes, CryptoError> aes_256_gcm_open(const AesGcmKey& key,
                                                  std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> sealed);

// AES-256-GCM with its key schedule set up once, so the key itself can be wiped right after;
// 12-byte nonces. One direction per cipher, one call at a time.
class AesGcmCipher {
 public:
  enum class Direction : uint8_t { Seal, Open };
  static Result<AesGcmCipher, CryptoError> create(const AesGcmKey& key, Direction direction);

  // ciphertext || tag.
  Result<std::vector<uint8_t>, CryptoError> seal(std::span<const uint8_t, kAesGcmNonceSize> nonce,
                                                 std::span<const uint8_t> aad,
                                                 std::span<const uint8_t> plaintext) const;
  // AuthenticationFailed for a tag that does not match and for a text shorter than the tag.
  Result<SecretBytes, CryptoError> open(std::span<const uint8_t, kAesGcmNonceSize> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> sealed) const;

 private:
  struct Context;
  std::shared_ptr<Context> ctx_;
  Direction direction_ = Direction::Seal;
};

}  // namespace kibo::crypto
