#pragma once

#include <optional>
#include <string>

namespace tarnwick::db::testing {

// For tests that need a MySQL server: reads TARNWICK_TEST_MYSQL_DSN (a data
// source name without a database, as exported by scripts/with-mariadb.sh)
// and creates a new empty database with a name unique to this process and
// call. Returns the data source name of that database, or std::nullopt when
// the variable is unset or empty. A server that cannot be reached or refuses
// the database throws std::runtime_error, so that the calling test fails
// with the reason. Thread-safe.
std::optional<std::string> FreshMySQLDatabase();

}  // namespace tarnwick::db::testing
