#include "crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace kibo::crypto {

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<void, CryptoError> check_sizes(std::span<const uint8_t> nonce, size_t aad, size_t text) {
  if (nonce.empty() || nonce.size() > kAesGcmMaxNonceSize) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "nonce must be 1 to 128 bytes"});
  }
  if (aad > INT_MAX || text > INT_MAX) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "input over 2 GiB"});
  }
  return {};
}

bool init(EVP_CIPHER_CTX* ctx, bool encrypt, const AesGcmKey& key,
          std::span<const uint8_t> nonce) {
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                             nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt) == 1;
}

}  // namespace

Result<std::vector<uint8_t>, CryptoError> aes_256_gcm_seal(const AesGcmKey& key,
                                                           std::span<const uint8_t> nonce,
                                                           std::span<const uint8_t> aad,
                                                           std::span<const uint8_t> plaintext) {
  auto sizes = check_sizes(nonce, aad.size(), plaintext.size());
  if (!sizes) return err(sizes.error());
  CipherCtx c;
  if (c.ctx == nullptr || !init(c.ctx, true, key, nonce)) return err(library_error());
  std::vector<uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return err(library_error());
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return err(library_error());
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len) != 1) return err(library_error());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    return err(library_error());
  }
  return out;
}

Result<SecretBytes, CryptoError> aes_256_gcm_open(const AesGcmKey& key,
                                                  std::span<const uint8_t> nonce,
                                                  std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> sealed) {
  if (sealed.size() < kAesGcmTagSize) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "sealed text shorter than its tag"});
  }
  size_t text_len = sealed.size() - kAesGcmTagSize;
  auto sizes = check_sizes(nonce, aad.size(), text_len);
  if (!sizes) return err(sizes.error());
  CipherCtx c;
  if (c.ctx == nullptr || !init(c.ctx, false, key, nonce)) return err(library_error());
  SecretBytes out(text_len);
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return err(library_error());
  }
  int written = 0;
  if (text_len != 0) {
    if (EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(text_len)) != 1) {
      return err(library_error());
    }
    written = len;
  }
  uint8_t tag[kAesGcmTagSize];
  for (size_t i = 0; i < kAesGcmTagSize; ++i) tag[i] = sealed[text_len + i];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    return err(library_error());
  }
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1) {
    ERR_clear_error();
    return err(CryptoError{CryptoError::Kind::AuthenticationFailed, ""});
  }
  return out;
}

}  // namespace kibo::crypto
