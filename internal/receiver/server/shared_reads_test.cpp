#include "internal/receiver/server/shared_reads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Requests of a test on one I/O thread, and computations on a runner of two
// threads that each hold until the test lets them end. A computation answers
// with its own number, in order of starting.
class Reads {
 public:
  Reads() : io_thread_([this] { ioc_.run(); }) {}
  ~Reads() {
    Release(1000);
    work_.reset();
    io_thread_.join();
    runner_.join();
    shared_.Clear();
  }

  // Sends request name for key under ctx; its answer is filed under name. A
  // computation that ctx's cancellation reaches answers "cancelled".
  void Ask(const std::string& name, const std::string& key, Context ctx = Context::Background().WithTimeout(1min),
           bool throws = false) {
    auto compute = [this, throws](const Context& run) {
      int n;
      bool released;
      {
        std::unique_lock lock(mu_);
        n = ++started_;
        cv_.notify_all();
        released = WaitUnder(run, cv_, lock, [&] { return released_ >= n; });
      }
      if (throws) throw std::runtime_error("store gone");
      Response w;
      w.body = released ? std::to_string(n) : "cancelled";
      return w;
    };
    asio::co_spawn(ioc_, shared_.Get(ioc_.get_executor(), key, compute, ctx),
                   [this, name](std::exception_ptr, Response w) {
                     std::lock_guard lock(mu_);
                     answers_[name] = std::to_string(w.status) + " " + w.body;
                     cv_.notify_all();
                   });
    Settle();
  }
  // Waits until the I/O thread has run what is ready, the request's joining included.
  void Settle() {
    std::promise<void> done;
    asio::post(ioc_, [&] { asio::post(ioc_, [&] { done.set_value(); }); });
    done.get_future().wait();
  }
  // Waits until n computations have started in all.
  void AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return started_ >= n; })) << started_ << " started";
  }
  // Lets the first n computations end.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = std::max(released_, n);
    cv_.notify_all();
  }
  // The answers, once count of them are in.
  std::map<std::string, std::string> Answers(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return answers_.size() >= count; });
    return answers_;
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  asio::thread_pool runner_{2};
  SharedReads shared_{runner_.get_executor()};
  std::mutex mu_;
  std::condition_variable_any cv_;
  int started_ = 0;
  int released_ = 0;
  std::map<std::string, std::string> answers_;
  std::thread io_thread_;
};

TEST(SharedReadsTest, RequestsJoinTheNextComputationNotTheRunningOne) {
  Reads t;
  t.Ask("a", "stats?days=30");
  t.AwaitStarted(1);
  // b, c and d come while a's computation runs: one more serves all three.
  for (const char* name : {"b", "c", "d"}) t.Ask(name, "stats?days=30");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.Started(), 1);
  t.Release(1);
  t.AwaitStarted(2);
  t.Release(2);
  auto answers = t.Answers(4);
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"a", "200 1"}, {"b", "200 2"}, {"c", "200 2"}, {"d", "200 2"}}));
  EXPECT_EQ(t.Started(), 2);
}

TEST(SharedReadsTest, DifferentKeysRunApart) {
  Reads t;
  t.Ask("a", "stats?days=30");
  t.Ask("b", "stats?days=7");
  t.AwaitStarted(2);  // both run at once, neither waits for the other
  t.Release(2);
  auto answers = t.Answers(2);
  EXPECT_NE(answers["a"], answers["b"]);
  EXPECT_EQ(answers["a"].substr(0, 4), "200 ");
  EXPECT_EQ(answers["b"].substr(0, 4), "200 ");
}

TEST(SharedReadsTest, AWaiterPastItsDeadlineIsAnswered503AndTheKeyServesOnAfterwards) {
  Reads t;
  t.Ask("a", "k");
  t.AwaitStarted(1);
  t.Ask("impatient", "k", Context::Background().WithTimeout(100ms));
  auto early = t.Answers(1);
  EXPECT_EQ(early["impatient"], "503 {\"error\":\"the answer was not ready in time\"}\n");
  t.Release(2);
  auto answers = t.Answers(2);
  EXPECT_EQ(answers["a"], "200 1");
  // The computation the impatient request started still ran; the key is free again.
  t.Ask("later", "k");
  t.Release(3);
  EXPECT_EQ(t.Answers(3)["later"], "200 3");
}

TEST(SharedReadsTest, AFailingComputationAnswersEveryWaiter500) {
  Reads t;
  auto ctx = Context::Background().WithTimeout(1min);
  t.Ask("a", "k", ctx, /*throws=*/true);
  t.AwaitStarted(1);
  t.Ask("b", "k", ctx, /*throws=*/true);
  t.Ask("c", "k");  // joins b's computation, which throws
  t.Release(2);
  auto answers = t.Answers(3);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(answers[name], "500 {\"error\":\"internal error\"}\n") << name;
  }
}

TEST(SharedReadsTest, AComputationStopsOnlyOnceEveryRequestItServesHasGone) {
  Reads t;
  auto a = Context::Background().WithTimeout(1min).WithCancel();
  t.Ask("a", "k", a);
  t.AwaitStarted(1);
  auto b = Context::Background().WithTimeout(1min).WithCancel();
  auto c = Context::Background().WithTimeout(1min).WithCancel();
  t.Ask("b", "k", b);
  t.Ask("c", "k", c);
  a.Cancel();  // a's computation served a alone
  auto answers = t.Answers(1);
  EXPECT_EQ(answers["a"], "200 cancelled");
  t.AwaitStarted(2);
  b.Cancel();  // c still waits for the computation b started
  std::this_thread::sleep_for(50ms);
  t.Release(2);
  answers = t.Answers(3);
  EXPECT_EQ(answers["b"], "200 2");
  EXPECT_EQ(answers["c"], "200 2");
}

TEST(SharedReadsTest, ARequestGoneBeforeItsComputationStartsLeavesItToTheOthers) {
  Reads t;
  t.Ask("a", "k");
  t.AwaitStarted(1);
  auto gone = Context::Background().WithTimeout(1min).WithCancel();
  t.Ask("gone", "k", gone);
  gone.Cancel();
  t.Ask("stays", "k");  // joins the computation the gone request would have started
  t.Release(2);
  auto answers = t.Answers(3);
  EXPECT_EQ(answers["a"], "200 1");
  EXPECT_EQ(answers["stays"], "200 2");
}

}  // namespace
}  // namespace tarnwick::server
