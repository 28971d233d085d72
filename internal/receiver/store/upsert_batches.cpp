#include "internal/receiver/store/upsert_batches.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

namespace tarnwick::store {

struct UpsertBatches::Pending {
  Pending(const Context& c, std::span<const db::Value> a) : ctx(c), args(a) {}

  enum class State {
    kQueued,  // waiting for a batch
    kTaken,   // in a batch under way; the outcome no longer depends on ctx
    kDone,    // result is final
    kAlone,   // its batch failed: the caller runs its own statement
  };

  const Context& ctx;
  std::span<const db::Value> args;
  std::condition_variable_any cv;  // signalled when settled, or when the caller may lead
  State state = State::kQueued;    // under mu_
  Result<void> result;
};

namespace {

size_t textBytes(std::span<const db::Value> args) {
  size_t n = 0;
  for (const auto& v : args) {
    if (const auto* s = std::get_if<std::string>(&v)) n += s->size();
  }
  return n;
}

}  // namespace

UpsertBatches::UpsertBatches(db::Pool& pool, std::vector<std::string> statements, size_t columns, Limits limits)
    : pool_(pool), statements_(std::move(statements)), columns_(columns), limits_(limits) {}

Result<void> UpsertBatches::Exec(const Context& ctx, std::span<const db::Value> args) {
  using State = Pending::State;
  std::unique_lock lk(mu_);
  Pending p(ctx, args);
  queue_.push_back(&p);
  for (;;) {
    switch (p.state) {
      case State::kDone:
        return std::move(p.result);
      case State::kAlone:
        lk.unlock();
        return pool_.Exec(ctx, statements_.front(), args);
      case State::kTaken:
        p.cv.wait(lk, [&] { return p.state != State::kTaken; });
        continue;
      case State::kQueued:
        break;
    }
    if (auto e = ctx.Err()) return drop(&p, *e);
    if (running_ < limits_.max_running) {
      lead(lk);
      continue;
    }
    WaitUnder(ctx, p.cv, lk, [&] { return p.state != State::kQueued || running_ < limits_.max_running; });
  }
}

size_t UpsertBatches::Waiting() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

Error UpsertBatches::drop(Pending* p, Error e) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), p));
  if (running_ < limits_.max_running && !queue_.empty()) queue_.front()->cv.notify_one();
  return e;
}

std::vector<UpsertBatches::Pending*> UpsertBatches::take() {
  std::vector<Pending*> batch;
  size_t bytes = 0;
  auto it = queue_.begin();
  for (; it != queue_.end() && batch.size() < statements_.size(); ++it) {
    const size_t more = textBytes((*it)->args);
    if (!batch.empty() && bytes + more > limits_.max_bytes) break;
    bytes += more;
    batch.push_back(*it);
  }
  queue_.erase(queue_.begin(), it);
  return batch;
}

void UpsertBatches::lead(std::unique_lock<std::mutex>& lk) {
  using State = Pending::State;
  std::vector<Pending*> batch = take();
  for (auto* p : batch) p->state = State::kTaken;
  ++running_;
  // Another batch may start at once from what is left.
  if (running_ < limits_.max_running && !queue_.empty()) queue_.front()->cv.notify_one();
  // Every caller of the batch hears back, and the turn to lead passes on,
  // however the run ends.
  std::optional<Result<void>> outcome;
  struct Finish {
    UpsertBatches& self;
    std::unique_lock<std::mutex>& lk;
    const std::vector<Pending*>& batch;
    std::optional<Result<void>>& outcome;
    ~Finish() {
      if (!lk.owns_lock()) lk.lock();
      --self.running_;
      for (auto* p : batch) {
        if (outcome && (*outcome || batch.size() == 1)) {
          p->result = *outcome;
          p->state = State::kDone;
        } else {
          p->state = State::kAlone;
        }
        p->cv.notify_one();
      }
      if (!self.queue_.empty()) self.queue_.front()->cv.notify_one();
    }
  } finish{*this, lk, batch, outcome};
  lk.unlock();

  if (batch.size() == 1) {
    outcome = pool_.Exec(batch.front()->ctx, statements_.front(), batch.front()->args);
    return;
  }
  // The batch runs until the earliest deadline of its callers; none of them
  // waits past its own.
  std::optional<Context::Clock::time_point> deadline;
  std::vector<db::Value> args;
  args.reserve(batch.size() * columns_);
  for (const auto* p : batch) {
    if (auto d = p->ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    args.insert(args.end(), p->args.begin(), p->args.end());
  }
  const Context ctx = deadline ? Context::Background().WithDeadline(*deadline) : Context::Background();
  outcome = pool_.Exec(ctx, statements_[batch.size() - 1], args);
}

std::vector<std::string> MultiRowStatements(std::string_view insert, size_t rows,
                                            const std::function<std::string(std::string_view)>& tail) {
  const size_t open = insert.rfind('(');
  const std::string_view row = open == std::string_view::npos ? std::string_view() : insert.substr(open);
  std::vector<std::string> out;
  std::string text(insert);
  for (size_t n = 1; n <= rows; ++n) {
    if (n > 1) text.append(", ").append(row);
    out.push_back(tail(text));
  }
  return out;
}

}  // namespace tarnwick::store
