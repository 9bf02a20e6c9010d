// Random bytes from the operating system's random source (getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/error.h"

namespace kibo::crypto {

Result<void, CryptoError> fill_random(std::span<uint8_t> out);
Result<std::vector<uint8_t>, CryptoError> random_bytes(size_t count);

// A random version-4 UUID in its hyphenated lower-case form (36 characters), its 16 bytes
// from the random source.
Result<std::string, CryptoError> random_uuid_v4();

}  // namespace kibo::crypto
