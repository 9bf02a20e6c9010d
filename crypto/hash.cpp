/*
 * Computes SHA-256 through OpenSSL and BLAKE3 through its C library, in one call or piece by
 * piece, and adds hex output and a full-length comparison. The one-shot BLAKE3 functions differ
 * only in the initialiser they hand to a shared helper, which then feeds the data and extracts the
 * output. The streams keep their library state behind a pointer, set it up in the constructor and
 * carry it across updates. SHA-256 failures abort the process instead of reaching the caller, so
 * no digest is returned from a failed call.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "crypto/secret.h"

extern "C" {
#include "blake3.h"
}

namespace kibo::crypto {

Bytes32 sha256(ByteView data) {
  Bytes32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();  // SHA-256 cannot fail short of a broken OpenSSL
  }
  return out;
}

struct Sha256Stream::State {
  // May be null when allocation fails; the stream's constructor checks it before first use, and
  // the free call accepts null.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();  // as above: only a broken OpenSSL fails here
  }
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

Bytes32 Sha256Stream::finish() {
  Bytes32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

namespace {

// A hasher that may hold a key: wiped when it goes out of scope.
struct Blake3Hasher {
  blake3_hasher state;
  ~Blake3Hasher() { wipe(&state, sizeof(state)); }
  void update(ByteView data) { blake3_hasher_update(&state, data.data(), data.size()); }
  void finalize(uint8_t* out, size_t len) const { blake3_hasher_finalize(&state, out, len); }
};

}  // namespace

// Inherits the wiping destructor, so dropping a stream also clears its hash state.
struct Blake3Stream::State : Blake3Hasher {};

Blake3Stream::Blake3Stream() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->state);
}
Blake3Stream::~Blake3Stream() = default;
void Blake3Stream::update(ByteView data) { state_->update(data); }
Bytes32 Blake3Stream::digest() const {
  Bytes32 out{};
  // Finalizing reads the hasher without changing it, which is why the method can be const and the
  // stream can go on being fed.
  state_->finalize(out.data(), out.size());
  return out;
}

namespace {

// Init selects the mode by setting up the hasher, and must do so before the update. The local
// hasher is wiped on return, which matters when the mode put a key into it.
template <typename Init>
std::vector<uint8_t> run_blake3(Init init, ByteView data, size_t out_len) {
  Blake3Hasher h;
  init(&h.state);
  h.update(data);
  std::vector<uint8_t> out(out_len);
  h.finalize(out.data(), out_len);
  return out;
}

// Same steps as run_blake3, but with a fixed array so that a plain digest needs no heap
// allocation.
template <typename Init>
Bytes32 run_blake3_32(Init init, ByteView data) {
  Blake3Hasher h;
  init(&h.state);
  h.update(data);
  Bytes32 out{};
  h.finalize(out.data(), out.size());
  return out;
}

}  // namespace

Bytes32 blake3(ByteView data) {
  return run_blake3_32([](blake3_hasher* s) { blake3_hasher_init(s); }, data);
}

std::vector<uint8_t> blake3_xof(ByteView data, size_t out_len) {
  return run_blake3([](blake3_hasher* s) { blake3_hasher_init(s); }, data, out_len);
}

Bytes32 blake3_keyed(const Bytes32& key, ByteView data) {
  return run_blake3_32([&](blake3_hasher* s) { blake3_hasher_init_keyed(s, key.data()); }, data);
}

std::vector<uint8_t> blake3_keyed_xof(const Bytes32& key, ByteView data, size_t out_len) {
  return run_blake3([&](blake3_hasher* s) { blake3_hasher_init_keyed(s, key.data()); }, data,
                    out_len);
}

Bytes32 blake3_derive_key(std::string_view context, ByteView key_material) {
  return run_blake3_32(
      [&](blake3_hasher* s) {
        // The raw form takes a length, because a string_view need not end in a NUL byte.
        blake3_hasher_init_derive_key_raw(s, context.data(), context.size());
      },
      key_material);
}

std::vector<uint8_t> blake3_derive_key_xof(std::string_view context, ByteView key_material,
                                           size_t out_len) {
  return run_blake3(
      [&](blake3_hasher* s) {
        blake3_hasher_init_derive_key_raw(s, context.data(), context.size());
      },
      key_material, out_len);
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x3f gives 3, then 15, so "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool constant_time_eq_32(const Bytes32& a, const Bytes32& b) {
  uint8_t diff = 0;
  // ORing the differences means a bit once set stays set, so diff ends at 0 only if all 32 pairs
  // match.
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // The barrier keeps the compiler from turning the loop into an early-exit comparison.
  __asm__ __volatile__("" : "+r"(diff) : : "memory");
  return diff == 0;
}

}  // namespace kibo::crypto
