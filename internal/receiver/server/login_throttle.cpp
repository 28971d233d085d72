#include "internal/receiver/server/login_throttle.hpp"

#include <utility>

namespace tarnwick::server {

LoginThrottle::LoginThrottle(LoginLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

LoginThrottle::Clock::duration LoginThrottle::Refused(std::string_view addr) const {
  if (at_limit_.load(std::memory_order_acquire) == 0) return Clock::duration::zero();
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second->failures < limits_.max_failures) return Clock::duration::zero();
  auto end = it->second->window_start + limits_.window;
  auto now = now_();
  return now < end ? end - now : Clock::duration::zero();
}

bool LoginThrottle::Fail(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end()) {
    if (lru_.size() >= limits_.max_addresses && !lru_.empty()) {
      if (atLimit(lru_.back())) at_limit_.fetch_sub(1, std::memory_order_release);
      by_addr_.erase(lru_.back().addr);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(addr), now, 1});
    by_addr_.emplace(lru_.front().addr, lru_.begin());
    if (atLimit(lru_.front())) at_limit_.fetch_add(1, std::memory_order_release);
    return true;
  }
  auto entry = it->second;
  lru_.splice(lru_.begin(), lru_, entry);
  bool was_at_limit = atLimit(*entry);
  bool first = now >= entry->window_start + limits_.window;
  if (first) {
    entry->window_start = now;
    entry->failures = 1;
  } else {
    ++entry->failures;
  }
  if (atLimit(*entry) != was_at_limit) {
    if (was_at_limit) {
      at_limit_.fetch_sub(1, std::memory_order_release);
    } else {
      at_limit_.fetch_add(1, std::memory_order_release);
    }
  }
  return first;
}

size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace tarnwick::server
