// The statistics counters on MySQL: the same three tables as on SQLite, kept
// by three triggers, with their values in the collation of the grouped
// columns so that a counter merges exactly the values the statements' GROUP BY
// merges (case variants, trailing spaces).

#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/store/rollups.hpp"

#include <array>
#include <string_view>

namespace tarnwick::store::rollups {
namespace {

constexpr std::array<std::string_view, 4> kDims{"domain", "client_ip", "query_type", "status"};
constexpr std::array<std::string_view, 2> kDistinctDims{"domain", "client_ip"};
constexpr std::array<std::string_view, 3> kTriggers{"traversals_count_insert", "traversals_count_delete",
                                                    "traversals_count_update"};

// Raised whenever the tables or the triggers change: a database whose mark
// names another version is built again.
constexpr int kCountersVersion = 1;

constexpr std::string_view kGroupedCollations =
    "SELECT DISTINCT CHARACTER_SET_NAME, COLLATION_NAME FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'traversals'"
    " AND COLUMN_NAME IN ('domain', 'client_ip', 'query_type', 'status')";
constexpr std::string_view kCountObjects =
    "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN"
    " ('traversal_counts', 'traversal_values', 'traversal_durations', 'traversal_counts_built'))"
    " + (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"
    " AND EVENT_OBJECT_TABLE = 'traversals' AND TRIGGER_NAME IN"
    " ('traversals_count_insert', 'traversals_count_delete', 'traversals_count_update'))";
constexpr std::string_view kBuiltVersion = "SELECT COALESCE(MAX(version), 0) FROM traversal_counts_built";
constexpr int64_t kObjects = 4 + 3;

constexpr std::array<std::string_view, 4> kTables{"traversal_counts", "traversal_values", "traversal_durations",
                                                  "traversal_counts_built"};
constexpr std::string_view kLockTables =
    "LOCK TABLES traversals WRITE, traversal_counts WRITE, traversal_values WRITE, traversal_durations WRITE,"
    " traversal_counts_built WRITE";
constexpr std::string_view kUnlockTables = "UNLOCK TABLES";
constexpr std::string_view kMarkBuilt = "INSERT INTO traversal_counts_built (version) VALUES (?)";

// The column text of a grouped value: %CS% and %CO% are the grouped
// columns' character set and collation.
constexpr std::string_view kValueColumn = "value VARCHAR(255) CHARACTER SET %CS% COLLATE %CO% NOT NULL";
constexpr std::string_view kDayColumn = "day CHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL";
constexpr std::string_view kDimColumn = "dim VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL";

// The UTC day of a row's start as the statistics group it: "" without one.
std::string day(std::string_view row) {
  return "COALESCE(substr(" + std::string(row) + ".started_at, 1, 10), '')";
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string col(std::string_view row, std::string_view name) { return std::string(row) + "." + std::string(name); }

// Trigger statements that add one to, or take one from, the counters of a
// row (NEW or OLD) for one column. A counter that falls to zero is deleted.
std::string addCount(std::string_view row, std::string_view dim) {
  return "INSERT INTO traversal_counts (dim, day, value, n) VALUES (" + quoted(dim) + ", " + day(row) + ", " +
         col(row, dim) + ", 1) ON DUPLICATE KEY UPDATE n = n + 1;";
}
std::string removeCount(std::string_view row, std::string_view dim) {
  const std::string key = "dim = " + quoted(dim) + " AND day = " + day(row) + " AND value = " + col(row, dim);
  return "UPDATE traversal_counts SET n = n - 1 WHERE " + key + "; DELETE FROM traversal_counts WHERE " + key +
         " AND n <= 0;";
}
std::string addValue(std::string_view row, std::string_view dim) {
  return "INSERT INTO traversal_values (dim, value, n) VALUES (" + quoted(dim) + ", " + col(row, dim) +
         ", 1) ON DUPLICATE KEY UPDATE n = n + 1;";
}
std::string removeValue(std::string_view row, std::string_view dim) {
  const std::string key = "dim = " + quoted(dim) + " AND value = " + col(row, dim);
  return "UPDATE traversal_values SET n = n - 1 WHERE " + key + "; DELETE FROM traversal_values WHERE " + key +
         " AND n <= 0;";
}
std::string addDuration(std::string_view row) {
  return "IF " + col(row, "duration_ms") + " IS NOT NULL THEN INSERT INTO traversal_durations (day, duration_ms, n)"
         " VALUES (" + day(row) + ", " + col(row, "duration_ms") + ", 1) ON DUPLICATE KEY UPDATE n = n + 1; END IF;";
}
std::string removeDuration(std::string_view row) {
  const std::string key = "day = " + day(row) + " AND duration_ms = " + col(row, "duration_ms");
  return "IF " + col(row, "duration_ms") + " IS NOT NULL THEN UPDATE traversal_durations SET n = n - 1 WHERE " + key +
         "; DELETE FROM traversal_durations WHERE " + key + " AND n <= 0; END IF;";
}

// OLD and NEW differ in the column, as the counters compare it: in the
// column's collation, NULL equal to NULL.
std::string changed(std::string_view a, std::string_view b) {
  return "NOT (" + std::string(a) + " <=> " + std::string(b) + ")";
}
std::string changedColumn(std::string_view name) { return changed(col("OLD", name), col("NEW", name)); }

std::string trigger(std::string_view name, std::string_view event, const std::string& body) {
  return "CREATE TRIGGER " + std::string(name) + " AFTER " + std::string(event) +
         " ON traversals FOR EACH ROW BEGIN " + body + " END";
}

// The three triggers that keep the counters.
std::array<std::string, 3> triggers() {
  std::string insert, remove, update;
  for (auto dim : kDims) {
    insert += addCount("NEW", dim);
    remove += removeCount("OLD", dim);
  }
  for (auto dim : kDistinctDims) {
    insert += addValue("NEW", dim);
    remove += removeValue("OLD", dim);
  }
  insert += addDuration("NEW");
  remove += removeDuration("OLD");
  // An update touches only the counters whose key it changes: a complete
  // event after its start moves the status and adds the duration, nothing else.
  const std::string moved_day = changed(day("OLD"), day("NEW"));
  for (auto dim : kDims) {
    update += "IF " + changedColumn(dim) + " OR " + moved_day + " THEN " + removeCount("OLD", dim) +
              addCount("NEW", dim) + " END IF;";
  }
  for (auto dim : kDistinctDims) {
    update += "IF " + changedColumn(dim) + " THEN " + removeValue("OLD", dim) + addValue("NEW", dim) + " END IF;";
  }
  update += "IF " + changedColumn("duration_ms") + " OR " + moved_day + " THEN " + removeDuration("OLD") +
            addDuration("NEW") + " END IF;";
  return {trigger(kTriggers[0], "INSERT", insert), trigger(kTriggers[1], "DELETE", remove),
          trigger(kTriggers[2], "UPDATE", update)};
}

std::array<std::string, 4> creates(const std::string& charset, const std::string& collation) {
  std::string value(kValueColumn);
  value.replace(value.find("%CS%"), 4, charset);
  value.replace(value.find("%CO%"), 4, collation);
  const std::string tail = ") ENGINE=InnoDB";
  return {
      "CREATE TABLE traversal_counts (" + std::string(kDimColumn) + ", " + std::string(kDayColumn) + ", " + value +
          ", n BIGINT NOT NULL, PRIMARY KEY (dim, day, value)" + tail,
      "CREATE TABLE traversal_values (" + std::string(kDimColumn) + ", " + value +
          ", n BIGINT NOT NULL, PRIMARY KEY (dim, value)" + tail,
      "CREATE TABLE traversal_durations (" + std::string(kDayColumn) +
          ", duration_ms BIGINT NOT NULL, n BIGINT NOT NULL, PRIMARY KEY (day, duration_ms)" + tail,
      "CREATE TABLE traversal_counts_built (version INT NOT NULL" + tail,
  };
}

// The statements that fill the empty tables from the stored rows; the
// engine's GROUP BY merges values as the counters' keys do.
std::vector<std::string> fills() {
  std::vector<std::string> out;
  const std::string d = day("traversals");
  for (auto dim : kDims) {
    out.push_back("INSERT INTO traversal_counts (dim, day, value, n) SELECT " + quoted(dim) + ", " + d + ", " +
                  std::string(dim) + ", COUNT(*) FROM traversals GROUP BY 2, 3");
  }
  for (auto dim : kDistinctDims) {
    out.push_back("INSERT INTO traversal_values (dim, value, n) SELECT " + quoted(dim) + ", " + std::string(dim) +
                  ", COUNT(*) FROM traversals GROUP BY 2");
  }
  out.push_back("INSERT INTO traversal_durations (day, duration_ms, n) SELECT " + d +
                ", duration_ms, COUNT(*) FROM traversals WHERE duration_ms IS NOT NULL GROUP BY 1, 2");
  return out;
}

bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// The character set and collation the four grouped columns share.
Result<std::pair<std::string, std::string>> groupedCollation(const Context& ctx, db::MySQLConn& conn) {
  std::vector<std::pair<std::string, std::string>> found;
  auto r = conn.Query(ctx, kGroupedCollations, {}, [&](const db::Row& row) -> Result<void> {
    auto cs = row.Text(0);
    if (!cs) return cs.error();
    auto co = row.Text(1);
    if (!co) return co.error();
    found.emplace_back(std::move(*cs), std::move(*co));
    return {};
  });
  if (!r) return r.error();
  if (found.size() != 1 || !plainName(found[0].first) || !plainName(found[0].second)) {
    return Error(ErrorKind::kInternal, "the grouped columns of traversals do not share one collation");
  }
  return found[0];
}

Result<int64_t> queryInt(const Context& ctx, db::MySQLConn& conn, std::string_view sql) {
  int64_t v = 0;
  bool seen = false;
  auto r = conn.Query(ctx, sql, {}, [&](const db::Row& row) -> Result<void> {
    auto n = row.Int(0);
    if (!n) return n.error();
    v = *n;
    seen = true;
    return {};
  });
  if (!r) return r.error();
  if (!seen) return Error(ErrorKind::kInternal, "sql: no rows in result set");
  return v;
}

// Drops the triggers and the tables, whatever part of them exists.
Result<void> dropAll(const Context& ctx, db::MySQLConn& conn) {
  for (auto name : kTriggers) {
    if (auto r = conn.Exec(ctx, "DROP TRIGGER IF EXISTS " + std::string(name), {}); !r) return r;
  }
  for (auto table : kTables) {
    if (auto r = conn.Exec(ctx, "DROP TABLE IF EXISTS " + std::string(table), {}); !r) return r;
  }
  return {};
}

Result<void> build(const Context& ctx, db::MySQLConn& conn) {
  auto collation = groupedCollation(ctx, conn);
  if (!collation) return collation.error();
  if (auto r = dropAll(ctx, conn); !r) return r;
  for (const auto& sql : creates(collation->first, collation->second)) {
    if (auto r = conn.Exec(ctx, sql, {}); !r) return r;
  }
  // No write reaches the table between the triggers and the fill: a row
  // counted by both, or by neither, would stay miscounted. The mark of a
  // finished build comes last, so a build cut short is made again at the
  // next open.
  if (auto r = conn.Exec(ctx, kLockTables, {}); !r) return r;
  auto locked = [&]() -> Result<void> {
    for (const auto& sql : triggers()) {
      if (auto r = conn.Exec(ctx, sql, {}); !r) return r;
    }
    for (const auto& sql : fills()) {
      if (auto r = conn.Exec(ctx, sql, {}); !r) return r;
    }
    std::array<db::Value, 1> version{int64_t{kCountersVersion}};
    return conn.Exec(ctx, kMarkBuilt, version);
  };
  auto r = locked();
  auto unlocked = conn.Exec(ctx, kUnlockTables, {});
  if (!r) return r;
  return unlocked;
}

}  // namespace

Result<bool> PresentMySQL(const Context& ctx, db::MySQLConn& conn) {
  auto n = queryInt(ctx, conn, kCountObjects);
  if (!n) return n.error();
  if (*n != kObjects) return false;
  auto version = queryInt(ctx, conn, kBuiltVersion);
  if (!version) return version.error();
  return *version == kCountersVersion;
}

Result<void> BuildMySQL(const Context& ctx, db::MySQLConn& conn) {
  auto r = build(ctx, conn);
  // A failed build leaves nothing behind (as far as the connection still
  // allows): no trigger may go on counting into a half-built table.
  if (!r) {
    (void)conn.Exec(Context::Background(), kUnlockTables, {});
    (void)dropAll(Context::Background(), conn);
  }
  return r;
}

}  // namespace tarnwick::store::rollups
