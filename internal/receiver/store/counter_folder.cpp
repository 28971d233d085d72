#include "internal/receiver/store/counter_folder.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/store/rollups.hpp"

#include <optional>

namespace tarnwick::store {
namespace {

constexpr std::string_view kTakeFoldLock = "SELECT GET_LOCK(CONCAT('tarnwick-counters:', DATABASE()), 0)";
// The changes one transaction folds at most.
constexpr int64_t kBatch = 20000;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

}  // namespace

CounterFolder::CounterFolder(db::MySQLConfig cfg) : cfg_(std::move(cfg)) {}

CounterFolder::~CounterFolder() { Stop(); }

void CounterFolder::Start() {
  thread_ = std::thread([this] {
    bool failing = false;
    for (;;) {
      {
        std::unique_lock lock(wait_mu_);
        (void)WaitUnder(ctx_.WithTimeout(kInterval), wake_, lock, [] { return false; });
      }
      if (ctx_.Done()) return;
      auto r = FoldNow(ctx_);
      if (ctx_.Done()) return;
      if (!r && !failing) {
        Log("Statistics counters: folding the pending changes failed, tried again every " +
            std::to_string(kInterval.count()) + " ms: " + r.error().message());
      } else if (r && failing) {
        Log("Statistics counters: folding the pending changes works again");
      }
      failing = !r;
    }
  });
}

void CounterFolder::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Result<int64_t> CounterFolder::FoldNow(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (conn_ && !conn_->Usable()) {
    conn_.reset();
    held_ = false;
  }
  if (!conn_) {
    auto conn = db::MySQLConn::Open(cfg_, ctx.WithTimeout(kConnectTimeout));
    if (!conn) return Wrap(conn.error(), "fold counters");
    if (auto r = rollups::PrepareFolding(ctx, **conn); !r) return Wrap(r.error(), "fold counters");
    conn_ = std::move(*conn);
  }
  if (!held_) {
    std::optional<int64_t> got;
    auto r = conn_->Query(ctx, kTakeFoldLock, {}, [&](const db::Row& row) -> Result<void> {
      auto v = row.NullInt(0);
      if (!v) return v.error();
      got = v->value_or(0);
      return {};
    });
    if (!r) return Wrap(r.error(), "fold counters: lock");
    // Another receiver folds this database.
    if (got != 1) return int64_t{0};
    held_ = true;
  }
  int64_t total = 0;
  for (;;) {
    auto n = rollups::FoldMySQL(ctx, *conn_, kBatch);
    if (!n) return Wrap(n.error(), "fold counters");
    total += *n;
    if (*n < kBatch) return total;
  }
}

}  // namespace tarnwick::store
