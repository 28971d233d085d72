#include "internal/receiver/db/mysql_conn.hpp"

#include <errmsg.h>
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
#endif

namespace tarnwick::db {
namespace {

// The connect timeout when the data source name sets none.
constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(30);

// Errors after which the connection cannot be used again.
bool connectionLost(unsigned int e) {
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
  return (e >= CR_MIN_ERROR && e <= CR_MAX_ERROR) || (e >= CR_EVENT_CREATE_FAILED && e <= CR_MARIADB_LAST_ERROR);
}

unsigned int wholeSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned int>(std::clamp<int64_t>(s, 1, 365 * 86400));
}

struct Endpoint {
  std::string host;
  unsigned int port = 0;
  std::string socket;
};

Result<Endpoint> endpointOf(const MySQLConfig& cfg) {
  Endpoint ep;
  if (cfg.Net == "unix") {
    ep.socket = cfg.Addr;
    return ep;
  }
  if (cfg.Net != "tcp" && cfg.Net != "tcp4" && cfg.Net != "tcp6") {
    return Error(ErrorKind::kInvalidArgument, "unknown network " + cfg.Net);
  }
  std::string_view addr = cfg.Addr, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return Error(ErrorKind::kInvalidArgument, "invalid address " + cfg.Addr);
    if (end + 1 < addr.size()) {
      if (addr[end + 1] != ':') return Error(ErrorKind::kInvalidArgument, "invalid address " + cfg.Addr);
      port = addr.substr(end + 2);
    }
    addr = addr.substr(1, end - 1);
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos && addr.find(':') == colon) {
    port = addr.substr(colon + 1);
    addr = addr.substr(0, colon);
  }
  ep.host = addr.empty() ? "127.0.0.1" : std::string(addr);
  ep.port = 3306;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), ep.port);
    if (ec != std::errc() || end != port.data() + port.size() || ep.port == 0 || ep.port > 65535) {
      return Error(ErrorKind::kInvalidArgument, "invalid port in address " + cfg.Addr);
    }
  }
  return ep;
}

// The options of the data source name that the connector takes before connecting.
void setOptions(MYSQL* m, const MySQLConfig& cfg, const Context& ctx, bool tls) {
  unsigned int protocol = cfg.Net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);

  // The connect cannot be interrupted, so it always has a limit.
  std::chrono::nanoseconds connect = cfg.Timeout.count() > 0 ? cfg.Timeout : kDefaultConnectTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now());
    connect = std::min(connect, left);
  }
  unsigned int connect_secs = wholeSeconds(connect);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_secs);
  if (cfg.ReadTimeout.count() > 0) {
    unsigned int secs = wholeSeconds(cfg.ReadTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  }
  if (cfg.WriteTimeout.count() > 0) {
    unsigned int secs = wholeSeconds(cfg.WriteTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }

  // The handshake uses the first character set the connector knows.
  std::string charset = "utf8mb4";
  for (const auto& cs : cfg.Charsets) {
    if (!cs.empty() && mariadb_get_charset_by_name(cs.c_str()) != nullptr) {
      charset = cs;
      break;
    }
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());

  if (cfg.Compress) mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr);
  if (cfg.MaxAllowedPacket > 0) {
    unsigned long packet = static_cast<unsigned long>(cfg.MaxAllowedPacket);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  my_bool cleartext = cfg.AllowCleartextPasswords ? 1 : 0;
  mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  unsigned int local_infile = cfg.AllowAllFiles ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!cfg.AllowNativePasswords) {
    // Every client method the connector has, less the native one.
    std::string methods = "client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";
    if (cfg.AllowCleartextPasswords) methods += ",mysql_clear_password,dialog";
    if (cfg.AllowOldPasswords) methods += ",mysql_old_password";
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
  }

  // connectionAttributes is "name:value,name:value"; pieces without ":" are skipped.
  std::string_view attrs = cfg.ConnectionAttributes;
  while (!attrs.empty()) {
    size_t comma = attrs.find(',');
    std::string_view piece = attrs.substr(0, comma);
    attrs = comma == std::string_view::npos ? std::string_view() : attrs.substr(comma + 1);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(piece.substr(0, colon)), value(piece.substr(colon + 1));
    mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, key.c_str(), value.c_str());
  }

  if (tls) {
    // Asking for TLS alone still falls back to plain text; "true" also checks
    // the certificate, which a server without TLS cannot pass, and every
    // mode is confirmed after connecting.
    my_bool enforce = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    my_bool verify = cfg.TLS == "true" ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

// A view of the current row: one pointer, length and NULL flag per column.
struct Cell {
  const char* data;
  size_t size;
  bool null;
};

class cellRow final : public Row {
 public:
  explicit cellRow(const std::vector<Cell>& cells) : cells_(cells) {}

  int Columns() const override { return static_cast<int>(cells_.size()); }

  bool IsNull(int col) const override { return !inRange(col) || cells_[col].null; }

  Result<int64_t> Int(int col) const override {
    if (!inRange(col)) return rangeError(col);
    const Cell& c = cells_[col];
    if (c.null) return readError(col, "NULL is not an integer");
    // A DECIMAL with a zero fraction ("12.000") is an integer as well.
    std::string_view text(c.data, c.size);
    if (size_t dot = text.find('.'); dot != std::string_view::npos &&
                                     text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
      text = text.substr(0, dot);
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return readError(col, "the value is not an integer");
    }
    return v;
  }

  Result<std::string> Text(int col) const override {
    if (!inRange(col)) return rangeError(col);
    const Cell& c = cells_[col];
    if (c.null) return readError(col, "NULL is not a text");
    return std::string(c.data, c.size);
  }

 private:
  bool inRange(int col) const { return col >= 0 && col < Columns(); }

  Error rangeError(int col) const {
    return Error(ErrorKind::kInternal, "sql: column index " + std::to_string(col) + " out of range [0, " +
                                           std::to_string(Columns()) + ")");
  }

  Error readError(int col, std::string_view why) const {
    return Error(ErrorKind::kDatabase, "sql: reading column " + std::to_string(col) + ": " + std::string(why));
  }

  const std::vector<Cell>& cells_;
};

// Calls mysql_stmt_free_result on every way out, which also reads and drops
// rows that were not fetched.
struct freeResultGuard {
  MYSQL_STMT* stmt;
  ~freeResultGuard() { mysql_stmt_free_result(stmt); }
};

struct resultCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

void InitMySQLLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Result<void> CheckMySQLAddress(const MySQLConfig& cfg) {
  if (auto ep = endpointOf(cfg); !ep) return ep.error();
  return {};
}

Error MySQLError(unsigned int errnum, std::string_view sqlstate, std::string_view message) {
  std::string msg = "Error " + std::to_string(errnum) + " (" + std::string(sqlstate) + "): " + std::string(message);
  ErrorKind kind = connectionLost(errnum) ? ErrorKind::kUnavailable : ErrorKind::kDatabase;
  return Error(kind, std::move(msg), static_cast<int>(errnum));
}

Result<std::unique_ptr<MySQLConn>> MySQLConn::Open(const MySQLConfig& cfg, const Context& ctx) {
  InitMySQLLibrary();
  auto ep = endpointOf(cfg);
  if (!ep) return ep.error();
  bool tls = cfg.TLS == "true" || cfg.TLS == "skip-verify" || cfg.TLS == "preferred";
  unsigned long flags = 0;
  if (cfg.ClientFoundRows) flags |= CLIENT_FOUND_ROWS;
  if (cfg.MultiStatements) flags |= CLIENT_MULTI_STATEMENTS;

  MySQLPtr m;
  for (;;) {
    m.reset(mysql_init(nullptr));
    if (!m) return Error(ErrorKind::kInternal, "mysql_init: out of memory");
    setOptions(m.get(), cfg, ctx, tls);
    if (mysql_real_connect(m.get(), ep->host.empty() ? nullptr : ep->host.c_str(), cfg.User.c_str(),
                           cfg.Passwd.c_str(), cfg.DBName.empty() ? nullptr : cfg.DBName.c_str(), ep->port,
                           ep->socket.empty() ? nullptr : ep->socket.c_str(), flags)) {
      break;
    }
    unsigned int e = mysql_errno(m.get());
    // A server without TLS refuses a verified connection; fall back only when allowed.
    if (tls && cfg.AllowFallbackToPlaintext && e == CR_SSL_CONNECTION_ERROR &&
        std::string_view(mysql_error(m.get())).find("does not support") != std::string_view::npos) {
      tls = false;
      continue;
    }
    Error err = MySQLError(e, mysql_sqlstate(m.get()), mysql_error(m.get()));
    // A client-side failure to connect means the server could not be reached.
    if (isClientError(e)) return Error(ErrorKind::kUnavailable, err.message(), err.code());
    return err;
  }
  if (tls && cfg.TLS != "preferred" && !cfg.AllowFallbackToPlaintext && mysql_get_ssl_cipher(m.get()) == nullptr) {
    return Error(ErrorKind::kUnavailable, "TLS requested but server does not support TLS");
  }

  std::unique_ptr<MySQLConn> conn(new MySQLConn(std::move(m), cfg));
  // Character sets are tried in order until the server accepts one.
  if (!cfg.Charsets.empty() || !cfg.Collation.empty()) {
    std::vector<std::string> charsets = cfg.Charsets;
    if (charsets.empty()) {
      // The character set a collation belongs to is its name up to "_".
      charsets.push_back(cfg.Collation == "binary" ? "binary" : cfg.Collation.substr(0, cfg.Collation.find('_')));
    }
    Result<void> r = Error(ErrorKind::kInvalidArgument, "no character set");
    for (const auto& cs : charsets) {
      std::string sql = "SET NAMES " + cs;
      if (!cfg.Collation.empty()) sql += " COLLATE " + cfg.Collation;
      r = conn->Run(sql);
      if (r || !conn->Usable()) break;
    }
    if (!r) return Wrap(r.error(), "set character set");
  }
  if (!cfg.Params.empty()) {
    std::string sql = "SET ";
    for (const auto& [key, value] : cfg.Params) {
      if (sql.size() > 4) sql += ", ";
      sql += key + " = " + value;
    }
    if (auto r = conn->Run(sql); !r) return Wrap(r.error(), "set connection parameters");
  }
  return conn;
}

MySQLConn::MySQLConn(MySQLPtr mysql, const MySQLConfig& cfg)
    : mysql_(std::move(mysql)),
      reject_read_only_(cfg.RejectReadOnly),
      multi_statements_(cfg.MultiStatements),
      thread_id_(mysql_thread_id(mysql_.get())),
      socket_(mysql_get_socket(mysql_.get())) {}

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
  int n = poll(&p, 1, 0);
#endif
  if (n == 0) return true;
  // Data on an idle connection is a closing notice, or TLS housekeeping.
  return Ping();
}

bool MySQLConn::Ping() {
  if (usable_ && mysql_ping(mysql_.get()) != 0) usable_ = false;
  return usable_;
}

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

Error MySQLConn::stmtError(MYSQL_STMT* stmt) {
  return noteError(MySQLError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)));
}

Result<void> MySQLConn::Run(std::string_view sql) { return textQuery(Context::Background(), sql, nullptr); }

Result<MYSQL_STMT*> MySQLConn::prepare(std::string_view sql, bool* unsupported) {
  *unsupported = false;
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) return it->second.get();
  StmtPtr stmt(mysql_stmt_init(mysql_.get()));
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
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return Error(ErrorKind::kInvalidArgument,
                 "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<std::monostate>(args[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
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
  freeResultGuard guard{*stmt};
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
  freeResultGuard guard{*stmt};
  if (auto r = execute(*stmt, args); !r) return r;
  return fetchRows(ctx, *stmt, on_row);
}

Result<void> MySQLConn::fetchRows(const Context& ctx, MYSQL_STMT* stmt, const RowFunc& on_row) {
  unsigned int n = mysql_stmt_field_count(stmt);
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
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(stmt);
  std::vector<Cell> cells(n);
  cellRow row(cells);
  bool rebind = false;
  for (;;) {
    // Grown buffers are bound for the next row only: binding resets the
    // lengths of the current one.
    if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtError(stmt);
    rebind = false;
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc == 1) return stmtError(stmt);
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
    if (auto e = ctx.Err()) return *e;
    for (unsigned int i = 0; i < n; ++i) {
      cells[i] = Cell{bufs[i].data(), std::min<size_t>(lengths[i], bufs[i].size()), nulls[i] != 0};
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
    std::unique_ptr<MYSQL_RES, resultCloser> res(mysql_use_result(m));
    if (!res) {
      if (mysql_field_count(m) != 0) return connError();
      continue;
    }
    unsigned int n = mysql_num_fields(res.get());
    std::vector<Cell> cells(n);
    cellRow row(cells);
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
      if (!result || on_row == nullptr) continue;
      unsigned long* lengths = mysql_fetch_lengths(res.get());
      for (unsigned int i = 0; i < n; ++i) cells[i] = Cell{r[i], r[i] ? lengths[i] : 0, r[i] == nullptr};
      if (auto e = ctx.Err()) {
        result = *e;
      } else {
        result = (*on_row)(row);
      }
    }
    if (mysql_errno(m) != 0) return connError();
  } while (mysql_next_result(m) == 0);
  if (mysql_errno(m) != 0) return connError();
  return result;
}

}  // namespace tarnwick::db
