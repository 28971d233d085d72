#include "internal/receiver/server/shared_reads.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace tarnwick::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<Response> SharedReads::Get(asio::any_io_executor ex, std::string key, Compute compute,
                                           Context ctx) {
  Clock::time_point deadline = ctx.Deadline().value_or(Clock::time_point::max());
  auto w = std::make_shared<Waiter>(std::move(ex), deadline);
  std::weak_ptr<Batch> joined;
  {
    std::lock_guard lock(mu_);
    Key& k = keys_[key];
    if (!k.next) {
      k.next = std::make_shared<Batch>();
      k.next->compute = std::move(compute);
      k.next->ctx = Context::Background().WithDeadline(deadline).WithCancel();
    }
    k.next->waiters.push_back(w);
    ++k.next->present;
    joined = k.next;
    if (!k.running) start(key, k);
  }
  // Registered outside the lock: a context already cancelled runs it at once.
  w->on_cancel.emplace(ctx.StopToken(), [this, joined, raw = w.get()] { withdraw(joined, *raw); });
  // Ends at the deadline, or earlier when finish moves it.
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Waits for a withdrawal under way on another thread, which takes mu_.
  w->on_cancel.reset();
  {
    std::lock_guard lock(mu_);
    if (w->answer) co_return std::move(*w->answer);
  }
  Response late;
  late.Set("Retry-After", "1");
  writeError(late, 503, "the answer was not ready in time");
  co_return late;
}

void SharedReads::withdraw(const std::weak_ptr<Batch>& joined, Waiter& w) {
  auto batch = joined.lock();
  if (!batch) return;
  bool abandon = false;
  {
    std::lock_guard lock(mu_);
    if (w.withdrawn || w.answer) return;
    w.withdrawn = true;
    abandon = --batch->present == 0 && batch->started;
  }
  // Nobody waits for this computation any more: its statements may stop.
  if (abandon) batch->ctx.Cancel();
}

void SharedReads::start(const std::string& key, Key& k) {
  std::shared_ptr<Batch> batch = std::move(k.next);
  k.running = true;
  batch->started = true;
  // Every request of the batch withdrew before it could start.
  if (batch->present == 0) batch->ctx.Cancel();
  asio::post(runner_, [this, key, batch] {
    Response answer;
    try {
      answer = batch->compute(batch->ctx);
    } catch (const std::exception& e) {
      Log(std::string("receiver server: shared read failed: ") + e.what());
      answer = Response{};
      writeError(answer, 500, "internal error");
    }
    finish(key, batch, std::move(answer));
  });
}

void SharedReads::finish(const std::string& key, const std::shared_ptr<Batch>& batch, Response answer) {
  std::lock_guard lock(mu_);
  for (auto& w : batch->waiters) {
    w->answer = answer;
    // The timer belongs to the waiter's executor (its connection's I/O
    // thread). Moving its expiry ends a wait under way, and one not yet
    // begun at once.
    asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
  }
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  it->second.running = false;
  if (it->second.next) {
    start(key, it->second);
  } else {
    keys_.erase(it);
  }
}

void SharedReads::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

}  // namespace tarnwick::server
