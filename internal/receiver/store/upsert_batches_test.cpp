#include "internal/receiver/store/upsert_batches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInsert = "INSERT INTO t (id, v) VALUES (?, ?)";

std::string Tail(std::string_view text) { return std::string(text) + " ON DUPLICATE KEY UPDATE v=VALUES(v)"; }

TEST(MultiRowStatements, RepeatsTheRowOfPlaceholders) {
  auto s = MultiRowStatements(kInsert, 3, Tail);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "INSERT INTO t (id, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v=VALUES(v)");
  EXPECT_EQ(s[2], "INSERT INTO t (id, v) VALUES (?, ?), (?, ?), (?, ?) ON DUPLICATE KEY UPDATE v=VALUES(v)");
}

// A pool that records each statement with its values and the deadline it ran
// under. Statements wait while the gate is shut; a statement fails when it
// holds the id "bad": alone with "refused", among others with "batch failed".
class GatePool final : public db::Pool {
 public:
  struct Call {
    size_t rows;
    std::vector<std::string> ids;
    std::optional<Clock::time_point> deadline;
  };

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const db::Value> args) override {
    std::unique_lock lk(mu_);
    Call c{0, {}, ctx.Deadline()};
    for (size_t at = sql.find("(?"); at != std::string_view::npos; at = sql.find("(?", at + 1)) ++c.rows;
    for (size_t i = 0; i < args.size(); i += 2) c.ids.push_back(std::get<std::string>(args[i]));
    calls_.push_back(c);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    bool bad = std::find(c.ids.begin(), c.ids.end(), "bad") != c.ids.end();
    if (bad) return Error(ErrorKind::kDatabase, c.rows == 1 ? "refused" : "batch failed");
    return {};
  }
  Result<void> Query(const Context&, std::string_view, std::span<const db::Value>, const db::RowFunc&) override {
    return {};
  }
  Result<void> Close() override { return {}; }

  void Shut() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void AwaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<Call> calls_;
};

// Upserts of one test: each on a thread of its own, with its result kept.
class Upserts {
 public:
  Upserts(GatePool& pool, size_t rows, UpsertBatches::Limits limits)
      : batches_(pool, MultiRowStatements(kInsert, rows, Tail), 2, limits) {}
  ~Upserts() {
    for (auto& t : threads_) t.join();
  }

  // Starts the upsert of id; its result comes from the future.
  std::future<Result<void>> Start(std::string id, std::string value = "v",
                                  Context ctx = Context::Background().WithTimeout(1min)) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto f = done->get_future();
    threads_.emplace_back([this, id = std::move(id), value = std::move(value), ctx, done] {
      std::array<db::Value, 2> args{id, value};
      done->set_value(batches_.Exec(ctx, args));
    });
    return f;
  }
  // Waits until n upserts wait for a batch.
  void AwaitWaiting(size_t n) {
    while (batches_.Waiting() < n) std::this_thread::sleep_for(1ms);
  }
  // Shuts the pool's gate and starts the lone upsert "a", which then holds
  // the one batch allowed under way; returns once the pool has it.
  std::future<Result<void>> HoldFirst(GatePool& pool, std::string value = "v") {
    pool.Shut();
    auto f = Start("a", std::move(value));
    pool.AwaitCalls(1);
    return f;
  }
  // Starts an upsert and returns once it waits in the queue behind the others.
  std::future<Result<void>> Queue(std::string id, std::string value = "v",
                                  Context ctx = Context::Background().WithTimeout(1min)) {
    const size_t before = batches_.Waiting();
    auto f = Start(std::move(id), std::move(value), std::move(ctx));
    AwaitWaiting(before + 1);
    return f;
  }

 private:
  UpsertBatches batches_;
  std::vector<std::thread> threads_;
};

TEST(UpsertBatches, GathersWaitingUpsertsIntoOneStatementInTheirOrder) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 1});
  auto first = u.HoldFirst(pool);
  std::vector<std::future<Result<void>>> rest;
  for (const char* id : {"b", "c", "d"}) rest.push_back(u.Queue(id));
  pool.Open();
  EXPECT_TRUE(first.get());
  for (auto& f : rest) EXPECT_TRUE(f.get());
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(calls[1].rows, 3u);
  EXPECT_EQ(calls[1].ids, (std::vector<std::string>{"b", "c", "d"}));
}

TEST(UpsertBatches, BatchesStopAtTheirRowsAndBytes) {
  struct Case {
    const char* name;
    size_t rows;
    size_t max_bytes;
    std::vector<std::vector<std::string>> batches;  // after the first, lone one
  };
  // Each upsert carries 1 byte of id and 4 of value.
  const std::vector<Case> cases = {
      {"rows", 2, 1 << 20, {{"b", "c"}, {"d", "e"}, {"f"}}},
      {"bytes", 16, 10, {{"b", "c"}, {"d", "e"}, {"f"}}},
      {"lone upsert past the bytes", 16, 3, {{"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatePool pool;
    Upserts u(pool, c.rows, {.max_running = 1, .max_bytes = c.max_bytes});
    auto first = u.HoldFirst(pool, "vvvv");
    std::vector<std::future<Result<void>>> rest;
    for (const char* id : {"b", "c", "d", "e", "f"}) rest.push_back(u.Queue(id, "vvvv"));
    pool.Open();
    EXPECT_TRUE(first.get());
    for (auto& f : rest) EXPECT_TRUE(f.get());
    auto calls = pool.Calls();
    std::vector<std::vector<std::string>> got;
    for (size_t i = 1; i < calls.size(); ++i) got.push_back(calls[i].ids);
    EXPECT_EQ(got, c.batches);
  }
}

TEST(UpsertBatches, AFailedBatchGivesEachUpsertItsOwnResult) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 1});
  auto first = u.HoldFirst(pool);
  auto b = u.Queue("b");
  auto bad = u.Queue("bad");
  auto d = u.Queue("d");
  pool.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(b.get());
  auto refused = bad.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_TRUE(d.get());
  // The batch, then each of its upserts alone.
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].ids, (std::vector<std::string>{"b", "bad", "d"}));
  std::vector<std::string> alone;
  for (size_t i = 2; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].rows, 1u);
    alone.push_back(calls[i].ids.at(0));
  }
  std::sort(alone.begin(), alone.end());
  EXPECT_EQ(alone, (std::vector<std::string>{"b", "bad", "d"}));
}

TEST(UpsertBatches, AnUpsertWhoseContextEndsWhileWaitingIsNeverSent) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 1});
  auto first = u.HoldFirst(pool);
  auto late = u.Start("late", "v", Context::Background().WithTimeout(50ms));
  auto expired = late.get();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ErrorKind::kDeadlineExceeded);
  auto c = u.Queue("c");
  pool.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(c.get());
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ids, (std::vector<std::string>{"c"}));
}

TEST(UpsertBatches, ABatchRunsUntilTheEarliestDeadlineOfItsUpserts) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 1});
  auto first = u.HoldFirst(pool);
  const auto soon = Clock::now() + 40s, later = Clock::now() + 50s;
  auto b = u.Queue("b", "v", Context::Background().WithDeadline(later));
  auto c = u.Queue("c", "v", Context::Background().WithDeadline(soon));
  pool.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].deadline);
  EXPECT_EQ(*calls[1].deadline, soon);
}

TEST(UpsertBatches, RunsSeveralBatchesAtOnce) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 3});
  pool.Shut();
  std::vector<std::future<Result<void>>> all;
  for (const char* id : {"a", "b", "c"}) all.push_back(u.Start(id));
  pool.AwaitCalls(3);  // three batches under way while the gate is shut
  all.push_back(u.Queue("d"));
  pool.Open();
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(pool.Calls().size(), 4u);
}

}  // namespace
}  // namespace tarnwick::store
