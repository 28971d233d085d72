#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"
#include "internal/receiver/db/sqlite_path.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::db {

// One open SQLite connection and its cache of prepared statements, for the
// SQLite pool. Not thread-safe: the pool hands it to one caller at a time.
class SQLiteConn {
 public:
  // Opens path read-write (created when missing) and runs its pragmas in
  // order; the first failing pragma fails the opening. A read-only connection
  // is opened without creating anything and runs the pragmas it can: one that
  // needs write access fails there and is skipped. Unless a pragma sets a
  // busy_timeout (then or later), a statement that finds the database locked
  // retries for up to kBusyWait, and gives up at once when its context ends.
  static Result<std::unique_ptr<SQLiteConn>> Open(const SQLitePath& path, bool read_only);

  // How long a statement waits for a lock without a configured busy timeout.
  static constexpr std::chrono::seconds kBusyWait{5};

  ~SQLiteConn();
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  // Runs one statement; rows go to on_row when given, else are skipped. With
  // a context the statement is abandoned when the context ends (its error is
  // returned), and so is a wait for a lock; without one it runs to its end.
  // Once the statement has begun to commit it is no longer abandoned: a
  // committed statement always succeeds. Engine failures come back as
  // ErrorKind::kDatabase with the engine's message and extended result code.
  Result<void> Run(const Context* ctx, std::string_view sql, std::span<const Value> args, const RowFunc* on_row);

  // The first column of the first row of sql, as text; empty when it yields
  // no row.
  Result<std::string> QueryText(std::string_view sql);

  // Whether an explicit transaction is open on the connection.
  bool InTransaction() const;

  // Whether a statement that finds the database locked waits for the lock
  // (the default) or fails at once with SQLITE_BUSY.
  void WaitWhenBusy(bool wait) { wait_when_busy_ = wait; }

  // Calls on_commit with the number of frames in the write-ahead log after
  // every commit in WAL mode, in place of the engine's automatic checkpoints
  // (a later "pragma wal_autocheckpoint" hands them back to the engine).
  // on_commit runs on the committing thread and may call CheckpointPassive.
  void OnWALCommit(std::function<void(int frames)> on_commit);

  // Copies what it can from the write-ahead log into the database without
  // waiting for readers or writers.
  Result<void> CheckpointPassive();

  // Finalizes every cached statement and closes the connection.
  Result<void> Close();

 private:
  struct SQLiteCloser {
    void operator()(sqlite3* db) const;
  };
  struct SQLiteStmtCloser {
    void operator()(sqlite3_stmt* s) const;
  };
  using SQLitePtr = std::unique_ptr<sqlite3, SQLiteCloser>;
  using SQLiteStmtPtr = std::unique_ptr<sqlite3_stmt, SQLiteStmtCloser>;

  explicit SQLiteConn(SQLitePtr db);
  static int progress(void* self);
  static int busy(void* self, int attempt);
  static int commitHook(void* self);
  static int walHook(void* self, sqlite3* db, const char* name, int frames);
  Result<sqlite3_stmt*> prepare(std::string_view sql);
  Result<void> bind(sqlite3_stmt* s, std::span<const Value> args);

  SQLitePtr db_;  // declared first: closed after the statements are finalized
  std::map<std::string, SQLiteStmtPtr, std::less<>> stmts_;
  const Context* ctx_ = nullptr;  // the context of the running statement
  bool committing_ = false;       // the running statement has begun to commit
  std::chrono::steady_clock::time_point busy_since_;  // when the current wait for a lock began
  bool wait_when_busy_ = true;
  std::function<void(int)> on_wal_commit_;
};

}  // namespace tarnwick::db
