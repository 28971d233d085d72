/*
 * Limits how many coroutines hold a slot at once and queues the others in order of arrival until
 * their deadlines. Each Enter that returns true needs one Leave, which hands the slot to the first
 * waiter or adds it to free_.
 */
#include "internal/receiver/server/slow_lane.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::server {

namespace asio = boost::asio;

asio::awaitable<bool> SlowLane::Enter(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && line_.empty()) {
      --free_;
      co_return true;
    }
    w = std::make_shared<Waiter>(std::move(ex), deadline);
    w->place = line_.insert(line_.end(), w);
  }
  // Ends at the deadline, or earlier when Leave cancels it.
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // The flag decides, not the timer's result: the deadline may pass just as Leave admits the
  // waiter, whose place is then already gone from the line.
  if (w->admitted) co_return true;
  line_.erase(w->place);
  co_return false;
}

void SlowLane::Leave() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (line_.empty()) {
      ++free_;
      return;
    }
    next = std::move(line_.front());
    line_.pop_front();
    // free_ stays unchanged, so no newcomer can take the slot first.
    next->admitted = true;
  }
  // The timer belongs to the waiter's executor (its connection's I/O thread).
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

size_t SlowLane::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

void SlowLane::Clear() {
  std::lock_guard lock(mu_);
  line_.clear();
}

}  // namespace tarnwick::server
