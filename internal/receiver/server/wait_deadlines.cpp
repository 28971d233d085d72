#include "internal/receiver/server/wait_deadlines.hpp"

#include <algorithm>

namespace tarnwick::server {

void WaitDeadlines::Add(Waiter& w) {
  w.expired = false;
  waiting_.push_back(w);
  if (!armed_ || w.deadline < armed_at_) arm(w.deadline);
}

void WaitDeadlines::arm(Clock::time_point at) {
  armed_ = true;
  armed_at_ = at;
  // Moving the expiry cancels a wait still pending for the old one, whose
  // handler then sees operation_aborted and leaves the state alone.
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    armed_ = false;
    expire();
  });
}

void WaitDeadlines::expire() {
  auto now = Clock::now();
  int closed = 0;
  bool any = false;
  Clock::time_point next = Clock::time_point::max();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Waiter& w = *it++;
    if (w.deadline > now) {
      any = true;
      next = std::min(next, w.deadline);
    } else if (closed == kClosesPerTurn) {
      // Due as well: the next turn closes it.
      any = true;
      next = now;
    } else {
      w.unlink();
      w.expired = true;
      boost::system::error_code ignored;
      w.socket->close(ignored);
      ++closed;
    }
  }
  if (any) arm(next);
}

}  // namespace tarnwick::server
