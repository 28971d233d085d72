#include "internal/receiver/base/context.hpp"

namespace tarnwick {

// The shared state of a context and its copies. A derived state's source is
// stopped by a callback on its parent's token, so cancellation flows down
// the chain and never up.
struct Context::State {
  // Stops target when the token it is registered on fires.
  struct ForwardStop {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  mutable std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::optional<std::stop_callback<ForwardStop>> link;  // on the parent's token
};

Error CancelledError() { return Error(ErrorKind::kCancelled, "context canceled"); }
Error DeadlineExceededError() { return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  // Fires at once when the parent is already cancelled.
  s->link.emplace(state_->source.get_token(), State::ForwardStop{s->source});
  return Context(std::move(s));
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto inherited = Deadline();
  return derive(inherited && *inherited < deadline ? *inherited : deadline);
}

Context Context::WithCancel() const { return derive(Deadline()); }

void Context::Cancel() const { state_->source.request_stop(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::optional<Error> Context::Err() const {
  if (state_->source.stop_requested()) return CancelledError();
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return std::nullopt;
}

}  // namespace tarnwick
