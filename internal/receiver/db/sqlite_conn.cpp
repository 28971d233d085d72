#include "internal/receiver/db/sqlite_conn.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::db {
namespace {

// The most bytes a write-ahead log (or a kept journal) holds on disk once reset.
constexpr const char* kJournalSizeLimit = "pragma journal_size_limit = 67108864";

using namespace std::chrono_literals;

constexpr int kReadWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// How many virtual-machine steps run between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// The pauses between attempts to take a lock, the last one repeated.
constexpr std::array<std::chrono::milliseconds, 12> kBusyPauses = {
    1ms, 2ms, 5ms, 10ms, 15ms, 20ms, 25ms, 25ms, 25ms, 50ms, 50ms, 100ms};

struct SQLiteFree {
  void operator()(char* p) const { sqlite3_free(p); }
};

// The engine's latest failure on db, with its extended result code.
Error engineError(sqlite3* db) {
  return Error(ErrorKind::kDatabase, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// A view of the current row of a stepped statement.
class StmtRow final : public Row {
 public:
  explicit StmtRow(sqlite3_stmt* s) : s_(s) {}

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

// Turns off the engine's count of the memory it holds, before its first use:
// the count takes one process-wide mutex on every allocation, for which
// every connection's thread then queues, and nothing here reads it.
void configureEngine() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

void SQLiteConn::SQLiteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SQLiteConn::SQLiteStmtCloser::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

SQLiteConn::SQLiteConn(SQLitePtr db) : db_(std::move(db)) {
  sqlite3_progress_handler(db_.get(), kProgressSteps, &SQLiteConn::progress, this);
  // A busy_timeout pragma, run now or later, replaces the handler.
  sqlite3_busy_handler(db_.get(), &SQLiteConn::busy, this);
  sqlite3_commit_hook(db_.get(), &SQLiteConn::commitHook, this);
}

SQLiteConn::~SQLiteConn() = default;

Result<std::unique_ptr<SQLiteConn>> SQLiteConn::Open(const SQLitePath& path, bool read_only) {
  configureEngine();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.file.c_str(), &raw, read_only ? kReadOnlyFlags : kReadWriteFlags,
                           path.vfs.empty() ? nullptr : path.vfs.c_str());
  SQLitePtr db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error(ErrorKind::kDatabase, sqlite3_errstr(rc), rc);
    return engineError(db.get());
  }
  sqlite3_extended_result_codes(db.get(), 1);
  std::unique_ptr<SQLiteConn> conn(new SQLiteConn(std::move(db)));
  sqlite3* h = conn->db_.get();
  // The write-ahead log shrinks back to this size after a checkpoint, whatever
  // it grew to under load; a pragma of the path may set another limit.
  if (rc = sqlite3_exec(h, kJournalSizeLimit, nullptr, nullptr, nullptr); rc != SQLITE_OK && !read_only) {
    return engineError(h);
  }
  for (const auto& p : path.pragmas) {
    char* raw_msg = nullptr;
    rc = sqlite3_exec(h, ("pragma " + p).c_str(), nullptr, nullptr, &raw_msg);
    std::unique_ptr<char, SQLiteFree> msg(raw_msg);
    // The writer has run every pragma already; a reader keeps the settings it can hold.
    if (rc != SQLITE_OK && !read_only) {
      return Error(ErrorKind::kDatabase, msg ? msg.get() : sqlite3_errmsg(h), sqlite3_extended_errcode(h));
    }
  }
  return conn;
}

Result<void> SQLiteConn::Run(const Context* ctx, std::string_view sql, std::span<const Value> args,
                             const RowFunc* on_row) {
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  sqlite3_stmt* s = *prepared;
  if (!s) return {};  // nothing but blanks or comments
  // Leave the cached statement reset and unbound on every way out.
  struct Cleanup {
    SQLiteConn* c;
    sqlite3_stmt* s;
    ~Cleanup() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      c->ctx_ = nullptr;
    }
  } done{this, s};
  if (auto r = bind(s, args); !r) return r;
  ctx_ = ctx;
  committing_ = false;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc == SQLITE_ROW) {
      if (!on_row) continue;
      StmtRow row(s);
      if (auto r = (*on_row)(row); !r) return r;
      continue;
    }
    // An interruption by the progress handler, or a wait for a lock given
    // up, is the context's doing.
    if (((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) && ctx) {
      if (auto e = ctx->Err()) return *e;
    }
    return engineError(db_.get());
  }
}

Result<std::string> SQLiteConn::QueryText(std::string_view sql) {
  std::string out;
  bool seen = false;
  RowFunc first = [&](const Row& row) -> Result<void> {
    if (seen) return {};
    seen = true;
    if (row.IsNull(0)) return {};
    auto t = row.Text(0);
    if (!t) return t.error();
    out = std::move(*t);
    return {};
  };
  if (auto r = Run(nullptr, sql, {}, &first); !r) return r.error();
  return out;
}

bool SQLiteConn::InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

void SQLiteConn::OnWALCommit(std::function<void(int frames)> on_commit) {
  on_wal_commit_ = std::move(on_commit);
  sqlite3_wal_hook(db_.get(), &SQLiteConn::walHook, this);
}

Result<void> SQLiteConn::CheckpointPassive() {
  if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
    return engineError(db_.get());
  }
  return {};
}

Result<void> SQLiteConn::Close() {
  stmts_.clear();
  sqlite3* db = db_.release();
  if (sqlite3_close(db) == SQLITE_OK) return {};
  Error e = engineError(db);
  sqlite3_close_v2(db);
  return e;
}

int SQLiteConn::progress(void* self) {
  auto* c = static_cast<SQLiteConn*>(self);
  // The engine asks once more after a statement's commit: a committed statement must not fail.
  if (c->committing_) return 0;
  return c->ctx_ && c->ctx_->Done() ? 1 : 0;
}

int SQLiteConn::busy(void* self, int attempt) {
  auto* c = static_cast<SQLiteConn*>(self);
  const Context* ctx = c->ctx_;
  auto now = std::chrono::steady_clock::now();
  if (attempt == 0) c->busy_since_ = now;
  if (!c->wait_when_busy_ || (ctx && ctx->Done())) return 0;
  auto give_up = c->busy_since_ + kBusyWait;
  if (now >= give_up) return 0;
  // Pause, but not past the give-up time or the context's deadline.
  auto until = std::min(give_up, now + kBusyPauses[std::min<size_t>(attempt, kBusyPauses.size() - 1)]);
  if (!ctx) {
    std::this_thread::sleep_until(until);
    return 1;
  }
  if (auto d = ctx->Deadline()) until = std::min(until, *d);
  // The pause ends at once when the context is cancelled.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, ctx->StopToken(), until, [] { return false; });
  return ctx->Done() ? 0 : 1;
}

int SQLiteConn::commitHook(void* self) {
  static_cast<SQLiteConn*>(self)->committing_ = true;
  return 0;
}

int SQLiteConn::walHook(void* self, sqlite3*, const char*, int frames) {
  static_cast<SQLiteConn*>(self)->on_wal_commit_(frames);
  return SQLITE_OK;
}

// The cached statement for sql, prepared on first use; null for empty text.
Result<sqlite3_stmt*> SQLiteConn::prepare(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                              &tail);
  SQLiteStmtPtr st(raw);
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

Result<void> SQLiteConn::bind(sqlite3_stmt* s, std::span<const Value> args) {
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

}  // namespace tarnwick::db
