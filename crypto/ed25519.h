// Ed25519 (RFC 8032, pure: no prehash, no context) over OpenSSL, with a strict check of
// public keys that OpenSSL does not make when it imports one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace kibo::crypto {

using Ed25519Seed = SecretArray<32>;  // the private key of RFC 8032
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// A key pair built once from a seed, so that repeated signing does not derive the public
// key again. OpenSSL wipes its copy of the private key when the pair is released.
class Ed25519KeyPair {
 public:
  static Result<Ed25519KeyPair, CryptoError> from_seed(const Ed25519Seed& seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Result<Ed25519Signature, CryptoError> sign(std::span<const uint8_t> message) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
  Ed25519PublicKey public_key_{};
};

// Checks that 32 bytes are a usable compressed Edwards point: y below the field prime, x
// recoverable (on the curve), no "negative zero" x, and not one of the eight points of
// small order (a signature under such a key proves nothing). Error: the reason.
Result<void, std::string> ed25519_check_public_key(const Ed25519PublicKey& key);

// RFC 8032 verification (OpenSSL also refuses S >= L). Does not run the check above.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature);

}  // namespace kibo::crypto
