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
// with the reason. The process holds a shared lock on TARNWICK_TEST_MYSQL_LOCK
// from the first call on, so that a test that disturbs the server waits for
// it. Thread-safe.
std::optional<std::string> FreshMySQLDatabase();

// Held by a test that stops, restarts or freezes the shared test server:
// waits until no other test program uses the server (see FreshMySQLDatabase)
// and keeps others waiting until destroyed. Without TARNWICK_TEST_MYSQL_LOCK
// it does nothing. Not for use by two threads at once.
class ExclusiveMySQLServer {
 public:
  ExclusiveMySQLServer();
  ~ExclusiveMySQLServer();
  ExclusiveMySQLServer(const ExclusiveMySQLServer&) = delete;
  ExclusiveMySQLServer& operator=(const ExclusiveMySQLServer&) = delete;
};

}  // namespace tarnwick::db::testing
