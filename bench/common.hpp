#pragma once

#include "internal/receiver/base/time.hpp"
#include "internal/receiver/db/pool.hpp"
#include "internal/receiver/store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds between two readings of the steady clock.
double MillisSince(Clock::time_point start, Clock::time_point end = Clock::now());

// Prints "name: message" to standard error and ends the program with status 1.
[[noreturn]] void Die(const std::string& message);

// One statement exactly as the store issues it: its text and bound values.
struct Statement {
  std::string sql;
  std::vector<db::Value> args;
};

// The seven statistics statements of GET /admin/api/stats?days=N for the
// request time now, in the order the handler runs them, each with its stage
// name ("totals", "per-day stats", ...). Taken from the store itself, so the
// texts and bound values cannot drift from the service's.
struct StageStatement {
  std::string stage;
  Statement stmt;
};
std::vector<StageStatement> StatsStatements(const Time& now, int64_t days);

// The count and page statements of GET /admin/api/traversals with filter, as
// the store builds them in the named dialect.
std::vector<StageStatement> PageStatements(int64_t limit, int64_t offset, const store::ListFilter& filter = {},
                                           std::string_view dialect_name = "sqlite");

// The start and complete upsert texts of the store in the named dialect
// ("sqlite" or "mysql").
struct UpsertTexts {
  std::string start;
  std::string complete;
};
UpsertTexts Upserts(std::string_view dialect_name);

// A short hexadecimal digest of the statements with which the store creates
// its SQLite schema: it changes whenever a table or an index changes.
std::string SchemaFingerprint();

// The window start of the statistics: the UTC day of now moved back days-1 days.
Time WindowStart(const Time& now, int64_t days);

struct SQLiteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SQLitePtr = std::unique_ptr<sqlite3, SQLiteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Opens a configured SQLite path the way the service's pool does (same flags,
// same pragmas in the same order); dies on failure.
SQLitePtr OpenSQLiteFile(std::string_view configured_path, bool read_only = false);
// Executes SQL without results; dies on failure.
void ExecOrDie(sqlite3* db, const std::string& sql);
// Prepares one statement; dies on failure.
StmtPtr PrepareOrDie(sqlite3* db, std::string_view sql);
// Resets the statement and binds the values in order; dies on failure.
void BindOrDie(sqlite3* db, sqlite3_stmt* s, const std::vector<db::Value>& args);

// The value at quantile q (0..1) of the values by nearest rank; 0 when empty.
// Sorts the vector.
double Percentile(std::vector<double>& values, double q);
// The median by nearest rank (the lower middle for an even count).
double Median(std::vector<double> values);

// Standard Base64 with padding.
std::string Base64(std::string_view in);

}  // namespace tarnwick::bench
