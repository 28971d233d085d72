#include "internal/receiver/store/dialect.hpp"
#include "internal/receiver/store/reading.hpp"
#include "internal/receiver/store/rollups.hpp"
#include "internal/receiver/store/store.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::store {
namespace {

constexpr std::string_view kCountTraversals = "SELECT COUNT(*) FROM traversals";
constexpr std::string_view kSelectTraversals =
    "SELECT id, domain, query_type, all_roots, client_ip, started_at, done_at,\n"
    "\t\tduration_ms, status, error, result_count, summary, first_seen, last_seen\n"
    "\t\tFROM traversals";
constexpr std::string_view kPageOrder = " ORDER BY started_at DESC, id LIMIT ? OFFSET ?";
// A page read by its ids first: the rows it skips are passed over in the
// listing's index, and only the page's own rows are read from the table. The
// page's ids (a subquery of kPageIDs, the table, the filter, kPageOrder)
// follow.
constexpr std::string_view kSelectPage =
    "SELECT t.id, t.domain, t.query_type, t.all_roots, t.client_ip, t.started_at, t.done_at,\n"
    "\t\tt.duration_ms, t.status, t.error, t.result_count, t.summary, t.first_seen, t.last_seen\n"
    "\t\tFROM traversals AS t JOIN (";
constexpr std::string_view kPageIDs = "SELECT id FROM ";
constexpr std::string_view kSelectPageEnd = ") AS page ON page.id = t.id ORDER BY t.started_at DESC, t.id";
// The listing's order in chunks by key: from the start, after a row with a
// start time (the index on started_at bounds the range), and within the rows
// without one, which come last.
constexpr std::string_view kChunkOrder = " ORDER BY started_at DESC, id LIMIT ?";
constexpr std::string_view kAfterStarted = "started_at <= ? AND (started_at < ? OR id > ?)";
constexpr std::string_view kUnstarted = "started_at IS NULL";
constexpr std::string_view kUnstartedAfter = "started_at IS NULL AND id > ?";
constexpr std::string_view kUnstartedOrder = " ORDER BY id LIMIT ?";
constexpr int64_t kDefaultLimit = 50;

// SUM over no rows is NULL, so COALESCE turns it into the 0 that an empty table should report. A
// row without a start time falls to ELSE 0 in both windows but still counts in the other columns.
constexpr std::string_view kTotals =
    "SELECT COUNT(*),\n"
    "\t\tCOALESCE(SUM(CASE WHEN started_at >= ? THEN 1 ELSE 0 END), 0),\n"
    "\t\tCOALESCE(SUM(CASE WHEN started_at >= ? THEN 1 ELSE 0 END), 0),\n"
    "\t\tCOUNT(DISTINCT domain),\n"
    "\t\tCOUNT(DISTINCT client_ip),\n"
    "\t\tCOALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0)\n"
    "\t\tFROM traversals";
// The first ten characters of the stored UTC text are its date. A day without rows forms no group
// and so has no entry, and each group holds at least one row, so its SUM is never NULL.
constexpr std::string_view kStatsPerDay =
    "SELECT substr(started_at, 1, 10) AS day,\n"
    "\t\tCOUNT(*), SUM(CASE WHEN status = ? THEN 1 ELSE 0 END)\n"
    "\t\tFROM traversals WHERE started_at >= ? GROUP BY day ORDER BY day";
// Ends inside a WHERE clause so that a start bound can be appended with AND.
constexpr std::string_view kDurations = "SELECT duration_ms FROM traversals WHERE duration_ms IS NOT NULL";

// Rows per value of one column, most first and ties by value: over all rows,
// and over the rows that started at or after the bound value.
struct GroupedCounts {
  std::string_view all;
  std::string_view since;
};
constexpr GroupedCounts kCountByDomain{
    "SELECT domain, COUNT(*) AS n FROM traversals GROUP BY domain ORDER BY n DESC, domain",
    "SELECT domain, COUNT(*) AS n FROM traversals WHERE started_at >= ? GROUP BY domain ORDER BY n DESC, domain"};
constexpr GroupedCounts kCountByQueryType{
    "SELECT query_type, COUNT(*) AS n FROM traversals GROUP BY query_type ORDER BY n DESC, query_type",
    "SELECT query_type, COUNT(*) AS n FROM traversals WHERE started_at >= ? GROUP BY query_type"
    " ORDER BY n DESC, query_type"};
constexpr GroupedCounts kCountByStatus{
    "SELECT status, COUNT(*) AS n FROM traversals GROUP BY status ORDER BY n DESC, status",
    "SELECT status, COUNT(*) AS n FROM traversals WHERE started_at >= ? GROUP BY status ORDER BY n DESC, status"};
constexpr GroupedCounts kCountByClientIP{
    "SELECT client_ip, COUNT(*) AS n FROM traversals GROUP BY client_ip ORDER BY n DESC, client_ip",
    "SELECT client_ip, COUNT(*) AS n FROM traversals WHERE started_at >= ? GROUP BY client_ip"
    " ORDER BY n DESC, client_ip"};
// Appended to a grouped count for a top list.
constexpr std::string_view kLimitGroups = " LIMIT ?";

// A column name cannot be a bound parameter, so whole query texts are chosen here instead of being
// assembled.
const GroupedCounts& groupedCounts(GroupColumn column) {
  switch (column) {
    case GroupColumn::kDomain:
      return kCountByDomain;
    case GroupColumn::kQueryType:
      return kCountByQueryType;
    case GroupColumn::kStatus:
      return kCountByStatus;
    case GroupColumn::kClientIP:
      return kCountByClientIP;
  }
  return kCountByDomain;  // unreachable: every enumerator is handled above
}

// The engine whose counters a store of dialect d reads.
rollups::Engine engineOf(const Dialect& d) {
  return d.name() == "mysql" ? rollups::Engine::kMySQL : rollups::Engine::kSQLite;
}

// One row of kSelectTraversals; raw_started, when given, receives the stored
// text of started_at.
Result<Traversal> readTraversal(const db::Row& row, std::optional<std::string>* raw_started = nullptr) {
  // The reads below must keep the order of the SELECT list in kSelectTraversals, because the
  // reader takes no column names.
  ColumnReader c(row);
  Traversal t;
  t.ID = c.text();
  t.Domain = c.text();
  t.QueryType = c.text();
  t.AllRoots = c.boolean();
  t.ClientIP = c.text();
  auto started = c.nullText();
  auto done = c.nullText();
  t.DurationMS = c.nullInt();
  t.Status = c.text();
  // NULL and empty text both come out as "", unlike the nullable numbers, which stay absent.
  t.Error = c.nullText().value_or("");
  t.ResultCount = c.nullInt();
  t.Summary = c.nullText().value_or("");
  auto first = c.text();
  auto last = c.text();
  // Column errors are checked before any of the values read is parsed or handed on.
  if (auto r = c.err(); !r) return r.error();
  if (raw_started) *raw_started = started;
  // Without a stored start time StartedAt keeps its zero value.
  if (started) {
    auto v = parseDBTime(*started);
    if (!v) return v.error();
    t.StartedAt = *v;
  }
  if (done) {
    auto v = parseDBTime(*done);
    if (!v) return v.error();
    t.DoneAt = *v;
  }
  auto f = parseDBTime(first);
  if (!f) return f.error();
  t.FirstSeen = *f;
  auto l = parseDBTime(last);
  if (!l) return l.error();
  t.LastSeen = *l;
  return t;
}

// The filter's condition with one more condition joined to it.
std::string whereAlso(const std::string& cond, std::string_view also) {
  return (cond.empty() ? std::string(" WHERE ") : cond + " AND ") + std::string(also);
}

// The k-th smallest of sorted values by nearest rank for quantile q.
int64_t nearestRank(const std::vector<int64_t>& sorted, double q) {
  return sorted[static_cast<size_t>(NearestRank(static_cast<int64_t>(sorted.size()), q) - 1)];
}

}  // namespace

// Each condition is pushed together with its value, which keeps placeholders and values in step.
// Both time bounds are inclusive, and a zero time means no bound. Times are bound as fixed-width
// UTC text, so comparing text compares instants. With nothing set the text is empty and can be
// appended to a query as it is.
std::pair<std::string, std::vector<db::Value>> ListFilter::where(const Dialect& d) const {
  std::vector<std::string> conds;
  std::vector<db::Value> args;
  if (!Domain.empty()) {
    auto [cond, pattern] = d.likeContains("domain", Domain);
    conds.push_back(std::move(cond));
    args.emplace_back(std::move(pattern));
  }
  if (!Status.empty()) {
    conds.emplace_back("status = ?");
    args.emplace_back(Status);
  }
  if (!From.IsZero()) {
    conds.emplace_back("started_at >= ?");
    args.emplace_back(fmtTime(From));
  }
  if (!To.IsZero()) {
    conds.emplace_back("started_at <= ?");
    args.emplace_back(fmtTime(To));
  }
  if (conds.empty()) return {};
  std::string sql = " WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conds[i];
  }
  return {std::move(sql), std::move(args)};
}

Result<Page> Store::ListTraversals(const Context& ctx, int64_t limit, int64_t offset, const ListFilter& f) {
  auto [cond, args] = f.where(*dialect_);
  Page page;
  // The counters give the number of matches without reading them, except
  // for a domain, which is matched as a substring.
  auto total = counted_ && f.Domain.empty() ? rollups::CountMatching(ctx, *pool_, engineOf(*dialect_), f)
                                            : db::QueryInt(*pool_, ctx, std::string(kCountTraversals) + cond, args);
  if (!total) return total.error();
  page.Total = *total;

  args.emplace_back(limit < 1 ? kDefaultLimit : limit);
  args.emplace_back(offset < 0 ? int64_t{0} : offset);
  // Filtered by status or domain, the engine picks the index itself; the
  // other pages go through the listing's index.
  const std::string table = f.Status.empty() && f.Domain.empty()
                                ? dialect_->throughIndex("traversals", kListingIndexName)
                                : std::string("traversals");
  const std::string sql = std::string(kSelectPage) + std::string(kPageIDs) + table + cond + std::string(kPageOrder) +
                          std::string(kSelectPageEnd);
  auto r = pool_->Query(ctx, sql, args,
                      [&](const db::Row& row) -> Result<void> {
                        auto t = readTraversal(row);
                        if (!t) return t.error();
                        page.Items.push_back(std::move(*t));
                        return {};
                      });
  if (!r) return r.error();
  return page;
}

// Reads the next chunk after pos and moves pos to its last row. A fresh pos starts at the top, a
// pos with a start time continues among the started rows and then those without one, and a pos
// without a start time continues by id alone. An empty chunk means the end; on an empty chunk or
// an error pos stays as it was, so the same call can be repeated.
Result<std::vector<Traversal>> Store::ListTraversalsAfter(const Context& ctx, const ListFilter& f,
                                                          ListPosition& pos, int64_t limit) {
  if (limit < 1) limit = kDefaultLimit;
  const auto [cond, filter_args] = f.where(*dialect_);
  std::vector<Traversal> out;
  std::optional<std::string> last_started;
  // Asks only for the room left in the chunk. The values are taken by copy, so the limit added
  // here does not reach the caller's list.
  auto read = [&](const std::string& sql, std::vector<db::Value> args) -> Result<void> {
    args.emplace_back(limit - static_cast<int64_t>(out.size()));
    return pool_->Query(ctx, sql, args, [&](const db::Row& row) -> Result<void> {
      auto t = readTraversal(row, &last_started);
      if (!t) return t.error();
      out.push_back(std::move(*t));
      return {};
    });
  };
  Result<void> r;
  bool unstarted_next = false;
  if (!pos.passed) {
    // This order already runs on into the rows without a start time, so no second read is needed.
    r = read(std::string(kSelectTraversals) + cond + std::string(kChunkOrder), filter_args);
  } else if (pos.StartedAt) {
    auto args = filter_args;
    args.emplace_back(*pos.StartedAt);
    args.emplace_back(*pos.StartedAt);
    args.emplace_back(pos.ID);
    r = read(std::string(kSelectTraversals) + whereAlso(cond, kAfterStarted) + std::string(kChunkOrder), args);
    // The rows without a start time follow the last row with one.
    unstarted_next = true;
  } else {
    auto args = filter_args;
    args.emplace_back(pos.ID);
    r = read(std::string(kSelectTraversals) + whereAlso(cond, kUnstartedAfter) + std::string(kUnstartedOrder),
             args);
  }
  // With a limit of 5 and 2 started rows left, this reads up to 3 rows without a start time.
  if (r && unstarted_next && static_cast<int64_t>(out.size()) < limit) {
    r = read(std::string(kSelectTraversals) + whereAlso(cond, kUnstarted) + std::string(kUnstartedOrder),
             filter_args);
  }
  if (!r) return r.error();
  if (!out.empty()) {
    pos.passed = true;
    // Keeps the stored text rather than a reformatted time, so the next chunk compares against
    // exactly what the column holds. It is absent when the last row has no start time, which
    // selects the by-id branch next time.
    pos.StartedAt = std::move(last_started);
    pos.ID = out.back().ID;
  }
  return out;
}

Result<store::Totals> Store::Totals(const Context& ctx, const Time& now) {
  if (counted_) return rollups::ReadTotals(ctx, *pool_, engineOf(*dialect_), now);
  return TotalsFromTable(ctx, now);
}

Result<std::vector<DayStats>> Store::StatsPerDay(const Context& ctx, int64_t days) {
  if (counted_) return rollups::ReadStatsPerDay(ctx, *pool_, engineOf(*dialect_), windowStart(days));
  return StatsPerDayFromTable(ctx, days);
}

Result<std::vector<NameCount>> Store::countBy(const Context& ctx, GroupColumn column, const Time& since,
                                              int64_t limit) {
  if (counted_ && rollups::DayAligned(since)) {
    return rollups::ReadCountBy(ctx, *pool_, engineOf(*dialect_), *sums_, clock_(), column, since, limit);
  }
  return countByFromTable(ctx, column, since, limit);
}

Result<DurationSummary> Store::Durations(const Context& ctx, const Time& since) {
  if (counted_ && rollups::DayAligned(since)) {
    return rollups::ReadDurations(ctx, *pool_, engineOf(*dialect_), *sums_, clock_(), since);
  }
  return DurationsFromTable(ctx, since);
}

// The window includes today: at noon on 10 May, 2 days start at 00:00 UTC on 9 May. Anything below
// 1 counts as 1.
Time Store::windowStart(int64_t days) const {
  if (days < 1) days = 1;
  return clock_().UTC().StartOfUTCDay().AddDays(-(days - 1));
}

Result<store::Totals> Store::TotalsFromTable(const Context& ctx, const Time& now) {
  // The values follow the placeholders in kTotals: day bound, week bound, status. Neither window
  // has an upper end, so rows that start after now count in both.
  std::array<db::Value, 3> args{fmtTime(now.AddSeconds(-24 * 3600)), fmtTime(now.AddDays(-7)),
                                std::string(kErrorStatus)};
  store::Totals t;
  auto r = db::QueryRow(*pool_, ctx, kTotals, args, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    t.AllTime = c.integer();
    t.Last24h = c.integer();
    t.Last7d = c.integer();
    t.DistinctDomains = c.integer();
    t.DistinctClients = c.integer();
    t.Errors = c.integer();
    return c.err();
  });
  if (!r) return r.error();
  return t;
}

Result<std::vector<DayStats>> Store::StatsPerDayFromTable(const Context& ctx, int64_t days) {
  // The status comes first because its placeholder stands in the SELECT list, ahead of the WHERE
  // clause.
  std::array<db::Value, 2> args{std::string(kErrorStatus), fmtTime(windowStart(days))};
  std::vector<DayStats> out;
  auto r = pool_->Query(ctx, kStatsPerDay, args, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    DayStats d;
    d.Day = c.text();
    d.Total = c.integer();
    d.Errors = c.integer();
    if (auto e = c.err(); !e) return e;
    out.push_back(std::move(d));
    return {};
  });
  if (!r) return r.error();
  return out;
}

Result<std::vector<NameCount>> Store::countByFromTable(const Context& ctx, GroupColumn column, const Time& since,
                                                       int64_t limit) {
  const GroupedCounts& texts = groupedCounts(column);
  // A zero since picks the text without a bound, which also keeps the rows that have no start
  // time.
  std::string sql(since.IsZero() ? texts.all : texts.since);
  std::vector<db::Value> args;
  if (!since.IsZero()) args.emplace_back(fmtTime(since));
  // A limit of zero or less returns every group.
  if (limit > 0) {
    sql += kLimitGroups;
    args.emplace_back(limit);
  }
  std::vector<NameCount> out;
  auto r = pool_->Query(ctx, sql, args, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    NameCount n;
    n.Name = c.text();
    n.Count = c.integer();
    if (auto e = c.err(); !e) return e;
    out.push_back(std::move(n));
    return {};
  });
  if (!r) return r.error();
  return out;
}

// Loads the matching durations into memory, because the percentiles are picked from the sorted
// list.
Result<DurationSummary> Store::DurationsFromTable(const Context& ctx, const Time& since) {
  std::string sql(kDurations);
  std::vector<db::Value> args;
  if (!since.IsZero()) {
    sql += " AND started_at >= ?";
    args.emplace_back(fmtTime(since));
  }
  std::vector<int64_t> values;
  // A wide sum: durations are arbitrary 64-bit values from the webhook.
  __extension__ __int128 sum = 0;
  auto r = pool_->Query(ctx, sql, args, [&](const db::Row& row) -> Result<void> {
    auto v = row.Int(0);
    if (!v) return v.error();
    values.push_back(*v);
    sum += *v;
    return {};
  });
  if (!r) return r.error();
  DurationSummary s;
  // Returning here keeps the mean from dividing by zero and nearestRank from indexing an empty
  // list.
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.Count = static_cast<int64_t>(values.size());
  s.Mean = static_cast<double>(sum) / static_cast<double>(values.size());
  s.P50 = nearestRank(values, 0.5);
  s.P95 = nearestRank(values, 0.95);
  return s;
}

}  // namespace tarnwick::store
