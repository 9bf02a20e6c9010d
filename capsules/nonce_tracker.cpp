#include "capsules/nonce_tracker.h"

namespace kibo::capsules {

bool NonceTracker::accept(const CapsuleNonce& nonce) {
  const int64_t now = clock_->monotonic_nanos();
  constexpr int64_t kWindowNanos = kWindowSeconds * 1'000'000'000;
  // Entries older than the window are forgotten; one exactly at the window's edge still counts.
  while (!arrivals_.empty() && now - arrivals_.front().first > kWindowNanos) {
    seen_.erase(arrivals_.front().second);
    arrivals_.pop_front();
  }
  if (seen_.contains(nonce)) return false;
  while (seen_.size() >= kCapacity && !arrivals_.empty()) {
    seen_.erase(arrivals_.front().second);
    arrivals_.pop_front();
  }
  arrivals_.emplace_back(now, nonce);
  seen_.insert(nonce);
  return true;
}

}  // namespace kibo::capsules
