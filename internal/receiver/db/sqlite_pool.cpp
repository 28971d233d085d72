#include "internal/receiver/db/sqlite_pool.hpp"

#include "internal/receiver/db/sqlite_conn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::db {
namespace {

// How often a caller queued for a connection looks at its context.
constexpr auto kWaitPoll = std::chrono::milliseconds(10);
// The most read-only connections that run queries beside the writer in WAL mode.
constexpr size_t kMaxReaders = 4;

// Group commit: one transaction around a batch of writes, a savepoint around each.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kSavepoint = "SAVEPOINT pool_write";
constexpr std::string_view kRelease = "RELEASE pool_write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO pool_write";
constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
constexpr std::string_view kLockingMode = "PRAGMA locking_mode";
constexpr std::string_view kAutoCheckpoint = "PRAGMA wal_autocheckpoint";
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout";
// In WAL mode the pool's own connections may hold a lock for a moment (one
// rereads the log's index header under the write lock when it catches the
// writer updating it): without a configured busy timeout, a connection waits
// this long before it reports the database locked.
constexpr std::string_view kWALBusyTimeout = "PRAGMA busy_timeout = 250";
constexpr std::string_view kSynchronous = "PRAGMA synchronous";
// How far the write-ahead log may outgrow its checkpoint size, for want of a
// checkpointer that keeps up, before the writer checkpoints by itself.
constexpr int kCheckpointLag = 8;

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

std::string lower(std::string_view v) {
  std::string k(v);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k;
}

std::string sortKey(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = v.find_last_not_of(kSpace);
  return lower(v.substr(b, e - b + 1));
}

// The first keyword of sql in lower case, after blanks and comments.
std::string leadingKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return lower(sql.substr(i, j - i));
}

// A statement that means the same inside a transaction as alone: a single
// INSERT, UPDATE, DELETE or REPLACE (never transaction control, schema
// change or pragma).
bool isPlainWrite(std::string_view sql) {
  const std::string k = leadingKeyword(sql);
  return k == "insert" || k == "update" || k == "delete" || k == "replace";
}

// Runs the checkpoints of a WAL database on a connection and thread of its
// own, so that no commit waits for one: the writer wakes it once the log holds
// as many frames as the engine would have checkpointed at.
class checkpointer {
 public:
  explicit checkpointer(SQLitePath path) : path_(std::move(path)), thread_([this] { loop(); }) {}
  ~checkpointer() { stop(); }
  checkpointer(const checkpointer&) = delete;
  checkpointer& operator=(const checkpointer&) = delete;

  void wake() {
    std::lock_guard lk(mu_);
    pending_ = true;
    cv_.notify_one();
  }

  // Ends the thread and closes its connection; later wakes do nothing.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_ptr<SQLiteConn> conn;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ || stopping_; });
        if (stopping_) break;
        pending_ = false;
      }
      // A failed opening or checkpoint is tried again at the next wake.
      if (!conn) {
        auto c = SQLiteConn::Open(path_, false);
        if (!c) continue;
        conn = std::move(*c);
      }
      (void)conn->CheckpointPassive();
    }
    if (conn) (void)conn->Close();
  }

  const SQLitePath path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// One Exec call on its way to the writer. Lives on the caller's stack; the
// caller leaves only once it is done or has been taken out of the queue.
struct pendingWrite {
  pendingWrite(const Context& c, std::string_view s, std::span<const Value> a) : ctx(c), sql(s), args(a) {}

  const Context& ctx;
  std::string_view sql;
  std::span<const Value> args;
  std::condition_variable cv;  // signalled when done or when the writer may be free
  bool taken = false;          // a leader has it (under the pool's mutex)
  bool done = false;           // result is final (under the pool's mutex)
  bool settled = false;        // result is final (the leader's own bookkeeping)
  Result<void> result;
};

// The pool behind OpenSQLitePool: one writer connection and, while the
// database is in WAL mode, up to kMaxReaders read-only connections for
// queries. Writes queue for the writer; whoever finds it free leads: it takes
// every queued write and applies them (group commit when several are plain
// writes), then wakes each caller with its own result.
class sqlitePool final : public Pool {
 public:
  explicit sqlitePool(SQLitePath path) : path_(std::move(path)) {}
  ~sqlitePool() override { (void)Close(); }

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    std::unique_lock lk(mu_);
    pendingWrite w(ctx, sql, args);
    queue_.push_back(&w);
    for (;;) {
      if (w.done) return std::move(w.result);
      if (!w.taken) {
        if (closed_) return drop(&w, ClosedError());
        if (auto e = ctx.Err()) return drop(&w, *e);
        if (!writer_busy_) {
          lead(lk);
          continue;
        }
        w.cv.wait_until(lk, wakeAt(ctx));
      } else {
        // Taken: the outcome no longer depends on the context; the leader signals it.
        w.cv.wait(lk);
      }
    }
  }

  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFunc& on_row) override {
    for (;;) {
      auto reader = acquireReader(ctx);
      if (!reader) return reader.error();
      if (*reader) {
        auto r = (*reader)->Run(&ctx, sql, args, &on_row);
        releaseReader(*reader);
        return r;
      }
      auto writer = acquireWriter(ctx);
      if (!writer) return writer.error();
      if (useReaders()) {
        // Opening the writer has just shown WAL mode: the query goes to a reader.
        releaseWriter();
        continue;
      }
      auto r = (*writer)->Run(&ctx, sql, args, &on_row);
      if (leadingKeyword(sql) == "pragma") refreshMode(**writer);
      releaseWriter();
      return r;
    }
  }

  Result<void> Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto* w : queue_) w->cv.notify_one();
    cv_.notify_all();
    cv_.wait(lk, [&] { return !writer_busy_ && readers_ == idle_readers_.size(); });
    auto writer = std::move(writer_);
    auto readers = std::move(idle_readers_);
    auto ckpt = std::move(checkpointer_);
    readers_ = 0;
    lk.unlock();
    if (ckpt) ckpt->stop();
    Result<void> out;
    for (auto& c : readers) {
      if (auto r = c->Close(); !r && out) out = r;
    }
    if (writer) {
      if (auto r = writer->Close(); !r && out) out = r;
    }
    return out;
  }

 private:
  // The next time a waiter looks at its context: a poll or the deadline.
  static Context::Clock::time_point wakeAt(const Context& ctx) {
    auto wake = Context::Clock::now() + kWaitPoll;
    if (auto d = ctx.Deadline(); d && *d < wake) wake = *d;
    return wake;
  }

  // Takes w out of the queue and returns e. Called under mu_.
  Error drop(pendingWrite* w, Error e) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), w));
    return e;
  }

  // Runs every queued write as the writer's holder and wakes their callers.
  // Called under mu_ (held by lk) with the writer free; returns with it held.
  void lead(std::unique_lock<std::mutex>& lk) {
    writer_busy_ = true;
    std::vector<pendingWrite*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    for (auto* w : batch) w->taken = true;
    lk.unlock();
    runWrites(batch);
    lk.lock();
    for (auto* w : batch) {
      w->done = true;
      w->cv.notify_one();
    }
    freeWriter();
  }

  // Applies a batch in its order: runs of plain writes together under one
  // commit, everything else alone.
  void runWrites(const std::vector<pendingWrite*>& batch) {
    auto c = openWriter();
    if (!c) {
      for (auto* w : batch) settle(w, c.error());
      return;
    }
    SQLiteConn& conn = **c;
    for (size_t i = 0; i < batch.size();) {
      size_t j = i;
      // A transaction opened by a caller's own statements rules batching out.
      if (!conn.InTransaction()) {
        while (j < batch.size() && isPlainWrite(batch[j]->sql)) ++j;
      }
      if (j - i > 1) {
        groupCommit(conn, std::span(batch).subspan(i, j - i));
        i = j;
      } else {
        runAlone(conn, batch[i]);
        ++i;
      }
    }
  }

  // Runs one write in autocommit, as though nobody else were waiting.
  void runAlone(SQLiteConn& conn, pendingWrite* w) {
    if (auto e = w->ctx.Err()) return settle(w, *e);
    settle(w, conn.Run(&w->ctx, w->sql, w->args, nullptr));
    if (leadingKeyword(w->sql) == "pragma") refreshMode(conn);
  }

  // Applies plain writes inside one transaction, each under its own
  // savepoint so that a failure undoes only its statement, and commits once.
  // Every write gets its own error, or the commit's outcome.
  void groupCommit(SQLiteConn& conn, std::span<pendingWrite* const> writes) {
    for (;;) {
      std::vector<pendingWrite*> live;
      for (auto* w : writes) {
        if (!w->settled) live.push_back(w);
      }
      if (live.empty()) return;
      if (live.size() == 1) return runAlone(conn, live[0]);
      if (auto r = conn.Run(nullptr, kBegin, {}, nullptr); !r) {
        for (auto* w : live) settle(w, r.error());
        return;
      }
      std::vector<pendingWrite*> applied;
      bool lost = false;
      for (auto* w : live) {
        if (auto e = w->ctx.Err()) {
          settle(w, *e);
          continue;
        }
        auto r = conn.Run(nullptr, kSavepoint, {}, nullptr);
        if (r) r = conn.Run(&w->ctx, w->sql, w->args, nullptr);
        if (r) {
          (void)conn.Run(nullptr, kRelease, {}, nullptr);
          applied.push_back(w);
          continue;
        }
        settle(w, r.error());
        if (conn.InTransaction() && conn.Run(nullptr, kRollbackTo, {}, nullptr) &&
            conn.Run(nullptr, kRelease, {}, nullptr)) {
          continue;
        }
        // The failure took the whole transaction with it: the writes applied
        // so far are undone and go again in a new one.
        if (conn.InTransaction()) (void)conn.Run(nullptr, kRollback, {}, nullptr);
        lost = true;
        break;
      }
      if (lost) continue;
      auto r = conn.Run(nullptr, kCommit, {}, nullptr);
      if (!r && conn.InTransaction()) (void)conn.Run(nullptr, kRollback, {}, nullptr);
      for (auto* w : applied) settle(w, r);
      return;
    }
  }

  static void settle(pendingWrite* w, Result<void> r) {
    w->result = std::move(r);
    w->settled = true;
  }

  // Waits under ctx until the writer is free and takes it, opening it on
  // first use.
  Result<SQLiteConn*> acquireWriter(const Context& ctx) {
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return ClosedError();
        if (auto e = ctx.Err()) return *e;
        if (!writer_busy_) break;
        cv_.wait_until(lk, wakeAt(ctx));
      }
      writer_busy_ = true;
    }
    auto c = openWriter();
    if (!c) releaseWriter();
    return c;
  }

  void releaseWriter() {
    std::lock_guard lk(mu_);
    freeWriter();
  }

  // Marks the writer free and wakes whoever may take it next. Called under mu_.
  void freeWriter() {
    writer_busy_ = false;
    if (!queue_.empty()) queue_.front()->cv.notify_one();
    cv_.notify_all();
  }

  // The writer, opened on first use and then asked for its journal mode; a
  // failed opening is retried by the next use. Called by the writer's holder.
  Result<SQLiteConn*> openWriter() {
    if (!writer_) {
      auto c = SQLiteConn::Open(path_, false);
      if (!c) return c.error();
      writer_ = std::move(*c);
      refreshMode(*writer_);
    }
    return writer_.get();
  }

  // Reads the writer's journal and locking modes: queries get read-only
  // connections of their own, and checkpoints a thread of their own, only in
  // WAL mode with shared locking.
  void refreshMode(SQLiteConn& writer) {
    auto journal = writer.QueryText(kJournalMode);
    auto locking = writer.QueryText(kLockingMode);
    const bool wal = journal && lower(*journal) == "wal" && locking && lower(*locking) != "exclusive";
    if (wal) waitWhenBusy(writer);
    if (wal && !checkpointer_) offloadCheckpoints(writer);
    std::vector<std::unique_ptr<SQLiteConn>> stale;
    {
      std::lock_guard lk(mu_);
      wal_ = wal;
      if (!wal_) {
        stale = std::move(idle_readers_);
        readers_ -= stale.size();
        idle_readers_.clear();
      }
    }
    for (auto& c : stale) (void)c->Close();
  }

  // Gives conn the busy timeout of WAL mode unless it has one.
  static void waitWhenBusy(SQLiteConn& conn) {
    if (auto t = conn.QueryText(kBusyTimeout); t && *t == "0") (void)conn.Run(nullptr, kWALBusyTimeout, {}, nullptr);
  }

  // Moves the automatic checkpoints of the writer, at the size configured
  // for them, to a checkpointer; nothing changes when they are turned off.
  // Called by the writer's holder.
  void offloadCheckpoints(SQLiteConn& writer) {
    auto frames = writer.QueryText(kAutoCheckpoint);
    auto sync = writer.QueryText(kSynchronous);
    int threshold = 0;
    if (frames) std::from_chars(frames->data(), frames->data() + frames->size(), threshold);
    if (threshold <= 0 || !sync) return;
    // The checkpointer flushes the files as the writer would have.
    auto ckpt = std::make_shared<checkpointer>(SQLitePath{path_.file, {"synchronous=" + *sync}, path_.vfs});
    writer.OnWALCommit([ckpt, threshold, &writer](int frames) {
      if (frames >= threshold) ckpt->wake();
      if (frames >= kCheckpointLag * threshold) (void)writer.CheckpointPassive();
    });
    std::lock_guard lk(mu_);
    checkpointer_ = std::move(ckpt);
  }

  bool useReaders() {
    std::lock_guard lk(mu_);
    return wal_ && !readers_failed_;
  }

  // A read-only connection for a query, waiting under ctx while all are busy;
  // null when queries run on the writer (not in WAL mode, mode not known yet,
  // or no reader can be opened).
  Result<SQLiteConn*> acquireReader(const Context& ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return ClosedError();
      if (auto e = ctx.Err()) return *e;
      if (!wal_ || readers_failed_) return nullptr;
      if (!idle_readers_.empty()) {
        auto c = std::move(idle_readers_.back());
        idle_readers_.pop_back();
        return c.release();
      }
      if (readers_ < kMaxReaders) break;
      cv_.wait_until(lk, wakeAt(ctx));
    }
    ++readers_;
    lk.unlock();
    auto c = SQLiteConn::Open(path_, true);
    if (c) waitWhenBusy(**c);
    lk.lock();
    if (!c) {
      // Queries fall back to the writer, as in the other journal modes.
      --readers_;
      readers_failed_ = true;
      cv_.notify_all();
      return nullptr;
    }
    return c->release();
  }

  void releaseReader(SQLiteConn* raw) {
    std::unique_ptr<SQLiteConn> c(raw);
    std::unique_lock lk(mu_);
    if (!wal_ && !closed_) {
      --readers_;
      lk.unlock();
      (void)c->Close();
      lk.lock();
    } else {
      idle_readers_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  const SQLitePath path_;
  std::mutex mu_;
  std::condition_variable cv_;         // the writer or a reader came free, or Close began
  std::deque<pendingWrite*> queue_;    // writes waiting for the writer, oldest first
  bool writer_busy_ = false;           // a caller holds the writer
  bool closed_ = false;                // Close has begun
  bool wal_ = false;                   // queries may use read-only connections
  bool readers_failed_ = false;        // a read-only connection could not be opened
  size_t readers_ = 0;                 // read-only connections open or opening, idle ones included
  std::vector<std::unique_ptr<SQLiteConn>> idle_readers_;
  std::unique_ptr<SQLiteConn> writer_;  // touched only by the writer's holder, or by Close
  std::shared_ptr<checkpointer> checkpointer_;  // set by the writer's holder in WAL mode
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
