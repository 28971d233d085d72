#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::server {

// Turns for the connections whose request head has grown past the usual
// size: at most `slots` of them read at a time, the others wait in order of
// arrival without a read under way. Thousands of large heads sent together
// (a slow-header attack) then cannot fill the I/O threads' queue ahead of
// ordinary requests, whose few steps each take a turn of that queue.
// Thread-safe.
class SlowLane {
 public:
  explicit SlowLane(size_t slots) : free_(slots) {}
  SlowLane(const SlowLane&) = delete;
  SlowLane& operator=(const SlowLane&) = delete;

  // Waits, on ex, for a turn until deadline; false when the deadline came
  // first. After true, Leave gives the turn to the next in line.
  boost::asio::awaitable<bool> Enter(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline);
  void Leave();

  // A turn taken, given back when it ends (or is replaced).
  class Turn {
   public:
    Turn() = default;
    explicit Turn(SlowLane& lane) : lane_(&lane) {}
    Turn(Turn&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        if (lane_) lane_->Leave();
        lane_ = std::exchange(o.lane_, nullptr);
      }
      return *this;
    }
    ~Turn() {
      if (lane_) lane_->Leave();
    }

   private:
    SlowLane* lane_ = nullptr;
  };

  // The connections waiting for a turn.
  size_t Waiting() const;

  // Forgets the waiters, whose timers belong to their I/O context: for the
  // server's end, once its I/O threads have stopped and before that context
  // goes. Turns still held may be given back afterwards.
  void Clear();

 private:
  struct Waiter {
    Waiter(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline) : timer(ex, deadline) {}
    boost::asio::steady_timer timer;  // expires at the deadline; cancelled by the turn
    bool admitted = false;            // guarded by mu_
    std::list<std::shared_ptr<Waiter>>::iterator place;  // in line_ until admitted
  };

  mutable std::mutex mu_;
  size_t free_;
  std::list<std::shared_ptr<Waiter>> line_;
};

}  // namespace tarnwick::server
