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
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr IdleSpin kSpin{50us};

bool spare() { return true; }
bool busy() { return false; }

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

TEST(IoLoopTest, PicksTheFullestContextUnderTheGroupSizeThenTheEmptiest) {
  struct Case {
    std::vector<size_t> open;
    size_t group;
    size_t want;
  };
  const Case cases[] = {
      {{0, 0, 0}, 4, 0},
      {{3, 0, 0}, 4, 0},
      {{4, 0, 0}, 4, 1},
      {{4, 2, 1}, 4, 1},
      {{4, 3, 4}, 4, 1},  // a group that lost a connection is filled again
      {{4, 4, 4}, 4, 0},  // every group full: the emptiest, the first of equals
      {{5, 4, 4}, 4, 1},
      {{5, 5, 4}, 4, 2},
  };
  for (const auto& tc : cases) {
    std::vector<std::atomic<size_t>> open(tc.open.size());
    for (size_t i = 0; i < open.size(); ++i) open[i] = tc.open[i];
    EXPECT_EQ(PickContext(open, tc.group), tc.want) << ::testing::PrintToString(tc.open) << " group " << tc.group;
  }
}

TEST(IoLoopTest, SixtyFourConnectionsOverFifteenContextsAreSpreadEvenly) {
  std::vector<std::atomic<size_t>> open(15);
  for (int i = 0; i < 64; ++i) ++open[PickContext(open, 4)];
  for (size_t i = 0; i < open.size(); ++i) {
    EXPECT_GE(open[i], 4u) << i;
    EXPECT_LE(open[i], 5u) << i;
  }
}

TEST(IoLoopTest, SpinsOnlyForAConnectionAloneOnItsThreadWithinTheWindowAndACpuToSpare) {
  struct Case {
    const char* name;
    int connections;
    std::chrono::nanoseconds since_work;
    IdleSpin spin;
    bool (*spare_cpu)();
    bool want;
  };
  const Case cases[] = {
      {"alone, just now, a spare CPU", 1, 10us, kSpin, spare, true},
      {"no connection", 0, 10us, kSpin, spare, false},
      {"two connections", 2, 10us, kSpin, spare, false},
      {"past the window", 1, 50us, kSpin, spare, false},
      {"every CPU busy", 1, 10us, kSpin, busy, false},
      {"spinning turned off", 1, 0us, IdleSpin{}, spare, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaySpin(c.connections, c.since_work, c.spin, c.spare_cpu), c.want);
  }
}

// A thread alone with one connection runs its work and returns once it has
// none left, and returns when its context is stopped while it waits.
TEST(IoLoopTest, RunsTheWorkAndEndsWhenThereIsNoneOrTheContextStops) {
  asio::io_context ioc(1);  // as the server's I/O threads have
  std::atomic<int> ran{0};
  std::atomic<bool> returned{false};
  auto guard = std::make_optional(asio::make_work_guard(ioc));
  std::thread t([&] {
    ThreadConnections() = 1;
    RunIoContext(ioc, kSpin, spare);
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

  asio::io_context ioc2(1);
  asio::post(ioc2, [&] { ++ran; });
  ThreadConnections() = 1;
  RunIoContext(ioc2, kSpin, spare);  // returns: out of work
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

// Waits (up to 10 s) until flag is set.
void awaitFlag(const std::atomic<bool>& flag) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag);
}

// The CPU time a thread alone with one connection uses over `length` from
// `after` past its one piece of work, spinning as `spin` and `spare_cpu` say.
std::chrono::nanoseconds cpuAfterWork(IdleSpin spin, bool (*spare_cpu)(), std::chrono::milliseconds after,
                                      std::chrono::milliseconds length) {
  asio::io_context ioc(1);
  auto guard = asio::make_work_guard(ioc);
  std::atomic<bool> ran{false};
  std::thread t([&] {
    ThreadConnections() = 1;
    RunIoContext(ioc, spin, spare_cpu);
    ThreadConnections() = 0;
  });
  asio::post(ioc, [&] { ran = true; });
  awaitFlag(ran);
  std::this_thread::sleep_for(after);
  auto before = ThreadCpu(t);
  std::this_thread::sleep_for(length);
  auto used = ThreadCpu(t) - before;
  ioc.stop();
  t.join();
  return used;
}

// Within the window, with a CPU to spare, the thread keeps looking for work
// instead of sleeping; past it, or with every CPU busy, it sleeps: a second
// of waiting for work then costs it next to no CPU time.
TEST(IoLoopTest, SpinsWithinTheWindowAndSleepsPastItOrWithNoCpuToSpare) {
  constexpr IdleSpin kLong{std::chrono::milliseconds(400)};
  // Even on a loaded machine a spinning thread gets far more than this.
  EXPECT_GT(cpuAfterWork(kLong, spare, 10ms, 150ms), 10ms) << "the thread slept within its window";
  EXPECT_LT(cpuAfterWork(kLong, spare, 500ms, 500ms), 50ms) << "the thread kept spinning past its window";
  EXPECT_LT(cpuAfterWork(kLong, busy, 10ms, 500ms), 50ms) << "the thread spun with no CPU to spare";
  EXPECT_LT(cpuAfterWork(kSpin, SpareCpu, 50ms, 500ms), 50ms) << "the thread kept spinning while it had no work";
}
#endif

}  // namespace
}  // namespace tarnwick::server
