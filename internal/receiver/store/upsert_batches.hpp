#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::store {

// Runs the upserts of one statement that callers make at the same time as
// multi-row statements: one round trip and one commit for several events on a
// database server. Whoever finds fewer than max_running batches under way
// leads: it takes the oldest waiting upserts (at most as many rows as there
// are statements, and at most max_bytes of values) and runs them in one
// statement in their order, so that rows of one id apply as they would one
// after the other; the callers wake with the outcome. A batch that fails
// (a value the server refuses, a deadlock, a lost connection) is tried again
// by each of its callers alone under its own context, so that every caller
// gets the result of its own event. A lone upsert, and every retry, runs the
// one-row statement under its caller's context, as without batches.
//
// statements[i] is the statement for i + 1 rows: the placeholders of the
// rows one after the other, each row with `columns` of them. Thread-safe.
class UpsertBatches {
 public:
  struct Limits {
    // Batches under way at once, each on a connection of its own. At 64
    // connections on MariaDB 4 and 8 did alike.
    size_t max_running = 4;
    // Of text values in one batch, well within the server's packet size (a
    // lone upsert may exceed it, as it would without batches).
    size_t max_bytes = 1 << 20;
  };

  UpsertBatches(db::Pool& pool, std::vector<std::string> statements, size_t columns, Limits limits);
  UpsertBatches(const UpsertBatches&) = delete;
  UpsertBatches& operator=(const UpsertBatches&) = delete;

  // Upserts the row args (`columns` values) under ctx; returns the outcome of
  // the batch it ran in, or of its own statement.
  Result<void> Exec(const Context& ctx, std::span<const db::Value> args);

  // Upserts waiting for a batch now.
  size_t Waiting();

 private:
  struct Pending;

  // Runs one batch from the front of the queue and settles its callers.
  // Called under mu_ (held by lk); returns with it held.
  void lead(std::unique_lock<std::mutex>& lk);
  // Takes the batch's callers off the front of the queue. Called under mu_.
  std::vector<Pending*> take();
  // Takes p out of the queue and returns e; the turn to lead passes on.
  // Called under mu_.
  Error drop(Pending* p, Error e);

  db::Pool& pool_;
  const std::vector<std::string> statements_;
  const size_t columns_;
  const Limits limits_;

  std::mutex mu_;
  std::vector<Pending*> queue_;  // upserts waiting for a batch, oldest first
  size_t running_ = 0;           // batches under way
};

// The statements for 1 to rows rows of an INSERT whose text ends with its one
// row of placeholders ("... VALUES (?, ?)"), each with tail(text) applied
// (the engine's conflict clause). Pure.
std::vector<std::string> MultiRowStatements(std::string_view insert, size_t rows,
                                            const std::function<std::string(std::string_view)>& tail);

}  // namespace tarnwick::store
