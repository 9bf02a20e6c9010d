#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

namespace kibo::crypto {

namespace {

// ---- Field arithmetic mod p = 2^255 - 19, five 51-bit limbs; only used to check encodings.
using u128 = unsigned __int128;
struct Fe {
  uint64_t v[5];
};
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

Fe fe_from_u64(uint64_t x) { return Fe{{x & kMask51, x >> 51, 0, 0, 0}}; }

Fe fe_from_bytes(const uint8_t s[32]) {  // ignores the top bit
  auto load64 = [&](int i) {
    uint64_t r = 0;
    for (int k = 7; k >= 0; --k) r = (r << 8) | s[i + k];
    return r;
  };
  Fe h;
  h.v[0] = load64(0) & kMask51;
  h.v[1] = (load64(6) >> 3) & kMask51;
  h.v[2] = (load64(12) >> 6) & kMask51;
  h.v[3] = (load64(19) >> 1) & kMask51;
  h.v[4] = (load64(24) >> 12) & kMask51;
  return h;
}

Fe fe_carry(Fe h) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
  return h;
}

void fe_to_bytes(uint8_t s[32], Fe h) {
  h = fe_carry(fe_carry(h));
  // Subtract p once if h >= p: q is 1 exactly when h + 19 overflows 2^255.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  uint8_t out[40] = {};
  unsigned bit = 0;
  for (int i = 0; i < 5; ++i, bit += 51) {
    for (unsigned b = 0; b < 51; ++b) {
      if ((h.v[i] >> b) & 1) out[(bit + b) / 8] |= static_cast<uint8_t>(1u << ((bit + b) % 8));
    }
  }
  std::memcpy(s, out, 32);
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  return fe_carry(h);
}

Fe fe_sub(const Fe& a, const Fe& b) {  // a + 2p - b, so no limb goes negative
  static constexpr uint64_t k2p[5] = {0xfffffffffffdaULL, 0xffffffffffffeULL, 0xffffffffffffeULL,
                                      0xffffffffffffeULL, 0xffffffffffffeULL};
  Fe bc = fe_carry(b);
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + k2p[i] - bc.v[i];
  return fe_carry(h);
}

Fe fe_mul(const Fe& f, const Fe& g) {
  const uint64_t* a = f.v;
  const uint64_t* b = g.v;
  uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  u128 r0 = (u128)a[0] * b[0] + (u128)a[1] * b4 + (u128)a[2] * b3 + (u128)a[3] * b2 + (u128)a[4] * b1;
  u128 r1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b4 + (u128)a[3] * b3 + (u128)a[4] * b2;
  u128 r2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b4 + (u128)a[4] * b3;
  u128 r3 = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] + (u128)a[4] * b4;
  u128 r4 = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] + (u128)a[4] * b[0];
  r1 += (uint64_t)(r0 >> 51);
  r2 += (uint64_t)(r1 >> 51);
  r3 += (uint64_t)(r2 >> 51);
  r4 += (uint64_t)(r3 >> 51);
  Fe h;
  h.v[0] = (uint64_t)r0 & kMask51;
  h.v[1] = (uint64_t)r1 & kMask51;
  h.v[2] = (uint64_t)r2 & kMask51;
  h.v[3] = (uint64_t)r3 & kMask51;
  h.v[4] = (uint64_t)r4 & kMask51;
  h.v[0] += 19 * (uint64_t)(r4 >> 51);
  return fe_carry(h);
}

Fe fe_sq(const Fe& f) { return fe_mul(f, f); }
Fe fe_sq_n(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = fe_sq(f);
  return f;
}

// z^(2^252 - 3), the exponent of the square-root candidate (ref10's addition chain).
Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);
  Fe t1 = fe_sq_n(t0, 2);
  t1 = fe_mul(z, t1);
  t0 = fe_mul(t0, t1);
  t0 = fe_sq(t0);
  t0 = fe_mul(t1, t0);
  t1 = fe_sq_n(t0, 5);
  t0 = fe_mul(t1, t0);
  t1 = fe_sq_n(t0, 10);
  t1 = fe_mul(t1, t0);
  Fe t2 = fe_sq_n(t1, 20);
  t1 = fe_mul(t2, t1);
  t1 = fe_sq_n(t1, 10);
  t0 = fe_mul(t1, t0);
  t1 = fe_sq_n(t0, 50);
  t1 = fe_mul(t1, t0);
  t2 = fe_sq_n(t1, 100);
  t1 = fe_mul(t2, t1);
  t1 = fe_sq_n(t1, 50);
  t0 = fe_mul(t1, t0);
  t0 = fe_sq_n(t0, 2);
  return fe_mul(t0, z);
}

Fe fe_invert(const Fe& z) {  // z^(p-2) = (z^(2^252-3))^8 * z^3
  Fe t = fe_sq_n(fe_pow22523(z), 3);
  return fe_mul(t, fe_mul(fe_sq(z), z));
}

bool fe_is_zero(const Fe& f) {
  uint8_t s[32];
  fe_to_bytes(s, f);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

struct CurveConstants {
  Fe d;       // -121665 / 121666
  Fe sqrtm1;  // 2^((p-1)/4), a square root of -1
};

const CurveConstants& curve() {
  static const CurveConstants c = [] {
    CurveConstants k;
    Fe zero = fe_from_u64(0);
    k.d = fe_mul(fe_sub(zero, fe_from_u64(121665)), fe_invert(fe_from_u64(121666)));
    Fe two = fe_from_u64(2);
    k.sqrtm1 = fe_mul(fe_sq(fe_pow22523(two)), two);
    return k;
  }();
  return c;
}

// The canonical encoding of y is below p = 2^255 - 19 (top bit already cleared).
bool y_is_canonical(const uint8_t s[32]) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

}  // namespace

struct Ed25519KeyPair::Handle {
  EVP_PKEY* pkey = nullptr;
  // A signing context set up once for this key and reused, as `openssl speed` does: setting
  // one up costs an algorithm fetch and locks on every signature. It refers to the key held
  // above (no copy of its own) and serves one signer at a time; a signer that finds it busy
  // sets up a context of its own rather than wait.
  std::mutex sign_lock;
  EVP_MD_CTX* sign_ctx = nullptr;
  ~Handle() {
    EVP_MD_CTX_free(sign_ctx);
    EVP_PKEY_free(pkey);
  }
};

namespace {

// One signature on a context already set up for the key; the context stays usable.
bool sign_on(EVP_MD_CTX* ctx, std::span<const uint8_t> message, Ed25519Signature& sig) {
  size_t len = sig.size();
  // A null key re-initialises the context with the key it holds, without a new fetch.
  return EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, nullptr) == 1 &&
         EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 &&
         len == sig.size();
}

}  // namespace

Result<Ed25519KeyPair, CryptoError> Ed25519KeyPair::from_seed(const Ed25519Seed& seed) {
  auto handle = std::make_shared<Handle>();
  handle->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (handle->pkey == nullptr) return err(library_error());
  Ed25519KeyPair pair;
  size_t len = pair.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(handle->pkey, pair.public_key_.data(), &len) != 1 || len != 32) {
    return err(library_error());
  }
  handle->sign_ctx = EVP_MD_CTX_new();
  if (handle->sign_ctx == nullptr ||
      EVP_DigestSignInit(handle->sign_ctx, nullptr, nullptr, nullptr, handle->pkey) != 1) {
    return err(library_error());
  }
  pair.handle_ = std::move(handle);
  return pair;
}

Result<Ed25519Signature, CryptoError> Ed25519KeyPair::sign(std::span<const uint8_t> message) const {
  Ed25519Signature sig{};
  std::unique_lock lock(handle_->sign_lock, std::try_to_lock);
  if (lock.owns_lock()) {
    if (!sign_on(handle_->sign_ctx, message, sig)) return err(library_error());
    return sig;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return err(library_error());
  size_t len = sig.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, handle_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 &&
            len == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) return err(library_error());
  return sig;
}

Result<void, std::string> ed25519_check_public_key(const Ed25519PublicKey& key) {
  if (!y_is_canonical(key.data())) return err("non-canonical point encoding");
  const CurveConstants& c = curve();
  Fe one = fe_from_u64(1);
  Fe y = fe_from_bytes(key.data());
  Fe yy = fe_sq(y);
  Fe u = fe_sub(yy, one);             // y^2 - 1
  Fe v = fe_add(fe_mul(yy, c.d), one);  // d y^2 + 1
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe x = fe_mul(fe_mul(fe_sq(v3), v), u);  // u v^7
  x = fe_pow22523(x);
  x = fe_mul(fe_mul(x, v3), u);  // candidate sqrt(u / v)
  Fe vxx = fe_mul(fe_sq(x), v);
  if (!fe_is_zero(fe_sub(vxx, u))) {
    if (!fe_is_zero(fe_add(vxx, u))) return err("point is not on the curve");
    x = fe_mul(x, c.sqrtm1);
  }
  bool x_zero = fe_is_zero(x);
  if (x_zero && (key[31] & 0x80) != 0) return err("non-canonical point encoding");
  // Small order: x = 0 (orders 1, 2), y = 0 (order 4) or x^2 + y^2 = 0 (order 8).
  if (x_zero || fe_is_zero(y) || fe_is_zero(fe_add(fe_sq(x), yy))) {
    return err("point has small order");
  }
  return {};
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message,
                    const Ed25519Signature& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

}  // namespace kibo::crypto
