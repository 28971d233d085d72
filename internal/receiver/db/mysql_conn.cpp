/*
 * Runs SQL over one MySQL connection through the C connector. Open connects, possibly a second
 * time without TLS, and then applies character sets and session parameters. Exec and Query
 * normally prepare a statement, cache it, bind the values and execute it; texts without values go
 * through textQuery when several statements are allowed or the server cannot prepare them. Errors
 * read from the connection or a statement handle pass through noteError, which clears usable_ when
 * the connection must not be reused, and nothing sets that flag again. Results have to be read or
 * freed before the next command, or the connector reports commands out of sync.
 */
#include "internal/receiver/db/mysql_conn.hpp"

#include "internal/receiver/db/mysql_options.hpp"
#include "internal/receiver/db/mysql_row.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tarnwick::db {
namespace {

// Errors after which the connection cannot be used again.
bool connectionLost(unsigned int e) {
  // Used twice: MySQLError turns these codes into kUnavailable, and noteError retires the
  // connection on them. A code added here changes both.
  switch (e) {
    case CR_SOCKET_CREATE_ERROR: case CR_CONNECTION_ERROR: case CR_CONN_HOST_ERROR: case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST: case CR_SERVER_GONE_ERROR: case CR_SERVER_HANDSHAKE_ERR: case CR_SERVER_LOST:
    case CR_SSL_CONNECTION_ERROR: case CR_SERVER_LOST_EXTENDED: case CR_ERR_NET_READ: case CR_ERR_NET_WRITE:
    case ER_CONNECTION_KILLED: case ER_SERVER_SHUTDOWN: case 4031 /* ER_CLIENT_INTERACTION_TIMEOUT */:
      return true;
    default:
      return false;
  }
}

// Client-side errors that leave the protocol state unknown.
bool protocolBroken(unsigned int e) {
  return e == CR_UNKNOWN_ERROR || e == CR_OUT_OF_MEMORY || e == CR_COMMANDS_OUT_OF_SYNC ||
         e == CR_NET_PACKET_TOO_LARGE || e == CR_MALFORMED_PACKET || e == CR_ERR_NET_UNCOMPRESS;
}

// Errors raised by the connector itself rather than the server.
bool isClientError(unsigned int e) {
  // The connector's codes lie in two separate ranges, the classic client errors and the MariaDB
  // additions.
  return (e >= CR_MIN_ERROR && e <= CR_MAX_ERROR) || (e >= CR_EVENT_CREATE_FAILED && e <= CR_MARIADB_LAST_ERROR);
}

// Calls mysql_stmt_free_result on every way out, which also reads and drops
// rows that were not fetched.
struct FreeResultGuard {
  // Borrowed from the stmts_ cache, which keeps ownership; clearing the result lets the same
  // handle be executed again.
  MYSQL_STMT* stmt;
  ~FreeResultGuard() { mysql_stmt_free_result(stmt); }
};

struct MySQLResultCloser {
  // Also covers early returns in textQuery: freeing an unbuffered result reads off the rows still
  // on the wire.
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

void InitMySQLLibrary() {
  static std::once_flag once;
  // Concurrent first callers wait here until initialization has finished, since mysql_library_init
  // is not itself thread-safe.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Result<void> CheckMySQLAddress(const MySQLConfig& cfg) {
  if (auto ep = MySQLEndpointOf(cfg); !ep) return ep.error();
  return {};
}

Error MySQLError(unsigned int errnum, std::string_view sqlstate, std::string_view message) {
  std::string msg = "Error " + std::to_string(errnum) + " (" + std::string(sqlstate) + "): " + std::string(message);
  ErrorKind kind = connectionLost(errnum) ? ErrorKind::kUnavailable : ErrorKind::kDatabase;
  return Error(kind, std::move(msg), static_cast<int>(errnum));
}

Result<std::unique_ptr<MySQLConn>> MySQLConn::Open(const MySQLConfig& cfg, const Context& ctx) {
  InitMySQLLibrary();
  auto ep = MySQLEndpointOf(cfg);
  if (!ep) return ep.error();
  bool tls = cfg.TLS == "true" || cfg.TLS == "skip-verify" || cfg.TLS == "preferred";
  unsigned long flags = 0;
  if (cfg.ClientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (cfg.MultiStatements) flags |= CLIENT_MULTI_STATEMENTS;

  MySQLPtr m;
  for (;;) {
    // Each attempt starts on a fresh handle; reset closes the one whose connect failed.
    m.reset(mysql_init(nullptr));
    if (!m) return Error(ErrorKind::kInternal, "mysql_init: out of memory");
    SetMySQLOptions(m.get(), cfg, ctx, tls);
    if (mysql_real_connect(m.get(), ep->host.empty() ? nullptr : ep->host.c_str(), cfg.User.c_str(),
                           cfg.Passwd.c_str(), cfg.DBName.empty() ? nullptr : cfg.DBName.c_str(), ep->port,
                           ep->socket.empty() ? nullptr : ep->socket.c_str(), flags)) {
      break;
    }
    unsigned int e = mysql_errno(m.get());
    // A server without TLS refuses a verified connection; fall back only when allowed.
    if (tls && cfg.AllowFallbackToPlaintext && e == CR_SSL_CONNECTION_ERROR &&
        std::string_view(mysql_error(m.get())).find("does not support") != std::string_view::npos) {
      // tls only ever goes from true to false, so this branch is taken once at most and the loop
      // ends after two attempts.
      tls = false;
      continue;
    }
    Error err = MySQLError(e, mysql_sqlstate(m.get()), mysql_error(m.get()));
    // A client-side failure to connect means the server could not be reached.
    if (isClientError(e)) return Error(ErrorKind::kUnavailable, err.message(), err.code());
    return err;
  }
  // Without a cipher the session is in plaintext. "true" and "skip-verify" refuse that unless
  // fallback is allowed, while "preferred" accepts it.
  if (tls && cfg.TLS != "preferred" && !cfg.AllowFallbackToPlaintext && mysql_get_ssl_cipher(m.get()) == nullptr) {
    return Error(ErrorKind::kUnavailable, "TLS requested but server does not support TLS");
  }

  // conn owns the handle from here on, so a failure in either step below closes the connection on
  // return.
  std::unique_ptr<MySQLConn> conn(new MySQLConn(std::move(m), cfg));
  if (auto r = conn->applyCharsets(cfg); !r) return r.error();
  if (auto r = conn->applyParams(cfg); !r) return r.error();
  return conn;
}

// Character sets are tried in order until the server accepts one.
Result<void> MySQLConn::applyCharsets(const MySQLConfig& cfg) {
  if (cfg.Charsets.empty() && cfg.Collation.empty()) return {};
  std::vector<std::string> charsets = cfg.Charsets;
  // With only a collation given, one entry is derived: "utf8mb4_bin" yields "SET NAMES utf8mb4
  // COLLATE utf8mb4_bin".
  if (charsets.empty()) {
    // The character set a collation belongs to is its name up to "_".
    charsets.push_back(cfg.Collation == "binary" ? "binary" : cfg.Collation.substr(0, cfg.Collation.find('_')));
  }
  // Overwritten by the first Run, as charsets holds at least one entry at this point.
  Result<void> r = Error(ErrorKind::kInvalidArgument, "no character set");
  for (const auto& cs : charsets) {
    std::string sql = "SET NAMES " + cs;
    if (!cfg.Collation.empty()) sql += " COLLATE " + cfg.Collation;
    r = Run(sql);
    // A refused character set moves on to the next one, but a lost connection ends the loop, since
    // further attempts could only fail too.
    if (r || !Usable()) break;
  }
  if (!r) return Wrap(r.error(), "set character set");
  return {};
}

// The keys the connector has no option for, as one SET statement in their order.
Result<void> MySQLConn::applyParams(const MySQLConfig& cfg) {
  if (cfg.Params.empty()) return {};
  std::string sql = "SET ";
  for (const auto& [key, value] : cfg.Params) {
    // "SET " is four characters long, so a longer text already holds an assignment and needs a
    // comma: "SET a = 1, b = 2". Values are inserted as written, so a text value has to bring its
    // own SQL quotes.
    if (sql.size() > 4) sql += ", ";
    sql += key + " = " + value;
  }
  if (auto r = Run(sql); !r) return Wrap(r.error(), "set connection parameters");
  return {};
}

// Both closers are defined here because the header only forward-declares the connector's types.
void MySQLConn::MySQLCloser::operator()(MYSQL* m) const { mysql_close(m); }
void MySQLConn::MySQLStmtCloser::operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }

// The thread id and socket are copied once, so a cancelling thread can read them without touching
// the connector handle. mysql_ is declared first and is therefore already set when the later
// initializers use it.
MySQLConn::MySQLConn(MySQLPtr mysql, const MySQLConfig& cfg)
    : mysql_(std::move(mysql)),
      reject_read_only_(cfg.RejectReadOnly),
      multi_statements_(cfg.MultiStatements),
      thread_id_(mysql_thread_id(mysql_.get())),
      socket_(static_cast<uint64_t>(mysql_get_socket(mysql_.get()))) {}

MySQLConn::~MySQLConn() {
  // Statements first: closing one talks to the server over the connection.
  stmts_.clear();
}

bool MySQLConn::LooksAlive() {
  if (!usable_) return false;
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(socket_), POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, 0);
#else
  pollfd p{static_cast<int>(socket_), POLLIN, 0};
  // The zero timeout makes this a look, not a wait. A result of 0 means nothing is pending; a
  // readable socket and a failed poll both fall through to Ping.
  int n = poll(&p, 1, 0);
#endif
  if (n == 0) return true;
  // Data on an idle connection is a closing notice, or TLS housekeeping.
  return Ping();
}

// Only shuts the socket down and leaves the descriptor open, so mysql_close still releases it.
// usable_ is not touched, as this may run on another thread; the call that was blocked records the
// failure through its own error.
void MySQLConn::ShutdownSocket() const {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(socket_), SD_BOTH);
#else
  ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
#endif
}

bool MySQLConn::Ping() {
  // Once usable_ is false no further round trip is made.
  if (usable_ && mysql_ping(mysql_.get()) != 0) usable_ = false;
  return usable_;
}

// The error is returned unchanged; only usable_ may change. With reject_read_only_ set, a refusal
// because the server is read-only also retires the connection, although the error keeps the kind
// kDatabase.
Error MySQLConn::noteError(Error e) {
  auto code = static_cast<unsigned int>(e.code());
  if (connectionLost(code) || protocolBroken(code) ||
      (reject_read_only_ && (code == ER_OPTION_PREVENTS_STATEMENT || code == ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION))) {
    usable_ = false;
  }
  return e;
}

Error MySQLConn::connError() {
  return noteError(MySQLError(mysql_errno(mysql_.get()), mysql_sqlstate(mysql_.get()), mysql_error(mysql_.get())));
}

// Statement failures are recorded on the statement handle, so they are read from there and not
// from mysql_.
Error MySQLConn::stmtError(MYSQL_STMT* stmt) {
  return noteError(MySQLError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
}

// Uses the background context, so no caller's deadline or cancellation is looked at here; the null
// callback drops any rows.
Result<void> MySQLConn::Run(std::string_view sql) { return textQuery(Context::Background(), sql, nullptr); }

// The returned pointer stays owned by stmts_, which removes entries only in the destructor, so it
// lives as long as the connection. A statement that fails to prepare is closed and not cached, and
// the next call tries again.
Result<MYSQL_STMT*> MySQLConn::prepare(std::string_view sql, bool* unsupported) {
  *unsupported = false;
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) return it->second.get();
  MySQLStmtPtr stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return connError();
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    *unsupported = mysql_stmt_errno(stmt.get()) == ER_UNSUPPORTED_PS;
    return stmtError(stmt.get());
  }
  MYSQL_STMT* raw = stmt.get();
  stmts_.emplace(std::move(key), std::move(stmt));
  return raw;
}

Result<void> MySQLConn::execute(MYSQL_STMT* stmt, std::span<const Value> args) {
  // The connector reads one bind per parameter, so a shorter array would be read past its end.
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return Error(ErrorKind::kInvalidArgument,
                 "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized up front because the binds keep pointers into it. They also point straight into args, so
  // neither may move or change until mysql_stmt_execute returns.
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<std::monostate>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      // MYSQL_BIND has no const pointers; parameter buffers are only read.
      b.buffer = const_cast<int64_t*>(n);
    } else {
      const auto& s = std::get<std::string>(args[i]);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = lengths[i] = s.size();
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return stmtError(stmt);
  if (mysql_stmt_execute(stmt) != 0) return stmtError(stmt);
  return {};
}

Result<void> MySQLConn::Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  // Several statements in one text only run over the text protocol.
  if (multi_statements_ && args.empty()) return textQuery(ctx, sql, nullptr);
  bool unsupported = false;
  auto stmt = prepare(sql, &unsupported);
  if (!stmt) {
    // Statements the server cannot prepare run as plain text when they take no values.
    if (unsupported && args.empty()) return textQuery(ctx, sql, nullptr);
    return stmt.error();
  }
  // Set up before execute so that the cached statement is cleared on failure as well, and rows a
  // statement yields are dropped.
  FreeResultGuard guard{*stmt};
  return execute(*stmt, args);
}

Result<void> MySQLConn::Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                              const RowFunc& on_row) {
  if (multi_statements_ && args.empty()) return textQuery(ctx, sql, &on_row);
  bool unsupported = false;
  auto stmt = prepare(sql, &unsupported);
  if (!stmt) {
    if (unsupported && args.empty()) return textQuery(ctx, sql, &on_row);
    return stmt.error();
  }
  FreeResultGuard guard{*stmt};
  if (auto r = execute(*stmt, args); !r) return r;
  return fetchRows(ctx, *stmt, on_row);
}

Result<void> MySQLConn::fetchRows(const Context& ctx, MYSQL_STMT* stmt, const RowFunc& on_row) {
  unsigned int n = mysql_stmt_field_count(stmt);
  // No columns means no result set, as after an UPDATE: this succeeds without calling on_row.
  if (n == 0) return {};
  // Every column is fetched as text into a buffer that grows to the longest value.
  constexpr size_t kInitial = 64;
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::vector<char>> bufs(n, std::vector<char>(kInitial));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n), errors(n);
  for (unsigned int i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    // Asking for a string makes the connector convert numbers and dates to text, so a single cell
    // form serves every column type.
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(stmt);
  std::vector<MySQLCell> cells(n);
  MySQLCellRow row(cells);
  bool rebind = false;
  for (;;) {
    // Grown buffers are bound for the next row only: binding resets the
    // lengths of the current one.
    if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(stmt);
    rebind = false;
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return stmtError(stmt);
    // At least one value did not fit. A 200-byte value in a 64-byte buffer reports length 200; the
    // buffer grows to 200 and fetch_column reads the value again from offset 0. Columns that are
    // null or fit are skipped.
    if (rc == MYSQL_DATA_TRUNCATED) {
      for (unsigned int i = 0; i < n; ++i) {
        if (nulls[i] || lengths[i] <= bufs[i].size()) continue;
        bufs[i].resize(lengths[i]);
        binds[i].buffer = bufs[i].data();
        binds[i].buffer_length = bufs[i].size();
        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return stmtError(stmt);
        rebind = true;
      }
    }
    // Checked once per row. Leaving early is fine for the protocol because the guard in Query
    // discards the remaining rows.
    if (auto e = ctx.Err()) return *e;
    for (unsigned int i = 0; i < n; ++i) {
      // The cells point into bufs, which the next fetch overwrites, so on_row must copy whatever
      // it wants to keep.
      cells[i] = MySQLCell{bufs[i].data(), std::min<size_t>(lengths[i], bufs[i].size()), nulls[i] != 0};
    }
    if (auto r = on_row(row); !r) return r;
  }
}

Result<void> MySQLConn::textQuery(const Context& ctx, std::string_view sql, const RowFunc* on_row) {
  MYSQL* m = mysql_.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return connError();
  Result<void> result;
  // Every result set is read to its end, also after a failure, so that the
  // connection is ready for the next statement.
  do {
    // Unbuffered: rows come off the wire one by one, so a large result is not held in memory.
    std::unique_ptr<MYSQL_RES, MySQLResultCloser> res(mysql_use_result(m));
    if (!res) {
      // A null result with columns expected is a failure; with no columns it is a statement such
      // as SET. In a do-while loop, continue jumps to the condition and so moves on to the next
      // result.
      if (mysql_field_count(m) != 0) return connError();
      continue;
    }
    unsigned int n = mysql_num_fields(res.get());
    std::vector<MySQLCell> cells(n);
    MySQLCellRow row(cells);
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
      // After a failure or without a callback the rows are still fetched, only not delivered;
      // result keeps the first failure.
      if (!result || on_row == nullptr) continue;
      unsigned long* lengths = mysql_fetch_lengths(res.get());
      for (unsigned int i = 0; i < n; ++i) cells[i] = MySQLCell{r[i], r[i] ? lengths[i] : 0, r[i] == nullptr};
      if (auto e = ctx.Err()) {
        result = *e;
      } else {
        result = (*on_row)(row);
      }
    }
    // mysql_fetch_row returns null both at the end and on an error, and only the error number
    // tells them apart.
    if (mysql_errno(m) != 0) return connError();
  } while (mysql_next_result(m) == 0);
  // mysql_next_result also ends the loop when a later statement fails, so the error number is
  // checked once more. A connector error is returned in place of an earlier failure held in
  // result.
  if (mysql_errno(m) != 0) return connError();
  return result;
}

}  // namespace tarnwick::db
