// A password held only as long as needed: its bytes are wiped when it goes away, and it has no
// way to be printed.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace kibo::controls {

class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view reveal() const { return text_; }

 private:
  void wipe() {
    // The whole buffer, so that no earlier content survives in the short-string space.
    text_.resize(text_.capacity());
    explicit_bzero(text_.data(), text_.size());
    text_.clear();
  }
  std::string text_;
};

}  // namespace kibo::controls
