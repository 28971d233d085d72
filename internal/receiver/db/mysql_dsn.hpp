#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_duration.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::db {

// Every setting of a MySQL data source name
//   [user[:password]@][network[(address)]]/dbname[?key=value[&key=value...]]
// after parsing and completion. Options that were not given hold their
// defaults; a default-constructed value is the configuration of "/" before
// completion (ParseMySQLDSN fills in Net and Addr).
struct MySQLConfig {
  std::string User;
  std::string Passwd;
  std::string Net;     // "tcp", "unix", ...
  std::string Addr;    // host:port for tcp, a socket path for unix
  std::string DBName;  // decoded

  bool AllowAllFiles = false;
  bool AllowCleartextPasswords = false;
  bool AllowFallbackToPlaintext = false;
  bool AllowNativePasswords = true;
  bool AllowOldPasswords = false;
  bool CheckConnLiveness = true;
  bool ClientFoundRows = false;
  std::vector<std::string> Charsets;  // tried in order; empty when not given
  std::string Collation;
  bool ColumnsWithAlias = false;
  std::string ConnectionAttributes;  // decoded "name:value,name:value"
  bool Compress = false;
  bool InterpolateParams = false;
  std::string Loc = "UTC";  // decoded zone name
  bool MultiStatements = false;
  bool ParseTime = false;
  std::chrono::nanoseconds TimeTruncate{0};
  std::chrono::nanoseconds ReadTimeout{0};  // zero: none
  bool RejectReadOnly = false;
  std::string ServerPubKey;
  std::chrono::nanoseconds Timeout{0};  // connect timeout; zero: none
  // "" (not given), "true", "false", "skip-verify" or "preferred".
  std::string TLS;
  std::chrono::nanoseconds WriteTimeout{0};
  int64_t MaxAllowedPacket = 67108864;

  // Every other key with its decoded value, in the order first given; a
  // repeated key keeps its first place and takes the last value. Sent to the
  // server as "SET k1 = v1, k2 = v2" on every new connection.
  std::vector<std::pair<std::string, std::string>> Params;

  bool operator==(const MySQLConfig&) const = default;
};

// Parses a data source name, applies the defaults (network "tcp", address
// "127.0.0.1:3306" or "/tmp/mysql.sock", port 3306) and checks the options.
// Errors are kInvalidArgument with the parser's message, for example
// "invalid DSN: missing the slash separating the database name". The empty
// text parses to the defaults. Pure; thread-safe.
Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

// The canonical printed form: credentials (only with a user), network and
// address, the path-escaped database name, then the options that differ from
// their defaults in a fixed order and the other keys in ascending order.
// ParseMySQLDSN(FormatMySQLDSN(c)) gives back c for any parsed c, except that
// the other keys come back sorted.
std::string FormatMySQLDSN(const MySQLConfig& cfg);

}  // namespace tarnwick::db
