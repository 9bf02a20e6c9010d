// Random bytes from the operating system's random source (getrandom).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/error.h"

namespace kibo::crypto {

Result<void, CryptoError> fill_random(std::span<uint8_t> out);
Result<std::vector<uint8_t>, CryptoError> random_bytes(size_t count);

}  // namespace kibo::crypto
