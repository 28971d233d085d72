#include "internal/receiver/store/dialect.hpp"

#include <array>

namespace tarnwick::store {
namespace {

// The longest LIKE pattern, in bytes, that SQLite accepts (the engine's
// default limit, which neither Debian's library nor our Windows build raises).
constexpr size_t kSQLiteMaxLikePattern = 50000;

constexpr std::string_view kSQLiteIndexExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?";
constexpr std::string_view kMySQLIndexExists =
    "SELECT COUNT(*) FROM information_schema.statistics\n\t\t WHERE table_schema = DATABASE() AND table_name = ? AND "
    "index_name = ?";

// The batches of a prune; the batch size follows the text.
constexpr std::string_view kSQLitePruneBatch =
    "DELETE FROM traversals WHERE rowid IN\n"
    "\t\t(SELECT rowid FROM traversals WHERE last_seen < ? ORDER BY last_seen LIMIT ";
constexpr std::string_view kSQLitePruneBatchEnd = ")";
// Rows in one of the webhook's multi-row upserts at most (a power of two: the
// statements are made for each power up to it). At 64 connections on
// MariaDB 16 and 32 did alike.
constexpr size_t kMySQLUpsertBatchRows = 16;
constexpr std::string_view kMySQLPruneBatch = "DELETE FROM traversals WHERE last_seen < ? ORDER BY last_seen LIMIT ";
// Only a database in incremental auto-vacuum can give its free pages back.
constexpr std::string_view kSQLiteFreePageCount =
    "SELECT CASE WHEN (SELECT auto_vacuum FROM pragma_auto_vacuum) = 2\n"
    "\tTHEN (SELECT freelist_count FROM pragma_freelist_count) ELSE 0 END";

std::string indexStatement(std::string_view head, std::string_view index, std::string_view table,
                           std::string_view columns) {
  std::string sql(head);
  sql.append(index).append(" ON ").append(table).append(" (").append(columns).append(")");
  return sql;
}

// Joins "<c><before><c><after>" for every column with ", ".
std::string assignments(std::span<const std::string_view> columns, std::string_view before,
                        std::string_view after) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(columns[i]).append(before).append(columns[i]).append(after);
  }
  return out;
}

// The LIKE pattern that matches text containing value literally.
std::string containsPattern(std::string_view value) {
  std::string out = "%";
  out += escapeLike(value);
  out += '%';
  return out;
}

}  // namespace

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<void> SQLiteDialect::createIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                        std::string_view table, std::string_view columns) const {
  return pool.Exec(ctx, indexStatement("CREATE INDEX IF NOT EXISTS ", index, table, columns), {});
}

Result<void> SQLiteDialect::dropIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                      std::string_view) const {
  return pool.Exec(ctx, "DROP INDEX IF EXISTS " + std::string(index), {});
}

Result<bool> SQLiteDialect::hasIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                     std::string_view table) const {
  std::array<db::Value, 2> args{std::string(table), std::string(index)};
  auto n = db::QueryInt(pool, ctx, kSQLiteIndexExists, args);
  if (!n) return n.error();
  return *n > 0;
}

std::string SQLiteDialect::datetimeType() const { return "TEXT"; }

std::pair<std::string, std::string> SQLiteDialect::likeContains(std::string_view column,
                                                                std::string_view value) const {
  // SQLite literals take the backslash as it is: one backslash is the escape.
  std::string pattern = containsPattern(value);
  // LIKE reads its pattern only up to a NUL byte, and the engine refuses a
  // longer pattern: past either, the same test without one. LIKE folds the
  // case of ASCII letters only, and so does lower(); instr() keeps NUL bytes.
  if (pattern.size() <= kSQLiteMaxLikePattern && value.find('\0') == std::string_view::npos) {
    return {std::string(column) + " LIKE ? ESCAPE '\\'", pattern};
  }
  return {"instr(lower(" + std::string(column) + "), lower(?)) > 0", std::string(value)};
}

std::string SQLiteDialect::name() const { return "sqlite"; }

std::string SQLiteDialect::upsert(std::string_view insert, std::span<const std::string_view> columns) const {
  return std::string(insert) + " ON CONFLICT(id) DO UPDATE SET " + assignments(columns, "=excluded.", "");
}

Result<void> MySQLDialect::createIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                       std::string_view table, std::string_view columns) const {
  // MySQL has no CREATE INDEX IF NOT EXISTS: look the index up first.
  auto exists = hasIndex(ctx, pool, index, table);
  if (!exists) return exists.error();
  if (*exists) return {};
  return pool.Exec(ctx, indexStatement("CREATE INDEX ", index, table, columns), {});
}

Result<void> MySQLDialect::dropIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                     std::string_view table) const {
  // MySQL has no DROP INDEX IF EXISTS either.
  auto exists = hasIndex(ctx, pool, index, table);
  if (!exists) return exists.error();
  if (!*exists) return {};
  return pool.Exec(ctx, "DROP INDEX " + std::string(index) + " ON " + std::string(table), {});
}

Result<bool> MySQLDialect::hasIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                    std::string_view table) const {
  std::array<db::Value, 2> args{std::string(table), std::string(index)};
  auto n = db::QueryInt(pool, ctx, kMySQLIndexExists, args);
  if (!n) return n.error();
  return *n > 0;
}

std::string MySQLDialect::datetimeType() const { return "DATETIME(6)"; }

std::pair<std::string, std::string> MySQLDialect::likeContains(std::string_view column,
                                                               std::string_view value) const {
  // MySQL literals treat the backslash as an escape: two denote the one escape character.
  return {std::string(column) + " LIKE ? ESCAPE '\\\\'", containsPattern(value)};
}

std::string MySQLDialect::name() const { return "mysql"; }

std::string MySQLDialect::throughIndex(std::string_view table, std::string_view index) const {
  // Once a page filtered by status or domain has run on a connection,
  // MariaDB 10.11 can run its cached statement of a plain page as a scan of
  // every row of the table: 5 s for a deep page of a million rows instead of
  // 9 ms.
  return std::string(table) + " FORCE INDEX (" + std::string(index) + ")";
}

std::string MySQLDialect::upsert(std::string_view insert, std::span<const std::string_view> columns) const {
  return std::string(insert) + " ON DUPLICATE KEY UPDATE " + assignments(columns, "=VALUES(", ")");
}

size_t SQLiteDialect::upsertBatchRows() const { return 1; }

std::string SQLiteDialect::pruneBatch(int64_t batch) const {
  return std::string(kSQLitePruneBatch) + std::to_string(batch) + std::string(kSQLitePruneBatchEnd);
}

std::string SQLiteDialect::throughIndex(std::string_view table, std::string_view) const {
  return std::string(table);
}

std::string_view SQLiteDialect::freePageCount() const { return kSQLiteFreePageCount; }

std::string SQLiteDialect::freePages(int64_t pages) const {
  return "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
}

size_t MySQLDialect::upsertBatchRows() const { return kMySQLUpsertBatchRows; }

std::string MySQLDialect::pruneBatch(int64_t batch) const {
  return std::string(kMySQLPruneBatch) + std::to_string(batch);
}

std::string_view MySQLDialect::freePageCount() const { return {}; }

std::string MySQLDialect::freePages(int64_t) const { return {}; }

std::unique_ptr<const Dialect> DialectNamed(std::string_view name) {
  if (name == "sqlite") return std::make_unique<SQLiteDialect>();
  if (name == "mysql") return std::make_unique<MySQLDialect>();
  return nullptr;
}

}  // namespace tarnwick::store
