/*
 * Builds a random version 4 UUID in uppercase from the kernel's random source.
 */
#include "controls/core/uuid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace kibo::controls {

std::string random_uuid() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A short read keeps its bytes and the loop asks for the rest; a failed call adds nothing and
    // is retried.
    if (n > 0) filled += static_cast<size_t>(n);
  }
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kibo::controls
