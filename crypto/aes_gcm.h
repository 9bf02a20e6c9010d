// AES-256-GCM authenticated encryption over OpenSSL, with a 16-byte tag after the ciphertext.
#pragma once

#include <cstdint>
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

}  // namespace kibo::crypto
