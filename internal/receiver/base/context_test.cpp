/*
 * Checks how cancellation and deadlines travel along chains of contexts and how WaitUnder ends.
 * Cancellation is pushed to derived contexts through their stop tokens, while a deadline is only
 * compared with the clock when Err is called. The two wait tests run WaitUnder on a second thread,
 * so a wait that never ended would hang in waiter.get() instead of failing an expectation.
 */
#include "internal/receiver/base/context.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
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
  // ASSERT stops the test here, because the next lines dereference the optional.
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(child.Err()->kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(sibling.Err());
}

TEST(ContextTest, DeadlineKeepsTheEarlierOne) {
  auto soon = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // WithDeadline keeps the smaller time point, so one hour on top of 20 ms yields exactly the
  // parent's deadline and the two compare equal.
  auto later = soon.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), soon.Deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(later.Err());
  EXPECT_EQ(later.Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, StopTokensFireDownTheChainOnly) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithTimeout(std::chrono::hours(1));
  auto grandchild = child.WithCancel();
  EXPECT_FALSE(grandchild.StopToken().stop_requested());
  child.Cancel();
  EXPECT_TRUE(child.StopToken().stop_requested());
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  EXPECT_FALSE(parent.StopToken().stop_requested());
  EXPECT_FALSE(parent.Err());
  // A context derived from a cancelled one starts cancelled.
  auto late = child.WithCancel();
  EXPECT_TRUE(late.StopToken().stop_requested());
  ASSERT_TRUE(late.Err());
  EXPECT_EQ(late.Err()->kind(), ErrorKind::kCancelled);
}

TEST(ContextTest, WaitUnderEndsWithTheContext) {
  struct Case {
    std::string name;
    bool cancel;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"cancel", true, ErrorKind::kCancelled},
      {"deadline", false, ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-hour deadline sends the cancel case through the wait_until branch of WaitUnder too,
    // where the stop token has to end the wait long before the deadline.
    auto ctx = c.cancel ? Context::Background().WithCancel().WithTimeout(std::chrono::hours(1))
                        : Context::Background().WithTimeout(std::chrono::milliseconds(20));
    std::mutex mu;
    std::condition_variable_any cv;
    // Nothing ever makes the predicate true: only the context ends the wait.
    auto waiter = std::async(std::launch::async, [&] {
      std::unique_lock lk(mu);
      return WaitUnder(ctx, cv, lk, [] { return false; });
    });
    // This may run before the waiter has locked the mutex; the token is then already stopped and
    // the wait returns at once.
    if (c.cancel) ctx.Cancel();
    EXPECT_FALSE(waiter.get());
    ASSERT_TRUE(ctx.Err());
    EXPECT_EQ(ctx.Err()->kind(), c.kind);
  }
}

TEST(ContextTest, WaitUnderReturnsWhenThePredicateHolds) {
  auto ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return WaitUnder(ctx, cv, lk, [&] { return ready; });
  });
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's
    // predicate check and its sleep, where the notification would be lost.
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(ctx.Err());
}

}  // namespace
}  // namespace tarnwick
