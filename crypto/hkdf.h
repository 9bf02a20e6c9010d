// HKDF with SHA-256 (RFC 5869) over OpenSSL.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace kibo::crypto {

inline constexpr size_t kHkdfSha256MaxOutput = 255 * 32;

// Extract-then-expand; an empty salt stands for 32 zero bytes. Lengths of 1 to 8160 bytes.
Result<SecretBytes, CryptoError> hkdf_sha256(std::span<const uint8_t> input_key_material,
                                             std::span<const uint8_t> salt,
                                             std::span<const uint8_t> info, size_t length);

}  // namespace kibo::crypto
