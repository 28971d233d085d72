#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/pool.hpp"

#include <mysql.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
// only Socket() and ThreadID() values may be used by another thread (for
// cancellation) while a call runs.
class MySQLConn {
 public:
  // Connects with the settings of cfg. The connect timeout is the smaller of
  // cfg.Timeout (30 s when unset) and the time left before ctx's deadline
  // (whole seconds, rounded up); a cancellation does not interrupt it. Then applies the character sets and collation and sends the
  // other keys as one SET statement.
  static Result<std::unique_ptr<MySQLConn>> Open(const MySQLConfig& cfg, const Context& ctx);

  ~MySQLConn();
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  // The server's id of this connection, as KILL takes it.
  unsigned long ThreadID() const { return thread_id_; }
  my_socket Socket() const { return socket_; }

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
    void operator()(MYSQL* m) const { mysql_close(m); }
  };
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  using MySQLPtr = std::unique_ptr<MYSQL, MySQLCloser>;
  using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

  MySQLConn(MySQLPtr mysql, const MySQLConfig& cfg);

  // The cached statement for sql, prepared on first use; on failure
  // *unsupported tells whether the server cannot prepare such a statement.
  Result<MYSQL_STMT*> prepare(std::string_view sql, bool* unsupported);
  Result<void> execute(MYSQL_STMT* stmt, std::span<const Value> args);
  Result<void> fetchRows(const Context& ctx, MYSQL_STMT* stmt, const RowFunc& on_row);
  Result<void> textQuery(const Context& ctx, std::string_view sql, const RowFunc* on_row);
  Error connError();
  Error stmtError(MYSQL_STMT* stmt);
  Error noteError(Error e);

  MySQLPtr mysql_;  // declared first: closed after the statements
  std::unordered_map<std::string, StmtPtr> stmts_;
  bool reject_read_only_;
  bool multi_statements_;
  unsigned long thread_id_ = 0;
  my_socket socket_;
  bool usable_ = true;
};

}  // namespace tarnwick::db
