#pragma once

// Helpers of the pool tests.

#include "internal/receiver/db/mysql_testing.hpp"
#include "internal/receiver/db/pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace tarnwick::db::testing {

// Sets dsn to the data source name of a fresh database on the test server.
// Without a configured server it leaves dsn empty and skips the calling test
// (fails it under CI=true); called from SetUp, the test then does not run.
inline void FreshMySQLDatabaseOrSkip(std::string& dsn) {
  if (auto fresh = FreshMySQLDatabase()) {
    dsn = *fresh;
    return;
  }
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    FAIL() << "TARNWICK_TEST_MYSQL_DSN is not set; run the tests under scripts/with-mariadb.sh";
  }
  GTEST_SKIP() << "no MySQL server configured (run under scripts/with-mariadb.sh)";
}

// Holds a connection of pool (the only one of SQLite's default journal mode)
// from another thread until `until` is ready: a query whose row callback
// waits. Returns once the connection is held; the future has the query's
// result.
inline std::future<Result<void>> HoldConnection(Pool& pool, std::shared_future<void> until) {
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

}  // namespace tarnwick::db::testing
