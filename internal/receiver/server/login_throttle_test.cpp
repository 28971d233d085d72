#include "internal/receiver/server/login_throttle.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// A throttle on a clock the test moves.
struct Fixture {
  explicit Fixture(LoginLimits limits = {}) : throttle(limits, [this] { return now; }) {}
  Clock::time_point now = Clock::time_point() + 1h;
  LoginThrottle throttle;
};

TEST(LoginThrottleTest, RefusesAnAddressFromItsTenthFailureUntilItsWindowEnds) {
  Fixture f;
  EXPECT_TRUE(f.throttle.Fail("10.0.0.1"));  // the first of the window
  for (int i = 2; i <= 9; ++i) {
    f.now += 10s;
    EXPECT_FALSE(f.throttle.Fail("10.0.0.1"));
    EXPECT_EQ(f.throttle.Refused("10.0.0.1"), Clock::duration::zero()) << "after failure " << i;
  }
  f.now += 10s;  // 90 s into the window
  f.throttle.Fail("10.0.0.1");
  EXPECT_EQ(f.throttle.Refused("10.0.0.1"), 210s);
  EXPECT_EQ(f.throttle.Refused("10.0.0.2"), Clock::duration::zero());
  f.now += 209s;
  EXPECT_EQ(f.throttle.Refused("10.0.0.1"), 1s);
  f.now += 1s;  // the window has ended
  EXPECT_EQ(f.throttle.Refused("10.0.0.1"), Clock::duration::zero());
  // The next failure opens a new window, counted from one.
  EXPECT_TRUE(f.throttle.Fail("10.0.0.1"));
  EXPECT_EQ(f.throttle.Refused("10.0.0.1"), Clock::duration::zero());
}

TEST(LoginThrottleTest, FailuresSpreadOverMoreThanAWindowAreNotRefused) {
  Fixture f;
  for (int i = 0; i < 30; ++i) {
    f.throttle.Fail("10.0.0.1");
    EXPECT_EQ(f.throttle.Refused("10.0.0.1"), Clock::duration::zero()) << "failure " << i;
    f.now += 40s;  // eight failures per five minutes
  }
}

// Refused answers without looking an address up once the last window in
// which any address reached its limit has ended: every refusal still holds
// until its own window ends, and a new one starts after that.
TEST(LoginThrottleTest, EachRefusalHoldsUntilItsOwnWindowEnds) {
  Fixture f({.max_failures = 2, .window = 5min, .max_addresses = 3});
  f.throttle.Fail("b");  // b's window starts
  f.now += 1min;
  f.throttle.Fail("a");
  f.throttle.Fail("a");  // refused for 5 min
  f.now += 1min;
  f.throttle.Fail("b");  // refused too, to an earlier end than a
  f.throttle.Fail("c");  // one failure: never refused
  EXPECT_EQ(f.throttle.Refused("a"), 4min);
  EXPECT_EQ(f.throttle.Refused("b"), 3min);
  EXPECT_EQ(f.throttle.Refused("c"), Clock::duration::zero());
  f.now += 3min;  // b's window has ended, a's has not
  EXPECT_EQ(f.throttle.Refused("b"), Clock::duration::zero());
  EXPECT_EQ(f.throttle.Refused("a"), 1min);
  f.now += 1min;  // every window has ended
  EXPECT_EQ(f.throttle.Refused("a"), Clock::duration::zero());
  f.throttle.Fail("b");
  f.throttle.Fail("b");  // a new window of b's, at its limit again
  EXPECT_EQ(f.throttle.Refused("b"), 5min);
  EXPECT_EQ(f.throttle.Refused("a"), Clock::duration::zero());
  f.throttle.Fail("d");  // the table is full: "a" goes, "b" stays refused
  EXPECT_EQ(f.throttle.Refused("b"), 5min);
}

TEST(LoginThrottleTest, TheTableDropsTheLeastRecentlyFailingAddress) {
  Fixture f({.max_failures = 2, .window = 5min, .max_addresses = 3});
  f.throttle.Fail("a");
  f.throttle.Fail("a");
  f.throttle.Fail("b");
  f.throttle.Fail("c");
  f.throttle.Fail("b");  // b is now refused too, and more recent than a
  EXPECT_GT(f.throttle.Refused("a"), Clock::duration::zero());
  f.throttle.Fail("d");  // the table is full: "a" goes
  EXPECT_EQ(f.throttle.Size(), 3u);
  EXPECT_EQ(f.throttle.Refused("a"), Clock::duration::zero());
  EXPECT_GT(f.throttle.Refused("b"), Clock::duration::zero());
  for (int i = 0; i < 1000; ++i) f.throttle.Fail("flood-" + std::to_string(i));
  EXPECT_EQ(f.throttle.Size(), 3u);
}

}  // namespace
}  // namespace tarnwick::server
