#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"
#include "internal/receiver/db/sqlite_conn.hpp"

#include <condition_variable>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::db {

// One Exec call on its way to the SQLite writer. Lives on the caller's stack;
// the caller leaves only once it is done or has been taken out of the queue.
struct PendingWrite {
  PendingWrite(const Context& c, std::string_view s, std::span<const Value> a) : ctx(c), sql(s), args(a) {}

  const Context& ctx;
  std::string_view sql;
  std::span<const Value> args;
  std::condition_variable_any cv;  // signalled when done, taken, or when the writer may be free
  bool taken = false;              // a leader has it (under the pool's mutex)
  bool done = false;               // result is final (under the pool's mutex)
  bool settled = false;            // result is final (the leader's own bookkeeping)
  Result<void> result;
};

// The first keyword of sql in lower case, after blanks and comments. Pure.
std::string LeadingKeyword(std::string_view sql);

// Whether sql means the same inside a transaction as alone: a single INSERT,
// UPDATE, DELETE or REPLACE (never transaction control, schema change or
// pragma). Pure.
bool IsPlainWrite(std::string_view sql);

// Applies a batch of writes on conn in their order and settles each one:
// runs of plain writes go in together, inside one transaction with a
// savepoint around each so that a failing write fails only its caller, and
// commit once; everything else, and everything while a caller's own
// transaction is open, runs alone in autocommit. after_pragma runs after each
// pragma run alone. Called by the writer's holder only.
void ApplyWrites(SQLiteConn& conn, std::span<PendingWrite* const> batch,
                 const std::function<void(SQLiteConn&)>& after_pragma);

// Gives w its final result (the leader's bookkeeping; no lock needed).
void SettleWrite(PendingWrite* w, Result<void> r);

}  // namespace tarnwick::db
