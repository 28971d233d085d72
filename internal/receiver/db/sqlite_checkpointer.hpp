#pragma once

#include "internal/receiver/db/sqlite_path.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::db {

// Runs the checkpoints of a WAL database on a connection and thread of its
// own, so that no commit waits for one: the writer wakes it once the log holds
// as many frames as the engine would have checkpointed at, and then as
// CheckpointPacing (below) says. The connection is
// opened at the first wake; a failed opening or checkpoint is tried again at
// the next. Thread-safe.
class SQLiteCheckpointer {
 public:
  explicit SQLiteCheckpointer(SQLitePath path);
  ~SQLiteCheckpointer();
  SQLiteCheckpointer(const SQLiteCheckpointer&) = delete;
  SQLiteCheckpointer& operator=(const SQLiteCheckpointer&) = delete;

  // Asks for a passive checkpoint soon; wakes that come while one runs fold
  // into one more.
  void Wake();

  // Ends the thread and closes its connection; later wakes do nothing.
  // Idempotent.
  void Stop();

 private:
  void loop();

  const SQLitePath path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// When the writer wakes the checkpointer: once the log holds its checkpoint
// size, then again each time another sixteenth of it has been added, and from
// the full size again once the log has started over. Not thread-safe: the
// writer's holder asks it after each commit.
class CheckpointPacing {
 public:
  // size: the checkpoint size in frames (wal_autocheckpoint), at least 1.
  explicit CheckpointPacing(int size);

  // Whether a commit that left `frames` in the log wakes the checkpointer.
  bool AfterCommit(int frames);

 private:
  int size_;
  int step_;
  int next_;      // the frames that wake it next
  int last_ = 0;  // after the last commit
};

}  // namespace tarnwick::db
