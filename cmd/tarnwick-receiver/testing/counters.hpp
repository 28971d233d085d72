#pragma once

// The statistics counters of a database a test's service left behind.

#include "internal/receiver/base/time.hpp"
#include "internal/receiver/store/rollups_testing.hpp"
#include "internal/receiver/store/store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::testing {

// Opens the SQLite database at path (the services stopped) and checks that the
// statistics its counters give equal those of the statements over its rows,
// for windows ending now and at the start of today.
inline void ExpectCountersMatchTheRows(const std::string& path) {
  auto s = store::Store::OpenSQLite(path);
  ASSERT_TRUE(s) << s.error().message();
  const Time now = Time::Now();
  store::testing::ExpectCountersEqualTheTable(**s, {now, now.StartOfUTCDay()});
  (void)(*s)->Close();
}

// The same for the MySQL database that dsn names.
inline void ExpectMySQLCountersMatchTheRows(const std::string& dsn) {
  auto s = store::Store::OpenMySQL(dsn);
  ASSERT_TRUE(s) << s.error().message();
  const Time now = Time::Now();
  store::testing::ExpectCountersEqualTheTable(**s, {now, now.StartOfUTCDay()});
  (void)(*s)->Close();
}

}  // namespace tarnwick::testing
