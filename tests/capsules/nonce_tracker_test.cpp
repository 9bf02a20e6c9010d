#include "capsules/nonce_tracker.h"

#include <gtest/gtest.h>

namespace kibo::capsules {
namespace {

CapsuleNonce nonce_of(uint32_t i) {
  CapsuleNonce n{};
  for (int b = 0; b < 4; ++b) n[b] = static_cast<uint8_t>(i >> (8 * b));
  n[11] = 0xA5;
  return n;
}

TEST(NonceTracker, RefusesANonceForTheWholeWindow) {
  time::ManualClock clock;
  NonceTracker tracker(clock);
  ASSERT_TRUE(tracker.accept(nonce_of(1)));
  EXPECT_FALSE(tracker.accept(nonce_of(1)));
  clock.advance(std::chrono::seconds(86'400));
  EXPECT_FALSE(tracker.accept(nonce_of(1))) << "a nonce exactly a day old is still remembered";
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(tracker.accept(nonce_of(1))) << "older than a day: forgotten";
  EXPECT_EQ(tracker.size(), 1u);
}

TEST(NonceTracker, ForgetsOnlyTheEntriesThatLeftTheWindow) {
  time::ManualClock clock;
  NonceTracker tracker(clock);
  ASSERT_TRUE(tracker.accept(nonce_of(1)));
  clock.advance(std::chrono::hours(12));
  ASSERT_TRUE(tracker.accept(nonce_of(2)));
  clock.advance(std::chrono::hours(12) + std::chrono::seconds(1));
  EXPECT_TRUE(tracker.accept(nonce_of(1)));
  EXPECT_FALSE(tracker.accept(nonce_of(2)));
  EXPECT_EQ(tracker.size(), 2u);
}

TEST(NonceTracker, EvictsTheOldestBeyondItsCapacity) {
  time::ManualClock clock;
  NonceTracker tracker(clock);
  ASSERT_TRUE(tracker.accept(nonce_of(0)));
  for (uint32_t i = 1; i < NonceTracker::kCapacity; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(tracker.accept(nonce_of(i)));
  }
  EXPECT_EQ(tracker.size(), 1024u);
  EXPECT_FALSE(tracker.accept(nonce_of(0))) << "1,023 later nonces do not yet evict the first";
  ASSERT_TRUE(tracker.accept(nonce_of(1024)));  // the 1,024th later nonce
  EXPECT_EQ(tracker.size(), 1024u);
  EXPECT_FALSE(tracker.accept(nonce_of(1)));
  EXPECT_TRUE(tracker.accept(nonce_of(0))) << "the oldest was evicted";
  EXPECT_FALSE(tracker.accept(nonce_of(2)));
  EXPECT_TRUE(tracker.accept(nonce_of(1))) << "accepting nonce 0 again evicted nonce 1";
}

}  // namespace
}  // namespace kibo::capsules
