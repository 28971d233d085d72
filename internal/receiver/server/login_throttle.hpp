#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::server {

// How many failed logins an address may make, within how long, and how many
// addresses are remembered.
struct LoginLimits {
  int max_failures = 10;
  std::chrono::steady_clock::duration window = std::chrono::minutes(5);
  size_t max_addresses = 10000;
};

// Counts failed admin logins per client address in fixed windows: once an
// address has failed max_failures times within a window (which begins at
// its first failure), it is refused until the window ends. The table holds
// at most max_addresses addresses, the least recently failing dropped first.
// Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginLimits limits = {}, std::function<Clock::time_point()> now = &Clock::now);

  // How long addr is still refused; zero when it may try.
  Clock::duration Refused(std::string_view addr) const;
  // Records a failed login from addr; true when it is the first of its window.
  bool Fail(std::string_view addr);

  // The addresses the table holds.
  size_t Size() const;

 private:
  struct Entry {
    std::string addr;
    Clock::time_point window_start;
    int failures = 0;
  };

  const LoginLimits limits_;
  const std::function<Clock::time_point()> now_;
  // The latest end of a window in which an address reached its limit (a
  // count of the clock's ticks), written under mu_: until then Refused looks
  // the address up, afterwards it answers without the lock, which every
  // admin request would otherwise take.
  std::atomic<Clock::rep> refusing_until_{std::numeric_limits<Clock::rep>::min()};
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // the most recent failure first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_addr_;  // keys view lru_'s strings
};

}  // namespace tarnwick::server
