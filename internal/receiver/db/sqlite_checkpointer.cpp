#include "internal/receiver/db/sqlite_checkpointer.hpp"

#include "internal/receiver/db/sqlite_conn.hpp"

#include <algorithm>
#include <memory>

namespace tarnwick::db {
namespace {

// The share of the checkpoint size after which the checkpointer is woken
// again. Woken at every commit, it kept flushing the files without pause
// under steady writes, thousands of passes a second, and the writer's appends
// beside those flushes were slower (one webhook client in WAL: 9,100-9,600
// events/s then, 10,600-11,100 with this share; 16 and 64 clients alike).
constexpr int kPassShare = 16;

}  // namespace

CheckpointPacing::CheckpointPacing(int size)
    : size_(size), step_(std::max(1, size / kPassShare)), next_(size) {}

bool CheckpointPacing::AfterCommit(int frames) {
  // Fewer frames than after the last commit: the log started again.
  if (frames < last_) next_ = size_;
  last_ = frames;
  if (frames < next_) return false;
  next_ = frames + step_;
  return true;
}

// The thread may enter loop() at once, so the members it uses must be declared before thread_.
SQLiteCheckpointer::SQLiteCheckpointer(SQLitePath path) : path_(std::move(path)), thread_([this] { loop(); }) {}

SQLiteCheckpointer::~SQLiteCheckpointer() { Stop(); }

void SQLiteCheckpointer::Wake() {
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_one();
}

void SQLiteCheckpointer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void SQLiteCheckpointer::loop() {
  std::unique_ptr<SQLiteConn> conn;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return pending_ || stopping_; });
      if (stopping_) break;
      // Cleared before the work, so a wake during a checkpoint causes another pass.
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

}  // namespace tarnwick::db
