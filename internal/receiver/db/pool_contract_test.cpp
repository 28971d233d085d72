// The behaviour every pool shares, run on SQLite files (default journal and
// WAL) in a temporary directory and on a fresh database of the MySQL test
// server.

#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/db/pool_testing.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ten rows, 1 to 10, on every engine.
constexpr std::string_view kTenRows =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c";

// Counts to a billion: minutes of work unless something interrupts it.
constexpr std::string_view kSQLiteEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT count(*) FROM c";
constexpr std::string_view kMySQLEndless = "SELECT SLEEP(10)";

class PoolContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() != "mysql") {
      dir_ = std::filesystem::temp_directory_path() / ("tarnwick-pool-" + std::to_string(std::random_device{}()));
      ASSERT_TRUE(std::filesystem::create_directory(dir_));
      std::string path = (dir_ / "p.db").string();
      if (GetParam() == "sqlite_wal") path += "?_pragma=journal_mode(WAL)";
      auto p = OpenSQLitePool(path);
      ASSERT_TRUE(p) << p.error().message();
      pool_ = std::move(*p);
      return;
    }
    std::string dsn;
    testing::FreshMySQLDatabaseOrSkip(dsn);
    if (dsn.empty()) return;
    auto cfg = ParseMySQLDSN(dsn);
    ASSERT_TRUE(cfg) << dsn;
    auto p = OpenMySQLPool(*cfg);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
  }

  void TearDown() override {
    if (pool_) {
      EXPECT_TRUE(pool_->Close());
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool IsMySQL() const { return GetParam() == "mysql"; }

  // A statement that runs for minutes unless its context ends.
  std::string_view Endless() const { return IsMySQL() ? kMySQLEndless : kSQLiteEndless; }

  // The integer sql yields, -1 on failure; gives up after a while rather
  // than wait for ever on a connection that never came back.
  int64_t Int(std::string_view sql) {
    auto v = QueryInt(*pool_, Context::Background().WithTimeout(30s), sql, {});
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? *v : -1;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Pool> pool_;
};

TEST_P(PoolContract, RowCallbackErrorEndsTheQuery) {
  struct Case {
    int stop_at;
    int rounds;
  };
  // Stopping at the first row twice shows the unread rows were dropped.
  const Case cases[] = {{1, 2}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stop at row " + std::to_string(c.stop_at));
    for (int round = 0; round < c.rounds; ++round) {
      int calls = 0;
      auto r = pool_->Query(Context::Background(), kTenRows, {}, [&](const Row&) -> Result<void> {
        if (++calls == c.stop_at) return Error(ErrorKind::kInternal, "enough");
        return {};
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "enough");
      EXPECT_EQ(calls, c.stop_at);
    }
  }
  int calls = 0;
  ASSERT_TRUE(pool_->Query(Context::Background(), kTenRows, {}, [&](const Row&) -> Result<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 10);
}

TEST_P(PoolContract, AThrowingRowCallbackGivesTheConnectionBack) {
  // Twice: a pool with a single connection must have it back for the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THROW((void)pool_->Query(Context::Background(), kTenRows, {},
                                    [](const Row&) -> Result<void> { throw std::bad_alloc(); }),
                 std::bad_alloc);
  }
  EXPECT_EQ(Int("SELECT 5"), 5);
  EXPECT_TRUE(pool_->Exec(Context::Background().WithTimeout(30s), "CREATE TABLE t (v INTEGER)", {}));
  // Close would wait for ever for a connection still out.
  EXPECT_TRUE(pool_->Close());
}

TEST_P(PoolContract, ContextEndsARunningStatement) {
  struct Case {
    std::string name;
    bool cancel;
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"cancel", true, "context canceled", ErrorKind::kCancelled},
      {"deadline", false, "context deadline exceeded", ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = c.cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(300ms);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    auto start = Clock::now();
    auto r = pool_->Query(ctx, Endless(), {}, [](const Row&) -> Result<void> { return {}; });
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_GE(took, 250ms);  // the statement did start
    EXPECT_LT(took, 5s);     // the statement itself lasts far longer
    // The connection is free and sound again.
    EXPECT_EQ(Int("SELECT 5"), 5);
  }
  if (IsMySQL()) {
    // The server is not still running it.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(10)'"), 0);
  }
}

TEST_P(PoolContract, EndedContextRunsNothing) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = pool_->Exec(ctx, "CREATE TABLE never (i INT)", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto q = pool_->Query(ctx, "SELECT 1", {}, [](const Row&) -> Result<void> { return {}; });
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "context canceled");
  EXPECT_TRUE(pool_->Exec(Context::Background(), "CREATE TABLE never (i INT)", {}));
}

TEST_P(PoolContract, CloseWaitsForTheRunningStatementThenRefusesWork) {
  std::promise<void> release;
  auto holder = testing::HoldConnection(*pool_, release.get_future().share());

  auto closing = std::async(std::launch::async, [&] { return pool_->Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  auto waiting = pool_->Exec(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "sql: database is closed");

  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(closing.get());
  auto r = pool_->Query(Context::Background(), "SELECT 1", {}, [](const Row&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  EXPECT_TRUE(pool_->Close());
}

std::string engineName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Engines, PoolContract, ::testing::Values("sqlite", "sqlite_wal", "mysql"), engineName);

}  // namespace
}  // namespace tarnwick::db
