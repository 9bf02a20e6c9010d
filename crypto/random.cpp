/*
 * Fills buffers from the operating system through getrandom; random_bytes only allocates,
 * delegates to fill_random and passes its error on.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kibo::crypto {

Result<void, CryptoError> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than requested, so each round asks for just the remaining tail.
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

}  // namespace kibo::crypto
