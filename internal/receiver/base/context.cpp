#include "internal/receiver/base/context.hpp"

namespace tarnwick {

Error CancelledError() { return Error(ErrorKind::kCancelled, "context canceled"); }
Error DeadlineExceededError() { return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  auto inherited = Deadline();
  s->deadline = inherited && *inherited < deadline ? *inherited : deadline;
  return Context(std::move(s));
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = Deadline();
  return Context(std::move(s));
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  // Derived states copy the earliest deadline when they are made.
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return CancelledError();
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return DeadlineExceededError();
  return std::nullopt;
}

}  // namespace tarnwick
