#pragma once

// A database whose statistics take a while, for tests of requests that are
// abandoned or crowded while they run.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tarnwick::server::testing {

// Fills the database at path, which a running service may hold, with enough
// rows that the statistics take a while.
inline void FillForSlowStatistics(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const char* fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
      "INSERT INTO traversals (id, domain, client_ip, status, started_at, duration_ms, first_seen, last_seen) "
      "SELECT 'id' || i, 'd' || (i % 5000) || '.example', '10.0.' || (i % 200), 'complete', "
      "strftime('%Y-%m-%d %H:%M:%f000', 'now', '-' || (i % 80000) || ' seconds'), i % 5000, "
      "'2024-01-01 00:00:00.000000', '2024-01-01 00:00:00.000000' FROM n";
  EXPECT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace tarnwick::server::testing
