#pragma once

#include "internal/receiver/base/error.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace tarnwick {

// A cancellation context: an optional deadline and a cancel flag, inherited by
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
  // A derived context with a cancel flag of its own.
  Context WithCancel() const;

  // Cancels this context and everything derived from it.
  void Cancel() const;

  // The deadline in force, if any (the earliest along the chain).
  std::optional<Clock::time_point> Deadline() const;

  // None while the context is live; otherwise "context canceled"
  // (kCancelled) or "context deadline exceeded" (kDeadlineExceeded).
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::optional<Clock::time_point> deadline;
    mutable std::atomic<bool> cancelled{false};
  };
  explicit Context(std::shared_ptr<const State> s) : state_(std::move(s)) {}

  std::shared_ptr<const State> state_;
};

// The errors a context reports, for comparisons in tests and callers.
Error CancelledError();
Error DeadlineExceededError();

}  // namespace tarnwick
