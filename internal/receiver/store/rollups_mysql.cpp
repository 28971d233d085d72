// The statistics counters on MySQL: the same three tables as on SQLite, with
// their values in the collation of the grouped columns so that a counter
// merges exactly the values the statements' GROUP BY merges (case variants,
// trailing spaces).
//
// Writers never touch a counter. Nearly every write would change the counters
// of today's status and query type, and InnoDB holds a row's lock until
// commit: concurrent writers would wait for each other, and did (ingest fell
// by half at 64 connections). So the triggers only append the changes to
// traversal_count_changes, and one receiver at a time folds them into the
// counters (FoldMySQL, in one transaction that also deletes what it folded).
// A change is one row, with the counted columns of the row before and after
// it: writers appending several rows each waited for each other's appends.
// Reads add the pending changes to the counters in the same statement, so
// that one snapshot sees either a change or its fold, never both or neither.

#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/store/reading.hpp"
#include "internal/receiver/store/rollups_sql.hpp"
#include "internal/receiver/store/rollups.hpp"

#include <array>
#include <map>
#include <string_view>
#include <tuple>

namespace tarnwick::store::rollups {
namespace {

using sql::Day;
using sql::kDims;
using sql::kDistinctDims;
using sql::Quoted;
constexpr std::array<std::string_view, 3> kTriggers{"traversals_count_insert", "traversals_count_delete",
                                                    "traversals_count_update"};

// Raised whenever the tables or the triggers change: a database whose mark
// names another version is built again.
constexpr int kCountersVersion = 1;

// What a fold sums a change into, in ChangeKey's first member.
constexpr int kCountsChange = 1;     // traversal_counts (dim, day, value)
constexpr int kValuesChange = 2;     // traversal_values (dim, value)
constexpr int kDurationsChange = 3;  // traversal_durations (day, duration_ms)

// The counted columns of a row, as the changes hold them before (old_) and
// after (new_) a change.
constexpr std::array<std::string_view, 6> kCounted{"day", "domain", "client_ip", "query_type", "status",
                                                   "duration_ms"};

constexpr std::string_view kGroupedCollations =
    "SELECT DISTINCT CHARACTER_SET_NAME, COLLATION_NAME FROM information_schema.COLUMNS"
    " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'traversals'"
    " AND COLUMN_NAME IN ('domain', 'client_ip', 'query_type', 'status')";
constexpr std::string_view kCountObjects =
    "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN"
    " ('traversal_counts', 'traversal_values', 'traversal_durations', 'traversal_count_changes',"
    " 'traversal_counts_built'))"
    " + (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"
    " AND EVENT_OBJECT_TABLE = 'traversals' AND TRIGGER_NAME IN"
    " ('traversals_count_insert', 'traversals_count_delete', 'traversals_count_update'))";
constexpr std::string_view kBuiltVersion = "SELECT COALESCE(MAX(version), 0) FROM traversal_counts_built";
constexpr int64_t kObjects = 5 + 3;

constexpr std::array<std::string_view, 5> kTables{"traversal_counts", "traversal_values", "traversal_durations",
                                                  "traversal_count_changes", "traversal_counts_built"};
constexpr std::string_view kLockTables =
    "LOCK TABLES traversals WRITE, traversal_counts WRITE, traversal_values WRITE, traversal_durations WRITE,"
    " traversal_count_changes WRITE, traversal_counts_built WRITE";
constexpr std::string_view kUnlockTables = "UNLOCK TABLES";
constexpr std::string_view kMarkBuilt = "INSERT INTO traversal_counts_built (version) VALUES (?)";

// The column text of a grouped value: %CS% and %CO% are the grouped
// columns' character set and collation, %NULL% "NOT NULL" or "NULL".
constexpr std::string_view kValueColumn = "value VARCHAR(255) CHARACTER SET %CS% COLLATE %CO% %NULL%";
constexpr std::string_view kDayColumn = "day CHAR(10) CHARACTER SET ascii COLLATE ascii_bin NOT NULL";
constexpr std::string_view kDimColumn = "dim VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL";

constexpr std::string_view kFoldIsolation = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kBegin = "START TRANSACTION";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kPendingChanges =
    "SELECT seq, has_old, old_day, old_domain, old_client_ip, old_query_type, old_status, old_duration_ms,"
    " has_new, new_day, new_domain, new_client_ip, new_query_type, new_status, new_duration_ms"
    " FROM traversal_count_changes ORDER BY seq LIMIT ?";
constexpr std::string_view kDeleteFolded = "DELETE FROM traversal_count_changes WHERE seq BETWEEN ? AND ?";
// The batch sizes of the fold's statements: a few fixed texts, so that the
// connection's cache of prepared statements stays small.
constexpr std::array<size_t, 4> kBatches{256, 32, 4, 1};

std::string col(std::string_view row, std::string_view name) { return std::string(row) + "." + std::string(name); }

// The statement that records a change: the counted columns of OLD (a
// delete, an update) and of NEW (an insert, an update).
std::string recordChange(bool has_old, bool has_new) {
  std::string columns = "has_old, has_new", values = std::string(has_old ? "1" : "0") + ", " + (has_new ? "1" : "0");
  for (auto [side, row, present] : {std::tuple{"old_", "OLD", has_old}, std::tuple{"new_", "NEW", has_new}}) {
    if (!present) continue;
    for (auto name : kCounted) {
      columns += ", " + std::string(side) + std::string(name);
      values += ", " + (name == "day" ? Day(row) : col(row, name));
    }
  }
  return "INSERT INTO traversal_count_changes (" + columns + ") VALUES (" + values + ");";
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

// The three triggers that record the changes of the counters.
std::array<std::string, 3> triggers() {
  // An update is recorded only when it changes a counted column: a complete
  // event after its start does (status, duration), a repeated one does not.
  std::string counted_change = changed(Day("OLD"), Day("NEW"));
  for (auto name : kCounted) {
    if (name != "day") counted_change += " OR " + changedColumn(name);
  }
  return {trigger(kTriggers[0], "INSERT", recordChange(false, true)),
          trigger(kTriggers[1], "DELETE", recordChange(true, false)),
          trigger(kTriggers[2], "UPDATE", "IF " + counted_change + " THEN " + recordChange(true, true) + " END IF;")};
}

std::string valueColumn(const std::string& charset, const std::string& collation, std::string_view null) {
  std::string value(kValueColumn);
  value.replace(value.find("%CS%"), 4, charset);
  value.replace(value.find("%CO%"), 4, collation);
  value.replace(value.find("%NULL%"), 6, null);
  return value;
}

// The columns of one side of a change: whether it holds a row, and the row's
// counted columns.
std::string changeColumns(const std::string& side, const std::string& charset, const std::string& collation) {
  std::string out = ", has_" + side.substr(0, side.size() - 1) + " TINYINT NOT NULL, " + side +
                    "day CHAR(10) CHARACTER SET ascii COLLATE ascii_bin NULL";
  for (auto name : {"domain", "client_ip", "query_type", "status"}) {
    std::string column = valueColumn(charset, collation, "NULL");
    column.replace(0, 5, side + name);
    out += ", " + column;
  }
  return out + ", " + side + "duration_ms BIGINT NULL";
}

std::array<std::string, 5> creates(const std::string& charset, const std::string& collation) {
  const std::string value = valueColumn(charset, collation, "NOT NULL");
  const std::string tail = ") ENGINE=InnoDB";
  return {
      "CREATE TABLE traversal_counts (" + std::string(kDimColumn) + ", " + std::string(kDayColumn) + ", " + value +
          ", n BIGINT NOT NULL, PRIMARY KEY (dim, day, value)" + tail,
      "CREATE TABLE traversal_values (" + std::string(kDimColumn) + ", " + value +
          ", n BIGINT NOT NULL, PRIMARY KEY (dim, value)" + tail,
      "CREATE TABLE traversal_durations (" + std::string(kDayColumn) +
          ", duration_ms BIGINT NOT NULL, n BIGINT NOT NULL, PRIMARY KEY (day, duration_ms)" + tail,
      "CREATE TABLE traversal_count_changes (seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY" + changeColumns("old_", charset, collation) +
          changeColumns("new_", charset, collation) + tail,
      "CREATE TABLE traversal_counts_built (version INT NOT NULL" + tail,
  };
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
    ColumnReader c(row);
    std::string cs = c.text(), co = c.text();
    if (auto e = c.err(); !e) return e;
    found.emplace_back(std::move(cs), std::move(co));
    return {};
  });
  if (!r) return r.error();
  if (found.size() != 1 || !plainName(found[0].first) || !plainName(found[0].second)) {
    return Error(ErrorKind::kInternal, "the grouped columns of traversals do not share one collation");
  }
  return found[0];
}

Result<int64_t> queryInt(const Context& ctx, db::MySQLConn& conn, std::string_view sql) {
  std::optional<int64_t> v;
  auto r = conn.Query(ctx, sql, {}, [&](const db::Row& row) -> Result<void> {
    auto n = row.Int(0);
    if (!n) return n.error();
    v = *n;
    return {};
  });
  if (!r) return r.error();
  if (!v) return Error(ErrorKind::kInternal, "sql: no rows in result set");
  return *v;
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
    for (const auto& fill : sql::Fills()) {
      if (auto r = conn.Exec(ctx, fill, {}); !r) return r;
    }
    std::array<db::Value, 1> version{int64_t{kCountersVersion}};
    return conn.Exec(ctx, kMarkBuilt, version);
  };
  auto r = locked();
  auto unlocked = conn.Exec(ctx, kUnlockTables, {});
  if (!r) return r;
  return unlocked;
}

// The sum of the pending changes of one counter, keyed by its columns as
// the changes spell them (the upsert merges spellings its collation equates).
using ChangeKey = std::tuple<int64_t, std::string, std::string, std::string, int64_t>;

// Runs the rows of values through text, a statement that takes width values
// per row, in the fixed batch sizes; `tuple` is one row's placeholders.
template <class Rows, class Bind>
Result<void> inBatches(const Context& ctx, db::MySQLConn& conn, const Rows& rows, const std::string& head,
                       const std::string& tuple, const std::string& tail, Bind bind) {
  auto it = rows.begin();
  size_t left = rows.size();
  for (size_t size : kBatches) {
    while (left >= size) {
      std::string sql = head;
      std::vector<db::Value> args;
      for (size_t i = 0; i < size; ++i, ++it) {
        sql += (i ? ", " : "") + tuple;
        bind(*it, args);
      }
      if (auto r = conn.Exec(ctx, sql + tail, args); !r) return r;
      left -= size;
    }
  }
  return {};
}

// Applies the summed changes to the counters and deletes the counters that a
// change brought to zero.
Result<void> applyChanges(const Context& ctx, db::MySQLConn& conn, const std::map<ChangeKey, int64_t>& sums) {
  std::vector<std::pair<ChangeKey, int64_t>> counts, values, durations;
  for (const auto& [key, n] : sums) {
    if (n == 0) continue;
    auto& into = std::get<0>(key) == kCountsChange ? counts : std::get<0>(key) == kValuesChange ? values : durations;
    into.emplace_back(key, n);
  }
  const std::string upsert_tail = " ON DUPLICATE KEY UPDATE n = n + VALUES(n)";
  auto r = inBatches(ctx, conn, counts, "INSERT INTO traversal_counts (dim, day, value, n) VALUES ", "(?, ?, ?, ?)",
                     upsert_tail, [](const auto& c, std::vector<db::Value>& a) {
                       a.insert(a.end(), {std::get<1>(c.first), std::get<2>(c.first), std::get<3>(c.first), c.second});
                     });
  if (r) {
    r = inBatches(ctx, conn, values, "INSERT INTO traversal_values (dim, value, n) VALUES ", "(?, ?, ?)", upsert_tail,
                  [](const auto& c, std::vector<db::Value>& a) {
                    a.insert(a.end(), {std::get<1>(c.first), std::get<3>(c.first), c.second});
                  });
  }
  if (r) {
    r = inBatches(ctx, conn, durations, "INSERT INTO traversal_durations (day, duration_ms, n) VALUES ", "(?, ?, ?)",
                  upsert_tail, [](const auto& c, std::vector<db::Value>& a) {
                    a.insert(a.end(), {std::get<2>(c.first), std::get<4>(c.first), c.second});
                  });
  }
  if (!r) return r;
  // Only a change that takes away can leave a counter at zero.
  auto fallen = [](const auto& from) {
    std::vector<std::pair<ChangeKey, int64_t>> out;
    for (const auto& c : from) {
      if (c.second < 0) out.push_back(c);
    }
    return out;
  };
  r = inBatches(ctx, conn, fallen(counts), "DELETE FROM traversal_counts WHERE n = 0 AND (dim, day, value) IN (",
                "(?, ?, ?)", ")", [](const auto& c, std::vector<db::Value>& a) {
                  a.insert(a.end(), {std::get<1>(c.first), std::get<2>(c.first), std::get<3>(c.first)});
                });
  if (r) {
    r = inBatches(ctx, conn, fallen(values), "DELETE FROM traversal_values WHERE n = 0 AND (dim, value) IN (",
                  "(?, ?)", ")", [](const auto& c, std::vector<db::Value>& a) {
                    a.insert(a.end(), {std::get<1>(c.first), std::get<3>(c.first)});
                  });
  }
  if (r) {
    r = inBatches(ctx, conn, fallen(durations),
                  "DELETE FROM traversal_durations WHERE n = 0 AND (day, duration_ms) IN (", "(?, ?)", ")",
                  [](const auto& c, std::vector<db::Value>& a) {
                    a.insert(a.end(), {std::get<2>(c.first), std::get<4>(c.first)});
                  });
  }
  return r;
}

// The fold's transaction, begun by the caller.
Result<int64_t> foldInTransaction(const Context& ctx, db::MySQLConn& conn, int64_t max_changes) {
  // The committed changes, oldest first: a writer's change still uncommitted
  // is not seen, and stays for the next fold.
  std::map<ChangeKey, int64_t> sums;
  std::vector<int64_t> seqs;
  std::array<db::Value, 1> limit{max_changes};
  // One side of a change as read: whether it holds a row, the row's day and
  // four grouped values, its duration.
  auto side = [](ColumnReader& c, std::array<std::string, 5>& values, std::optional<int64_t>& duration) -> bool {
    const bool present = c.integer() != 0;
    for (auto& v : values) v = c.nullText().value_or("");
    duration = c.nullInt();
    return present;
  };
  // What one side adds to (n = 1) or takes from (n = -1) the counters.
  auto add = [&](const std::array<std::string, 5>& v, const std::optional<int64_t>& duration, int64_t n) {
    const std::string& day = v[0];
    for (size_t d = 0; d < kDims.size(); ++d) {
      sums[ChangeKey{kCountsChange, std::string(kDims[d]), day, v[d + 1], 0}] += n;
    }
    for (size_t d = 0; d < kDistinctDims.size(); ++d) {
      sums[ChangeKey{kValuesChange, std::string(kDistinctDims[d]), "", v[d + 1], 0}] += n;
    }
    if (duration) sums[ChangeKey{kDurationsChange, "", day, "", *duration}] += n;
  };
  auto r = conn.Query(ctx, kPendingChanges, limit, [&](const db::Row& row) -> Result<void> {
    ColumnReader c(row);
    const int64_t seq = c.integer();
    std::array<std::string, 5> before, after;
    std::optional<int64_t> before_ms, after_ms;
    const bool had = side(c, before, before_ms);
    const bool has = side(c, after, after_ms);
    if (auto e = c.err(); !e) return e;
    seqs.push_back(seq);
    if (had) add(before, before_ms, -1);
    if (has) add(after, after_ms, 1);
    return {};
  });
  if (!r) return r.error();
  if (seqs.empty()) return int64_t{0};
  if (auto a = applyChanges(ctx, conn, sums); !a) return a.error();
  // Exactly the changes read go, in runs of consecutive numbers: one that was
  // uncommitted when they were read may lie between two of them.
  for (size_t i = 0; i < seqs.size();) {
    size_t j = i;
    while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
    std::array<db::Value, 2> range{seqs[i], seqs[j]};
    if (auto d = conn.Exec(ctx, kDeleteFolded, range); !d) return d.error();
    i = j + 1;
  }
  return static_cast<int64_t>(seqs.size());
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
  // allows): no trigger may go on recording into a half-built table.
  if (!r) {
    (void)conn.Exec(Context::Background(), kUnlockTables, {});
    (void)dropAll(Context::Background(), conn);
  }
  return r;
}

Result<void> PrepareFolding(const Context& ctx, db::MySQLConn& conn) { return conn.Exec(ctx, kFoldIsolation, {}); }

Result<int64_t> FoldMySQL(const Context& ctx, db::MySQLConn& conn, int64_t max_changes) {
  if (auto r = conn.Exec(ctx, kBegin, {}); !r) return r.error();
  auto folded = foldInTransaction(ctx, conn, max_changes);
  if (folded) {
    if (auto r = conn.Exec(ctx, kCommit, {}); !r) return r.error();
    return folded;
  }
  (void)conn.Exec(Context::Background(), kRollback, {});
  return folded;
}

}  // namespace tarnwick::store::rollups
