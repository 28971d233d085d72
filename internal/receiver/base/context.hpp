#pragma once

#include "internal/receiver/base/error.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace tarnwick {

// A cancellation context: an optional deadline and a stop source, inherited by
// derived contexts. Cheap to copy; all copies share the same state. Thread-safe:
// Cancel and Err may be called from any thread at any time.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A derived context that ends at the earlier of the parent's deadline and
  // now + timeout, and is cancelled with its parent.
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  // A derived context that can be cancelled on its own.
  Context WithCancel() const;

  // Cancels this context and everything derived from it; the stop tokens of
  // all of them fire before Cancel returns.
  void Cancel() const;

  // The deadline in force, if any (the earliest along the chain).
  std::optional<Clock::time_point> Deadline() const;

  // A token that fires when this context or one it derives from is
  // cancelled; a passing deadline does not fire it (see Deadline).
  std::stop_token StopToken() const;

  // None while the context is live; otherwise "context canceled"
  // (kCancelled) or "context deadline exceeded" (kDeadlineExceeded).
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

 private:
  struct State;
  explicit Context(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const State> state_;
};

// Waits on cv, with lock held on entry and on return, until pred holds or
// ctx is cancelled or its deadline passes, whichever comes first; returns
// pred's last value. No polling: the wait wakes the moment ctx ends.
template <class Lock, class Pred>
bool WaitUnder(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
  std::stop_token token = ctx.StopToken();
  if (auto deadline = ctx.Deadline()) return cv.wait_until(lock, token, *deadline, std::move(pred));
  return cv.wait(lock, token, std::move(pred));
}

// The errors a context reports, for comparisons in tests and callers.
Error CancelledError();
Error DeadlineExceededError();

}  // namespace tarnwick
