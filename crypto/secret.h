// Secret bytes in memory: every copy is overwritten with zeros when it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kibo::crypto {

// Overwrites memory with zeros in a way the compiler may not remove.
void wipe(void* data, size_t size);

// A fixed-size secret (a seed, a symmetric key); copies are independent and each is wiped.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t, N> view() const { return std::span<const uint8_t, N>(bytes_); }
  std::span<uint8_t, N> mutable_view() { return std::span<uint8_t, N>(bytes_); }

 private:
  std::array<uint8_t, N> bytes_;
};

// A secret of any length (a decrypted provider key, a derived key stream).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  // Wipes and empties.
  void clear() {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  // Resizing could leave a stale copy behind in freed memory, so it wipes first.
  void resize(size_t size) {
    SecretBytes grown(size);
    for (size_t i = 0; i < bytes_.size() && i < size; ++i) grown.bytes_[i] = bytes_[i];
    *this = std::move(grown);
  }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> view() const { return bytes_; }
  std::span<uint8_t> mutable_view() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace kibo::crypto
