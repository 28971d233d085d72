/*
 * Builds nullable, boolean and single-row reads on the virtual calls of Row and Pool, so an engine
 * supplies only the basic ones. Errors from those calls are passed on unchanged.
 */
#include "internal/receiver/db/pool.hpp"

namespace tarnwick::db {

Error ClosedError() { return Error(ErrorKind::kDatabase, "sql: database is closed"); }

Result<std::optional<int64_t>> Row::NullInt(int col) const {
  // NULL is ruled out first because Int reports it as an error.
  if (IsNull(col)) return std::optional<int64_t>();
  auto v = Int(col);
  if (!v) return v.error();
  return std::optional<int64_t>(*v);
}

Result<std::optional<std::string>> Row::NullText(int col) const {
  if (IsNull(col)) return std::optional<std::string>();
  auto v = Text(col);
  if (!v) return v.error();
  return std::optional<std::string>(std::move(*v));
}

Result<bool> Row::Bool(int col) const {
  auto v = Int(col);
  if (!v) return v.error();
  return *v != 0;
}

Result<void> QueryRow(Pool& pool, const Context& ctx, std::string_view sql, std::span<const Value> args,
                      const RowFunc& on_row) {
  bool seen = false;
  auto r = pool.Query(ctx, sql, args, [&](const Row& row) -> Result<void> {
    // Further rows are skipped with success, since an error here would end the query and become
    // its result.
    if (seen) return {};
    seen = true;
    return on_row(row);
  });
  if (!r) return r;
  // Reached only when the query itself succeeded, so a real failure is not reported as a missing
  // row.
  if (!seen) return Error(ErrorKind::kDatabase, "sql: no rows in result set");
  return {};
}

Result<int64_t> QueryInt(Pool& pool, const Context& ctx, std::string_view sql, std::span<const Value> args) {
  int64_t n = 0;
  auto r = QueryRow(pool, ctx, sql, args, [&](const Row& row) -> Result<void> {
    auto v = row.Int(0);
    if (!v) return v.error();
    // Copied out because the row is valid only inside the callback.
    n = *v;
    return {};
  });
  if (!r) return r.error();
  return n;
}

}  // namespace tarnwick::db
