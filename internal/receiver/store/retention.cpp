#include "internal/receiver/store/retention.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/store/dialect.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tarnwick::store {
namespace {

constexpr std::array<IndexDef, 1> kRetentionIndexes{{{"idx_traversals_last_seen", "last_seen"}}};

constexpr std::string_view kCountBefore = "SELECT COUNT(*) FROM traversals WHERE last_seen < ?";
// One lock per database of the server; 0 s: a receiver that finds it taken does not wait.
constexpr std::string_view kGetPruneLock = "SELECT GET_LOCK(CONCAT('tarnwick-prune:', DATABASE()), 0)";
constexpr std::string_view kReleasePruneLock = "SELECT RELEASE_LOCK(CONCAT('tarnwick-prune:', DATABASE()))";
constexpr auto kReleaseTimeout = std::chrono::seconds(5);

// Waits for d, or less when ctx ends first; ctx's error then.
Result<void> pauseUnder(const Context& ctx, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUnder(ctx.WithTimeout(d), cv, lock, [] { return false; });
  if (auto e = ctx.Err()) return *e;
  return {};
}

// Paces a long job of many statements that each hold the database's write
// lock, so that ingest keeps most of it: each statement is sized to take about
// kStepTarget (halved after a slower one, doubled after one under half of it,
// between kLeastStep and the job's maximum), and after each the job waits
// three times as long as the statement took, and at least the configured
// pause. On a large table with a slow disk a fixed batch of thousands of rows
// held the lock for a second at a time and starved ingest. An event that
// arrives while a statement runs waits for it, so the target is about what
// ingest's own commits take at 64 connections on a quick disk (its p99 there
// is 11-13 ms): with 50 ms statements that p99 tripled during a prune of a
// million rows, with 10 ms it stays within 1.6 times, and the prune takes 2.7
// times as long. The least step keeps the job going where a commit alone
// takes longer than the target: the wait still leaves ingest three quarters
// of the time.
class Pacer {
 public:
  static constexpr std::chrono::milliseconds kStepTarget{10};
  static constexpr int64_t kLeastStep = 100;
  static constexpr int kYield = 3;

  Pacer(int64_t max, std::chrono::milliseconds pause)
      : max_(std::max<int64_t>(1, max)), least_(std::min(max_, kLeastStep)), size_(least_), pause_(pause) {}

  // Runs step(size) with paced sizes until they add up to total (no wait
  // after the last); the first error of step or ctx.
  template <typename Step>
  Result<void> Run(const Context& ctx, int64_t total, Step&& step) {
    for (int64_t left = total; left > 0;) {
      const auto started = std::chrono::steady_clock::now();
      if (auto r = step(size_); !r) return r;
      left -= size_;
      const auto took = std::chrono::steady_clock::now() - started;
      if (took > kStepTarget) {
        size_ = std::max(least_, size_ / 2);
      } else if (took < kStepTarget / 2) {
        size_ = std::min(max_, size_ * 2);
      }
      if (left <= 0) break;
      const auto wait = std::max(pause_, std::chrono::ceil<std::chrono::milliseconds>(took * kYield));
      if (auto r = pauseUnder(ctx, wait); !r) return r;
    }
    return {};
  }

 private:
  int64_t max_;
  int64_t least_;
  int64_t size_;
  std::chrono::milliseconds pause_;
};

// The most pages one step of giving free pages back moves (16 MiB of 4 KiB pages).
constexpr int64_t kMaxFreePagesStep = 4096;

}  // namespace

Result<int64_t> ParseRetentionDays(std::string_view text) {
  int64_t days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (text.empty()) return 0;
  if (!digits || ec != std::errc() || end != text.data() + text.size() || days > kMaxRetentionDays) {
    return Error(ErrorKind::kInvalidArgument,
                 "RECEIVER_RETENTION_DAYS " + Quote(text) + " is not a whole number of days from 0 to " +
                     std::to_string(kMaxRetentionDays) + " (empty or 0 keeps every traversal)");
  }
  return days;
}

Result<void> Store::PrepareRetention(const Context& ctx) { return buildIndexes(ctx, kRetentionIndexes, "retention index"); }

Result<int64_t> Store::deleteBefore(const Context& ctx, const Time& cutoff, int64_t batch,
                                    std::chrono::milliseconds pause) {
  std::array<db::Value, 1> args{fmtTime(cutoff)};
  // Rows never move below the cutoff, so statements deleting these many rows
  // in all delete every one that is there now.
  auto due = db::QueryInt(*pool_, ctx, kCountBefore, args);
  if (!due) return due.error();
  auto r = Pacer(batch, pause).Run(
      ctx, *due, [&](int64_t size) { return pool_->Exec(ctx, dialect_->pruneBatch(size), args); });
  if (!r) return r.error();
  // What a refresh of a row took out of the range is not counted as deleted.
  auto left = db::QueryInt(*pool_, ctx, kCountBefore, args);
  if (!left) return left.error();
  return *due - *left;
}

Result<void> Store::freePages(const Context& ctx, std::chrono::milliseconds pause) {
  const auto count = dialect_->freePageCount();
  if (count.empty()) return {};
  auto free = db::QueryInt(*pool_, ctx, count, {});
  if (!free) return free.error();
  return Pacer(kMaxFreePagesStep, pause).Run(
      ctx, *free, [&](int64_t size) { return pool_->Exec(ctx, dialect_->freePages(size), {}); });
}

Result<PruneOutcome> Store::Prune(const Context& ctx, const Time& cutoff, int64_t batch,
                                  std::chrono::milliseconds pause) {
  PruneOutcome out;
  std::unique_ptr<db::MySQLConn> lock;
  if (mysql_cfg_) {
    auto conn = db::MySQLConn::Open(*mysql_cfg_, ctx);
    if (!conn) return Wrap(conn.error(), "prune lock");
    int64_t got = 0;
    auto r = (*conn)->Query(ctx, kGetPruneLock, {}, [&](const db::Row& row) -> Result<void> {
      auto v = row.NullInt(0);
      if (!v) return v.error();
      got = v->value_or(0);
      return {};
    });
    if (!r) return Wrap(r.error(), "prune lock");
    if (got != 1) {
      out.Skipped = true;
      return out;
    }
    lock = std::move(*conn);
  }
  auto deleted = deleteBefore(ctx, cutoff, batch, pause);
  // Closing the connection would release the lock as well.
  if (lock) (void)lock->Exec(Context::Background().WithTimeout(kReleaseTimeout), kReleasePruneLock, {});
  if (!deleted) return deleted.error();
  out.Deleted = *deleted;
  if (out.Deleted > 0) {
    if (auto r = freePages(ctx, pause); !r) return Wrap(r.error(), "free pages");
  }
  return out;
}

Retention::Retention(Store& store, Options options) : store_(store), options_(std::move(options)) {}

Retention::~Retention() { Stop(); }

void Retention::Start() {
  thread_ = std::thread([this] {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!ctx_.Done()) {
      RunOnce(ctx_);
      std::unique_lock lock(mu);
      WaitUnder(ctx_.WithTimeout(options_.interval), cv, lock, [] { return false; });
    }
  });
}

void Retention::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void Retention::RunOnce(const Context& ctx) {
  const Time cutoff = options_.clock().AddDays(-options_.days);
  const auto started = std::chrono::steady_clock::now();
  auto r = store_.Prune(ctx, cutoff, options_.batch, options_.pause);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!r) {
    Log("Retention: prune failed after " + std::to_string(ms) + " ms: " + r.error().message() +
        "; tried again at the next run");
  } else if (r->Skipped) {
    Log("Retention: another receiver is pruning this database; tried again at the next run");
  } else {
    ProcessMetrics().CountRowsDeleted(r->Deleted);
    Log("Retention: deleted " + std::to_string(r->Deleted) + " traversals last seen before " +
        FormatRFC3339Seconds(cutoff) + " in " + std::to_string(ms) + " ms");
  }
}

}  // namespace tarnwick::store
