#include "internal/receiver/db/sqlite_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;

// Counts to a billion: minutes of work unless something interrupts it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT count(*) FROM c";

TEST(ParseSQLitePathTest, SplitsFileNameAndOptions) {
  struct pathCase {
    std::string in;
    std::string file;
    std::vector<std::string> pragmas;
    std::string vfs;
  };
  const std::vector<pathCase> cases = {
      {"data/x.db", "data/x.db", {}, ""},
      {"x.db?", "x.db", {}, ""},
      {"?x.db", "?x.db", {}, ""},
      {"file:data/x.db?mode=ro&_pragma=foreign_keys(1)", "file:data/x.db?mode=ro&_pragma=foreign_keys(1)", {}, ""},
      {"x.db?_pragma=journal_mode(WAL)&_pragma=%20Busy_Timeout(5000)&_pragma=Foreign_keys(1)",
       "x.db",
       {" Busy_Timeout(5000)", "Foreign_keys(1)", "journal_mode(WAL)"},
       ""},
      {"x.db?_pragma=synchronous(OFF)&_pragma=busy_timeout=10&_pragma=cache_size(10)",
       "x.db",
       {"busy_timeout=10", "cache_size(10)", "synchronous(OFF)"},
       ""},
      {"x.db?_pragma=%zz&_pragma=user_version+%3D+3&other=1&novalue&&", "x.db", {"user_version = 3"}, ""},
      {"x.db?vfs=unix-dotfile&vfs=unix-dotfile", "x.db", {}, "unix-dotfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseSQLitePath(c.in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->file, c.file);
    EXPECT_EQ(p->pragmas, c.pragmas);
    EXPECT_EQ(p->vfs, c.vfs);
  }
}

TEST(ParseSQLitePathTest, ConflictingVFS) {
  auto p = ParseSQLitePath("x.db?vfs=unix&vfs=unix-none&vfs=unix");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "conflicting vfs query parameters: [unix unix-none unix]");
  EXPECT_FALSE(OpenSQLitePool("x.db?vfs=a&vfs=b"));
}

class SQLitePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-sqlite-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Pool> open(const std::string& name = "p.db") {
    auto p = OpenSQLitePool((dir_ / name).string());
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  static int64_t queryInt(Pool& pool, std::string_view sql) {
    int64_t v = -1;
    auto r = QueryRow(pool, Context::Background(), sql, {}, [&](const Row& row) -> Result<void> {
      auto n = row.Int(0);
      if (!n) return n.error();
      v = *n;
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return v;
  }

  // Holds the pool's connection from another thread until the returned
  // promise is set; returns once the connection is held.
  std::future<Result<void>> hold(Pool& pool, std::shared_future<void> until) {
    auto held = std::make_shared<std::promise<void>>();
    auto ready = held->get_future();
    auto f = std::async(std::launch::async, [&pool, held, until] {
      return pool.Query(Context::Background(), "SELECT 1", {}, [&](const Row&) -> Result<void> {
        held->set_value();
        until.wait();
        return {};
      });
    });
    ready.wait();
    return f;
  }

  std::filesystem::path dir_;
};

TEST_F(SQLitePoolTest, OpensTheFileOnFirstUseAndAppliesPragmas) {
  auto pool = OpenSQLitePool((dir_ / "x.db?_pragma=user_version(7)&_pragma=busy_timeout(50)").string());
  ASSERT_TRUE(pool);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.db"));
  EXPECT_EQ(queryInt(**pool, "PRAGMA user_version"), 7);
  EXPECT_EQ(queryInt(**pool, "PRAGMA busy_timeout"), 50);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "x.db"));
}

TEST_F(SQLitePoolTest, BindsAndReadsValues) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (n INTEGER, s TEXT, z TEXT)", {}));
  std::vector<Value> row1{int64_t{-9007199254740993}, std::string("h\xc3\xa9llo\0x", 7), Null()};
  std::vector<Value> row2{int64_t{42}, std::string(), std::string("12")};
  ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?, ?, ?)", row1));
  ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?, ?, ?)", row2));

  std::vector<std::string> seen;
  auto r = pool->Query(Context::Background(), "SELECT n, s, z FROM t ORDER BY n", {},
                       [&](const Row& row) -> Result<void> {
                         EXPECT_EQ(row.Columns(), 3);
                         seen.push_back(row.Text(0).value() + "|" + row.Text(1).value() + "|" +
                                        (row.IsNull(2) ? "NULL" : row.Text(2).value()));
                         return {};
                       });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"-9007199254740993|" + std::string("h\xc3\xa9llo\0x", 7) + "|NULL",
                                            "42||12"}));

  // Nullable and converting reads of the last row.
  r = QueryRow(*pool, Context::Background(), "SELECT z, n, NULL, s, 1.0, 1.5 FROM t WHERE n = 42", {},
               [&](const Row& row) -> Result<void> {
                 EXPECT_EQ(row.Int(0).value(), 12);  // integer text
                 EXPECT_EQ(row.NullInt(1).value(), 42);
                 EXPECT_EQ(row.NullText(2).value(), std::nullopt);
                 EXPECT_FALSE(row.Int(2));
                 EXPECT_FALSE(row.Text(2));
                 EXPECT_FALSE(row.Int(3));  // empty text is no integer
                 EXPECT_EQ(row.Int(4).value(), 1);
                 EXPECT_FALSE(row.Int(5));
                 EXPECT_FALSE(row.Int(6));  // no such column
                 return {};
               });
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(SQLitePoolTest, EngineErrorsCarryMessageAndExtendedCode) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (id TEXT PRIMARY KEY)", {}));
  std::vector<Value> id{std::string("a")};
  ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?)", id));
  struct errorCase {
    std::string sql;
    std::vector<Value> args;
    std::string message;
    int code;
  };
  const std::vector<errorCase> cases = {
      {"INSERT INTO t VALUES (?)", id, "UNIQUE constraint failed: t.id", 1555},  // SQLITE_CONSTRAINT_PRIMARYKEY
      {"SELEC 1", {}, R"(near "SELEC": syntax error)", 1},
      {"SELECT * FROM missing", {}, "no such table: missing", 1},
      {"INSERT INTO t VALUES (?)", {}, "sql: expected 1 arguments, got 0", 0},
      {"SELECT 1; SELECT 2", {}, "sql: only one statement may be run per call", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(Context::Background(), c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
  }
  // The failures left the cached statement usable.
  std::vector<Value> other{std::string("b")};
  EXPECT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?)", other));
}

TEST_F(SQLitePoolTest, UnopenableFileFailsEachUse) {
  auto pool = OpenSQLitePool((dir_ / "missing" / "x.db").string());
  ASSERT_TRUE(pool);
  for (int i = 0; i < 2; ++i) {
    auto r = (*pool)->Exec(Context::Background(), "SELECT 1", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to open database file");
    EXPECT_EQ(r.error().code() & 0xff, 14);  // SQLITE_CANTOPEN
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
  }
}

TEST_F(SQLitePoolTest, LockedDatabaseFailsAtOnceWithBusy) {
  auto first = open("shared.db");
  auto second = open("shared.db");
  ASSERT_TRUE(first->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  ASSERT_TRUE(first->Exec(Context::Background(), "BEGIN IMMEDIATE", {}));
  auto r = second->Exec(Context::Background(), "INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_EQ(r.error().code(), 5);  // SQLITE_BUSY
  ASSERT_TRUE(first->Exec(Context::Background(), "COMMIT", {}));
  EXPECT_TRUE(second->Exec(Context::Background(), "INSERT INTO t VALUES (1)", {}));
}

TEST_F(SQLitePoolTest, RowCallbackErrorEndsTheQuery) {
  auto pool = open();
  const std::string_view ten = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c";
  int calls = 0;
  auto r = pool->Query(Context::Background(), ten, {}, [&](const Row&) -> Result<void> {
    if (++calls == 3) return Error(ErrorKind::kInternal, "enough");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enough");
  EXPECT_EQ(calls, 3);
  calls = 0;
  ASSERT_TRUE(pool->Query(Context::Background(), ten, {}, [&](const Row&) -> Result<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 10);
}

TEST_F(SQLitePoolTest, ContextEndsARunningStatement) {
  auto pool = open();
  struct endCase {
    std::string name;
    std::function<Context()> make;
    std::string message;
    ErrorKind kind;
  };
  const std::vector<endCase> cases = {
      {"cancel",
       [] {
         auto ctx = Context::Background().WithCancel();
         std::thread([ctx] {
           std::this_thread::sleep_for(100ms);
           ctx.Cancel();
         }).detach();
         return ctx;
       },
       "context canceled", ErrorKind::kCancelled},
      {"deadline", [] { return Context::Background().WithTimeout(100ms); }, "context deadline exceeded",
       ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool->Query(c.make(), kEndless, {}, [](const Row&) -> Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The connection is free and sound again.
    EXPECT_EQ(queryInt(*pool, "SELECT 5"), 5);
  }
}

TEST_F(SQLitePoolTest, WaitingForTheConnectionHonoursTheContext) {
  auto pool = open();
  std::promise<void> release;
  auto holder = hold(*pool, release.get_future().share());

  auto r = pool->Exec(Context::Background().WithTimeout(50ms), "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");

  auto ctx = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] { return pool->Exec(ctx, "SELECT 1", {}); });
  std::this_thread::sleep_for(30ms);  // let the waiter queue up
  ctx.Cancel();
  r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(pool->Exec(Context::Background(), "SELECT 1", {}));
}

TEST_F(SQLitePoolTest, CloseWaitsForTheRunningStatementThenRefusesWork) {
  auto pool = open();
  std::promise<void> release;
  auto holder = hold(*pool, release.get_future().share());

  auto closing = std::async(std::launch::async, [&] { return pool->Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  auto waiting = pool->Exec(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "sql: database is closed");

  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(closing.get());
  auto r = pool->Query(Context::Background(), "SELECT 1", {}, [](const Row&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  EXPECT_TRUE(pool->Close());
}

}  // namespace
}  // namespace tarnwick::db
