#include "internal/receiver/base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick {
namespace {

TEST(ContextTest, BackgroundIsLive) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
}

TEST(ContextTest, CancelReachesDerivedContextsOnly) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithTimeout(std::chrono::hours(1));
  auto sibling = Context::Background().WithCancel();
  parent.Cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(child.Err()->kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(sibling.Err());
}

TEST(ContextTest, DeadlineKeepsTheEarlierOne) {
  auto soon = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto later = soon.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), soon.Deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(later.Err());
  EXPECT_EQ(later.Err()->message(), "context deadline exceeded");
}

}  // namespace
}  // namespace tarnwick
