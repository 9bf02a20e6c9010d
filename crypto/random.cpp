#include "crypto/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kibo::crypto {

Result<void, CryptoError> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(CryptoError{CryptoError::Kind::RandomUnavailable, std::strerror(errno)});
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::vector<uint8_t>, CryptoError> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  auto filled = fill_random(out);
  if (!filled) return err(filled.error());
  return out;
}

Result<std::string, CryptoError> random_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  auto filled = fill_random(bytes);
  if (!filled) return err(filled.error());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kibo::crypto
