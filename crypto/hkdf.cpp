/*
 * Derives key bytes from input key material with OpenSSL's HKDF. The requested length is checked
 * first, then the inputs are described in a parameter list and one derive call fills a secret
 * buffer. Failures come back as errors, and the context is released on both outcomes of the derive
 * call.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

namespace kibo::crypto {

Result<SecretBytes, CryptoError> hkdf_sha256(std::span<const uint8_t> input_key_material,
                                             std::span<const uint8_t> salt,
                                             std::span<const uint8_t> info, size_t length) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, hence the ceiling of
  // 255 * 32 = 8160.
  if (length == 0 || length > kHkdfSha256MaxOutput) {
    return err(CryptoError{CryptoError::Kind::InvalidLength,
                           "HKDF-SHA256 output must be 1 to 8160 bytes, asked " +
                               std::to_string(length)});
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can be dropped at once, even
  // when creating the context failed.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) {
    ERR_clear_error();
    return err(CryptoError{CryptoError::Kind::Library, "HKDF unavailable"});
  }
  // An empty span may carry a null pointer; this gives OpenSSL a real address to go with the zero
  // length.
  static const uint8_t kEmpty[1] = {0};
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's buffers
  // without copying them, so those must stay alive until the derive call returns.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY,
      const_cast<uint8_t*>(input_key_material.empty() ? kEmpty : input_key_material.data()),
      input_key_material.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), length, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return err(library_error());
  return out;
}

}  // namespace kibo::crypto
