// The nonces one capsule opener has accepted, so that a replayed capsule is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "base/time.h"

namespace kibo::capsules {

using CapsuleNonce = std::array<uint8_t, 12>;

// Remembers accepted nonces for a day, at most 1,024 of them (the oldest goes first).
// Not locked: the opener that owns it holds its own mutex around `accept`.
class NonceTracker {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr int64_t kWindowSeconds = 86'400;

  // Time is read from the clock's monotonic side; the clock must outlive the tracker.
  explicit NonceTracker(const time::Clock& clock) : clock_(&clock) {}

  // Records the nonce and gives true, or gives false when it was accepted before and is still
  // remembered (it is not recorded again then).
  bool accept(const CapsuleNonce& nonce);

  size_t size() const { return seen_.size(); }

 private:
  const time::Clock* clock_;
  std::deque<std::pair<int64_t, CapsuleNonce>> arrivals_;  // oldest first
  std::set<CapsuleNonce> seen_;
};

}  // namespace kibo::capsules
