// HMAC-SHA256 (RFC 2104) over OpenSSL.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/hash.h"

namespace kibo::crypto {

Bytes32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Whether `tag` (1 to 32 bytes, a possibly truncated tag) is the HMAC of the message; the
// comparison takes the same time wherever the first difference is.
bool hmac_sha256_verify(std::span<const uint8_t> key, std::span<const uint8_t> message,
                        std::span<const uint8_t> tag);

}  // namespace kibo::crypto
