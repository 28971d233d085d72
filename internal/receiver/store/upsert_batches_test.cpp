#include "internal/receiver/store/upsert_batches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInsert = "INSERT INTO t (id, v) VALUES (?, ?)";

std::string Tail(std::string_view text) { return std::string(text) + " ON DUPLICATE KEY UPDATE v=VALUES(v)"; }

TEST(MultiRowStatements, RepeatsTheRowOfPlaceholdersForEachPowerOfTwo) {
  auto s = MultiRowStatements(kInsert, 4, Tail);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "INSERT INTO t (id, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v=VALUES(v)");
  EXPECT_EQ(s[1], "INSERT INTO t (id, v) VALUES (?, ?), (?, ?) ON DUPLICATE KEY UPDATE v=VALUES(v)");
  EXPECT_EQ(s[2],
            "INSERT INTO t (id, v) VALUES (?, ?), (?, ?), (?, ?), (?, ?) ON DUPLICATE KEY UPDATE v=VALUES(v)");
  EXPECT_EQ(MultiRowStatements(kInsert, 12, Tail).size(), 4u);  // up to 8 rows
}

// A pool that records each statement with its values and the deadline it ran
// under. Statements wait while the gate is shut; a statement fails when it
// holds the id "bad": alone with "refused", among others with "batch failed".
class GatePool final : public db::Pool {
 public:
  struct Call {
    size_t rows;
    std::vector<std::string> ids;
    std::vector<std::string> values;
    std::optional<Clock::time_point> deadline;
  };

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const db::Value> args) override {
    std::unique_lock lk(mu_);
    Call c{0, {}, {}, ctx.Deadline()};
    for (size_t at = sql.find("(?"); at != std::string_view::npos; at = sql.find("(?", at + 1)) ++c.rows;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      c.ids.push_back(std::get<std::string>(args[i]));
      c.values.push_back(std::get<std::string>(args[i + 1]));
    }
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
    if (!cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; })) ADD_FAILURE() << "no statement " << n;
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
      : batches_(pool, MultiRowStatements(kInsert, rows, Tail), limits) {}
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
    const auto until = Clock::now() + 10s;
    while (batches_.Waiting() < n) {
      if (Clock::now() > until) {
        ADD_FAILURE() << "fewer than " << n << " upserts wait";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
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

TEST(UpsertBatches, GathersWaitingUpsertsIntoOneStatementByKeyThenArrival) {
  GatePool pool;
  Upserts u(pool, 16, {.max_running = 1});
  auto first = u.HoldFirst(pool);
  std::vector<std::future<Result<void>>> rest;
  for (auto [id, value] : {std::pair{"d", "1"}, {"b", "2"}, {"c", "3"}, {"b", "4"}}) rest.push_back(u.Queue(id, value));
  pool.Open();
  EXPECT_TRUE(first.get());
  for (auto& f : rest) EXPECT_TRUE(f.get());
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(calls[1].rows, 4u);
  EXPECT_EQ(calls[1].ids, (std::vector<std::string>{"b", "b", "c", "d"}));
  EXPECT_EQ(calls[1].values, (std::vector<std::string>{"2", "4", "3", "1"}));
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
      {"a power of two", 16, 1 << 20, {{"b", "c", "d", "e"}, {"f"}}},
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
  // Each with a deadline of its own, which its retry must run under.
  std::map<std::string, Clock::time_point> deadlines;
  std::map<std::string, std::future<Result<void>>> results;
  int n = 0;
  for (const char* id : {"b", "bad", "d", "e"}) {
    deadlines[id] = Clock::now() + 30s + std::chrono::seconds(++n);
    results[id] = u.Queue(id, "v", Context::Background().WithDeadline(deadlines[id]));
  }
  pool.Open();
  EXPECT_TRUE(first.get());
  for (auto& [id, f] : results) {
    auto r = f.get();
    if (id == "bad") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "refused");
    } else {
      EXPECT_TRUE(r) << id;
    }
  }
  // The batch, then each of its upserts alone under its own deadline.
  auto calls = pool.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].ids, (std::vector<std::string>{"b", "bad", "d", "e"}));
  std::vector<std::string> alone;
  for (size_t i = 2; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].rows, 1u);
    const std::string& id = calls[i].ids.at(0);
    alone.push_back(id);
    EXPECT_EQ(calls[i].deadline, deadlines[id]) << id;
  }
  std::sort(alone.begin(), alone.end());
  EXPECT_EQ(alone, (std::vector<std::string>{"b", "bad", "d", "e"}));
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
