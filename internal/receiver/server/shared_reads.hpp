#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/server/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::server {

// Lets the requests that ask the same read at the same time share one
// computation of it. A request joins the next computation of its key to
// start, never one already under way, so its answer still reflects every
// write answered before it arrived; at most one computation per key runs at
// a time, on the runner, and the requests waiting for it hold no thread.
// Forty dashboards asking for the statistics at once then cost the database
// one reader, not forty. Thread-safe.
class SharedReads {
 public:
  // Computes the answer on the runner under ctx, which ends at the first
  // request's deadline and is cancelled once every request it serves has
  // been. It must own what it reads: the request it came with may have
  // stopped waiting meanwhile.
  using Compute = std::function<Response(const Context& ctx)>;

  explicit SharedReads(boost::asio::any_io_executor runner) : runner_(std::move(runner)) {}
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The answer to key's read from a computation that starts after this call;
  // compute is used when this request is the first of its computation.
  // Cancelling ctx (the client went away) withdraws this request from the
  // computation. Waits on ex until ctx's deadline at the latest, then
  // answers 503 with Retry-After.
  boost::asio::awaitable<Response> Get(boost::asio::any_io_executor ex, std::string key, Compute compute,
                                       Context ctx);

  // Forgets the waiters, whose timers belong to their I/O context: for the
  // server's end, once its I/O threads and the runner have stopped.
  void Clear();

 private:
  struct Batch;
  struct Waiter {
    Waiter(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline) : timer(ex, deadline) {}
    boost::asio::steady_timer timer;  // expires at the deadline, or once the answer is in
    std::optional<Response> answer;   // guarded by mu_
    bool withdrawn = false;           // guarded by mu_
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  };
  struct Batch {
    Compute compute;
    Context ctx = Context::Background();
    std::vector<std::shared_ptr<Waiter>> waiters;
    size_t present = 0;    // waiters not withdrawn; guarded by mu_
    bool started = false;  // guarded by mu_
  };
  struct Key {
    std::shared_ptr<Batch> next;  // gathering requests until the running one ends
    bool running = false;
  };

  void start(const std::string& key, Key& k);  // with mu_ held
  void finish(const std::string& key, const std::shared_ptr<Batch>& batch, Response answer);
  void withdraw(const std::weak_ptr<Batch>& batch, Waiter& w);

  boost::asio::any_io_executor runner_;
  std::mutex mu_;
  std::unordered_map<std::string, Key> keys_;
};

}  // namespace tarnwick::server
