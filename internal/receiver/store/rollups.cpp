#include "internal/receiver/store/rollups.hpp"

#include "internal/receiver/store/reading.hpp"
#include "internal/receiver/store/rollups_sql.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace tarnwick::store::rollups {
namespace {

using sql::Day;
using sql::kDims;
using sql::kDistinctDims;
using sql::Quoted;

constexpr std::string_view kCreateCounts =
    "CREATE TABLE traversal_counts (dim TEXT NOT NULL, day TEXT NOT NULL, value TEXT NOT NULL,"
    " n INTEGER NOT NULL, PRIMARY KEY (dim, day, value)) WITHOUT ROWID";
constexpr std::string_view kCreateValues =
    "CREATE TABLE traversal_values (dim TEXT NOT NULL, value TEXT NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY (dim, value)) WITHOUT ROWID";
constexpr std::string_view kCreateDurations =
    "CREATE TABLE traversal_durations (day TEXT NOT NULL, duration_ms INTEGER NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY (day, duration_ms)) WITHOUT ROWID";
constexpr std::string_view kCreateMarks =
    "CREATE TABLE traversal_day_marks (day TEXT NOT NULL PRIMARY KEY, version INTEGER NOT NULL) WITHOUT ROWID";
constexpr std::array<std::string_view, 4> kTables{"traversal_counts", "traversal_values", "traversal_durations",
                                                  "traversal_day_marks"};

constexpr std::string_view kCountObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('traversal_counts', 'traversal_values',"
    " 'traversal_durations', 'traversal_day_marks')) OR (type = 'trigger' AND tbl_name = 'traversals' AND name LIKE 'traversals\\_count\\_%'"
    " ESCAPE '\\')";
constexpr std::string_view kListTriggers =
    "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'traversals'"
    " AND name LIKE 'traversals\\_count\\_%' ESCAPE '\\'";

// Trigger statements that add one to, or take one from, the counters of a row
// (NEW or OLD) for one column.
std::string addCount(std::string_view row, std::string_view dim) {
  return "INSERT INTO traversal_counts (dim, day, value, n) VALUES (" + Quoted(dim) + ", " + Day(row) + ", " +
         std::string(row) + "." + std::string(dim) + ", 1) ON CONFLICT (dim, day, value) DO UPDATE SET n = n + 1;";
}
std::string removeCount(std::string_view row, std::string_view dim) {
  const std::string key = "dim = " + Quoted(dim) + " AND day = " + Day(row) + " AND value = " + std::string(row) +
                          "." + std::string(dim);
  return "UPDATE traversal_counts SET n = n - 1 WHERE " + key + "; DELETE FROM traversal_counts WHERE " + key +
         " AND n <= 0;";
}
std::string addValue(std::string_view row, std::string_view dim) {
  return "INSERT INTO traversal_values (dim, value, n) VALUES (" + Quoted(dim) + ", " + std::string(row) + "." +
         std::string(dim) + ", 1) ON CONFLICT (dim, value) DO UPDATE SET n = n + 1;";
}
std::string removeValue(std::string_view row, std::string_view dim) {
  const std::string key = "dim = " + Quoted(dim) + " AND value = " + std::string(row) + "." + std::string(dim);
  return "UPDATE traversal_values SET n = n - 1 WHERE " + key + "; DELETE FROM traversal_values WHERE " + key +
         " AND n <= 0;";
}
std::string addDuration(std::string_view row) {
  return "INSERT INTO traversal_durations (day, duration_ms, n) SELECT " + Day(row) + ", " + std::string(row) +
         ".duration_ms, 1 WHERE " + std::string(row) +
         ".duration_ms IS NOT NULL ON CONFLICT (day, duration_ms) DO UPDATE SET n = n + 1;";
}
std::string removeDuration(std::string_view row) {
  const std::string key = "day = " + Day(row) + " AND duration_ms = " + std::string(row) + ".duration_ms";
  return "UPDATE traversal_durations SET n = n - 1 WHERE " + key + "; DELETE FROM traversal_durations WHERE " + key +
         " AND n <= 0;";
}

// Marks a change to the counters of a row's day when that day lies before
// yesterday by the database's clock: sums over such days are kept between
// requests (SumsCache) as long as their marks stay the same.
std::string markDay(std::string_view row) {
  return "INSERT INTO traversal_day_marks (day, version) SELECT " + Day(row) + ", 1 WHERE " + Day(row) +
         " <> '' AND " + Day(row) + " < date('now', '-1 day') ON CONFLICT (day) DO UPDATE SET version = version + 1;";
}

std::string trigger(std::string_view name, std::string_view event, std::string_view when, const std::string& body) {
  std::string sql = "CREATE TRIGGER traversals_count_" + std::string(name) + " AFTER " + std::string(event) +
                    " ON traversals";
  if (!when.empty()) sql += " WHEN " + std::string(when);
  return sql + " BEGIN " + body + " END";
}

// The triggers that keep the counters, one statement each.
std::vector<std::string> triggers() {
  std::vector<std::string> out;
  std::string insert, remove;
  for (auto dim : kDims) {
    insert += addCount("NEW", dim);
    remove += removeCount("OLD", dim);
  }
  for (auto dim : kDistinctDims) {
    insert += addValue("NEW", dim);
    remove += removeValue("OLD", dim);
  }
  insert += addDuration("NEW") + markDay("NEW");
  remove += removeDuration("OLD") + markDay("OLD");
  out.push_back(trigger("insert", "INSERT", "", insert));
  out.push_back(trigger("delete", "DELETE", "", remove));
  // An update touches only the counters whose key it changes: a complete
  // event after its start moves the status and adds the duration, nothing else.
  const std::string moved_day = Day("OLD") + " IS NOT " + Day("NEW");
  for (auto dim : kDims) {
    const std::string changed = "OLD." + std::string(dim) + " IS NOT NEW." + std::string(dim);
    out.push_back(trigger(dim, "UPDATE", changed + " OR " + moved_day, removeCount("OLD", dim) + addCount("NEW", dim)));
  }
  for (auto dim : kDistinctDims) {
    const std::string changed = "OLD." + std::string(dim) + " IS NOT NEW." + std::string(dim);
    out.push_back(
        trigger(std::string(dim) + "_value", "UPDATE", changed, removeValue("OLD", dim) + addValue("NEW", dim)));
  }
  out.push_back(trigger("duration", "UPDATE", "OLD.duration_ms IS NOT NEW.duration_ms OR " + moved_day,
                        removeDuration("OLD") + addDuration("NEW")));
  std::string counted_change = moved_day + " OR OLD.duration_ms IS NOT NEW.duration_ms";
  for (auto dim : kDims) counted_change += " OR OLD." + std::string(dim) + " IS NOT NEW." + std::string(dim);
  out.push_back(trigger("marks", "UPDATE", counted_change, markDay("OLD") + markDay("NEW")));
  return out;
}

constexpr std::string_view kTotals =
    "SELECT (SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status'),\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND day >= ?)\n"
    "\t\t+ (SELECT COUNT(*) FROM traversals WHERE started_at >= ? AND started_at < ?),\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND day >= ?)\n"
    "\t\t+ (SELECT COUNT(*) FROM traversals WHERE started_at >= ? AND started_at < ?),\n"
    "\t(SELECT COUNT(*) FROM traversal_values WHERE dim = 'domain'),\n"
    "\t(SELECT COUNT(*) FROM traversal_values WHERE dim = 'client_ip'),\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND value = ?)";
// On MySQL every counter read adds the pending changes in the same
// statement: the new side of each change counts one, the old side takes one.
constexpr std::string_view kMySQLTotals =
    "SELECT (SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status')\n"
    "\t\t+ (SELECT COALESCE(SUM(has_new) - SUM(has_old), 0) FROM traversal_count_changes),\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND day >= ?)\n"
    "\t\t+ (SELECT COALESCE(SUM(has_new = 1 AND new_day >= ?) - SUM(has_old = 1 AND old_day >= ?), 0)\n"
    "\t\t\tFROM traversal_count_changes)\n"
    "\t\t+ (SELECT COUNT(*) FROM traversals WHERE started_at >= ? AND started_at < ?),\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND day >= ?)\n"
    "\t\t+ (SELECT COALESCE(SUM(has_new = 1 AND new_day >= ?) - SUM(has_old = 1 AND old_day >= ?), 0)\n"
    "\t\t\tFROM traversal_count_changes)\n"
    "\t\t+ (SELECT COUNT(*) FROM traversals WHERE started_at >= ? AND started_at < ?),\n"
    "\t%DISTINCT_DOMAINS%,\n"
    "\t%DISTINCT_CLIENTS%,\n"
    "\t(SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status' AND value = ?)\n"
    "\t\t+ (SELECT COALESCE(SUM(has_new = 1 AND new_status = ?) - SUM(has_old = 1 AND old_status = ?), 0)\n"
    "\t\t\tFROM traversal_count_changes)";
// The number of values of one column (%COL%) counted over all days: the
// stored counters (each above zero once folded) and the values whose
// presence the pending changes alter, so that only the changes are grouped.
constexpr std::string_view kMySQLDistinct =
    "((SELECT COUNT(*) FROM traversal_values WHERE dim = '%COL%')\n"
    "\t\t+ (SELECT COALESCE(SUM(CASE WHEN COALESCE(v.n, 0) <= 0 AND COALESCE(v.n, 0) + c.d > 0 THEN 1\n"
    "\t\t\tWHEN COALESCE(v.n, 0) > 0 AND v.n + c.d <= 0 THEN -1 ELSE 0 END), 0)\n"
    "\t\tFROM (SELECT value, SUM(n) AS d FROM (SELECT new_%COL% AS value, 1 AS n FROM traversal_count_changes\n"
    "\t\t\tWHERE has_new = 1 UNION ALL SELECT old_%COL%, -1 FROM traversal_count_changes WHERE has_old = 1) AS x\n"
    "\t\t\tGROUP BY value) AS c\n"
    "\t\tLEFT JOIN traversal_values AS v ON v.dim = '%COL%' AND v.value = c.value))";
constexpr std::string_view kMySQLStatsPerDay =
    "SELECT day, SUM(n), SUM(CASE WHEN value = ? THEN n ELSE 0 END) FROM\n"
    "\t(SELECT day, value, n FROM traversal_counts WHERE dim = 'status' AND day >= ?\n"
    "\tUNION ALL SELECT new_day, new_status, 1 FROM traversal_count_changes WHERE has_new = 1 AND new_day >= ?\n"
    "\tUNION ALL SELECT old_day, old_status, -1 FROM traversal_count_changes WHERE has_old = 1 AND old_day >= ?) AS c\n"
    "\tGROUP BY day HAVING SUM(n) <> 0 ORDER BY day";
// The sums per value of one column's counters and pending changes: %COL% is
// the column, %DAYS% the day condition of each part (or nothing); the
// grouping kGroupedByValue follows. The counters are grouped before the
// changes are added, so that what the engine holds for the final grouping
// is one row per value, not one per day and value.
constexpr std::string_view kMySQLValueSums =
    "SELECT value, SUM(n) FROM (SELECT value, SUM(n) AS n FROM traversal_counts WHERE dim = ?%DAYS% GROUP BY value"
    " UNION ALL SELECT new_%COL%, 1 FROM traversal_count_changes WHERE has_new = 1%NEWDAYS%"
    " UNION ALL SELECT old_%COL%, -1 FROM traversal_count_changes WHERE has_old = 1%OLDDAYS%) AS c";
constexpr std::string_view kMySQLDurationCounters =
    "SELECT duration_ms, SUM(n) FROM traversal_durations WHERE 1 = 1%DAYS% GROUP BY duration_ms"
    " UNION ALL SELECT new_duration_ms, 1 FROM traversal_count_changes"
    " WHERE has_new = 1 AND new_duration_ms IS NOT NULL%NEWDAYS%"
    " UNION ALL SELECT old_duration_ms, -1 FROM traversal_count_changes"
    " WHERE has_old = 1 AND old_duration_ms IS NOT NULL%OLDDAYS%";
// The rows of whole days by status: %COND% is the condition on the counters
// (on value and day), %NEW% and %OLD% the same on each side of a change.
constexpr std::string_view kMySQLStatusDays =
    "SELECT (SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status'%COND%)"
    " + (SELECT COALESCE(SUM(has_new = 1%NEW%) - SUM(has_old = 1%OLD%), 0) FROM traversal_count_changes)";

// Replaces every mark in text with its replacement.
std::string filled(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> marks) {
  std::string out(text);
  for (const auto& [mark, with] : marks) {
    for (size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), with);
  }
  return out;
}

constexpr std::string_view kStatsPerDay =
    "SELECT day, SUM(n), SUM(CASE WHEN value = ? THEN n ELSE 0 END) FROM traversal_counts"
    " WHERE dim = 'status' AND day >= ? GROUP BY day HAVING SUM(n) <> 0 ORDER BY day";
// The counters of one column, or the durations; the day conditions follow.
constexpr std::string_view kValueCounters = "SELECT value, n FROM traversal_counts WHERE dim = ?";
constexpr std::string_view kDurationCounters = "SELECT duration_ms, n FROM traversal_durations WHERE 1 = 1";
constexpr std::string_view kAllDurationCounters = "SELECT duration_ms, n FROM traversal_durations";
constexpr std::string_view kDaysFrom = " AND day >= ?";
// After the day condition: the window's counters as one count per value,
// most first, ties by value. (On MySQL a value's counter and pending changes
// may sum to zero.)
constexpr std::string_view kGroupedByValue = " GROUP BY value HAVING SUM(n) <> 0 ORDER BY SUM(n) DESC, value";
constexpr std::string_view kDaysBetween = " AND day >= ? AND day < ?";
constexpr std::string_view kMarks =
    "SELECT day, version FROM traversal_day_marks WHERE day >= ? AND day < ? ORDER BY day";
// How many sums are kept, and how many keys (values or durations) they may
// hold together: about 20 MB at most.
constexpr size_t kKeptSums = 32;
constexpr size_t kKeptKeys = 250'000;

std::string_view dimOf(GroupColumn column) {
  switch (column) {
    case GroupColumn::kDomain:
      return "domain";
    case GroupColumn::kQueryType:
      return "query_type";
    case GroupColumn::kStatus:
      return "status";
    case GroupColumn::kClientIP:
      return "client_ip";
  }
  return "domain";  // unreachable: every enumerator is handled above
}

// The UTC date of t as stored days name it.
std::string dayText(const Time& t) { return fmtTime(t).substr(0, 10); }

// A window's rows from the bound on: whole days from the counters, the rest
// of the bound's own day by the started_at index. The values to bind.
std::array<db::Value, 3> windowArgs(const Time& bound) {
  const Time next_midnight = bound.StartOfUTCDay().AddDays(1);
  return {dayText(next_midnight), fmtTime(bound), fmtTime(next_midnight)};
}

// The k-th smallest (1-based) of values given as (value, count) in ascending order.
int64_t kthSmallest(const std::vector<std::pair<int64_t, int64_t>>& counted, int64_t k) {
  int64_t seen = 0;
  for (const auto& [value, n] : counted) {
    seen += n;
    if (seen >= k) return value;
  }
  return counted.back().first;
}

// Adds to sql the condition of a range of started_at within one day (the
// bounds as stored text, each inclusive or not) and its values to args.
void partialDay(std::string& sql, std::vector<db::Value>& args, const std::string& from, bool from_inclusive,
                const std::string& to, bool to_inclusive) {
  sql += std::string(" AND started_at ") + (from_inclusive ? ">=" : ">") + " ? AND started_at " +
         (to_inclusive ? "<=" : "<") + " ?";
  args.emplace_back(from);
  args.emplace_back(to);
}

}  // namespace

Result<int64_t> CountMatching(const Context& ctx, db::Pool& pool, Engine engine, const ListFilter& f) {
  const bool by_status = !f.Status.empty();
  // Whole days from..to (inclusive, as day texts; empty for open ends).
  auto wholeDays = [&](const std::string& from, const std::string& to) -> Result<int64_t> {
    std::string cond;
    std::vector<db::Value> args;
    if (by_status) {
      cond += " AND value = ?";
      args.emplace_back(f.Status);
    }
    if (!from.empty() || !to.empty()) {
      // Rows without a start time ("" day) match no time bound.
      cond += " AND day >= ?";
      args.emplace_back(from.empty() ? std::string("0") : from);
    }
    if (!to.empty()) {
      cond += " AND day <= ?";
      args.emplace_back(to);
    }
    if (engine == Engine::kSQLite) {
      return db::QueryInt(pool, ctx, "SELECT COALESCE(SUM(n), 0) FROM traversal_counts WHERE dim = 'status'" + cond,
                          args);
    }
    // The same conditions on each side of a change, their values repeated.
    auto side = [&](const std::string& prefix) {
      std::string c = cond;
      for (const char* name : {"value", "day"}) {
        const std::string was = std::string(" ") + name + " ";
        const std::string now = " " + prefix + (std::string_view(name) == "value" ? "status" : "day") + " ";
        for (size_t at; (at = c.find(was)) != std::string::npos;) c.replace(at, was.size(), now);
      }
      return c;
    };
    const std::string sql = filled(kMySQLStatusDays, {{"%COND%", cond}, {"%NEW%", side("new_")}, {"%OLD%", side("old_")}});
    const size_t once = args.size();
    for (int copy = 0; copy < 2; ++copy) {
      for (size_t i = 0; i < once; ++i) args.push_back(args[i]);
    }
    return db::QueryInt(pool, ctx, sql, args);
  };
  auto rangeCount = [&](const std::string& from, bool from_inclusive, const std::string& to,
                        bool to_inclusive) -> Result<int64_t> {
    std::string sql = "SELECT COUNT(*) FROM traversals WHERE ";
    std::vector<db::Value> args;
    if (by_status) {
      sql += "status = ?";
      args.emplace_back(f.Status);
    } else {
      sql += "1 = 1";
    }
    partialDay(sql, args, from, from_inclusive, to, to_inclusive);
    return db::QueryInt(pool, ctx, sql, args);
  };

  const bool has_from = !f.From.IsZero(), has_to = !f.To.IsZero();
  if (!has_from && !has_to) return wholeDays("", "");
  if (has_from && has_to && f.To < f.From) return int64_t{0};
  int64_t total = 0;
  // The days that lie wholly inside the bounds.
  std::string first_whole, last_whole;
  if (has_from) {
    const Time from_midnight = f.From.StartOfUTCDay();
    if (from_midnight == f.From) {
      first_whole = dayText(f.From);
    } else {
      const Time next = from_midnight.AddDays(1);
      first_whole = dayText(next);
      // The rest of the first day (or the part up to To on that same day).
      const bool same_day = has_to && f.To < next;
      auto part = same_day ? rangeCount(fmtTime(f.From), true, fmtTime(f.To), true)
                           : rangeCount(fmtTime(f.From), true, fmtTime(next), false);
      if (!part) return part.error();
      if (same_day) return *part;
      total += *part;
    }
  }
  if (has_to) {
    const Time to_midnight = f.To.StartOfUTCDay();
    // The start of the last day up to To, unless that day began before From.
    if (!has_from || !(to_midnight < f.From)) {
      auto part = rangeCount(fmtTime(to_midnight), true, fmtTime(f.To), true);
      if (!part) return part.error();
      total += *part;
    }
    last_whole = dayText(to_midnight.AddDays(-1));
    if (has_from && last_whole < first_whole) return total;
  }
  auto whole = wholeDays(has_from ? first_whole : std::string(), has_to ? last_whole : std::string());
  if (!whole) return whole.error();
  return total + *whole;
}

bool DayAligned(const Time& since) { return since.IsZero() || since.StartOfUTCDay() == since; }

Result<bool> Present(const Context& ctx, db::Pool& pool) {
  auto n = db::QueryInt(pool, ctx, kCountObjects, {});
  if (!n) return n.error();
  return *n == static_cast<int64_t>(kTables.size() + triggers().size());
}

Result<void> BuildSQLite(const Context& ctx, db::Pool& pool) {
  if (auto r = pool.Exec(ctx, "BEGIN IMMEDIATE", {}); !r) return r;
  auto build = [&]() -> Result<void> {
    std::vector<std::string> old_triggers;
    auto listed = pool.Query(ctx, kListTriggers, {}, [&](const db::Row& row) -> Result<void> {
      auto name = row.Text(0);
      if (!name) return name.error();
      old_triggers.push_back(std::move(*name));
      return {};
    });
    if (!listed) return listed;
    for (const auto& name : old_triggers) {
      if (auto r = pool.Exec(ctx, "DROP TRIGGER \"" + name + "\"", {}); !r) return r;
    }
    for (auto table : kTables) {
      if (auto r = pool.Exec(ctx, "DROP TABLE IF EXISTS " + std::string(table), {}); !r) return r;
    }
    for (auto create : {kCreateCounts, kCreateValues, kCreateDurations, kCreateMarks}) {
      if (auto r = pool.Exec(ctx, create, {}); !r) return r;
    }
    for (const auto& fill : sql::Fills()) {
      if (auto r = pool.Exec(ctx, fill, {}); !r) return r;
    }
    for (const auto& sql : triggers()) {
      if (auto r = pool.Exec(ctx, sql, {}); !r) return r;
    }
    return pool.Exec(ctx, "COMMIT", {});
  };
  auto r = build();
  if (!r) (void)pool.Exec(Context::Background(), "ROLLBACK", {});
  return r;
}

Result<store::Totals> ReadTotals(const Context& ctx, db::Pool& pool, Engine engine, const Time& now) {
  const auto day = windowArgs(now.AddSeconds(-24 * 3600));
  const auto week = windowArgs(now.AddDays(-7));
  const std::string error(kErrorStatus);
  std::vector<db::Value> args;
  if (engine == Engine::kMySQL) {
    args = {day[0], day[0], day[0], day[1], day[2], week[0], week[0], week[0], week[1], week[2], error, error, error};
  } else {
    args = {day[0], day[1], day[2], week[0], week[1], week[2], error};
  }
  store::Totals t;
  static const std::string mysql_totals =
      filled(kMySQLTotals, {{"%DISTINCT_DOMAINS%", filled(kMySQLDistinct, {{"%COL%", "domain"}})},
                            {"%DISTINCT_CLIENTS%", filled(kMySQLDistinct, {{"%COL%", "client_ip"}})}});
  auto r = db::QueryRow(pool, ctx, engine == Engine::kMySQL ? std::string_view(mysql_totals) : kTotals, args,
                        [&](const db::Row& row) -> Result<void> {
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

Result<std::vector<DayStats>> ReadStatsPerDay(const Context& ctx, db::Pool& pool, Engine engine, const Time& start) {
  std::vector<db::Value> args{std::string(kErrorStatus), dayText(start)};
  if (engine == Engine::kMySQL) args.insert(args.end(), {dayText(start), dayText(start)});
  std::vector<DayStats> out;
  auto r = pool.Query(ctx, engine == Engine::kMySQL ? kMySQLStatsPerDay : kStatsPerDay, args,
                      [&](const db::Row& row) -> Result<void> {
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

namespace {

template <class Key>
using Sums = std::unordered_map<Key, int64_t>;

}  // namespace

struct SumsCache::Entry {
  std::string key;
  std::vector<std::pair<std::string, int64_t>> marks;
  Sums<std::string> values;
  Sums<int64_t> durations;
  uint64_t used = 0;
};

struct SumsCache::State {
  std::mutex mu;
  std::vector<Entry> entries;
  uint64_t tick = 0;
};

SumsCache::SumsCache() : state_(std::make_unique<State>()) {}
SumsCache::~SumsCache() = default;

std::unique_ptr<SumsCache::Entry> SumsCache::Find(const std::string& key,
                                                  const std::vector<std::pair<std::string, int64_t>>& marks) {
  std::lock_guard lock(state_->mu);
  for (auto& e : state_->entries) {
    if (e.key == key && e.marks == marks) {
      e.used = ++state_->tick;
      return std::make_unique<Entry>(e);
    }
  }
  return nullptr;
}

void SumsCache::Keep(std::unique_ptr<Entry> e) {
  auto keys = [](const Entry& x) { return x.values.size() + x.durations.size(); };
  if (keys(*e) > kKeptKeys) return;
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  e->used = ++state_->tick;
  std::erase_if(entries, [&](const Entry& kept) { return kept.key == e->key; });
  size_t total = keys(*e);
  for (const auto& kept : entries) total += keys(kept);
  // The least recently used give way until the new one fits.
  while (!entries.empty() && (entries.size() >= kKeptSums || total > kKeptKeys)) {
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    total -= keys(*oldest);
    entries.erase(oldest);
  }
  entries.push_back(std::move(*e));
}

namespace {

// Adds the counters of a query of (key, n) rows to sums.
template <class Key>
Result<void> addCounters(const Context& ctx, db::Pool& pool, std::string_view sql, std::span<const db::Value> args,
                         Sums<Key>& sums) {
  return pool.Query(ctx, sql, args, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    Key key;
    if constexpr (std::is_same_v<Key, std::string>) {
      key = c.text();
    } else {
      key = c.integer();
    }
    const int64_t n = c.integer();
    if (auto e = c.err(); !e) return e;
    sums[std::move(key)] += n;
    return {};
  });
}

// The sums per key of the counters that sql selects (its values to bind
// first) over the days from since_day on: the days before yesterday from the
// cache when their marks are unchanged, the rest read.
template <class Key>
Result<Sums<Key>> windowSums(const Context& ctx, db::Pool& pool, SumsCache& cache, const Time& now,
                             std::string_view sql, std::vector<db::Value> args, const std::string& since_day) {
  const std::string cut = dayText(now.StartOfUTCDay().AddDays(-1));
  Sums<Key> sums;
  std::string live_from = since_day;
  if (since_day < cut) {
    std::vector<std::pair<std::string, int64_t>> marks;
    std::array<db::Value, 2> range{since_day, cut};
    auto r = pool.Query(ctx, kMarks, range, [&](const db::Row& row) -> Result<void> {
      auto d = row.Text(0);
      if (!d) return d.error();
      auto v = row.Int(1);
      if (!v) return v.error();
      marks.emplace_back(std::move(*d), *v);
      return {};
    });
    if (!r) return r.error();
    std::string key(sql);
    for (const auto& a : args) key += "|" + std::get<std::string>(a);
    key += "|" + since_day + "|" + cut;
    auto member = [](SumsCache::Entry& e) -> Sums<Key>& {
      if constexpr (std::is_same_v<Key, std::string>) {
        return e.values;
      } else {
        return e.durations;
      }
    };
    if (auto e = cache.Find(key, marks)) {
      sums = std::move(member(*e));
    } else {
      auto past_args = args;
      past_args.emplace_back(since_day);
      past_args.emplace_back(cut);
      auto read = addCounters(ctx, pool, std::string(sql) + std::string(kDaysBetween), past_args, sums);
      if (!read) return read.error();
      auto kept = std::make_unique<SumsCache::Entry>();
      kept->key = std::move(key);
      kept->marks = std::move(marks);
      member(*kept) = sums;
      cache.Keep(std::move(kept));
    }
    live_from = cut;
  }
  args.emplace_back(live_from);
  auto read = addCounters(ctx, pool, std::string(sql) + std::string(kDaysFrom), args, sums);
  if (!read) return read.error();
  return sums;
}

// The counters of one column over the days from since on (every day for
// the zero time), grouped and ordered by the engine: MySQL merges and orders
// values in their collation, which only the engine knows.
Result<std::vector<NameCount>> groupedInEngine(const Context& ctx, db::Pool& pool, std::vector<db::Value> args,
                                               const Time& since, int64_t limit) {
  const bool bounded = !since.IsZero();
  std::string sql = filled(kMySQLValueSums, {{"%COL%", std::get<std::string>(args[0])},
                                             {"%DAYS%", bounded ? " AND day >= ?" : ""},
                                             {"%NEWDAYS%", bounded ? " AND new_day >= ?" : ""},
                                             {"%OLDDAYS%", bounded ? " AND old_day >= ?" : ""}});
  if (bounded) args.insert(args.end(), {dayText(since), dayText(since), dayText(since)});
  sql += kGroupedByValue;
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  }
  std::vector<NameCount> out;
  auto r = pool.Query(ctx, sql, args, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    NameCount g;
    g.Name = c.text();
    g.Count = c.integer();
    if (auto e = c.err(); !e) return e;
    out.push_back(std::move(g));
    return {};
  });
  if (!r) return r.error();
  return out;
}

}  // namespace

Result<std::vector<NameCount>> ReadCountBy(const Context& ctx, db::Pool& pool, Engine engine, SumsCache& cache,
                                           const Time& now, GroupColumn column, const Time& since, int64_t limit) {
  std::vector<db::Value> args{std::string(dimOf(column))};
  if (engine == Engine::kMySQL) return groupedInEngine(ctx, pool, std::move(args), since, limit);
  Sums<std::string> sums;
  if (since.IsZero()) {
    auto r = addCounters(ctx, pool, kValueCounters, args, sums);
    if (!r) return r.error();
  } else {
    auto r = windowSums<std::string>(ctx, pool, cache, now, kValueCounters, std::move(args), dayText(since));
    if (!r) return r.error();
    sums = std::move(*r);
  }
  // The days' counters are summed per value here: a grouping in the engine
  // sorts every counter of the window by value first, which takes several
  // times as long.
  std::vector<NameCount> out;
  out.reserve(sums.size());
  for (auto& [name, n] : sums) {
    if (n != 0) out.push_back(NameCount{name, n});
  }
  // Most first, ties by value in byte order: SQLite's BINARY comparison,
  // which the grouped columns use.
  auto before = [](const NameCount& a, const NameCount& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Name < b.Name;
  };
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) {
    std::partial_sort(out.begin(), out.begin() + limit, out.end(), before);
    out.resize(static_cast<size_t>(limit));
  } else {
    std::sort(out.begin(), out.end(), before);
  }
  return out;
}

Result<DurationSummary> ReadDurations(const Context& ctx, db::Pool& pool, Engine engine, SumsCache& cache,
                                      const Time& now, const Time& since) {
  Sums<int64_t> sums;
  if (engine == Engine::kMySQL) {
    // No day marks on MySQL: the window's counters and changes are read whole.
    const bool bounded = !since.IsZero();
    const std::string sql = filled(kMySQLDurationCounters, {{"%DAYS%", bounded ? " AND day >= ?" : ""},
                                                            {"%NEWDAYS%", bounded ? " AND new_day >= ?" : ""},
                                                            {"%OLDDAYS%", bounded ? " AND old_day >= ?" : ""}});
    std::vector<db::Value> args;
    if (bounded) args = {dayText(since), dayText(since), dayText(since)};
    auto r = addCounters(ctx, pool, sql, args, sums);
    if (!r) return r.error();
  } else if (since.IsZero()) {
    auto r = addCounters(ctx, pool, kAllDurationCounters, {}, sums);
    if (!r) return r.error();
  } else {
    auto r = windowSums<int64_t>(ctx, pool, cache, now, kDurationCounters, {}, dayText(since));
    if (!r) return r.error();
    sums = std::move(*r);
  }
  std::vector<std::pair<int64_t, int64_t>> counted;
  counted.reserve(sums.size());
  for (const auto& [value, n] : sums) {
    if (n != 0) counted.emplace_back(value, n);
  }
  DurationSummary s;
  if (counted.empty()) return s;
  std::sort(counted.begin(), counted.end());
  // A wide sum: durations are arbitrary 64-bit values from the webhook.
  __extension__ using Wide = __int128;
  Wide sum = 0;
  int64_t count = 0;
  for (const auto& [value, n] : counted) {
    sum += static_cast<Wide>(value) * n;
    count += n;
  }
  s.Count = count;
  s.Mean = static_cast<double>(sum) / static_cast<double>(count);
  s.P50 = kthSmallest(counted, NearestRank(count, 0.5));
  s.P95 = kthSmallest(counted, NearestRank(count, 0.95));
  return s;
}

}  // namespace tarnwick::store::rollups
