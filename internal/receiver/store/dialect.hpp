#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::store {

// The SQL in which the two engines differ. Implementations hold no state: any
// instance may be shared by every thread. Names and column texts passed in are
// spliced into SQL unquoted; callers pass only fixed names of the schema.
class Dialect {
 public:
  Dialect() = default;
  virtual ~Dialect() = default;
  Dialect(const Dialect&) = delete;
  Dialect& operator=(const Dialect&) = delete;

  // Creates index on table (columns) unless it exists; harmless when repeated.
  // Database errors are returned unchanged.
  virtual Result<void> createIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                   std::string_view table, std::string_view columns) const = 0;
  // Drops index of table when it exists; harmless when repeated.
  virtual Result<void> dropIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                 std::string_view table) const = 0;
  // Whether table has an index of that name.
  virtual Result<bool> hasIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                                std::string_view table) const = 0;
  // The column type of every timestamp column.
  virtual std::string datetimeType() const = 0;
  // A WHERE condition with one "?" that holds when column contains value
  // literally (ASCII letters in either case), and the pattern to bind to it.
  virtual std::pair<std::string, std::string> likeContains(std::string_view column,
                                                           std::string_view value) const = 0;
  // "sqlite" or "mysql".
  virtual std::string name() const = 0;
  // A FROM clause that reads table through index where the engine could
  // otherwise choose a worse plan; table alone elsewhere.
  virtual std::string throughIndex(std::string_view table, std::string_view index) const = 0;
  // One batch of a prune: deletes at most batch rows of traversals whose
  // last_seen is before the one "?", oldest first, by the index on last_seen.
  virtual std::string pruneBatch(int64_t batch) const = 0;
  // A query of one integer: the free pages a prune left that freePages can give
  // back to the file system (0 when the database cannot); empty for none.
  virtual std::string_view freePageCount() const = 0;
  // What gives at most pages of them back to the file system.
  virtual std::string freePages(int64_t pages) const = 0;
  // The INSERT text (keyed by the primary key id) with the engine's conflict
  // clause appended, overwriting exactly the listed columns of an existing row.
  virtual std::string upsert(std::string_view insert, std::span<const std::string_view> columns) const = 0;
  // How many rows one upsert statement takes at most when the webhook's
  // events are gathered into multi-row statements; 1 where the pool gathers
  // writes into transactions itself.
  virtual size_t upsertBatchRows() const = 0;
};

class SQLiteDialect final : public Dialect {
 public:
  Result<void> createIndex(const Context& ctx, db::Pool& pool, std::string_view index, std::string_view table,
                           std::string_view columns) const override;
  Result<void> dropIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                         std::string_view table) const override;
  Result<bool> hasIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                        std::string_view table) const override;
  std::string datetimeType() const override;
  std::pair<std::string, std::string> likeContains(std::string_view column, std::string_view value) const override;
  std::string name() const override;
  std::string throughIndex(std::string_view table, std::string_view index) const override;
  std::string upsert(std::string_view insert, std::span<const std::string_view> columns) const override;
  size_t upsertBatchRows() const override;
  std::string pruneBatch(int64_t batch) const override;
  std::string_view freePageCount() const override;
  std::string freePages(int64_t pages) const override;
};

class MySQLDialect final : public Dialect {
 public:
  Result<void> createIndex(const Context& ctx, db::Pool& pool, std::string_view index, std::string_view table,
                           std::string_view columns) const override;
  Result<void> dropIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                         std::string_view table) const override;
  Result<bool> hasIndex(const Context& ctx, db::Pool& pool, std::string_view index,
                        std::string_view table) const override;
  std::string datetimeType() const override;
  std::pair<std::string, std::string> likeContains(std::string_view column, std::string_view value) const override;
  std::string name() const override;
  std::string throughIndex(std::string_view table, std::string_view index) const override;
  std::string upsert(std::string_view insert, std::span<const std::string_view> columns) const override;
  size_t upsertBatchRows() const override;
  std::string pruneBatch(int64_t batch) const override;
  std::string_view freePageCount() const override;
  std::string freePages(int64_t pages) const override;
};

// Escapes the LIKE wildcards % and _ and the escape character \ with a
// backslash, in one pass.
std::string escapeLike(std::string_view text);

// The dialect of a backend by its name ("sqlite" or "mysql"); null otherwise.
std::unique_ptr<const Dialect> DialectNamed(std::string_view name);

}  // namespace tarnwick::store
