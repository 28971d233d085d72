#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/base/time.hpp"
#include "internal/receiver/store/store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarnwick::store {

// The value of RECEIVER_RETENTION_DAYS: empty or 0 keeps every traversal (0),
// a whole number of days 1 to kMaxRetentionDays gives that number; anything
// else is kInvalidArgument with the message that refuses the start.
inline constexpr int64_t kMaxRetentionDays = 100000;
Result<int64_t> ParseRetentionDays(std::string_view text);

// Deletes a store's traversals last seen more than a number of days ago, on a
// thread of its own: at Start and then every interval, each run logged in one
// line ("Retention: deleted N traversals ..."); a failing run is logged and
// tried again at the next interval. Start and Stop are called from one thread.
class Retention {
 public:
  struct Options {
    int64_t days = 0;
    std::chrono::milliseconds interval = std::chrono::hours(1);
    int64_t batch = 2000;                             // most rows per delete statement and transaction
    std::chrono::milliseconds pause{50};              // least wait between two statements, for ingest
    std::function<Time()> clock = [] { return Time::Now(); };
  };

  // The store must outlive this object.
  Retention(Store& store, Options options);
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Starts the thread, whose first run begins at once.
  void Start();
  // Cancels a running prune and ends the thread; idempotent.
  void Stop();
  // One run under ctx, logged: what the thread does each interval.
  void RunOnce(const Context& ctx);

 private:
  Store& store_;
  Options options_;
  Context ctx_ = Context::Background().WithCancel();
  std::thread thread_;
};

}  // namespace tarnwick::store
