#include "internal/receiver/db/sqlite_group_commit.hpp"

#include "internal/receiver/base/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tarnwick::db {
namespace {

// Group commit: one transaction around a batch of writes, a savepoint around each.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kSavepoint = "SAVEPOINT pool_write";
constexpr std::string_view kRelease = "RELEASE pool_write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO pool_write";

// A context that lives while the context of any of a batch's writes does,
// so that the batch's own statements wait for a lock as long as one of its
// callers still waits for them, and not past the latest deadline.
class BatchContext {
 public:
  explicit BatchContext(std::span<PendingWrite* const> writes)
      : ctx_(batchBase(writes).WithCancel()), live_(std::make_shared<std::atomic<size_t>>(writes.size())) {
    for (auto* w : writes) on_end_.emplace_back(w->ctx.StopToken(), OneEnded{live_, ctx_});
  }

  const Context* get() const { return &ctx_; }

 private:
  // Ends the batch's context when the last of its callers' contexts is cancelled.
  struct OneEnded {
    std::shared_ptr<std::atomic<size_t>> live;
    Context batch;
    void operator()() noexcept {
      if (live->fetch_sub(1) == 1) batch.Cancel();
    }
  };

  // Background with the latest deadline of the writes, or none when one has none.
  static Context batchBase(std::span<PendingWrite* const> writes) {
    std::optional<Context::Clock::time_point> latest;
    for (auto* w : writes) {
      auto d = w->ctx.Deadline();
      if (!d) return Context::Background();
      latest = latest ? std::max(*latest, *d) : *d;
    }
    return latest ? Context::Background().WithDeadline(*latest) : Context::Background();
  }

  Context ctx_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::deque<std::stop_callback<OneEnded>> on_end_;  // declared last: they go first
};

// Runs one write in autocommit, as though nobody else were waiting.
void runAlone(SQLiteConn& conn, PendingWrite* w, const std::function<void(SQLiteConn&)>& after_pragma) {
  if (auto e = w->ctx.Err()) return SettleWrite(w, *e);
  SettleWrite(w, conn.Run(&w->ctx, w->sql, w->args, nullptr));
  if (LeadingKeyword(w->sql) == "pragma") after_pragma(conn);
}

// Runs the writes under savepoints inside the open transaction, settling
// those that fail or whose context has ended; appends the others to applied.
// False when a failure took the whole transaction with it.
bool applyUnderSavepoints(SQLiteConn& conn, std::span<PendingWrite* const> live,
                          std::vector<PendingWrite*>& applied) {
  for (auto* w : live) {
    if (auto e = w->ctx.Err()) {
      SettleWrite(w, *e);
      continue;
    }
    auto r = conn.Run(nullptr, kSavepoint, {}, nullptr);
    if (r) r = conn.Run(&w->ctx, w->sql, w->args, nullptr);
    if (r) {
      (void)conn.Run(nullptr, kRelease, {}, nullptr);
      applied.push_back(w);
      continue;
    }
    SettleWrite(w, r.error());
    if (conn.InTransaction() && conn.Run(nullptr, kRollbackTo, {}, nullptr) &&
        conn.Run(nullptr, kRelease, {}, nullptr)) {
      continue;
    }
    if (conn.InTransaction()) (void)conn.Run(nullptr, kRollback, {}, nullptr);
    return false;
  }
  return true;
}

// Applies plain writes inside one transaction, each under its own
// savepoint so that a failure undoes only its statement, and commits once.
// Every write gets its own error, or the commit's outcome.
void groupCommit(SQLiteConn& conn, std::span<PendingWrite* const> writes,
                 const std::function<void(SQLiteConn&)>& after_pragma) {
  for (;;) {
    std::vector<PendingWrite*> live;
    for (auto* w : writes) {
      if (!w->settled) live.push_back(w);
    }
    if (live.empty()) return;
    if (live.size() == 1) return runAlone(conn, live[0], after_pragma);
    BatchContext batch(live);
    if (auto r = conn.Run(batch.get(), kBegin, {}, nullptr); !r) {
      for (auto* w : live) SettleWrite(w, r.error());
      return;
    }
    std::vector<PendingWrite*> applied;
    // A lost transaction undid the writes applied so far: they go again in a new one.
    if (!applyUnderSavepoints(conn, live, applied)) continue;
    auto r = conn.Run(batch.get(), kCommit, {}, nullptr);
    if (!r && conn.InTransaction()) (void)conn.Run(nullptr, kRollback, {}, nullptr);
    for (auto* w : applied) SettleWrite(w, r);
    return;
  }
}

}  // namespace

std::string LeadingKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return AsciiLower(sql.substr(i, j - i));
}

bool IsPlainWrite(std::string_view sql) {
  const std::string k = LeadingKeyword(sql);
  return k == "insert" || k == "update" || k == "delete" || k == "replace";
}

void ApplyWrites(SQLiteConn& conn, std::span<PendingWrite* const> batch,
                 const std::function<void(SQLiteConn&)>& after_pragma) {
  for (size_t i = 0; i < batch.size();) {
    size_t j = i;
    // A transaction opened by a caller's own statements rules batching out.
    if (!conn.InTransaction()) {
      while (j < batch.size() && IsPlainWrite(batch[j]->sql)) ++j;
    }
    if (j - i > 1) {
      groupCommit(conn, batch.subspan(i, j - i), after_pragma);
      i = j;
    } else {
      runAlone(conn, batch[i], after_pragma);
      ++i;
    }
  }
}

void SettleWrite(PendingWrite* w, Result<void> r) {
  w->result = std::move(r);
  w->settled = true;
}

}  // namespace tarnwick::db
