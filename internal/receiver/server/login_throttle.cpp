#include "internal/receiver/server/login_throttle.hpp"

#include <utility>

namespace tarnwick::server {

LoginThrottle::LoginThrottle(LoginLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

LoginThrottle::Clock::duration LoginThrottle::Refused(std::string_view addr) const {
  const auto now = now_();
  if (now.time_since_epoch().count() >= refusing_until_.load(std::memory_order_acquire)) {
    return Clock::duration::zero();
  }
  std::lock_guard lock(mu_);
  auto it = by_addr_.find(addr);
  if (it == by_addr_.end() || it->second->failures < limits_.max_failures) return Clock::duration::zero();
  auto end = it->second->window_start + limits_.window;
  return now < end ? end - now : Clock::duration::zero();
}

bool LoginThrottle::Fail(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto it = by_addr_.find(addr);
  Entry* entry = nullptr;
  bool first = true;
  if (it == by_addr_.end()) {
    if (lru_.size() >= limits_.max_addresses && !lru_.empty()) {
      by_addr_.erase(lru_.back().addr);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(addr), now, 1});
    by_addr_.emplace(lru_.front().addr, lru_.begin());
    entry = &lru_.front();
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
    entry = &*it->second;
    if (now >= entry->window_start + limits_.window) {
      entry->window_start = now;
      entry->failures = 1;
    } else {
      ++entry->failures;
      first = false;
    }
  }
  if (entry->failures >= limits_.max_failures) {
    const auto until = (entry->window_start + limits_.window).time_since_epoch().count();
    if (until > refusing_until_.load(std::memory_order_relaxed)) {
      refusing_until_.store(until, std::memory_order_release);
    }
  }
  return first;
}

size_t LoginThrottle::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace tarnwick::server
