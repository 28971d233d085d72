#include "internal/receiver/db/sqlite_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace tarnwick::db {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// How many virtual-machine steps run between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// How often a caller queued for the connection looks at its cancel flag.
constexpr auto kWaitPoll = std::chrono::milliseconds(10);

struct dbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct sqliteFree {
  void operator()(char* p) const { sqlite3_free(p); }
};
using dbPtr = std::unique_ptr<sqlite3, dbCloser>;
using stmtPtr = std::unique_ptr<sqlite3_stmt, stmtFinalizer>;

// The engine's latest failure on db, with its extended result code.
Error engineError(sqlite3* db) {
  return Error(ErrorKind::kDatabase, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one URL-query component: %XX escapes and "+" as a blank.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = fromHex(in[i + 1]), lo = fromHex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

std::string sortKey(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = v.find_last_not_of(kSpace);
  std::string k(v.substr(b, e - b + 1));
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k;
}

// A view of the current row of a stepped statement.
class stmtRow final : public Row {
 public:
  explicit stmtRow(sqlite3_stmt* s) : s_(s) {}

  int Columns() const override { return sqlite3_column_count(s_); }

  bool IsNull(int col) const override { return !inRange(col) || sqlite3_column_type(s_, col) == SQLITE_NULL; }

  Result<int64_t> Int(int col) const override {
    if (!inRange(col)) return rangeError(col);
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_NULL:
        return readError(col, "NULL is not an integer");
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(s_, col));
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, col);
        if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
          return readError(col, "the value is not an integer");
        }
        return static_cast<int64_t>(d);
      }
      default: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        int n = sqlite3_column_bytes(s_, col);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(p, p + n, v);
        if (n == 0 || ec != std::errc() || end != p + n) return readError(col, "the value is not an integer");
        return v;
      }
    }
  }

  Result<std::string> Text(int col) const override {
    if (!inRange(col)) return rangeError(col);
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return readError(col, "NULL is not a text");
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return std::string(p ? p : "", static_cast<size_t>(n));
  }

 private:
  bool inRange(int col) const { return col >= 0 && col < sqlite3_column_count(s_); }

  Error rangeError(int col) const {
    return Error(ErrorKind::kInternal, "sql: column index " + std::to_string(col) + " out of range [0, " +
                                           std::to_string(sqlite3_column_count(s_)) + ")");
  }

  Error readError(int col, std::string_view why) const {
    const char* name = sqlite3_column_name(s_, col);
    return Error(ErrorKind::kDatabase, "sql: reading column " + std::to_string(col) + " (" +
                                           (name ? name : "?") + "): " + std::string(why));
  }

  sqlite3_stmt* s_;
};

// One open connection and its cache of prepared statements. Used by one
// caller at a time (the pool hands it out exclusively).
class conn {
 public:
  explicit conn(dbPtr db) : db_(std::move(db)) {
    sqlite3_progress_handler(db_.get(), kProgressSteps, &conn::progress, this);
  }

  static Result<std::unique_ptr<conn>> open(const SQLitePath& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.file.c_str(), &raw, kOpenFlags, path.vfs.empty() ? nullptr : path.vfs.c_str());
    dbPtr db(raw);
    if (rc != SQLITE_OK) {
      if (!db) return Error(ErrorKind::kDatabase, sqlite3_errstr(rc), rc);
      return engineError(db.get());
    }
    sqlite3_extended_result_codes(db.get(), 1);
    for (const auto& p : path.pragmas) {
      char* raw_msg = nullptr;
      rc = sqlite3_exec(db.get(), ("pragma " + p).c_str(), nullptr, nullptr, &raw_msg);
      std::unique_ptr<char, sqliteFree> msg(raw_msg);
      if (rc != SQLITE_OK) {
        return Error(ErrorKind::kDatabase, msg ? msg.get() : sqlite3_errmsg(db.get()), sqlite3_extended_errcode(db.get()));
      }
    }
    return std::make_unique<conn>(std::move(db));
  }

  // Runs one statement under ctx; rows go to on_row when given, else are skipped.
  Result<void> run(const Context& ctx, std::string_view sql, std::span<const Value> args, const RowFunc* on_row) {
    auto prepared = prepare(sql);
    if (!prepared) return prepared.error();
    sqlite3_stmt* s = *prepared;
    if (!s) return {};  // nothing but blanks or comments
    // Leave the cached statement reset and unbound on every way out.
    struct cleanup {
      conn* c;
      sqlite3_stmt* s;
      ~cleanup() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        c->ctx_ = nullptr;
      }
    } done{this, s};
    if (auto r = bind(s, args); !r) return r;
    ctx_ = &ctx;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return {};
      if (rc == SQLITE_ROW) {
        if (!on_row) continue;
        stmtRow row(s);
        if (auto r = (*on_row)(row); !r) return r;
        continue;
      }
      // An interruption by the progress handler is the context's doing.
      if ((rc & 0xff) == SQLITE_INTERRUPT) {
        if (auto e = ctx.Err()) return *e;
      }
      return engineError(db_.get());
    }
  }

  // Finalizes every statement and closes the connection.
  Result<void> close() {
    stmts_.clear();
    sqlite3* db = db_.release();
    if (sqlite3_close(db) == SQLITE_OK) return {};
    Error e = engineError(db);
    sqlite3_close_v2(db);
    return e;
  }

 private:
  static int progress(void* self) {
    const Context* ctx = static_cast<conn*>(self)->ctx_;
    return ctx && ctx->Done() ? 1 : 0;
  }

  // The cached statement for sql, prepared on first use; null for empty text.
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, &tail);
    stmtPtr st(raw);
    if (rc != SQLITE_OK) return engineError(db_.get());
    std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view();
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      return Error(ErrorKind::kInvalidArgument, "sql: only one statement may be run per call");
    }
    if (!st) return nullptr;
    sqlite3_stmt* s = st.get();
    stmts_.emplace(std::string(sql), std::move(st));
    return s;
  }

  Result<void> bind(sqlite3_stmt* s, std::span<const Value> args) {
    int want = sqlite3_bind_parameter_count(s);
    if (static_cast<size_t>(want) != args.size()) {
      return Error(ErrorKind::kInvalidArgument,
                   "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (auto* n = std::get_if<int64_t>(&args[i])) {
        rc = sqlite3_bind_int64(s, idx, *n);
      } else if (auto* t = std::get_if<std::string>(&args[i])) {
        // The values outlive the statement's use: the bindings are cleared before returning.
        rc = sqlite3_bind_text64(s, idx, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(s, idx);
      }
      if (rc != SQLITE_OK) return engineError(db_.get());
    }
    return {};
  }

  dbPtr db_;  // declared first: closed after the statements are finalized
  std::map<std::string, stmtPtr, std::less<>> stmts_;
  const Context* ctx_ = nullptr;  // the context of the running statement
};

// One connection shared by every caller in turn. The connection is the
// pool's writer; read-only companions or batching of writes would hang off
// the same acquire/release pair.
class sqlitePool final : public Pool {
 public:
  explicit sqlitePool(SQLitePath path) : path_(std::move(path)) {}
  ~sqlitePool() override { (void)Close(); }

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    auto c = acquire(ctx);
    if (!c) return c.error();
    auto r = (*c)->run(ctx, sql, args, nullptr);
    release();
    return r;
  }

  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFunc& on_row) override {
    auto c = acquire(ctx);
    if (!c) return c.error();
    auto r = (*c)->run(ctx, sql, args, &on_row);
    release();
    return r;
  }

  Result<void> Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !busy_; });
    auto c = std::move(writer_);
    lk.unlock();
    if (c) return c->close();
    return {};
  }

 private:
  // Waits for the connection under ctx, opening it on first use.
  Result<conn*> acquire(const Context& ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return ClosedError();
      if (auto e = ctx.Err()) return *e;
      if (!busy_) break;
      auto wake = Context::Clock::now() + kWaitPoll;
      if (auto d = ctx.Deadline(); d && *d < wake) wake = *d;
      cv_.wait_until(lk, wake);
    }
    busy_ = true;
    lk.unlock();
    if (!writer_) {
      auto c = conn::open(path_);
      if (!c) {
        release();
        return c.error();
      }
      writer_ = std::move(*c);
    }
    return writer_.get();
  }

  void release() {
    std::lock_guard lk(mu_);
    busy_ = false;
    cv_.notify_all();
  }

  const SQLitePath path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;    // a caller holds the connection
  bool closed_ = false;  // Close has begun
  std::unique_ptr<conn> writer_;  // touched only by the caller holding busy_, or by Close
};

}  // namespace

Result<SQLitePath> ParseSQLitePath(std::string_view path) {
  SQLitePath p;
  size_t q = path.find('?');
  if (path.starts_with("file:") || q == std::string_view::npos || q == 0) {
    p.file = std::string(path);
    return p;
  }
  p.file = std::string(path.substr(0, q));
  std::vector<std::string> vfs;
  std::string_view opts = path.substr(q + 1);
  while (!opts.empty()) {
    size_t amp = opts.find('&');
    std::string_view piece = opts.substr(0, amp);
    opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key, value;
    if (!queryUnescape(piece.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(piece.substr(eq + 1), value)) continue;
    if (key == "_pragma") p.pragmas.push_back(std::move(value));
    if (key == "vfs") vfs.push_back(std::move(value));
  }
  if (std::set<std::string>(vfs.begin(), vfs.end()).size() > 1) {
    std::string list;
    for (const auto& v : vfs) list += (list.empty() ? "" : " ") + v;
    return Error(ErrorKind::kInvalidArgument, "conflicting vfs query parameters: [" + list + "]");
  }
  if (!vfs.empty()) p.vfs = vfs.front();
  // Busy timeout first, so that it already applies to the pragmas after it.
  std::stable_sort(p.pragmas.begin(), p.pragmas.end(), [](const std::string& a, const std::string& b) {
    std::string ka = sortKey(a), kb = sortKey(b);
    bool ba = ka.starts_with("busy_timeout"), bb = kb.starts_with("busy_timeout");
    if (ba != bb) return ba;
    return ka < kb;
  });
  return p;
}

Result<std::unique_ptr<Pool>> OpenSQLitePool(std::string_view path) {
  auto p = ParseSQLitePath(path);
  if (!p) return p.error();
  return std::unique_ptr<Pool>(std::make_unique<sqlitePool>(std::move(*p)));
}

}  // namespace tarnwick::db
