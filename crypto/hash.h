// Digests: SHA-256 (OpenSSL) and BLAKE3 in its three modes (official C implementation).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kibo::crypto {

using Bytes32 = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes32 sha256(ByteView data);
inline Bytes32 sha256(std::string_view text) { return sha256(as_bytes(text)); }

// SHA-256 fed in pieces, for inputs that never sit in memory whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteView data);
  void update(std::string_view text) { update(as_bytes(text)); }
  // The digest of everything fed; the stream is spent afterwards.
  Bytes32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// BLAKE3 hash mode; the second form gives `out_len` bytes of extendable output.
Bytes32 blake3(ByteView data);
std::vector<uint8_t> blake3_xof(ByteView data, size_t out_len);
// BLAKE3 keyed mode under a 32-byte key.
Bytes32 blake3_keyed(const Bytes32& key, ByteView data);
std::vector<uint8_t> blake3_keyed_xof(const Bytes32& key, ByteView data, size_t out_len);
// BLAKE3 key-derivation mode: a context text and key material.
Bytes32 blake3_derive_key(std::string_view context, ByteView key_material);
std::vector<uint8_t> blake3_derive_key_xof(std::string_view context, ByteView key_material,
                                           size_t out_len);

// BLAKE3 hash mode fed in pieces, for inputs that never sit in memory whole.
class Blake3Stream {
 public:
  Blake3Stream();
  ~Blake3Stream();
  Blake3Stream(const Blake3Stream&) = delete;
  Blake3Stream& operator=(const Blake3Stream&) = delete;
  void update(ByteView data);
  void update(std::string_view text) { update(as_bytes(text)); }
  // The hash of everything fed so far (more may be fed afterwards).
  Bytes32 digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lowercase hex of any bytes (64 digits for a 32-byte digest).
std::string hex_lower(ByteView bytes);
inline std::string digest_hex(const Bytes32& d) { return hex_lower(ByteView(d)); }

// Equality of two 32-byte values that examines every byte (no early exit).
bool constant_time_eq_32(const Bytes32& a, const Bytes32& b);

}  // namespace kibo::crypto
