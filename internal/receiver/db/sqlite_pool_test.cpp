#include "internal/receiver/db/sqlite_pool.hpp"

#include "internal/receiver/db/pool_testing.hpp"
#include "internal/receiver/db/sqlite_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;

// Counts to a billion: minutes of work unless something interrupts it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT count(*) FROM c";

// Gives each test a directory of its own. Calling open twice with one name yields two pools with
// separate connections to the same file, which is how the tests play two clients.
class SQLitePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-sqlite-" + std::to_string(std::random_device{}()));
    // create_directory returns false for a directory that is already there, so a clash of random
    // names stops the test instead of letting it run on leftover files.
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  // Runs after the test body has ended, when its local pools have been destroyed and so closed;
  // the files are no longer in use when they are removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name may carry options after a "?", since it is simply joined to the directory. A failure
  // here can only come from parsing the path, because the file is opened by the first statement.
  std::unique_ptr<Pool> open(const std::string& name = "p.db") {
    auto p = OpenSQLitePool((dir_ / name).string());
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Returns -1 after recording a failure, so a test goes on and its own comparison fails too.
  static int64_t queryInt(Pool& pool, std::string_view sql) {
    auto v = QueryInt(pool, Context::Background(), sql, {});
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? *v : -1;
  }

  // The first column of the first row as text; "NULL" for NULL.
  static std::string queryText(Pool& pool, std::string_view sql) {
    // Stays empty when the query fails. An aggregate such as group_concat over no rows still
    // yields one row, holding NULL, and so gives "NULL".
    std::string v;
    auto r = QueryRow(pool, Context::Background(), sql, {}, [&](const Row& row) -> Result<void> {
      v = row.IsNull(0) ? "NULL" : row.Text(0).value();
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return v;
  }

  std::filesystem::path dir_;
};

TEST_F(SQLitePoolTest, OpensTheFileOnFirstUseAndAppliesPragmas) {
  // In WAL mode queries run on read-only connections: they hold the settings
  // too and see what the writer's pragmas wrote.
  for (std::string name : {"x.db", "wal.db"}) {
    SCOPED_TRACE(name);
    std::string path = name + "?_pragma=user_version(7)&_pragma=busy_timeout(50)";
    if (name == "wal.db") path += "&_pragma=journal_mode(WAL)";
    auto pool = OpenSQLitePool((dir_ / path).string());
    ASSERT_TRUE(pool);
    // Building the pool must leave the disk alone; the file may appear only with the first
    // statement below.
    EXPECT_FALSE(std::filesystem::exists(dir_ / name));
    EXPECT_EQ(queryInt(**pool, "PRAGMA user_version"), 7);
    EXPECT_EQ(queryInt(**pool, "PRAGMA busy_timeout"), 50);
    EXPECT_TRUE(std::filesystem::exists(dir_ / name));
  }
}

TEST_F(SQLitePoolTest, BindsAndReadsValues) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (n INTEGER, s TEXT, z TEXT)", {}));
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. The string needs its explicit length because it contains a NUL byte, where
  // the plain constructor would stop.
  std::vector<Value> row1{int64_t{-9007199254740993}, std::string("h\xc3\xa9llo\0x", 7), Null()};
  // The empty string must come back as empty text, distinct from the NULL of the first row.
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
                 // Column 2 is NULL. The nullable read succeeds with an empty optional, while the
                 // plain reads of the same column below fail.
                 EXPECT_EQ(row.NullText(2).value(), std::nullopt);
                 EXPECT_FALSE(row.Int(2));
                 EXPECT_FALSE(row.Text(2));
                 EXPECT_FALSE(row.Int(3));  // empty text is no integer
                 // A real number converts only when nothing is lost: 1.0 reads as 1, but 1.5 is
                 // refused rather than cut to 1.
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
  struct ErrorCase {
    std::string sql;
    std::vector<Value> args;
    std::string message;
    int code;
  };
  // The engine's extended codes hold the primary code in the low byte: 1555 is 6 * 256 + 19, where
  // 19 is SQLITE_CONSTRAINT. The last two cases are the pool's own errors, marked by the "sql:"
  // prefix and code 0.
  const std::vector<ErrorCase> cases = {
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
  // SQLite creates a missing file but not a missing directory, so the opening must fail. The pool
  // itself is still made, since it has not tried the file yet.
  auto pool = OpenSQLitePool((dir_ / "missing" / "x.db").string());
  ASSERT_TRUE(pool);
  // The second round shows that a failed opening is not remembered: no writer was stored, so the
  // next statement tries again and gets the full error.
  for (int i = 0; i < 2; ++i) {
    auto r = (*pool)->Exec(Context::Background(), "SELECT 1", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unable to open database file");
    // The low byte is the primary code. The bits above it may add detail about why the opening
    // failed, so they are masked off.
    EXPECT_EQ(r.error().code() & 0xff, 14);  // SQLITE_CANTOPEN
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
  }
}

TEST_F(SQLitePoolTest, LockedDatabaseWaitsForTheLock) {
  // While another connection holds the write lock, a write waits for it in
  // either journal mode; a configured busy timeout bounds the wait, after
  // which the write fails with SQLITE_BUSY; a cancelled context ends the
  // wait with its own error.
  for (std::string wal : {"", "_pragma=journal_mode(WAL)"}) {
    SCOPED_TRACE(wal.empty() ? "default journal" : wal);
    // The length of the option text keeps the two rounds on different files, shared0.db and
    // shared25.db, so the second does not inherit the first one's table.
    const std::string name = "shared" + std::to_string(wal.size()) + ".db";
    auto first = open(name + (wal.empty() ? "" : "?" + wal));
    auto waiting = open(name + (wal.empty() ? "" : "?" + wal));
    auto bounded = open(name + "?_pragma=busy_timeout(50)" + (wal.empty() ? "" : "&" + wal));
    ASSERT_TRUE(first->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
    // IMMEDIATE takes the write lock at once instead of at the first write. The transaction stays
    // open between calls because the pool keeps a single writer connection.
    ASSERT_TRUE(first->Exec(Context::Background(), "BEGIN IMMEDIATE", {}));
    auto r = bounded->Exec(Context::Background(), "INSERT INTO t VALUES (1)", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database is locked");
    EXPECT_EQ(r.error().code(), 5);  // SQLITE_BUSY

    // This pool sets no busy timeout and so waits up to five seconds, far longer than the lock is
    // held. Should the thread start late, the insert merely finds the lock free and still
    // succeeds.
    auto outlasts = std::async(std::launch::async, [&] {
      return waiting->Exec(Context::Background(), "INSERT INTO t VALUES (2)", {});
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(first->Exec(Context::Background(), "COMMIT", {}));
    r = outlasts.get();
    EXPECT_TRUE(r) << r.error().message();

    ASSERT_TRUE(first->Exec(Context::Background(), "BEGIN IMMEDIATE", {}));
    // The lambda below uses this same context by reference, so cancelling it here reaches the
    // statement that is waiting on the other thread.
    auto ctx = Context::Background().WithCancel();
    auto cancelled = std::async(std::launch::async, [&] { return waiting->Exec(ctx, "INSERT INTO t VALUES (3)", {}); });
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
    r = cancelled.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    ASSERT_TRUE(first->Exec(Context::Background(), "COMMIT", {}));
    // Only the write that outlasted the lock is there: 1 ran out of time, 3 was cancelled, and the
    // transactions of the first pool wrote nothing.
    EXPECT_EQ(queryText(*first, "SELECT group_concat(v) FROM t"), "2");
  }
}

TEST_F(SQLitePoolTest, ExecNowWritesAtOnceOnlyWhereACommitWaitsForNoDisk) {
  struct Case {
    std::string options;
    bool at_once;
  };
  const Case cases[] = {
      {"", false},                                                      // the default journal syncs each commit
      {"?_pragma=journal_mode(WAL)", false},                            // synchronous FULL syncs in WAL too
      {"?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)", true},
      {"?_pragma=journal_mode(WAL)&_pragma=synchronous(OFF)", true},
      // SQLite's own busy handler could not be told not to wait.
      {"?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(50)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto pool = open("now" + std::to_string(n++) + ".db" + c.options);
    ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
    EXPECT_EQ(pool->MayExecNow(), c.at_once);
    auto r = pool->ExecNow(Context::Background(), "INSERT INTO t VALUES (1)", {});
    ASSERT_EQ(r.has_value(), c.at_once);
    if (r) {
      EXPECT_TRUE(*r) << r->error().message();
    }
    EXPECT_EQ(queryInt(*pool, "SELECT COUNT(*) FROM t"), c.at_once ? 1 : 0);
  }
}

TEST_F(SQLitePoolTest, ExecNowGivesWayToAnyoneWhoHoldsOrWantsTheWriter) {
  const std::string name = "gives-way.db?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)";
  auto pool = open(name);
  auto other = open(name);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  auto now = [&](int v) { return pool->ExecNow(Context::Background(), "INSERT INTO t VALUES (?)", {{int64_t{v}}}); };

  // Another process's write lock: no wait for it, nothing written.
  ASSERT_TRUE(other->Exec(Context::Background(), "BEGIN IMMEDIATE", {}));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(now(1).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, SQLiteConn::kBusyWait / 2);
  ASSERT_TRUE(other->Exec(Context::Background(), "COMMIT", {}));

  // A caller's own transaction on the writer.
  ASSERT_TRUE(pool->Exec(Context::Background(), "BEGIN", {}));
  EXPECT_FALSE(now(2).has_value());
  ASSERT_TRUE(pool->Exec(Context::Background(), "COMMIT", {}));

  // Anything but a plain write goes the way of Exec.
  EXPECT_FALSE(pool->ExecNow(Context::Background(), "PRAGMA user_version = 7", {}).has_value());

  // An engine error is the write's own answer.
  auto failed = pool->ExecNow(Context::Background(), "INSERT INTO missing VALUES (1)", {});
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "no such table: missing");

  auto r = now(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(queryText(*pool, "SELECT group_concat(v) FROM t"), "3");
}

TEST_F(SQLitePoolTest, ExecNowLeavesTheWritesOfAnOvergrownLogToExec) {
  // A log that readers keep from starting again nears the size at which the
  // writer checkpoints by itself, which waits for the disk.
  const std::string name = "long-log.db?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)&_pragma=wal_autocheckpoint(10)";
  auto pool = open(name);
  auto reader = open(name);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  ASSERT_TRUE(pool->ExecNow(Context::Background(), "INSERT INTO t VALUES (0)", {}).has_value());
  ASSERT_TRUE(reader->Exec(Context::Background(), "BEGIN", {}));
  ASSERT_TRUE(reader->Exec(Context::Background(), "SELECT COUNT(*) FROM t", {}));  // holds its snapshot
  // A frame or more each: past sixteen times the checkpoint size of 10.
  constexpr int64_t kWrites = 200;
  for (int64_t i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?)", {{i}}));
  }
  EXPECT_FALSE(pool->ExecNow(Context::Background(), "INSERT INTO t VALUES (0)", {}).has_value());
  ASSERT_TRUE(reader->Exec(Context::Background(), "COMMIT", {}));
  EXPECT_EQ(queryInt(*pool, "SELECT COUNT(*) FROM t"), kWrites + 1);
}

TEST_F(SQLitePoolTest, WaitingForTheConnectionHonoursTheContext) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  std::promise<void> release;
  // Without WAL mode queries run on the writer, so holding the connection keeps the writes below
  // in the queue until release is set.
  auto holder = testing::HoldConnection(*pool, release.get_future().share());

  // The write is still queued when its 50 ms end, so Exec takes it out of the queue and returns
  // the context's error; the statement never reaches the engine.
  auto r = pool->Exec(Context::Background().WithTimeout(50ms), "INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");

  // A write queued beside the cancelled one still goes in.
  auto ctx = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] { return pool->Exec(ctx, "INSERT INTO t VALUES (2)", {}); });
  auto other = std::async(std::launch::async, [&] {
    return pool->Exec(Context::Background(), "INSERT INTO t VALUES (3)", {});
  });
  std::this_thread::sleep_for(30ms);  // let the writes queue up
  ctx.Cancel();
  r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");

  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(other.get());
  // Neither 1 nor 2 was ever run. Had a withdrawn write stayed in the queue, its value would show
  // up here.
  EXPECT_EQ(queryText(*pool, "SELECT group_concat(v) FROM t"), "3");
}

// Runs each statement through Exec on a thread of its own, pausing between
// the starts so that they queue in this order; returns their results to come.
std::vector<std::future<Result<void>>> execAll(Pool& pool, const std::vector<std::string>& sqls) {
  std::vector<std::future<Result<void>>> out;
  for (const auto& sql : sqls) {
    // The statement is captured by copy because callers pass temporary lists, which are gone
    // before the threads finish. The pool is captured by reference and must outlive the futures.
    out.push_back(std::async(std::launch::async, [&pool, sql] { return pool.Exec(Context::Background(), sql, {}); }));
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

TEST_F(SQLitePoolTest, ConcurrentWritesAllCommit) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)", {}));
  constexpr int kThreads = 16, kEach = 25;
  // The first writes queue behind a held connection and go in together; the
  // rest meet whatever the others are doing.
  std::promise<void> release;
  auto holder = testing::HoldConnection(*pool, release.get_future().share());
  std::vector<std::future<std::vector<Result<void>>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&pool, t] {
      std::vector<Result<void>> results;
      for (int i = 0; i < kEach; ++i) {
        // Keys never collide: thread t owns the range from t * 25 to t * 25 + 24, so thread 2
        // writes 50 to 74. A duplicate would break the primary key and show as a failed write.
        std::vector<Value> args{int64_t{t * kEach + i}, "w" + std::to_string(t)};
        results.push_back(pool->Exec(Context::Background(), "INSERT INTO t (k, v) VALUES (?, ?)", args));
      }
      return results;
    }));
  }
  // Time for the workers to queue. Each waits for its own write before sending the next, so at
  // most 16 writes can be in the queue at the release.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  ASSERT_TRUE(holder.get());
  for (auto& w : workers) {
    for (auto& r : w.get()) EXPECT_TRUE(r) << r.error().message();
  }
  // Committed: a connection of another pool sees every row.
  auto other = open();
  EXPECT_EQ(queryInt(*other, "SELECT COUNT(*) FROM t"), kThreads * kEach);
  // The keys run from 0 to 399, so the sum is 399 * 400 / 2 = 79800. Together with the count of
  // 400 this catches a row lost or stored under another key.
  EXPECT_EQ(queryInt(*other, "SELECT SUM(k) FROM t"), (kThreads * kEach - 1) * kThreads * kEach / 2);
}

TEST_F(SQLitePoolTest, AFailingWriteFailsOnlyItsCaller) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER NOT NULL CHECK (v >= 0))", {}));
  struct WriteCase {
    std::string sql;
    std::string message;  // empty: succeeds
    int code;
  };
  // Successes and failures alternate so that each failing statement has good ones around it in the
  // same batch. The constraint codes are again 19 plus a multiple of 256: 275 is 256 + 19 and 1299
  // is 5 * 256 + 19.
  const std::vector<WriteCase> cases = {
      {"INSERT INTO t VALUES (1)", "", 0},
      {"INSERT INTO t VALUES (-1)", "CHECK constraint failed: v >= 0", 275},  // SQLITE_CONSTRAINT_CHECK
      {"INSERT INTO t VALUES (2)", "", 0},
      {"INSERT INTO t VALUES (NULL)", "NOT NULL constraint failed: t.v", 1299},  // SQLITE_CONSTRAINT_NOTNULL
      {"INSERT INTO missing VALUES (3)", "no such table: missing", 1},
      // OR FAIL keeps the rows its statement wrote before failing; its
      // savepoint takes them back.
      {"INSERT OR FAIL INTO t SELECT 100 UNION ALL SELECT -100", "CHECK constraint failed: v >= 0", 275},
      {"INSERT INTO t VALUES (4)", "", 0},
  };
  std::vector<std::string> sqls;
  for (const auto& c : cases) sqls.push_back(c.sql);
  std::promise<void> release;
  auto holder = testing::HoldConnection(*pool, release.get_future().share());
  // The writes pile up in table order while the connection is held. After the release one of the
  // waiting callers takes the whole queue and runs it for all of them.
  auto results = execAll(*pool, sqls);
  release.set_value();
  ASSERT_TRUE(holder.get());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    auto r = results[i].get();
    if (cases[i].message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cases[i].message);
    EXPECT_EQ(r.error().code(), cases[i].code);
  }
  // Neither 100 nor a negative value may remain. The inner ORDER BY is there to make the joined
  // text predictable, since group_concat takes the rows as they arrive.
  EXPECT_EQ(queryText(*pool, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"), "1,2,4");
}

TEST_F(SQLitePoolTest, AnInterruptedWriteInABatchFailsOnlyItsCaller) {
  // Interrupting a write ends the whole transaction around it: the writes
  // applied before it must go in again.
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  std::promise<void> release;
  auto holder = testing::HoldConnection(*pool, release.get_future().share());
  auto before = execAll(*pool, {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"});
  auto ctx = Context::Background().WithCancel();
  auto endless = std::async(std::launch::async, [&] {
    // The recursive query feeds the insert, so the statement is a plain write that can join a
    // batch and yet runs until it is interrupted.
    return pool->Exec(ctx, "INSERT INTO t " + std::string(kEndless), {});
  });
  // Lets the endless write enter the queue before 3 does, so that the batch has writes on both
  // sides of it.
  std::this_thread::sleep_for(10ms);
  auto after = execAll(*pool, {"INSERT INTO t VALUES (3)"});
  release.set_value();
  ASSERT_TRUE(holder.get());
  // The cancel has to hit the statement while it runs. If it came while the write was still
  // queued, the write would just leave the queue and no transaction would be broken off.
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  auto r = endless.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  for (auto* list : {&before, &after}) {
    for (auto& f : *list) {
      auto w = f.get();
      EXPECT_TRUE(w) << w.error().message();
    }
  }
  // Each value must appear once. Losing the writes before the interruption would leave out 1 and
  // 2, and applying them twice would give a text such as "1,1,2,2,3".
  EXPECT_EQ(queryText(*pool, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"), "1,2,3");
}

TEST_F(SQLitePoolTest, WritesInsideACallersTransactionStayInIt) {
  auto pool = open();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
  std::promise<void> release;
  auto holder = testing::HoldConnection(*pool, release.get_future().share());
  // BEGIN is no plain write and runs alone. The inserts after it find the caller's transaction
  // open, so they must run inside it one by one rather than be wrapped in a group transaction,
  // whose commit would publish them early.
  auto results =
      execAll(*pool, {"BEGIN", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)"});
  release.set_value();
  ASSERT_TRUE(holder.get());
  for (auto& f : results) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  // Nothing is committed until the caller commits.
  auto other = open();
  // The observer has its own connection and sees only committed rows, so 0 shows that the three
  // successful inserts are still pending.
  EXPECT_EQ(queryInt(*other, "SELECT COUNT(*) FROM t"), 0);
  // Goes to the same writer connection that ran BEGIN, which is why a separate Exec call can end
  // the transaction.
  ASSERT_TRUE(pool->Exec(Context::Background(), "COMMIT", {}));
  EXPECT_EQ(queryInt(*other, "SELECT COUNT(*) FROM t"), 3);
}

TEST_F(SQLitePoolTest, JournalModeDecidesWhereQueriesRun) {
  struct ModeCase {
    std::string path;
    std::string switch_to;  // a pragma run through the pool after opening
    bool readers;
  };
  // WAL mode alone is not enough: the last case uses it with exclusive locking, which keeps
  // queries on the writer. The two cases with a switch show that the choice follows the mode at
  // run time, in both directions.
  const std::vector<ModeCase> cases = {
      {"delete.db", "", false},
      {"wal.db?_pragma=journal_mode(WAL)", "", true},
      {"switched.db", "PRAGMA journal_mode=WAL", true},
      {"back.db?_pragma=journal_mode(WAL)", "PRAGMA journal_mode=DELETE", false},
      {"exclusive.db?_pragma=journal_mode(WAL)&_pragma=locking_mode(EXCLUSIVE)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.switch_to);
    auto pool = open(c.path);
    ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)", {}));
    if (!c.switch_to.empty()) {
      ASSERT_TRUE(pool->Exec(Context::Background(), c.switch_to, {}));
    }
    // A temporary table exists only on the connection that made it: the writer.
    ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TEMP TABLE mine (v INTEGER)", {}));
    // The error is the evidence: a query that cannot find the table ran on a connection other than
    // the writer.
    auto seen = pool->Query(Context::Background(), "SELECT COUNT(*) FROM mine", {},
                            [](const Row&) -> Result<void> { return {}; });
    EXPECT_EQ(seen ? "" : seen.error().message(), c.readers ? "no such table: mine" : "");

    // While a read is held, other reads and writes go ahead beside it only
    // with readers; with one connection they wait until their deadline.
    std::promise<void> release;
    auto holder = testing::HoldConnection(*pool, release.get_future().share());
    // The long deadline leaves room on a slow machine for a write that should succeed; the short
    // one keeps the test quick where the wait is meant to run out.
    auto write = pool->Exec(Context::Background().WithTimeout(c.readers ? 5s : 50ms), "INSERT INTO t VALUES (1)", {});
    auto read = pool->Query(Context::Background().WithTimeout(c.readers ? 5s : 50ms), "SELECT COUNT(*) FROM t", {},
                            [](const Row&) -> Result<void> { return {}; });
    for (auto* r : {&write, &read}) {
      EXPECT_EQ(*r ? "" : r->error().message(), c.readers ? "" : "context deadline exceeded");
    }
    release.set_value();
    EXPECT_TRUE(holder.get());
    // Runs after the release, as it would otherwise wait for the held connection itself. Without
    // readers the count is 0, because the insert left the queue at its deadline and was never run.
    EXPECT_EQ(queryInt(*pool, "SELECT COUNT(*) FROM t"), c.readers ? 1 : 0);
    EXPECT_TRUE(pool->Close());
  }
}

TEST_F(SQLitePoolTest, WALCheckpointsKeepPace) {
  // The rows reach the database file only through checkpoints. The log stays
  // well below the size at which the writer would checkpoint by itself.
  struct CheckpointCase {
    std::string frames;
    bool checkpointed;
  };
  // At 16 frames the writer would step in only at 8 * 16 = 128. With 0 the automatic checkpoints
  // are off, so no checkpointer is started and the rows must stay in the log.
  const std::vector<CheckpointCase> cases = {{"16", true}, {"0", false}};
  constexpr int kRows = 40;
  // 40 rows of 1000 bytes come to 40,000, a size the database file can reach only after rows have
  // been copied into it from the log.
  constexpr uintmax_t kRowBytes = kRows * 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE("wal_autocheckpoint " + c.frames);
    const std::string name = "ck" + c.frames + ".db";
    auto pool = open(name + "?_pragma=journal_mode(WAL)&_pragma=wal_autocheckpoint(" + c.frames + ")");
    ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v TEXT)", {}));
    std::vector<Value> row{std::string(1000, 'x')};
    // The inserts come one after another, so each is a commit of its own and the log's growth is
    // reported after each.
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (?)", row));
    // Checkpoints run on another thread, so the size is polled: up to 10 seconds when growth is
    // expected, ending as soon as it shows. When none is expected, the 200 ms give an unwanted
    // checkpoint the time to appear.
    auto deadline = std::chrono::steady_clock::now() + (c.checkpointed ? 10s : 200ms);
    while (std::filesystem::file_size(dir_ / name) < kRowBytes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Measured while the pool is still open, because SQLite by default checkpoints the log when
    // the last connection to a database closes, which would make the file grow in both cases.
    EXPECT_EQ(std::filesystem::file_size(dir_ / name) >= kRowBytes, c.checkpointed);
    // Readers combine the log with the database file, so the count is 40 wherever the rows lie.
    EXPECT_EQ(queryInt(*pool, "SELECT COUNT(*) FROM t"), kRows);
    EXPECT_TRUE(pool->Close());
  }
}

}  // namespace
}  // namespace tarnwick::db
