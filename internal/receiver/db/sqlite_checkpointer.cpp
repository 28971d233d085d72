/*
 * Runs passive checkpoints on a background thread with its own connection, opened at the first
 * wake. Wakes that arrive before the thread looks merge into one pass.
 */
#include "internal/receiver/db/sqlite_checkpointer.hpp"

#include "internal/receiver/db/sqlite_conn.hpp"

#include <memory>

namespace tarnwick::db {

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
