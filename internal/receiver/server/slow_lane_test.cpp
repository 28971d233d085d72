#include "internal/receiver/server/slow_lane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Connections of a test: each takes a turn, notes it and keeps it until told.
struct Lane {
  asio::io_context ioc;
  SlowLane lane{2};
  std::vector<std::string> log;  // "name+" when admitted, "name timeout" when the deadline came first
  std::vector<std::optional<SlowLane::Turn>> held;

  void Take(const std::string& name, Clock::time_point deadline) {
    held.emplace_back();
    size_t slot = held.size() - 1;
    asio::co_spawn(
        asio::make_strand(ioc),
        [this, name, deadline, slot]() -> asio::awaitable<void> {
          if (!co_await lane.Enter(co_await asio::this_coro::executor, deadline)) {
            log.push_back(name + " timeout");
            co_return;
          }
          held[slot].emplace(lane);
          log.push_back(name + "+");
        },
        asio::detached);
    Poll();
  }
  void Give(size_t slot) {
    held[slot].reset();
    Poll();
  }
  // Runs what is ready; the context stops whenever it runs out of work.
  void Poll() {
    ioc.restart();
    ioc.poll();
  }
};

TEST(SlowLaneTest, TwoAtATimeTheRestInOrderOfArrival) {
  Lane t;
  auto later = Clock::now() + std::chrono::minutes(1);
  for (const char* name : {"a", "b", "c", "d", "e"}) t.Take(name, later);
  EXPECT_EQ(t.log, (std::vector<std::string>{"a+", "b+"}));
  EXPECT_EQ(t.lane.Waiting(), 3u);
  t.Give(1);  // b's turn goes to c, the first waiting
  t.Give(0);  // a's to d
  EXPECT_EQ(t.log, (std::vector<std::string>{"a+", "b+", "c+", "d+"}));
  t.Give(2);
  t.Give(3);
  t.Give(4);
  EXPECT_EQ(t.log.back(), "e+");
  EXPECT_EQ(t.lane.Waiting(), 0u);
  // Every turn given back: two are free again at once.
  t.Take("f", later);
  t.Take("g", later);
  EXPECT_EQ(t.log, (std::vector<std::string>{"a+", "b+", "c+", "d+", "e+", "f+", "g+"}));
}

TEST(SlowLaneTest, AWaiterWhoseDeadlinePassesLeavesTheLine) {
  Lane t;
  auto later = Clock::now() + std::chrono::minutes(1);
  t.Take("a", later);
  t.Take("b", later);
  t.Take("soon", Clock::now() + std::chrono::milliseconds(20));
  t.Take("c", later);
  // The deadline passes while a and b hold the turns.
  t.ioc.restart();
  t.ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.log, (std::vector<std::string>{"a+", "b+", "soon timeout"}));
  EXPECT_EQ(t.lane.Waiting(), 1u);
  // The turn a gives back skips the one that left and goes to c.
  t.Give(0);
  EXPECT_EQ(t.log.back(), "c+");
  // A deadline already past, with both turns held: no wait at all.
  t.Take("late", Clock::now() - std::chrono::seconds(1));
  // An expired timer is not always ready at once (Windows services timers on
  // a thread of their own): run until the waiter is done.
  t.ioc.restart();
  t.ioc.run_for(std::chrono::seconds(5));
  EXPECT_EQ(t.log.back(), "late timeout");
}

}  // namespace
}  // namespace tarnwick::server
