#include "internal/receiver/server/io_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr IdleSpin kSpin{50us};

TEST(IoLoopTest, ReadsTheRunnableTasksFromTheLoadAverage) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"0.20 0.18 0.12 3/245 1234\n", 3},
      {"11.36 8.43 5.13 17/1242 3899", 17},
      {"", std::nullopt},
      {"0.20 0.18 0.12", std::nullopt},
      {"0.20 0.18 0.12 /245 1234", std::nullopt},
      {"0.20 0.18 0.12 x/245 1234", std::nullopt},
      {"0.20 0.18 0.12 3245 1234", std::nullopt},
      {"0.20 0.18 0.12 3x/245 1234", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RunnableTasks(c.text), c.want);
  }
}

TEST(IoLoopTest, SpinsOnlyForAConnectionAloneOnItsThreadWithinTheWindowAndACpuToSpare) {
  struct Case {
    const char* name;
    int connections;
    std::chrono::nanoseconds since_work;
    IdleSpin spin;
    bool spare_cpu;
    bool want;
  };
  const Case cases[] = {
      {"alone, just now, a spare CPU", 1, 10us, kSpin, true, true},
      {"no connection", 0, 10us, kSpin, true, false},
      {"two connections", 2, 10us, kSpin, true, false},
      {"past the window", 1, 50us, kSpin, true, false},
      {"every CPU busy", 1, 10us, kSpin, false, false},
      {"spinning turned off", 1, 0us, IdleSpin{}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaySpin(c.connections, c.since_work, c.spin, c.spare_cpu), c.want);
  }
}

// A thread alone with one connection runs its work and returns once it has
// none left, and returns when its context is stopped while it waits.
TEST(IoLoopTest, RunsTheWorkAndEndsWhenThereIsNoneOrTheContextStops) {
  asio::io_context ioc;
  std::atomic<int> ran{0};
  std::atomic<bool> returned{false};
  auto guard = std::make_optional(asio::make_work_guard(ioc));
  std::thread t([&] {
    ThreadConnections() = 1;
    RunIoContext(ioc, kSpin);
    ThreadConnections() = 0;
    returned = true;
  });
  for (int i = 0; i < 100; ++i) {
    asio::post(ioc, [&] {
      ++ran;
      // Work that posts more, as a connection's steps do.
      asio::post(ioc, [&] { ++ran; });
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ran < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 200);
  EXPECT_FALSE(returned);
  ioc.stop();
  t.join();
  EXPECT_TRUE(returned);

  asio::io_context ioc2;
  asio::post(ioc2, [&] { ++ran; });
  ThreadConnections() = 1;
  RunIoContext(ioc2, kSpin);  // returns: out of work
  ThreadConnections() = 0;
  EXPECT_EQ(ran, 201);
}

#if defined(__linux__)
// The CPU time the thread has used.
std::chrono::nanoseconds ThreadCpu(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// After its last piece of work the thread spins for the window at most, then
// sleeps: half a second of waiting for work costs it next to no CPU time.
TEST(IoLoopTest, SleepsOnceTheWindowHasPassed) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::atomic<bool> ran{false};
  std::thread t([&] {
    ThreadConnections() = 1;
    RunIoContext(ioc, kSpin);
    ThreadConnections() = 0;
  });
  asio::post(ioc, [&] { ran = true; });
  while (!ran) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  auto before = ThreadCpu(t);
  std::this_thread::sleep_for(500ms);
  auto used = ThreadCpu(t) - before;
  ioc.stop();
  t.join();
  EXPECT_LT(used, 50ms) << "the thread kept spinning while it had no work";
}
#endif

}  // namespace
}  // namespace tarnwick::server
