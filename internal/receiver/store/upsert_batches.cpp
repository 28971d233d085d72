#include "internal/receiver/store/upsert_batches.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string_view>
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

UpsertBatches::UpsertBatches(db::Pool& pool, std::vector<std::string> statements, Limits limits)
    : pool_(pool), statements_(std::move(statements)), limits_(limits) {}

Result<void> UpsertBatches::Exec(const Context& ctx, std::span<const db::Value> args) {
  using State = Pending::State;
  std::unique_lock lk(mu_);
  Pending p(ctx, args);
  queue_.push_back(&p);
  // However Exec ends, nothing points at p afterwards.
  struct Leave {
    UpsertBatches& self;
    Pending& p;
    std::unique_lock<std::mutex>& lk;
    ~Leave() {
      if (p.state != State::kQueued) return;
      if (!lk.owns_lock()) lk.lock();
      if (auto it = std::find(self.queue_.begin(), self.queue_.end(), &p); it != self.queue_.end()) {
        self.queue_.erase(it);
      }
    }
  } leave{*this, p, lk};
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
      lead(&p, lk);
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

std::vector<UpsertBatches::Pending*> UpsertBatches::take(Pending* leader) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), leader));
  std::vector<Pending*> batch{leader};
  size_t bytes = textBytes(leader->args);
  const size_t max_rows = size_t{1} << (statements_.size() - 1);
  auto it = queue_.begin();
  while (it != queue_.end() && batch.size() < max_rows) {
    Pending* p = *it;
    if (auto e = p->ctx.Err()) {
      // Ended while it waited: never sent, and not the cause of a failed batch.
      p->result = *e;
      p->state = Pending::State::kDone;
      p->cv.notify_one();
      it = queue_.erase(it);
      continue;
    }
    const size_t more = textBytes(p->args);
    if (bytes + more > limits_.max_bytes) break;
    bytes += more;
    batch.push_back(p);
    ++it;
  }
  // A statement for each power of two rows: the rest wait for the next batch.
  batch.resize(std::bit_floor(batch.size()));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.size() - 1));
  // Keys in one order in every batch, rows of one key in their order of
  // arrival: two batches under way never lock the same rows crosswise.
  auto key = [](const Pending* p) {
    const auto* text = p->args.empty() ? nullptr : std::get_if<std::string>(&p->args.front());
    return text ? std::string_view(*text) : std::string_view();
  };
  std::stable_sort(batch.begin(), batch.end(), [&](const Pending* a, const Pending* b) { return key(a) < key(b); });
  return batch;
}

Result<void> UpsertBatches::run(std::span<Pending* const> batch) {
  if (batch.size() == 1) return pool_.Exec(batch.front()->ctx, statements_.front(), batch.front()->args);
  // The batch runs until the earliest deadline of its callers; none of them
  // waits past its own.
  std::optional<Context::Clock::time_point> deadline;
  std::vector<db::Value> args;
  args.reserve(batch.size() * batch.front()->args.size());
  for (const auto* p : batch) {
    if (auto d = p->ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    args.insert(args.end(), p->args.begin(), p->args.end());
  }
  const Context ctx = deadline ? Context::Background().WithDeadline(*deadline) : Context::Background();
  return pool_.Exec(ctx, statements_[static_cast<size_t>(std::countr_zero(batch.size()))], args);
}

void UpsertBatches::lead(Pending* leader, std::unique_lock<std::mutex>& lk) {
  using State = Pending::State;
  std::vector<Pending*> batch = take(leader);
  for (auto* p : batch) p->state = State::kTaken;
  ++running_;
  // Another batch may start at once from what is left.
  if (running_ < limits_.max_running && !queue_.empty()) queue_.front()->cv.notify_one();
  lk.unlock();
  std::optional<Result<void>> outcome;
  try {
    outcome = run(batch);
  } catch (...) {
    // Each caller tries alone, and meets what went wrong on its own thread.
  }
  lk.lock();
  --running_;
  for (auto* p : batch) {
    p->state = State::kAlone;
    if (outcome && (*outcome || batch.size() == 1)) {
      try {
        p->result = *outcome;
        p->state = State::kDone;
      } catch (...) {
        // The caller tries alone instead.
      }
    }
    if (p != leader) p->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

std::vector<std::string> MultiRowStatements(std::string_view insert, size_t max_rows,
                                            const std::function<std::string(std::string_view)>& tail) {
  const size_t open = insert.rfind('(');
  const std::string_view row = open == std::string_view::npos ? std::string_view() : insert.substr(open);
  std::vector<std::string> out;
  std::string text(insert);
  size_t rows = 1;
  for (size_t n = 1; n <= max_rows; n *= 2) {
    for (; rows < n; ++rows) text.append(", ").append(row);
    out.push_back(tail(text));
  }
  return out;
}

}  // namespace tarnwick::store
