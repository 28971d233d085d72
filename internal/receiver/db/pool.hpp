#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::db {

// A value bound to a "?" placeholder: SQL NULL, a signed integer or a text.
using Value = std::variant<std::monostate, int64_t, std::string>;

inline Value Null() { return std::monostate{}; }

// One row of a result set, valid only inside the callback that receives it.
class Row {
 public:
  virtual ~Row() = default;
  virtual int Columns() const = 0;
  virtual bool IsNull(int col) const = 0;
  // The column as a signed 64-bit integer; an error for NULL or a value that
  // is not an integer.
  virtual Result<int64_t> Int(int col) const = 0;
  // The column as text (numbers in their decimal form); an error for NULL.
  virtual Result<std::string> Text(int col) const = 0;

  // Nullable reads: std::nullopt for NULL.
  Result<std::optional<int64_t>> NullInt(int col) const;
  Result<std::optional<std::string>> NullText(int col) const;
  // An integer column read as a boolean (non-zero is true).
  Result<bool> Bool(int col) const;
};

using RowFunc = std::function<Result<void>(const Row&)>;

// A pool of connections to one database. Every call runs under the caller's
// context: it gives up while waiting for a connection and abandons a running
// statement when the context is cancelled or its deadline passes, returning
// the context's error. Statements are prepared once per connection and
// cached by their text. Thread-safe: any number of threads may call at once.
class Pool {
 public:
  virtual ~Pool() = default;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Executes one statement with the values bound in order.
  virtual Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) = 0;

  // Runs a query and calls on_row for each row in order. The first error of
  // on_row ends the iteration and is returned; the result set is closed on
  // every way out. An exception from on_row passes through to the caller,
  // and the connection is given back (or closed) all the same.
  virtual Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                             const RowFunc& on_row) = 0;

  // Executes one statement at once on the calling thread when that cannot
  // block: the engine commits without waiting for the disk, and nothing else
  // holds or waits for the write connection. Otherwise runs nothing and
  // returns std::nullopt, and the caller goes the way of Exec. For callers
  // that must not wait, such as an I/O thread.
  virtual std::optional<Result<void>> ExecNow(const Context& ctx, std::string_view sql, std::span<const Value> args) {
    (void)ctx, (void)sql, (void)args;
    return std::nullopt;
  }
  // False when ExecNow can never run anything in the pool's present mode, so
  // that a caller need not prepare a write for it.
  virtual bool MayExecNow() { return false; }

  // Closes the pool: waits for running statements, closes every connection;
  // later calls fail with "sql: database is closed". Idempotent.
  virtual Result<void> Close() = 0;
};

// Runs a query that must yield at least one row and hands the first row to
// on_row; no row gives the error "sql: no rows in result set".
Result<void> QueryRow(Pool& pool, const Context& ctx, std::string_view sql, std::span<const Value> args,
                      const RowFunc& on_row);

// Runs a query that must yield at least one row and returns the integer in
// the first column of the first row.
Result<int64_t> QueryInt(Pool& pool, const Context& ctx, std::string_view sql, std::span<const Value> args);

// The error of a closed pool.
Error ClosedError();

}  // namespace tarnwick::db
