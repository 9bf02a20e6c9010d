/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface, in two forms. The
 * free functions build a context for one message and accept variable nonce lengths; AesGcmCipher
 * keeps a context with the key already loaded and gives it a new nonce per call. Both follow the
 * same order: sizes are checked, the nonce is set, then come the associated data, the text and the
 * final step that makes or checks the tag. Opened text is returned only after that final step
 * succeeds.
 */
#include "crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace kibo::crypto {

namespace {

// Frees the context on every return path. Allocation can yield null, so users test `ctx` before
// the first call; freeing null is harmless. A copy would free the same context twice, so it stays
// a local.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP update calls take their lengths as int, so this check is what makes the later casts keep
// their value: 2147483647 bytes pass, one more is refused. When opening, `text` is the length
// without the tag.
Result<void, CryptoError> check_sizes(std::span<const uint8_t> nonce, size_t aad, size_t text) {
  if (nonce.empty() || nonce.size() > kAesGcmMaxNonceSize) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "nonce must be 1 to 128 bytes"});
  }
  if (aad > INT_MAX || text > INT_MAX) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "input over 2 GiB"});
  }
  return {};
}

// The order matters: the cipher is chosen first, then the nonce length is set, and only then are
// key and nonce given. Passing the nonce earlier would make OpenSSL read it at the default length
// of 12 bytes.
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
  // One buffer holds ciphertext and tag, as GCM does not pad: 5 bytes of plaintext give 21 bytes,
  // with the tag starting at offset 5.
  std::vector<uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
  // not encrypted. They have to go in before any text.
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
  // For GCM this adds no ciphertext; it completes the tag, which can be fetched only afterwards.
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
  // Guards the subtraction below, which would wrap around for a shorter input. AesGcmCipher::open
  // reports the same case as AuthenticationFailed, so callers that switch between the two must
  // expect a different error kind.
  if (sealed.size() < kAesGcmTagSize) {
    return err(CryptoError{CryptoError::Kind::InvalidLength, "sealed text shorter than its tag"});
  }
  size_t text_len = sealed.size() - kAesGcmTagSize;
  auto sizes = check_sizes(nonce, aad.size(), text_len);
  if (!sizes) return err(sizes.error());
  CipherCtx c;
  if (c.ctx == nullptr || !init(c.ctx, false, key, nonce)) return err(library_error());
  // Holds unauthenticated plaintext until the final call has accepted the tag, so it must not be
  // handed out or acted on before then.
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
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  // With 21 sealed bytes, text_len is 5 and the tag is bytes 5 to 20.
  uint8_t tag[kAesGcmTagSize];
  for (size_t i = 0; i < kAesGcmTagSize; ++i) tag[i] = sealed[text_len + i];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    return err(library_error());
  }
  // The tag comparison happens here, so a wrong key, nonce or associated data and altered
  // ciphertext all end in this one error. The error queue is cleared so that entries from this
  // expected failure are not mistaken for those of a later OpenSSL call on the thread.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1) {
    ERR_clear_error();
    return err(CryptoError{CryptoError::Kind::AuthenticationFailed, ""});
  }
  return out;
}

struct AesGcmCipher::Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }  // OpenSSL clears the key schedule on free
};

// Loads cipher, key and direction but no nonce, so the result can process text only after seal or
// open has supplied one. Copies of the cipher share this context through the shared_ptr, so the
// rule of one call at a time covers all copies together.
Result<AesGcmCipher, CryptoError> AesGcmCipher::create(const AesGcmKey& key,
                                                       Direction direction) {
  AesGcmCipher out;
  out.ctx_ = std::make_shared<Context>();
  out.direction_ = direction;
  const int encrypt = direction == Direction::Seal ? 1 : 0;
  // The default GCM nonce length is 12 bytes; each call sets only the nonce.
  if (out.ctx_->ctx == nullptr ||
      EVP_CipherInit_ex(out.ctx_->ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr,
                        encrypt) != 1) {
    return err(library_error());
  }
  return out;
}

Result<std::vector<uint8_t>, CryptoError> AesGcmCipher::seal(
    std::span<const uint8_t, kAesGcmNonceSize> nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> plaintext) const {
  // The context was initialised for one direction in create, so the wrong use is refused before
  // the context is touched.
  if (direction_ != Direction::Seal) {
    return err(CryptoError{CryptoError::Kind::Library, "cipher set up for opening"});
  }
  // The nonce length is fixed by its type, so only the upper limits on the associated data and the
  // text can fail here.
  auto sizes = check_sizes(nonce, aad.size(), plaintext.size());
  if (!sizes) return err(sizes.error());
  EVP_CIPHER_CTX* ctx = ctx_->ctx;
  // Null cipher and key keep what create loaded; the new nonce starts a fresh message, so nothing
  // from an earlier call, even one that failed midway, carries over. A nonce must not repeat under
  // the same key: GCM loses both secrecy and authenticity if it does.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return err(library_error());
  }
  std::vector<uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return err(library_error());
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return err(library_error());
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + written, &len) != 1) return err(library_error());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    return err(library_error());
  }
  return out;
}

Result<SecretBytes, CryptoError> AesGcmCipher::open(
    std::span<const uint8_t, kAesGcmNonceSize> nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> sealed) const {
  if (direction_ != Direction::Open) {
    return err(CryptoError{CryptoError::Kind::Library, "cipher set up for sealing"});
  }
  // A text too short to hold its tag cannot be authentic.
  if (sealed.size() < kAesGcmTagSize) {
    return err(CryptoError{CryptoError::Kind::AuthenticationFailed, ""});
  }
  const size_t text_len = sealed.size() - kAesGcmTagSize;
  auto sizes = check_sizes(nonce, aad.size(), text_len);
  if (!sizes) return err(sizes.error());
  EVP_CIPHER_CTX* ctx = ctx_->ctx;
  // Restarts the shared context for this message just as seal does, which is why the method
  // changes OpenSSL state although it is const.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return err(library_error());
  }
  SecretBytes out(text_len);
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return err(library_error());
  }
  int written = 0;
  if (text_len != 0) {
    if (EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(text_len)) != 1) {
      return err(library_error());
    }
    written = len;
  }
  uint8_t tag[kAesGcmTagSize];
  for (size_t i = 0; i < kAesGcmTagSize; ++i) tag[i] = sealed[text_len + i];
  // The expected tag has to be in the context before the final call, which compares it with the
  // one computed from the associated data and ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    return err(library_error());
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + written, &len) != 1) {
    ERR_clear_error();
    return err(CryptoError{CryptoError::Kind::AuthenticationFailed, ""});
  }
  return out;
}

}  // namespace kibo::crypto
