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
// leads: it takes its own upsert and the oldest waiting ones (a power of two
// of them, up to the largest statement's rows and max_bytes of values), and
// runs them in one statement in the order of their first value (the key), the
// rows of one key in their order of arrival, so that they apply as they would
// one after the other and two batches never lock keys crosswise; the callers
// wake with the outcome. A batch runs until the earliest deadline among its
// callers; one whose context ends while it waits is never sent. A batch that
// fails (a value the server refuses, a lost connection) is tried again by each
// of its callers alone under its own context, so that every caller gets the
// result of its own event. A lone upsert, and every retry, runs the one-row
// statement under its caller's context, as without batches.
//
// statements[i] is the statement for 2^i rows: the placeholders of the rows
// one after the other, the same number for each, the first a text.
// Thread-safe.
class UpsertBatches {
 public:
  struct Limits {
    // Batches under way at once, each on a connection of its own. On
    // MariaDB 8 rather than 4 took 17 % more events/s at 16 connections, and
    // the same at 64.
    size_t max_running = 8;
    // Of text values in one batch, well within the server's packet size (a
    // lone upsert may exceed it, as it would without batches).
    size_t max_bytes = 1 << 20;
  };

  UpsertBatches(db::Pool& pool, std::vector<std::string> statements, Limits limits);
  UpsertBatches(const UpsertBatches&) = delete;
  UpsertBatches& operator=(const UpsertBatches&) = delete;

  // Upserts the row args (one row's values) under ctx; returns the outcome of
  // the batch it ran in, or of its own statement.
  Result<void> Exec(const Context& ctx, std::span<const db::Value> args);

  // Upserts waiting for a batch now.
  size_t Waiting();

 private:
  struct Pending;

  // Runs the leader's batch and settles its callers. Called under mu_ (held
  // by lk); returns with it held.
  void lead(Pending* leader, std::unique_lock<std::mutex>& lk);
  // Takes the leader and the callers of its batch off the queue, and settles
  // those whose context has ended with its error. Called under mu_.
  std::vector<Pending*> take(Pending* leader);
  // Runs a batch's statement.
  Result<void> run(std::span<Pending* const> batch);
  // Takes p out of the queue and returns e; the turn to lead passes on.
  // Called under mu_.
  Error drop(Pending* p, Error e);

  db::Pool& pool_;
  const std::vector<std::string> statements_;
  const Limits limits_;

  std::mutex mu_;
  std::vector<Pending*> queue_;  // upserts waiting for a batch, oldest first
  size_t running_ = 0;           // batches under way
};

// The statements for 1, 2, 4, ... up to max_rows rows of an INSERT whose text
// ends with its one row of placeholders ("... VALUES (?, ?)"), each with
// tail(text) applied (the engine's conflict clause). A few fixed texts: each
// is prepared once on every connection, and the server counts them all. Pure.
std::vector<std::string> MultiRowStatements(std::string_view insert, size_t max_rows,
                                            const std::function<std::string(std::string_view)>& tail);

}  // namespace tarnwick::store
