#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/pool.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// The connector's handles, kept opaque here (MYSQL and MYSQL_STMT in <mysql.h>).
struct st_mysql;
struct st_mysql_stmt;

namespace tarnwick::db {

// Calls mysql_library_init once per process; every use of the connector
// starts with it.
void InitMySQLLibrary();

// Checks that cfg names a network the connector has (tcp, tcp4, tcp6, unix)
// and, for TCP, an address with a valid port. Touches no network.
Result<void> CheckMySQLAddress(const MySQLConfig& cfg);

// The error of a connector call: "Error 1146 (42S02): Table 'x.y' doesn't
// exist" with the error number as code; kUnavailable when the server could
// not be reached or the connection was lost, kDatabase otherwise.
Error MySQLError(unsigned int errnum, std::string_view sqlstate, std::string_view message);

// One connection to a MySQL server with its prepared statements cached by
// their text. Not thread-safe: the pool hands it to one caller at a time;
// only ThreadID() and ShutdownSocket() may be used by another thread (for
// cancellation) while a call runs.
class MySQLConn {
 public:
  // Connects with the settings of cfg. The connect timeout is the smaller of
  // cfg.Timeout (30 s when unset) and the time left before ctx's deadline
  // (whole seconds, rounded up); a cancellation does not interrupt it. Then
  // applies the character sets and collation and sends the other keys as one
  // SET statement.
  static Result<std::unique_ptr<MySQLConn>> Open(const MySQLConfig& cfg, const Context& ctx);

  ~MySQLConn();
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  // The server's id of this connection, as KILL takes it.
  unsigned long ThreadID() const { return thread_id_; }

  // Shuts the socket down in both directions: a call blocked on it fails and
  // the connection is unusable afterwards.
  void ShutdownSocket() const;

  // False once an error has shown that the connection cannot be used again.
  bool Usable() const { return usable_; }

  // A cheap check before reuse: nothing may be waiting on an idle socket; if
  // something is, a ping decides.
  bool LooksAlive();

  // A round trip to the server; marks the connection unusable on failure.
  bool Ping();

  // Runs one statement; rows it yields are discarded. ctx is checked between
  // steps; cancelling a running statement is the pool's work. With
  // multiStatements, a text without values runs over the text protocol and
  // may hold several statements (the rows of every result set are read).
  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);

  // Runs a query and hands each row to on_row as it arrives.
  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args, const RowFunc& on_row);

  // Runs a text statement without values and results (SET, KILL).
  Result<void> Run(std::string_view sql);

 private:
  struct MySQLCloser {
    void operator()(st_mysql* m) const;
  };
  struct MySQLStmtCloser {
    void operator()(st_mysql_stmt* s) const;
  };
  using MySQLPtr = std::unique_ptr<st_mysql, MySQLCloser>;
  using MySQLStmtPtr = std::unique_ptr<st_mysql_stmt, MySQLStmtCloser>;

  MySQLConn(MySQLPtr mysql, const MySQLConfig& cfg);

  // The cached statement for sql, prepared on first use; on failure
  // *unsupported tells whether the server cannot prepare such a statement.
  Result<st_mysql_stmt*> prepare(std::string_view sql, bool* unsupported);
  Result<void> execute(st_mysql_stmt* stmt, std::span<const Value> args);
  Result<void> fetchRows(const Context& ctx, st_mysql_stmt* stmt, const RowFunc& on_row);
  Result<void> textQuery(const Context& ctx, std::string_view sql, const RowFunc* on_row);
  Result<void> applyCharsets(const MySQLConfig& cfg);
  Result<void> applyParams(const MySQLConfig& cfg);
  Error connError();
  Error stmtError(st_mysql_stmt* stmt);
  Error noteError(Error e);

  MySQLPtr mysql_;  // declared first: closed after the statements
  std::unordered_map<std::string, MySQLStmtPtr> stmts_;
  bool reject_read_only_;
  bool multi_statements_;
  unsigned long thread_id_ = 0;
  uint64_t socket_;  // the connector's my_socket, widened
  bool usable_ = true;
};

}  // namespace tarnwick::db
