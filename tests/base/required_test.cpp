#include "base/required.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kibo {
namespace {

TEST(Required, PassesASetMemberOn) {
  EXPECT_EQ(required(std::function<int()>([] { return 7; }))(), 7);
  EXPECT_EQ(*required(std::make_shared<int>(3)), 3);
}

// A record built with an empty member stops at once, before anything could call it.
TEST(RequiredDeathTest, AnEmptyFunctionOrANullPointerStopsTheProgram) {
  EXPECT_DEATH(required(std::function<void()>()), "");
  EXPECT_DEATH(required(std::shared_ptr<int>()), "");
}

}  // namespace
}  // namespace kibo
