// X25519 key agreement (RFC 7748) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace kibo::crypto {

using X25519PrivateKey = SecretArray<32>;
using X25519PublicKey = std::array<uint8_t, 32>;
using X25519SharedSecret = SecretArray<32>;

// The public key (u-coordinate) of a private scalar.
Result<X25519PublicKey, CryptoError> x25519_public_key(const X25519PrivateKey& private_key);

// The shared secret with a peer; a small-order peer key (all-zero result) is refused with
// ZeroSharedSecret.
Result<X25519SharedSecret, CryptoError> x25519(const X25519PrivateKey& private_key,
                                               const X25519PublicKey& peer_public_key);

}  // namespace kibo::crypto
