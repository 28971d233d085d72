#include "internal/receiver/server/wait_deadlines.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected pair of loopback sockets: ours (served by the deadlines) and
// the peer's.
struct Pair {
  tcp::socket ours;
  tcp::socket peer;
};

std::vector<Pair> connectPairs(asio::io_context& ioc, size_t n) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<Pair> pairs;
  for (size_t i = 0; i < n; ++i) {
    tcp::socket peer(ioc);
    peer.connect(acceptor.local_endpoint());
    pairs.push_back(Pair{acceptor.accept(), std::move(peer)});
  }
  return pairs;
}

// One read through the deadlines, as a connection waiting for its next
// request makes it.
struct Wait {
  WaitDeadlines::Waiter waiter;
  char byte = 0;
  boost::system::error_code ec;
  Clock::duration took{};
};

void startWait(WaitDeadlines& deadlines, Pair& p, Wait& w, Clock::duration timeout) {
  auto start = Clock::now();
  w.waiter.deadline = start + timeout;
  w.waiter.socket = &p.ours;
  deadlines.Add(w.waiter);
  p.ours.async_read_some(asio::buffer(&w.byte, 1), [&w, start](boost::system::error_code ec, size_t) {
    WaitDeadlines::Remove(w.waiter);
    w.ec = ec;
    w.took = Clock::now() - start;
  });
}

TEST(WaitDeadlinesTest, EachWaitEndsAtItsOwnDeadlineWhateverTheOrderItCameIn) {
  // A later deadline first, then earlier ones: the timer moves to each
  // (unmoved, the earlier ones would end with the first, 400 ms late).
  const Clock::duration timeouts[] = {1200ms, 400ms, 800ms};
  asio::io_context ioc;
  auto pairs = connectPairs(ioc, 3);
  std::vector<Wait> waits(3);
  {
    WaitDeadlines deadlines(ioc);
    for (size_t i = 0; i < 3; ++i) startWait(deadlines, pairs[i], waits[i], timeouts[i]);
    ioc.run();
  }
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waits[i].waiter.expired);
    // operation_aborted on Linux; Windows reports a read cut by its
    // socket's close with an error of its own.
    EXPECT_TRUE(waits[i].ec);
    EXPECT_FALSE(pairs[i].ours.is_open());
    EXPECT_GE(waits[i].took, timeouts[i]);
    EXPECT_LT(waits[i].took, timeouts[i] + 300ms);
  }
}

TEST(WaitDeadlinesTest, MoreWaitsDueAtOnceThanOneTurnClosesAllExpire) {
  const size_t n = WaitDeadlines::kClosesPerTurn + 44;
  asio::io_context ioc;
  auto pairs = connectPairs(ioc, n);
  std::vector<Wait> waits(n);
  {
    WaitDeadlines deadlines(ioc);
    for (size_t i = 0; i < n; ++i) startWait(deadlines, pairs[i], waits[i], 50ms);
    // All of them are due when the timer first fires.
    std::this_thread::sleep_for(100ms);
    // Bounded: a wait left behind would keep the context running.
    ioc.run_for(5s);
  }
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(waits[i].waiter.expired) << i;
    ASSERT_FALSE(pairs[i].ours.is_open()) << i;
  }
}

TEST(WaitDeadlinesTest, AWaitThatEndsEarlyKeepsItsSocketAndTheOthersStillExpire) {
  asio::io_context ioc;
  auto pairs = connectPairs(ioc, 2);
  std::vector<Wait> waits(2);
  {
    WaitDeadlines deadlines(ioc);
    // The first deadline is the earliest, so the timer stands at it after
    // its wait has ended: it fires with nothing due and moves on.
    startWait(deadlines, pairs[0], waits[0], 100ms);
    startWait(deadlines, pairs[1], waits[1], 300ms);
    asio::write(pairs[0].peer, asio::buffer("x", 1));
    ioc.run();
  }
  EXPECT_FALSE(waits[0].waiter.expired);
  EXPECT_FALSE(waits[0].ec);
  EXPECT_EQ(waits[0].byte, 'x');
  EXPECT_TRUE(pairs[0].ours.is_open());
  EXPECT_TRUE(waits[1].waiter.expired);
  EXPECT_GE(waits[1].took, 300ms);
}

TEST(WaitDeadlinesTest, AWaitAddedAgainAfterItsDeadlinePassedExpiresAgain) {
  // A connection whose wait ended with bytes waits again for its next request.
  asio::io_context ioc;
  auto pairs = connectPairs(ioc, 1);
  Wait first, second;
  WaitDeadlines deadlines(ioc);
  startWait(deadlines, pairs[0], first, 50ms);
  asio::write(pairs[0].peer, asio::buffer("x", 1));
  ioc.run();
  ioc.restart();
  ASSERT_FALSE(first.waiter.expired);
  startWait(deadlines, pairs[0], second, 100ms);
  ioc.run();
  EXPECT_TRUE(second.waiter.expired);
  EXPECT_GE(second.took, 100ms);
}

TEST(WaitDeadlinesTest, WaitersOutliveTheDeadlinesUnlinked) {
  // At shutdown the deadlines go before the connections that still wait.
  asio::io_context ioc;
  auto pairs = connectPairs(ioc, 1);
  auto waiter = std::make_unique<WaitDeadlines::Waiter>();
  {
    WaitDeadlines deadlines(ioc);
    waiter->deadline = Clock::now() + 1h;
    waiter->socket = &pairs[0].ours;
    deadlines.Add(*waiter);
    EXPECT_TRUE(waiter->is_linked());
  }
  EXPECT_FALSE(waiter->is_linked());
  WaitDeadlines::Remove(*waiter);
  waiter.reset();
  EXPECT_TRUE(pairs[0].ours.is_open());
}

}  // namespace
}  // namespace tarnwick::server
