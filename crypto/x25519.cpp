/*
 * Derives X25519 public keys and shared secrets through OpenSSL's EVP interface. Each call creates
 * and frees its own EVP objects, so nothing is shared between calls.
 */
#include "crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace kibo::crypto {

Result<X25519PublicKey, CryptoError> x25519_public_key(const X25519PrivateKey& private_key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  if (pkey == nullptr) return err(library_error());
  X25519PublicKey pub{};
  size_t len = pub.size();
  // len carries the buffer's capacity in and the number of bytes written out.
  bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(pkey);
  if (!ok) return err(library_error());
  return pub;
}

Result<X25519SharedSecret, CryptoError> x25519(const X25519PrivateKey& private_key,
                                               const X25519PublicKey& peer_public_key) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                               peer_public_key.size());
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  X25519SharedSecret shared;
  size_t len = shared.size();
  // Short-circuiting keeps a null handle from reaching the derive calls. Setup is tracked apart
  // from the derive because the two failures map to different errors.
  bool setup = own != nullptr && peer != nullptr && ctx != nullptr &&
               EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1;
  int derived = setup ? EVP_PKEY_derive(ctx, shared.data(), &len) : 0;
  // Everything is released before the first return; these functions accept null, so a partial
  // setup needs no special path.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!setup) return err(library_error());
  if (derived != 1 || len != shared.size()) {
    // OpenSSL refuses an all-zero result (a small-order peer point) by failing the derive.
    ERR_clear_error();
    // The error queue was emptied first so that this expected refusal does not surface in a later,
    // unrelated OpenSSL error report.
    return err(CryptoError{CryptoError::Kind::ZeroSharedSecret, ""});
  }
  return shared;
}

}  // namespace kibo::crypto
