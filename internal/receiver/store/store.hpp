#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/base/time.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/pool.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnwick::db {
class MySQLConn;
}  // namespace tarnwick::db

namespace tarnwick::store {

class CounterFolder;
class Dialect;
class UpsertBatches;
namespace rollups {
class SumsCache;
}  // namespace rollups

// The start event of a traversal, as posted to the webhook.
struct StartEvent {
  std::string Event;
  std::string ID;
  std::string Domain;
  std::string QueryType;
  bool AllRoots = false;
  std::string ClientIP;
  Time StartedAt;
};

// The complete event of a traversal, as posted to the webhook.
struct CompleteEvent {
  std::string Event;
  std::string ID;
  std::string Domain;
  std::string QueryType;
  std::string ClientIP;
  Time StartedAt;
  Time DoneAt;
  int64_t DurationMS = 0;
  std::string Status;
  std::string Error;
  int64_t ResultCount = 0;
  // The exact JSON text of the summary member; absent when it was not sent.
  std::optional<std::string> Summary;
};

// One stored traversal as read back.
struct Traversal {
  std::string ID;
  std::string Domain;
  std::string QueryType;
  bool AllRoots = false;
  std::string ClientIP;
  Time StartedAt;                      // zero time when NULL
  std::optional<Time> DoneAt;          // absent when NULL
  std::optional<int64_t> DurationMS;   // absent when NULL
  std::string Status;
  std::string Error;                   // empty when NULL
  std::optional<int64_t> ResultCount;  // absent when NULL
  std::string Summary;                 // stored JSON text; empty when NULL
  Time FirstSeen;
  Time LastSeen;
};

// The filter of the traversal listing; unset fields (empty text, zero time)
// add no condition.
struct ListFilter {
  std::string Domain;  // domain contains this text literally
  std::string Status;  // status equals this text
  Time From;           // started_at >= From
  Time To;             // started_at <= To

  // The condition (" WHERE ..." or empty) and the values to bind, in order.
  std::pair<std::string, std::vector<db::Value>> where(const Dialect& d) const;
};

struct Totals {
  int64_t AllTime = 0;
  int64_t Last24h = 0;
  int64_t Last7d = 0;
  int64_t DistinctDomains = 0;
  int64_t DistinctClients = 0;
  int64_t Errors = 0;
};

struct DayStats {
  std::string Day;
  int64_t Total = 0;
  int64_t Errors = 0;
};

struct NameCount {
  std::string Name;
  int64_t Count = 0;
};

struct DurationSummary {
  int64_t Count = 0;
  double Mean = 0;
  int64_t P50 = 0;
  int64_t P95 = 0;
};

struct Page {
  std::vector<Traversal> Items;
  int64_t Total = 0;
};

// Where a walk over the listing's order stands: before the first row until a
// row has been passed, then just after the row with this started_at (its
// stored text; nullopt for NULL) and id.
struct ListPosition {
  bool passed = false;
  std::optional<std::string> StartedAt;
  std::string ID;
};

// What one prune did.
struct PruneOutcome {
  int64_t Deleted = 0;   // rows deleted
  bool Skipped = false;  // another receiver on the same database was pruning
};

// An index of the schema: its name and columns.
struct IndexDef {
  std::string_view name, columns;
};

// The index of the listing's order, newest first, which only MySQL has.
inline constexpr std::string_view kListingIndexName = "idx_traversals_listing";

// The four columns the statistics count rows by.
enum class GroupColumn { kDomain, kQueryType, kStatus, kClientIP };

// The service's handle on its database: the connection pool and the dialect.
// Thread-safe: every operation may run on any number of threads at once.
// Recording and query operations return database and context errors
// unchanged.
class Store {
 public:
  // Opens (creating when missing) the SQLite database at path and its schema;
  // missing directories of the database file are created.
  static Result<std::unique_ptr<Store>> OpenSQLite(std::string_view path);
  // Opens the MySQL database named by a data source name and creates its schema.
  static Result<std::unique_ptr<Store>> OpenMySQL(std::string_view dsn);
  // Builds the store on an opened pool and creates the schema, or closes the
  // pool and fails with "init <backend> schema: <cause>".
  static Result<std::unique_ptr<Store>> Open(std::unique_ptr<db::Pool> pool, std::unique_ptr<const Dialect> d);

  // A store on a pool whose schema is already in place (or that only records
  // the statements it is given); the Open functions create the schema.
  Store(std::unique_ptr<db::Pool> pool, std::unique_ptr<const Dialect> d);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Insert-or-update of the traversal's row with the columns a start event owns.
  Result<void> RecordStart(const Context& ctx, const StartEvent& e);
  // Insert-or-update of the traversal's row with the columns a complete event owns.
  Result<void> RecordComplete(const Context& ctx, const CompleteEvent& e);
  // The same, but only when the database can take the write at once on the
  // calling thread (db::Pool::ExecNow); std::nullopt, with nothing written,
  // otherwise.
  std::optional<Result<void>> RecordStartNow(const Context& ctx, const StartEvent& e);
  std::optional<Result<void>> RecordCompleteNow(const Context& ctx, const CompleteEvent& e);
  // False when those can never record anything in the database's present mode.
  bool MayRecordNow() { return pool_->MayExecNow(); }

  // One page of traversals, newest start first, and the number of all matches.
  // A limit below 1 means 50; an offset below 0 means 0.
  Result<Page> ListTraversals(const Context& ctx, int64_t limit, int64_t offset, const ListFilter& f);
  // The next at most `limit` traversals matching f after pos, in the
  // listing's order, and pos moved past them; empty once every match has been
  // passed. Each call is its own short read by key (no offset), so a walk of
  // any length holds no snapshot between calls: rows written meanwhile ahead
  // of pos are seen, those behind it are not.
  Result<std::vector<Traversal>> ListTraversalsAfter(const Context& ctx, const ListFilter& f, ListPosition& pos,
                                                     int64_t limit);

  // Overall counters; the windows are the 24 hours and 7 days before now.
  Result<store::Totals> Totals(const Context& ctx, const Time& now);
  // Traversals and errors per UTC day of the last `days` days (today included).
  Result<std::vector<DayStats>> StatsPerDay(const Context& ctx, int64_t days);
  // Rows per value of column, most first, ties by value; since may be the zero
  // time (no bound); limit <= 0 returns every group.
  Result<std::vector<NameCount>> countBy(const Context& ctx, GroupColumn column, const Time& since, int64_t limit);
  // Count, mean and nearest-rank 50th/95th percentiles of recorded durations.
  Result<DurationSummary> Durations(const Context& ctx, const Time& since);
  // The four operations above read the counters kept beside the table
  // (rollups.hpp) where the database has them and the window starts
  // at a UTC midnight; these give the same figures from the statements over
  // the table itself, which is what the counters must always equal.
  Result<store::Totals> TotalsFromTable(const Context& ctx, const Time& now);
  Result<std::vector<DayStats>> StatsPerDayFromTable(const Context& ctx, int64_t days);
  Result<std::vector<NameCount>> countByFromTable(const Context& ctx, GroupColumn column, const Time& since,
                                                  int64_t limit);
  Result<DurationSummary> DurationsFromTable(const Context& ctx, const Time& since);
  // Whether the statistics come from the counters.
  bool CountsStatistics() const { return counted_; }
  // Moves the pending changes of the counters into them now, as a thread of
  // the store does every half second (MySQL; nothing to do elsewhere).
  // Another receiver that shares the database and folds it leaves nothing
  // to do here. The figures read are the same before and after.
  Result<void> FoldCountChanges(const Context& ctx);

  // Writes a consistent copy of the SQLite database, as of the moment the
  // copy starts, to a new file at path (VACUUM INTO) while writes go on: in
  // WAL mode on a reader, so that writers do not wait. Database errors are
  // returned unchanged; a part of the copy may be left at path on failure.
  // The caller checks Backend() first: MySQL has no such copy.
  Result<void> BackupTo(const Context& ctx, const std::string& path);

  // Builds the index on last_seen that Prune reads, when it is missing; over
  // stored rows this may take minutes, so it is logged. Idempotent.
  Result<void> PrepareRetention(const Context& ctx);
  // Deletes the traversals last seen before cutoff, at most batch rows per
  // statement (its own transaction), then gives the freed pages back to the
  // file system (SQLite with incremental auto-vacuum), in steps too. Steps are
  // sized to hold the write lock briefly and followed by a wait of three times
  // their length, at least pause, so that ingest keeps most of the lock. On MySQL an advisory lock (GET_LOCK, on a connection of its
  // own) lets one receiver at a time prune a database: a store that finds it
  // taken skips the run. Ends early with the context's error when ctx ends.
  Result<PruneOutcome> Prune(const Context& ctx, const Time& cutoff, int64_t batch,
                             std::chrono::milliseconds pause);

  // A trivial read of the schema under ctx: succeeds when the database
  // answers, otherwise the pool's error unchanged.
  Result<void> Ping(const Context& ctx);

  // The bytes on disk of the SQLite database file and its write-ahead log
  // (files that do not exist count 0); absent for a MySQL store.
  std::optional<int64_t> DatabaseBytes() const;

  // "sqlite" or "mysql".
  std::string Backend() const;
  // Closes the pool; later operations fail.
  Result<void> Close();

  // The clock used for "now"; tests replace it. Not thread-safe: set before use.
  void SetClock(std::function<Time()> clock) { clock_ = std::move(clock); }

 private:
  // Prepares the schema of s (closing it on failure): the Open functions' last step.
  static Result<std::unique_ptr<Store>> openWith(std::unique_ptr<Store> s);
  // Creates the schema and then the indexes that serve the statistics, under
  // the schema lock on MySQL.
  Result<void> prepareSchema();
  // A connection of its own that holds the MySQL database's schema lock
  // (GET_LOCK), taken once no other receiver holds it.
  Result<std::unique_ptr<db::MySQLConn>> takeSchemaLock();
  // Creates the schema under ctx (idempotent), all but the indexes that serve
  // the statistics.
  Result<void> init(const Context& ctx);
  // Creates the missing indexes that serve the statistics and the listing
  // (where the statistics are counted, only the one the listing by status
  // uses and, on MySQL, the listing's order, dropping the others); over
  // stored rows this may take minutes, so it is logged.
  Result<void> initStatisticsIndexes(const Context& ctx);
  // Builds the counters of the statistics when they are missing or
  // incomplete, logging it when rows are stored. On MySQL a user who may not
  // create triggers keeps the statistics on the table (logged), which is no
  // failure.
  Result<void> initRollups(const Context& ctx);
  // The MySQL part of initRollups, on a connection of its own.
  Result<void> initMySQLRollups(const Context& ctx);
  // The first day of a window of `days` UTC days that ends today.
  Time windowStart(int64_t days) const;
  // Creates the missing ones of indexes, logging "Building the <what> ..." and
  // "Built the <what> in N ms" when rows are stored.
  Result<void> buildIndexes(const Context& ctx, std::span<const IndexDef> indexes, std::string_view what);
  // Runs build, logging "Building the <what> ..." before and "Built the
  // <what> in N ms" after it when rows are stored; build's error unchanged.
  Result<void> announcedBuild(const Context& ctx, std::string_view what, const std::function<Result<void>()>& build);
  // The deletes of a prune, under the lock when there is one.
  Result<int64_t> deleteBefore(const Context& ctx, const Time& cutoff, int64_t batch,
                               std::chrono::milliseconds pause);
  // Gives the free pages back to the file system in paced steps, where the
  // engine and the database can.
  Result<void> freePages(const Context& ctx, std::chrono::milliseconds pause);

  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<const Dialect> dialect_;
  std::function<Time()> clock_;
  // For the prune lock's connection of its own; set for MySQL only.
  std::optional<db::MySQLConfig> mysql_cfg_;

  // Whether the statistics are read from the counters; set at open.
  bool counted_ = false;
  // The SQLite database file; empty for MySQL.
  std::string sqlite_file_;
  // The two recording statements in this store's dialect, built once.
  std::string start_sql_;
  std::string complete_sql_;
  // The recording statements gathered into multi-row ones, where the
  // dialect batches them; absent otherwise.
  std::unique_ptr<UpsertBatches> start_batches_;
  std::unique_ptr<UpsertBatches> complete_batches_;
  // Sums of the counters over past days, kept between requests.
  std::unique_ptr<rollups::SumsCache> sums_;
  // Folds the counters' pending changes (MySQL with counters only).
  std::unique_ptr<CounterFolder> folder_;
};

// The data source name in canonical form with the password masked as
// "xxxxx"; "(unparsable DSN)" when it does not parse.
std::string RedactMySQLDSN(std::string_view dsn);

// Database timestamp text: UTC "YYYY-MM-DD HH:MM:SS.ffffff" (fraction cut).
std::string fmtTime(const Time& t);
// SQL NULL for the zero time, otherwise fmtTime(t).
db::Value dbTime(const Time& t);
// Reads the three accepted timestamp forms; "unrecognised datetime %q" otherwise.
Result<Time> parseDBTime(std::string_view text);

}  // namespace tarnwick::store
