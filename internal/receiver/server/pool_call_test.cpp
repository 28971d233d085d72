#include "internal/receiver/server/pool_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs coroutine on an io_context of its own thread until it ends; what it
// threw comes back from the future.
template <class Coroutine>
void RunOnIoThread(Coroutine coroutine) {
  asio::io_context ioc;
  std::promise<void> ended;
  asio::co_spawn(ioc, std::move(coroutine), [&](std::exception_ptr e) {
    if (e) {
      ended.set_exception(e);
    } else {
      ended.set_value();
    }
  });
  std::thread io([&] { ioc.run(); });
  auto f = ended.get_future();
  io.join();
  f.get();
}

TEST(CallOn, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::thread_pool pool(1);
  std::thread::id io_id, ran_on, resumed_on;
  RunOnIoThread([&]() -> asio::awaitable<void> {
    io_id = std::this_thread::get_id();
    std::string got = co_await CallOn(pool.get_executor(), [&] {
      ran_on = std::this_thread::get_id();
      return std::string("stored");
    });
    resumed_on = std::this_thread::get_id();
    EXPECT_EQ(got, "stored");
    int seen = 0;
    co_await CallOn(pool.get_executor(), [&] { seen = 7; });
    EXPECT_EQ(seen, 7);
  });
  pool.join();
  EXPECT_NE(ran_on, io_id);
  EXPECT_EQ(resumed_on, io_id);
}

TEST(CallOn, PassesOnWhatTheFunctionThrows) {
  asio::thread_pool pool(1);
  std::string caught;
  RunOnIoThread([&]() -> asio::awaitable<void> {
    try {
      (void)co_await CallOn(pool.get_executor(), []() -> int { throw std::runtime_error("store gone"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    try {
      co_await CallOn(pool.get_executor(), [] { throw std::runtime_error("again"); });
    } catch (const std::runtime_error& e) {
      caught += std::string(" ") + e.what();
    }
  });
  pool.join();
  EXPECT_EQ(caught, "store gone again");
}

// The answer must not queue on the pool behind the jobs waiting there. The
// function leaves a job on the pool's one thread that holds it until the
// caller has resumed (or 10 s have passed): an answer that queued behind it
// would come only once that job gave up.
TEST(CallOn, AnswersWithoutWaitingBehindThePoolsQueue) {
  asio::thread_pool pool(1);
  std::atomic<bool> resumed{false};
  std::promise<bool> blocker_saw_resume;
  RunOnIoThread([&]() -> asio::awaitable<void> {
    co_await CallOn(pool.get_executor(), [&] {
      asio::post(pool, [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        blocker_saw_resume.set_value(resumed.load());
      });
    });
    resumed = true;
  });
  EXPECT_TRUE(blocker_saw_resume.get_future().get());
  pool.join();
}

}  // namespace
}  // namespace tarnwick::server
