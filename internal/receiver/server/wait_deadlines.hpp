#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>

namespace tarnwick::server {

// The deadlines of the connections of one I/O thread that wait for bytes
// to read, served by one timer. A connection waiting between kept-alive
// requests would otherwise arm a timer of its own for every wait and cancel
// it when the next request comes, which took a turn of the thread's queue
// for the cancelled timer's handler each time.
//
// The timer is armed at the earliest deadline known when it is armed: a
// waiter that leaves early does not move it, so it may fire with nothing
// due, and is then armed at the earliest deadline left. A waiter whose
// deadline has passed has its socket closed, which ends its wait with an
// error (operation_aborted on Linux), and is marked expired. One turn
// closes at most kClosesPerTurn sockets; the rest follow in the next turn
// of the queue, after the work already waiting there.
//
// Used only on the thread that runs the timer's I/O context; not
// thread-safe. The timer's handler uses the object, so the context must not
// run again once the object is destroyed (a handler left pending is then
// destroyed with the context, never run).
class WaitDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One wait: its owner sets socket once and deadline before each Add.
  struct Waiter
      : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    Clock::time_point deadline;
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool expired = false;  // the deadline passed and the socket was closed
  };

  static constexpr int kClosesPerTurn = 256;

  explicit WaitDeadlines(boost::asio::io_context& ioc) : timer_(ioc) {}
  // Leaves every waiter unlinked: a waiter may outlive the list.
  ~WaitDeadlines() { waiting_.clear(); }
  WaitDeadlines(const WaitDeadlines&) = delete;
  WaitDeadlines& operator=(const WaitDeadlines&) = delete;

  void Add(Waiter& w);
  // Ends a wait that is no longer needed; nothing when it is not waiting.
  static void Remove(Waiter& w) { w.unlink(); }

 private:
  void arm(Clock::time_point at);
  void expire();

  boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>> waiting_;
  boost::asio::steady_timer timer_;
  // The timer was last armed at armed_at_ and has not fired since. (A fire
  // already queued when the timer is armed again still runs, with success:
  // it scans once more, which closes nothing before its deadline.)
  bool armed_ = false;
  Clock::time_point armed_at_;
};

}  // namespace tarnwick::server
