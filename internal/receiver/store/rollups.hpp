#pragma once

// Counts of the stored traversals kept beside the table, so that the
// statistics read a few thousand counters instead of every row.
//
// Three tables hold them (on SQLite a fourth, traversal_day_marks, serves
// SumsCache; on MySQL traversal_counts_built marks a finished build), each
// kept by triggers on traversals in the same
// transaction as the write that changes a row (an insert adds the row's
// contributions, a delete takes them away, an update that moves a row to
// another day or value does both), whoever writes: the webhook, the
// retention's deletes, an older receiver, a hand-made change.
//
//   traversal_counts    (dim, day, value, n): rows per UTC day (the first ten
//                       characters of started_at, "" when it is NULL) and value
//                       of domain, client_ip, query_type or status (dim names
//                       the column)
//   traversal_values    (dim, value, n): rows per value of domain and client_ip
//                       over all days, for the distinct counts
//   traversal_durations (day, duration_ms, n): rows per day and recorded duration
//
// A counter that falls to zero is deleted, so every stored counter is
// positive. Every figure read from them equals what the statements over the
// table give for windows that start at a UTC midnight (the day's first
// stored timestamp text is that midnight's); the 24-hour and 7-day windows add
// a range count over the started_at index for the part of a day at their
// start.
//
// On MySQL the values are kept in the collation of the grouped columns, so a
// counter merges what the statements' GROUP BY merges (case variants, trailing
// spaces), and the counters of a window are grouped by the engine, which
// orders ties by that collation as the statements do; such a merged group is
// named by one of its spellings, as in the statements. There the triggers do
// not change the counters: they append each change to
// traversal_count_changes (a counter row that every writer changed would make
// writers wait for each other's commits), which FoldMySQL moves into the
// counters; every read adds the pending changes to the counters in one
// statement, one snapshot.

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/base/time.hpp"
#include "internal/receiver/db/pool.hpp"
#include "internal/receiver/store/store.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::db {
class MySQLConn;
}  // namespace tarnwick::db

namespace tarnwick::store::rollups {

// The engine whose counters are read: it decides where a window's counters
// are grouped and whether past days' sums are kept.
enum class Engine { kSQLite, kMySQL };

// Sums of counters over whole days before yesterday, kept between requests:
// the dashboard asks for the same windows again and again, and such days
// rarely change. Every write that changes the counters of a day before
// yesterday (by the database's clock) raises that day's mark
// (traversal_day_marks); each kept sum remembers the marks of its days as
// they were read before it, and is read again once they differ. A few sums
// are kept, the least recently used given up first. Thread-safe.
class SumsCache {
 public:
  SumsCache();
  ~SumsCache();
  SumsCache(const SumsCache&) = delete;
  SumsCache& operator=(const SumsCache&) = delete;

  struct Entry;

  // The entry for key whose marks equal marks, copied; nullptr when there is none.
  std::unique_ptr<Entry> Find(const std::string& key, const std::vector<std::pair<std::string, int64_t>>& marks);
  void Keep(std::unique_ptr<Entry> e);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the tables and every trigger are in place (SQLite).
Result<bool> Present(const Context& ctx, db::Pool& pool);

// Creates the tables and triggers, filled from the rows already stored, in one
// transaction on the SQLite writer, after dropping whatever part of them an
// earlier version left; a crash during the build leaves the database as it
// was. Over many rows this takes a while: the caller logs it. Runs only while
// nothing else writes through the pool (at open).
Result<void> BuildSQLite(const Context& ctx, db::Pool& pool);

// Whether the tables, the triggers and the mark of a finished build of the
// current version are in place (MySQL), read on conn.
Result<bool> PresentMySQL(const Context& ctx, db::MySQLConn& conn);

// Creates the tables (values in the grouped columns' collation) and the
// triggers on conn, a connection of its own without read time-out, and fills
// them from the stored rows while the tables are locked, so that no write
// falls between the triggers and the fill; a build cut short leaves no mark
// and is made again at the next open. Runs under the schema lock, and takes
// the time of a few scans of the table: the caller logs it. Fails with the
// engine's error (a user without the TRIGGER privilege, say).
Result<void> BuildMySQL(const Context& ctx, db::MySQLConn& conn);

// Makes conn, a connection of its own, ready to fold: its transactions read
// only committed changes and lock no ranges, so that writers never wait for a
// fold.
Result<void> PrepareFolding(const Context& ctx, db::MySQLConn& conn);

// Moves at most max_changes of the oldest committed pending changes into the
// counters in one transaction on conn (prepared by PrepareFolding) and
// deletes them; returns how many it moved. Only one connection at a time may
// fold a database (the caller holds an advisory lock).
Result<int64_t> FoldMySQL(const Context& ctx, db::MySQLConn& conn, int64_t max_changes);

// The statistics from the counters; the arguments and answers are those of the
// Store operations of the same names.
Result<store::Totals> ReadTotals(const Context& ctx, db::Pool& pool, Engine engine, const Time& now);
Result<std::vector<DayStats>> ReadStatsPerDay(const Context& ctx, db::Pool& pool, Engine engine, const Time& start);
// since must be the zero time (every row) or a UTC midnight; now is the
// store's clock, which says which days are before yesterday.
// On SQLite the sums of past days are kept in cache; on MySQL the window is
// read whole.
Result<std::vector<NameCount>> ReadCountBy(const Context& ctx, db::Pool& pool, Engine engine, SumsCache& cache,
                                           const Time& now, GroupColumn column, const Time& since, int64_t limit);
Result<DurationSummary> ReadDurations(const Context& ctx, db::Pool& pool, Engine engine, SumsCache& cache,
                                      const Time& now, const Time& since);

// The number of rows the listing's filter matches, for a filter without a
// domain: whole days from the counters (by status when the filter names
// one), the parts of the days at the bounds by a range count over the index
// led by started_at (or by status).
Result<int64_t> CountMatching(const Context& ctx, db::Pool& pool, Engine engine, const ListFilter& f);

// Whether a window starting at since can be read from the counters: the zero
// time or a UTC midnight.
bool DayAligned(const Time& since);

}  // namespace tarnwick::store::rollups
