#include "internal/receiver/db/sqlite_pool.hpp"

#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/db/sqlite_checkpointer.hpp"
#include "internal/receiver/db/sqlite_conn.hpp"
#include "internal/receiver/db/sqlite_group_commit.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::db {
namespace {

// The most read-only connections that run queries beside the writer in WAL mode.
constexpr size_t kMaxReaders = 4;

constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
constexpr std::string_view kLockingMode = "PRAGMA locking_mode";
constexpr std::string_view kAutoCheckpoint = "PRAGMA wal_autocheckpoint";
constexpr std::string_view kSynchronous = "PRAGMA synchronous";
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout";
// How far the write-ahead log may outgrow its checkpoint size before the
// writer checkpoints by itself. Under steady writes no pass of the
// checkpointer copies the whole log (the writer adds frames while a pass
// flushes the files), and only a checkpoint that does lets the log start
// again from its beginning; the writer's waits for its two flushes, about a
// millisecond, are the one stall a single client meets. At 16 sizes rather
// than 8 it meets half as many (one webhook client's p99 in WAL: 0.7-0.8 ms
// against 1.2-1.5 ms, at the same events/s; 16 and 64 clients alike). At the
// default size the log then peaks at 16,000 frames, about 63 MiB, within the
// 64 MiB it is cut back to.
constexpr int kCheckpointLag = 16;

// The result of a write whose leader gave up in the middle of its batch.
Error abandonedError() { return Error(ErrorKind::kInternal, "sql: the write was abandoned"); }

// The pool behind OpenSQLitePool: one writer connection and, while the
// database is in WAL mode, up to kMaxReaders read-only connections for
// queries. Writes queue for the writer; whoever finds it free leads: it takes
// every queued write and applies them (group commit when several are plain
// writes), then wakes each caller with its own result. Connections are handed
// out as leases that give them back on every way out.
class SQLitePool final : public Pool {
 public:
  explicit SQLitePool(SQLitePath path) : path_(std::move(path)) { idle_readers_.reserve(kMaxReaders); }
  ~SQLitePool() override { (void)Close(); }

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    std::unique_lock lk(mu_);
    PendingWrite w(ctx, sql, args);
    queue_.push_back(&w);
    for (;;) {
      if (w.done) return std::move(w.result);
      if (w.taken) {
        // The outcome no longer depends on the context; the leader signals it.
        w.cv.wait(lk, [&] { return w.done; });
        continue;
      }
      if (closed_) return drop(&w, ClosedError());
      if (auto e = ctx.Err()) return drop(&w, *e);
      if (!writer_busy_) {
        lead(lk);
        continue;
      }
      WaitUnder(ctx, w.cv, lk, [&] { return w.taken || closed_ || !writer_busy_; });
    }
  }

  // In WAL with synchronous NORMAL or OFF a commit only appends to the log;
  // the writer must be open, free and wanted by nobody, and a lock held by
  // another process ends the try at once instead of waiting for it.
  std::optional<Result<void>> ExecNow(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    {
      std::lock_guard lk(mu_);
      // A log grown to the size at which the writer checkpoints by itself
      // (which waits for the disk) leaves that to a write that may wait.
      if (closed_ || writer_busy_ || !queue_.empty() || !writes_at_once_.load(std::memory_order_relaxed) || !writer_ ||
          log_frames_.load(std::memory_order_relaxed) >= at_once_frames_ || !IsPlainWrite(sql)) {
        return std::nullopt;
      }
      writer_busy_ = true;
    }
    // The writer comes free however the write ends.
    struct Free {
      SQLitePool& pool;
      ~Free() {
        pool.writer_->WaitWhenBusy(true);
        pool.writing_at_once_ = false;
        std::lock_guard lk(pool.mu_);
        pool.freeWriter();
      }
    } free_writer{*this};
    std::optional<Result<void>> r;
    if (writer_->InTransaction()) {
      r = std::nullopt;  // a caller's own transaction: its writes go the way of Exec
    } else {
      writer_->WaitWhenBusy(false);
      writing_at_once_ = true;
      r = writer_->Run(&ctx, sql, args, nullptr);
      // Locked by another process: nothing was written.
      if (!*r && (r->error().code() & 0xff) == SQLITE_BUSY) r = std::nullopt;
    }
    if (r) ProcessMetrics().ObserveWriteBatch(1);
    return r;
  }

  // Asked for every webhook event: no lock for it.
  bool MayExecNow() override { return writes_at_once_.load(std::memory_order_relaxed); }

  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFunc& on_row) override {
    for (;;) {
      auto reader = acquireReader(ctx);
      if (!reader) return reader.error();
      if (*reader) return (*reader)->Run(&ctx, sql, args, &on_row);
      auto writer = acquireWriter(ctx);
      if (!writer) return writer.error();
      // Opening the writer has just shown WAL mode: the query goes to a reader.
      if (useReaders()) continue;
      auto r = (*writer)->Run(&ctx, sql, args, &on_row);
      if (LeadingKeyword(sql) == "pragma") refreshMode(**writer);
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
    if (ckpt) ckpt->Stop();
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
  // The writer, held by one caller: it comes free when the lease goes.
  class WriterLease {
   public:
    explicit WriterLease(SQLitePool* pool) : pool_(pool) {}
    WriterLease(WriterLease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(o.conn_) {}
    WriterLease& operator=(WriterLease&&) = delete;
    ~WriterLease() {
      if (pool_) pool_->releaseWriter();
    }

    void Bind(SQLiteConn* conn) { conn_ = conn; }
    SQLiteConn& operator*() const { return *conn_; }
    SQLiteConn* operator->() const { return conn_; }

   private:
    SQLitePool* pool_;
    SQLiteConn* conn_ = nullptr;
  };

  // A read-only connection, or only its place among the kMaxReaders while it
  // opens: both go back to the pool when the lease goes. An empty lease
  // (false) sends the query to the writer.
  class ReaderLease {
   public:
    ReaderLease() = default;
    ReaderLease(SQLitePool* pool, std::unique_ptr<SQLiteConn> conn) : pool_(pool), conn_(std::move(conn)) {}
    ReaderLease(ReaderLease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    ReaderLease& operator=(ReaderLease&&) = delete;
    ~ReaderLease() {
      if (pool_) pool_->releaseReader(std::move(conn_));
    }

    void Bind(std::unique_ptr<SQLiteConn> conn) { conn_ = std::move(conn); }
    explicit operator bool() const { return conn_ != nullptr; }
    SQLiteConn* operator->() const { return conn_.get(); }

   private:
    SQLitePool* pool_ = nullptr;
    std::unique_ptr<SQLiteConn> conn_;
  };

  // Takes w out of the queue and returns e; the writer, if free, goes to the
  // next in line. Called under mu_.
  Error drop(PendingWrite* w, Error e) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), w));
    if (!writer_busy_ && !queue_.empty()) queue_.front()->cv.notify_one();
    return e;
  }

  // Runs every queued write as the writer's holder and wakes their callers.
  // Called under mu_ (held by lk) with the writer free; returns with it held.
  void lead(std::unique_lock<std::mutex>& lk) {
    std::vector<PendingWrite*> batch;
    batch.swap(queue_);
    writer_busy_ = true;
    for (auto* w : batch) w->taken = true;
    // Every caller of the batch hears back, and the writer comes free, however the run ends.
    struct Finish {
      SQLitePool& pool;
      std::unique_lock<std::mutex>& lk;
      const std::vector<PendingWrite*>& batch;
      ~Finish() {
        if (!lk.owns_lock()) lk.lock();
        for (auto* w : batch) {
          if (!w->settled) SettleWrite(w, abandonedError());
          w->done = true;
          w->cv.notify_one();
        }
        pool.freeWriter();
      }
    } finish{*this, lk, batch};
    lk.unlock();
    runWrites(batch);
  }

  // Applies a batch on the writer, opening it first when needed.
  void runWrites(std::span<PendingWrite* const> batch) {
    ProcessMetrics().ObserveWriteBatch(batch.size());
    auto c = openWriter();
    if (!c) {
      for (auto* w : batch) SettleWrite(w, c.error());
      return;
    }
    ApplyWrites(**c, batch, [this](SQLiteConn& conn) { refreshMode(conn); });
  }

  // Waits under ctx until the writer is free and takes it, opening it on
  // first use.
  Result<WriterLease> acquireWriter(const Context& ctx) {
    {
      std::unique_lock lk(mu_);
      WaitUnder(ctx, cv_, lk, [&] { return closed_ || !writer_busy_; });
      if (closed_) return ClosedError();
      if (auto e = ctx.Err()) return *e;
      writer_busy_ = true;
    }
    WriterLease lease(this);
    auto c = openWriter();
    if (!c) return c.error();
    lease.Bind(*c);
    return lease;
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
    const bool wal = journal && AsciiIEquals(*journal, "wal") && locking && !AsciiIEquals(*locking, "exclusive");
    auto sync = writer.QueryText(kSynchronous);
    auto busy_timeout = writer.QueryText(kBusyTimeout);
    // 0 is OFF and 1 NORMAL: in WAL neither waits for the disk at a commit.
    // A busy_timeout of the path replaces the connection's own busy handler,
    // which alone can be told not to wait.
    const bool at_once = wal && sync && (*sync == "0" || *sync == "1") && busy_timeout && *busy_timeout == "0";
    if (wal && !checkpointer_ && sync) offloadCheckpoints(writer, *sync);
    std::vector<std::unique_ptr<SQLiteConn>> stale;
    {
      std::lock_guard lk(mu_);
      wal_ = wal;
      // Without a checkpointer the engine checkpoints inside the commit.
      writes_at_once_.store(at_once && checkpointer_, std::memory_order_relaxed);
      if (!wal_) {
        stale.swap(idle_readers_);
        readers_ -= stale.size();
        idle_readers_.reserve(kMaxReaders);
      }
    }
    for (auto& c : stale) (void)c->Close();
  }

  // Moves the automatic checkpoints of the writer, at the size configured
  // for them, to a checkpointer; nothing changes when they are turned off.
  // Called by the writer's holder.
  void offloadCheckpoints(SQLiteConn& writer, const std::string& sync) {
    auto frames = writer.QueryText(kAutoCheckpoint);
    int threshold = 0;
    if (frames) std::from_chars(frames->data(), frames->data() + frames->size(), threshold);
    if (threshold <= 0) return;
    // The checkpointer flushes the files as the writer would have.
    auto ckpt = std::make_shared<SQLiteCheckpointer>(
        SQLitePath{.file = path_.file, .fs_file = path_.fs_file, .pragmas = {"synchronous=" + sync}, .vfs = path_.vfs});
    writer.OnWALCommit([this, ckpt, pacing = CheckpointPacing(threshold), threshold, &writer](int frames) mutable {
      log_frames_.store(frames, std::memory_order_relaxed);
      if (pacing.AfterCommit(frames)) ckpt->Wake();
      if (frames >= kCheckpointLag * threshold && !writing_at_once_) (void)writer.CheckpointPassive();
    });
    std::lock_guard lk(mu_);
    checkpointer_ = std::move(ckpt);
    at_once_frames_ = kCheckpointLag * threshold;
  }

  bool useReaders() {
    std::lock_guard lk(mu_);
    return wal_ && !readers_failed_;
  }

  // A read-only connection for a query, waiting under ctx while all are busy;
  // an empty lease when queries run on the writer (not in WAL mode, mode not
  // known yet, or no reader can be opened).
  Result<ReaderLease> acquireReader(const Context& ctx) {
    std::unique_lock lk(mu_);
    WaitUnder(ctx, cv_, lk, [&] {
      return closed_ || !wal_ || readers_failed_ || !idle_readers_.empty() || readers_ < kMaxReaders;
    });
    if (closed_) return ClosedError();
    if (auto e = ctx.Err()) return *e;
    if (!wal_ || readers_failed_) return ReaderLease();
    if (!idle_readers_.empty()) {
      auto c = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return ReaderLease(this, std::move(c));
    }
    // A place among the readers, given back unless a connection fills it.
    ++readers_;
    ReaderLease lease(this, nullptr);
    lk.unlock();
    auto c = SQLiteConn::Open(path_, true);
    if (!c) {
      // Queries fall back to the writer, as in the other journal modes.
      {
        std::lock_guard failed(mu_);
        readers_failed_ = true;
      }
      return ReaderLease();
    }
    lease.Bind(std::move(*c));
    return lease;
  }

  // Takes back a read-only connection, or the place of one that never
  // opened; outside WAL mode the connection is closed.
  void releaseReader(std::unique_ptr<SQLiteConn> c) {
    std::unique_lock lk(mu_);
    if (!c) {
      --readers_;
    } else if (!wal_ && !closed_) {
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
  std::condition_variable_any cv_;     // the writer or a reader came free, or Close began
  std::vector<PendingWrite*> queue_;   // writes waiting for the writer, oldest first
  bool writer_busy_ = false;           // a caller holds the writer
  bool closed_ = false;                // Close has begun
  bool wal_ = false;                   // queries may use read-only connections
  // Set under mu_: WAL, commits wait for no disk flush nor checkpoint, and a
  // lock need not be waited for. Atomic, as MayExecNow reads it without mu_.
  std::atomic<bool> writes_at_once_{false};
  int at_once_frames_ = 0;             // the log's frames from which writes no longer go at once
  bool writing_at_once_ = false;       // the writer's holder runs ExecNow's write
  std::atomic<int> log_frames_{0};     // in the log after the last commit
  bool readers_failed_ = false;        // a read-only connection could not be opened
  size_t readers_ = 0;                 // read-only connections open or opening, idle ones included
  std::vector<std::unique_ptr<SQLiteConn>> idle_readers_;
  std::unique_ptr<SQLiteConn> writer_;  // touched only by the writer's holder, or by Close
  std::shared_ptr<SQLiteCheckpointer> checkpointer_;  // set by the writer's holder in WAL mode
};

}  // namespace

Result<std::unique_ptr<Pool>> OpenSQLitePool(std::string_view path) {
  auto p = ParseSQLitePath(path);
  if (!p) return p.error();
  return std::unique_ptr<Pool>(std::make_unique<SQLitePool>(std::move(*p)));
}

}  // namespace tarnwick::db
