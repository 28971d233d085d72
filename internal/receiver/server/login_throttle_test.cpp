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

// Refused skips the lock while no address is at its limit; these are the
// ways an address arrives at it and leaves it.
TEST(LoginThrottleTest, AnAddressIsRefusedEachTimeItReachesItsLimit) {
  Fixture f({.max_failures = 1, .window = 5min, .max_addresses = 2});
  f.throttle.Fail("a");  // at its limit with its first failure
  EXPECT_EQ(f.throttle.Refused("a"), 5min);
  f.now += 5min;
  f.throttle.Fail("a");  // a new window, at its limit again at once
  EXPECT_EQ(f.throttle.Refused("a"), 5min);
  f.throttle.Fail("b");
  f.throttle.Fail("c");  // "a" goes, "b" and "c" stay refused
  EXPECT_EQ(f.throttle.Refused("a"), Clock::duration::zero());
  EXPECT_EQ(f.throttle.Refused("b"), 5min);
  EXPECT_EQ(f.throttle.Refused("c"), 5min);

  Fixture g({.max_failures = 3, .window = 5min, .max_addresses = 10});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) g.throttle.Fail("a");
    EXPECT_EQ(g.throttle.Refused("a"), 5min) << "round " << round;
    g.now += 5min;  // its window ends; the next failure starts another
    EXPECT_EQ(g.throttle.Refused("a"), Clock::duration::zero()) << "round " << round;
  }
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
