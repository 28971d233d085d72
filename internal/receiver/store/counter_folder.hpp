#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick::db {
class MySQLConn;
}  // namespace tarnwick::db

namespace tarnwick::store {

// Moves the pending changes of a MySQL database's statistics counters into
// the counters (rollups::FoldMySQL) on a thread of its own, every interval,
// on a connection of its own. Receivers that share the database take turns
// through an advisory lock (GET_LOCK on "tarnwick-counters:<database>"): the
// one that holds it folds, and keeps it while its connection lives; the others
// try again at each interval. A failed fold is logged once, and tried again
// until it works (which is logged too). Start and Stop are called from one
// thread; FoldNow from any.
class CounterFolder {
 public:
  static constexpr std::chrono::milliseconds kInterval{500};

  explicit CounterFolder(db::MySQLConfig cfg);
  ~CounterFolder();
  CounterFolder(const CounterFolder&) = delete;
  CounterFolder& operator=(const CounterFolder&) = delete;

  // Starts the thread, whose first fold comes after one interval.
  void Start();
  // Ends the thread after the fold under way, if any; idempotent.
  void Stop();
  // Folds every pending change now, unless another receiver holds the lock;
  // the number of changes folded. One fold runs at a time.
  Result<int64_t> FoldNow(const Context& ctx);

 private:
  db::MySQLConfig cfg_;
  std::mutex mu_;  // one fold at a time; guards conn_ and held_
  std::unique_ptr<db::MySQLConn> conn_;
  bool held_ = false;  // conn_ holds the lock
  Context ctx_ = Context::Background().WithCancel();
  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::thread thread_;
};

}  // namespace tarnwick::store
