#include "internal/receiver/store/store.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/db/sqlite_path.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/store/counter_folder.hpp"
#include "internal/receiver/store/dialect.hpp"
#include "internal/receiver/store/rollups.hpp"
#include "internal/receiver/store/upsert_batches.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>


namespace tarnwick::store {
namespace {

// Each call that uses this starts its own 30 seconds: the whole of init shares one such limit,
// while each round of waiting for the schema lock gets a new one.
constexpr auto kInitTimeout = std::chrono::seconds(30);

constexpr std::string_view kCreateSchemaVersion = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
// Every %s is the dialect's timestamp type.
constexpr std::string_view kCreateTraversals =
    "CREATE TABLE IF NOT EXISTS traversals (\n"
    "\t\t\tid VARCHAR(64) NOT NULL PRIMARY KEY,\n"
    "\t\t\tdomain VARCHAR(255) NOT NULL DEFAULT '',\n"
    "\t\t\tquery_type VARCHAR(16) NOT NULL DEFAULT '',\n"
    "\t\t\tall_roots BOOLEAN NOT NULL DEFAULT 0,\n"
    "\t\t\tclient_ip VARCHAR(64) NOT NULL DEFAULT '',\n"
    "\t\t\tstarted_at %s NULL,\n"
    "\t\t\tdone_at %s NULL,\n"
    "\t\t\tduration_ms BIGINT NULL,\n"
    "\t\t\tstatus VARCHAR(16) NOT NULL DEFAULT '',\n"
    "\t\t\terror TEXT NULL,\n"
    "\t\t\tresult_count INT NULL,\n"
    "\t\t\tsummary TEXT NULL,\n"
    "\t\t\tfirst_seen %s NOT NULL,\n"
    "\t\t\tlast_seen %s NOT NULL\n"
    "\t\t)";
constexpr std::string_view kCountSchemaVersion = "SELECT COUNT(*) FROM schema_version";
constexpr std::string_view kInsertSchemaVersion = "INSERT INTO schema_version (version) VALUES (?)";
// Yields 0 or 1 and can stop at the first row, so asking it costs little however many traversals
// are stored.
constexpr std::string_view kAnyTraversal = "SELECT EXISTS (SELECT 1 FROM traversals)";
// GET_LOCK names are shared by the whole MySQL server, so the database's name is part of the
// lock's: receivers on different databases don't hold each other up. The 0 means an answer at
// once, without waiting.
constexpr std::string_view kTakeSchemaLock = "SELECT GET_LOCK(CONCAT('tarnwick-schema:', DATABASE()), 0)";
constexpr std::string_view kWaitSchemaLock = "SELECT GET_LOCK(CONCAT('tarnwick-schema:', DATABASE()), 5)";
constexpr std::string_view kReleaseSchemaLock = "SELECT RELEASE_LOCK(CONCAT('tarnwick-schema:', DATABASE()))";
constexpr std::string_view kBackupInto = "VACUUM INTO ?";
constexpr std::string_view kCountSQLiteTables = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'";
constexpr std::string_view kIncrementalAutoVacuum = "PRAGMA auto_vacuum = INCREMENTAL";

constexpr std::array<IndexDef, 4> kIndexes{{
    {"idx_traversals_started_at", "started_at"},
    {"idx_traversals_domain", "domain"},
    {"idx_traversals_client_ip", "client_ip"},
    {"idx_traversals_status", "status"},
}};
// Indexes that cover the statistics on MySQL, so that none of them reads the
// table. Grouped by domain, client or status, the engine walks the groups in
// index order, so each of these columns leads an index of its own with
// started_at beside it for the window; the domain index also carries the
// columns of the totals, which scan it whole. The per-day counts, the query
// types and the durations read the window's range of the index led by
// started_at. The index led by status also serves the listing filtered by
// status, newest first, on both engines.
constexpr IndexDef kStatusWindowIndex{"idx_traversals_status_window", "status, started_at"};
// The listing's order on MySQL, so that a page is read from the index (a
// deep one by its ids alone) instead of sorting every match: without it the
// first page of a million rows took 350 ms there. SQLite walks its started_at
// index and needs none (a page stays within a few ms, a deep one within tens
// of them), and there it would cost a seventh of WAL ingest.
constexpr IndexDef kListingIndex{kListingIndexName, "started_at DESC, id"};
// Where the statistics cannot be counted (MySQL only: a user who may not
// create triggers), these cover them, and the listing's order is kept too.
constexpr std::array<IndexDef, 5> kStatisticsIndexes{{
    {"idx_traversals_domain_window", "domain, client_ip, started_at, status"},
    {"idx_traversals_client_ip_window", "client_ip, started_at"},
    kStatusWindowIndex,
    {"idx_traversals_window", "started_at, status, query_type, duration_ms"},
    kListingIndex,
}};
// Where the statistics are read from counters instead (rollups.hpp), the
// others would cost every write and serve no query, so a database that has
// them from an earlier version loses them.
constexpr std::array<IndexDef, 1> kCountedIndexes{kStatusWindowIndex};
constexpr std::array<IndexDef, 2> kMySQLCountedIndexes{kStatusWindowIndex, kListingIndex};
// Dropped by initStatisticsIndexes on SQLite. The names must match those in kStatisticsIndexes, or
// an index left there would go on costing writes.
constexpr std::array<std::string_view, 3> kUncountedIndexes{
    "idx_traversals_domain_window", "idx_traversals_client_ip_window", "idx_traversals_window"};

// The placeholders are filled by position: RecordStart's array must keep this column order.
constexpr std::string_view kInsertStart =
    "INSERT INTO traversals\n"
    "\t\t(id, domain, query_type, all_roots, client_ip, started_at, status, first_seen, last_seen)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The columns given to the dialect's upsert for a row that exists. status and first_seen are left
// out on purpose: a start that arrives after its complete must not turn a finished row back to
// "running", and first_seen belongs to the first event.
constexpr std::array<std::string_view, 6> kStartUpdates{"domain",    "query_type", "all_roots",
                                                        "client_ip", "started_at", "last_seen"};

constexpr std::string_view kInsertComplete =
    "INSERT INTO traversals\n"
    "\t\t(id, domain, query_type, client_ip, started_at, done_at, duration_ms,\n"
    "\t\t status, error, result_count, summary, first_seen, last_seen)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// first_seen is left out here too. all_roots is in neither this list nor the insert above, since a
// complete event doesn't carry it: a row first made by a complete has the column's default of 0.
constexpr std::array<std::string_view, 11> kCompleteUpdates{
    "domain", "query_type", "client_ip",    "started_at", "done_at",  "duration_ms",
    "status", "error",      "result_count", "summary",    "last_seen"};

// Whether a MySQL error says that the user may not do what was asked
// (create a trigger, lock tables), rather than that something failed.
bool deniedByPrivileges(const Error& e) {
  switch (e.code()) {
    case 1044:  // ER_DBACCESS_DENIED_ERROR
    case 1142:  // ER_TABLEACCESS_DENIED_ERROR
    case 1227:  // ER_SPECIFIC_ACCESS_DENIED_ERROR
    case 1419:  // ER_BINLOG_CREATE_ROUTINE_NEED_SUPER
      return true;
    default:
      return false;
  }
}

}  // namespace

Store::Store(std::unique_ptr<db::Pool> pool, std::unique_ptr<const Dialect> d)
    : pool_(std::move(pool)),
      dialect_(std::move(d)),
      clock_(&Time::Now),
      start_sql_(dialect_->upsert(kInsertStart, kStartUpdates)),
      complete_sql_(dialect_->upsert(kInsertComplete, kCompleteUpdates)),
      sums_(std::make_unique<rollups::SumsCache>()) {
  const size_t rows = dialect_->upsertBatchRows();
  if (rows <= 1) return;
  auto batches = [&](std::string_view insert, std::span<const std::string_view> updates) {
    auto statements = MultiRowStatements(insert, rows, [&](std::string_view text) {
      return dialect_->upsert(text, updates);
    });
    return std::make_unique<UpsertBatches>(*pool_, std::move(statements), UpsertBatches::Limits());
  };
  start_batches_ = batches(kInsertStart, kStartUpdates);
  complete_batches_ = batches(kInsertComplete, kCompleteUpdates);
}

// A store opened this way has no mysql_cfg_, so its schema is prepared without the schema lock.
Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<db::Pool> pool, std::unique_ptr<const Dialect> d) {
  return openWith(std::make_unique<Store>(std::move(pool), std::move(d)));
}

Result<std::unique_ptr<Store>> Store::openWith(std::unique_ptr<Store> s) {
  auto r = s->prepareSchema();
  // The result of Close is dropped so that the caller gets the error that stopped the preparation,
  // not a later one from closing.
  if (!r) {
    (void)s->Close();
    return Wrap(r.error(), "init " + s->Backend() + " schema");
  }
  return s;
}

Result<void> Store::prepareSchema() {
  // Receivers that share a MySQL database prepare its schema one at a time:
  // the others wait for the lock and then find it in place.
  std::unique_ptr<db::MySQLConn> lock;
  if (mysql_cfg_) {
    auto held = takeSchemaLock();
    if (!held) return held.error();
    lock = std::move(*held);
  }
  auto r = init(Context::Background().WithTimeout(kInitTimeout));
  // Building the counters and indexes over the rows of an existing database
  // can take far longer than the schema itself: it runs without a deadline.
  // The counters come first: where they are kept, most statistics indexes
  // serve no query.
  if (r) r = initRollups(Context::Background());
  if (r) r = initStatisticsIndexes(Context::Background());
  // Closing the connection would release the lock as well.
  if (lock) (void)lock->Exec(Context::Background().WithTimeout(kInitTimeout), kReleaseSchemaLock, {});
  return r;
}

// Returns the connection that holds the lock. MySQL ties the lock to the session, so the caller
// must keep this connection open until the schema is ready, which is why it isn't borrowed from
// the pool. The number of rounds has no limit; only an error ends the wait early.
Result<std::unique_ptr<db::MySQLConn>> Store::takeSchemaLock() {
  auto conn = db::MySQLConn::Open(*mysql_cfg_, Context::Background().WithTimeout(kInitTimeout));
  if (!conn) return Wrap(conn.error(), "schema lock");
  // Short waits, repeated, so that no read time-out of the connection cuts a
  // wait behind a receiver that builds indexes over many rows.
  for (bool announced = false;;) {
    int64_t got = 0;
    // The first round asks without waiting, so the message below appears only when another session
    // holds the lock. Later rounds wait up to 5 seconds each, well within the 30 seconds of the
    // call.
    auto r = (*conn)->Query(Context::Background().WithTimeout(kInitTimeout),
                            announced ? kWaitSchemaLock : kTakeSchemaLock, {}, [&](const db::Row& row) -> Result<void> {
                              auto v = row.NullInt(0);
                              if (!v) return v.error();
                              got = v->value_or(0);
                              return {};
                            });
    if (!r) return Wrap(r.error(), "schema lock");
    // GET_LOCK answers 1 when the lock was gained and 0 when the wait ran out, which leads to
    // another round.
    if (got == 1) return std::move(*conn);
    if (!announced) Log("Waiting for another receiver to finish preparing the database schema...");
    announced = true;
  }
}

Store::~Store() = default;

std::string Store::Backend() const { return dialect_->name(); }

Result<void> Store::BackupTo(const Context& ctx, const std::string& path) {
  std::array<db::Value, 1> args{path};
  // A query, so that in WAL mode it reads a snapshot on a reader connection.
  return pool_->Query(ctx, kBackupInto, args, [](const db::Row&) -> Result<void> { return {}; });
}

Result<void> Store::Close() {
  if (folder_) folder_->Stop();
  return pool_->Close();
}

Result<void> Store::FoldCountChanges(const Context& ctx) {
  if (!folder_) return {};
  auto r = folder_->FoldNow(ctx);
  if (!r) return r.error();
  return {};
}

Result<void> Store::init(const Context& ctx) {
  std::string create = std::string(kCreateTraversals);
  const std::string type = dialect_->datetimeType();
  // Fills in the four timestamp columns. The search resumes behind the inserted type, so the loop
  // ends even if a type's own text contained the placeholder.
  for (size_t at = create.find("%s"); at != std::string::npos; at = create.find("%s", at + type.size())) {
    create.replace(at, 2, type);
  }
  if (auto r = pool_->Exec(ctx, kCreateSchemaVersion, {}); !r) return r;
  if (auto r = pool_->Exec(ctx, create, {}); !r) return r;
  for (const auto& idx : kIndexes) {
    if (auto r = dialect_->createIndex(ctx, *pool_, idx.name, "traversals", idx.columns); !r) return r;
  }
  auto count = db::QueryInt(*pool_, ctx, kCountSchemaVersion, {});
  if (!count) return count.error();
  // The version row is written only into an empty table, so opening again adds no second one. On
  // MySQL the schema lock keeps two receivers from both counting 0 here and both inserting.
  if (*count != 0) return {};
  std::array<db::Value, 1> version{int64_t{1}};
  return pool_->Exec(ctx, kInsertSchemaVersion, version);
}

Result<void> Store::initStatisticsIndexes(const Context& ctx) {
  if (!counted_) return buildIndexes(ctx, kStatisticsIndexes, "statistics indexes");
  for (auto name : kUncountedIndexes) {
    if (auto r = dialect_->dropIndex(ctx, *pool_, name, "traversals"); !r) return r;
  }
  if (Backend() == "mysql") return buildIndexes(ctx, kMySQLCountedIndexes, "statistics indexes");
  return buildIndexes(ctx, kCountedIndexes, "statistics indexes");
}

Result<void> Store::initMySQLRollups(const Context& ctx) {
  // Only a store opened from a data source name can open the connection
  // that builds them.
  if (!mysql_cfg_) return {};
  // The build's statements take as long as the table's size needs.
  db::MySQLConfig cfg = *mysql_cfg_;
  cfg.ReadTimeout = cfg.WriteTimeout = std::chrono::nanoseconds(0);
  auto conn = db::MySQLConn::Open(cfg, ctx.WithTimeout(kInitTimeout));
  if (!conn) return Wrap(conn.error(), "statistics counters");
  auto present = rollups::PresentMySQL(ctx, **conn);
  if (!present) return Wrap(present.error(), "statistics counters");
  if (!*present) {
    auto r = announcedBuild(ctx, "statistics counters", [&] { return rollups::BuildMySQL(ctx, **conn); });
    if (!r) {
      if (!deniedByPrivileges(r.error())) return Wrap(r.error(), "statistics counters");
      Log("The statistics are read from the table: keeping counters needs the TRIGGER and LOCK TABLES "
          "privileges: " + r.error().message());
      return {};
    }
  }
  counted_ = true;
  folder_ = std::make_unique<CounterFolder>(*mysql_cfg_);
  folder_->Start();
  return {};
}

Result<void> Store::initRollups(const Context& ctx) {
  if (Backend() != "sqlite") return initMySQLRollups(ctx);
  auto present = rollups::Present(ctx, *pool_);
  if (!present) return present.error();
  if (!*present) {
    auto r = announcedBuild(ctx, "statistics counters", [&] { return rollups::BuildSQLite(ctx, *pool_); });
    if (!r) return Wrap(r.error(), "statistics counters");
  }
  counted_ = true;
  return {};
}

Result<void> Store::buildIndexes(const Context& ctx, std::span<const IndexDef> indexes, std::string_view what) {
  std::vector<const IndexDef*> missing;
  for (const auto& idx : indexes) {
    auto has = dialect_->hasIndex(ctx, *pool_, idx.name, "traversals");
    if (!has) return has.error();
    if (!*has) missing.push_back(&idx);
  }
  if (missing.empty()) return {};
  return announcedBuild(ctx, what, [&]() -> Result<void> {
    for (const auto* idx : missing) {
      if (auto r = dialect_->createIndex(ctx, *pool_, idx->name, "traversals", idx->columns); !r) return r;
    }
    return {};
  });
}

Result<void> Store::announcedBuild(const Context& ctx, std::string_view what,
                                   const std::function<Result<void>()>& build) {
  auto stored = db::QueryInt(*pool_, ctx, kAnyTraversal, {});
  if (!stored) return stored.error();
  const bool rows = *stored != 0;
  const auto started = std::chrono::steady_clock::now();
  if (rows) Log("Building the " + std::string(what) + " over the stored traversals...");
  if (auto r = build(); !r) return r;
  if (rows) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    Log("Built the " + std::string(what) + " in " + std::to_string(ms) + " ms");
  }
  return {};
}

namespace {

// The values of the upserts' placeholders, in their order.
std::array<db::Value, 9> startArgs(const StartEvent& e, const std::string& now) {
  return {
      e.ID, e.Domain, e.QueryType, int64_t{e.AllRoots ? 1 : 0}, e.ClientIP, dbTime(e.StartedAt),
      std::string("running"), now, now,
  };
}

std::array<db::Value, 13> completeArgs(const CompleteEvent& e, const std::string& now) {
  return {
      e.ID,
      e.Domain,
      e.QueryType,
      e.ClientIP,
      dbTime(e.StartedAt),
      dbTime(e.DoneAt),
      e.DurationMS,
      e.Status,
      e.Error.empty() ? db::Null() : db::Value(e.Error),
      e.ResultCount,
      e.Summary ? db::Value(*e.Summary) : db::Null(),
      now,
      now,
  };
}

}  // namespace

Result<void> Store::RecordStart(const Context& ctx, const StartEvent& e) {
  auto args = startArgs(e, fmtTime(clock_()));
  if (start_batches_) return start_batches_->Exec(ctx, args);
  return pool_->Exec(ctx, start_sql_, args);
}

Result<void> Store::RecordComplete(const Context& ctx, const CompleteEvent& e) {
  auto args = completeArgs(e, fmtTime(clock_()));
  if (complete_batches_) return complete_batches_->Exec(ctx, args);
  return pool_->Exec(ctx, complete_sql_, args);
}

std::optional<Result<void>> Store::RecordStartNow(const Context& ctx, const StartEvent& e) {
  auto args = startArgs(e, fmtTime(clock_()));
  return pool_->ExecNow(ctx, start_sql_, args);
}

std::optional<Result<void>> Store::RecordCompleteNow(const Context& ctx, const CompleteEvent& e) {
  auto args = completeArgs(e, fmtTime(clock_()));
  return pool_->ExecNow(ctx, complete_sql_, args);
}

// Reads a table instead of only reaching the server, so it also fails when the schema can't be
// read.
Result<void> Store::Ping(const Context& ctx) {
  auto n = db::QueryInt(*pool_, ctx, kCountSchemaVersion, {});
  if (!n) return n.error();
  return {};
}

Result<std::unique_ptr<Store>> Store::OpenSQLite(std::string_view path) {
  if (auto r = db::CreateSQLiteDirectory(path); !r) return Wrap(r.error(), "create sqlite directory");
  auto pool = db::OpenSQLitePool(path);
  if (!pool) return Wrap(pool.error(), "open sqlite " + std::string(path));
  // Only a database without tables takes incremental auto-vacuum, which lets
  // a prune give its pages back to the file system.
  auto ctx = Context::Background().WithTimeout(kInitTimeout);
  // Has to come before Open, whose init creates tables and would make a new database look like an
  // existing one.
  auto tables = db::QueryInt(**pool, ctx, kCountSQLiteTables, {});
  Result<void> vacuum;
  if (!tables) {
    vacuum = tables.error();
  } else if (*tables == 0) {
    vacuum = (*pool)->Exec(ctx, kIncrementalAutoVacuum, {});
  }
  if (!vacuum) {
    (void)(*pool)->Close();
    return Wrap(vacuum.error(), "init sqlite schema");
  }
  auto s = Open(std::move(*pool), std::make_unique<SQLiteDialect>());
  if (s) (*s)->sqlite_file_ = db::SQLiteFileName(path);
  return s;
}

// Gives nothing when no file name is known, as on MySQL. Otherwise it adds the main file and its
// write-ahead log, where recent writes may still sit: 4096 and 8192 bytes give 12288. A file whose
// size can't be read, such as an absent log, counts as 0.
std::optional<int64_t> Store::DatabaseBytes() const {
  if (sqlite_file_.empty()) return std::nullopt;
  int64_t total = 0;
  for (const auto& name : {sqlite_file_, sqlite_file_ + "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(name, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

Result<std::unique_ptr<Store>> Store::OpenMySQL(std::string_view dsn) {
  auto cfg = db::ParseMySQLDSN(dsn);
  if (!cfg) return Wrap(cfg.error(), "parse mysql dsn");
  auto pool = db::OpenMySQLPool(*cfg);
  if (!pool) return Wrap(pool.error(), "open mysql");
  auto s = std::make_unique<Store>(std::move(*pool), std::make_unique<MySQLDialect>());
  // Must come before openWith, since prepareSchema takes the schema lock only when this is set.
  // The pool has already been opened from the configuration, so it can be moved.
  s->mysql_cfg_ = std::move(*cfg);
  return openWith(std::move(s));
}

std::string RedactMySQLDSN(std::string_view dsn) {
  auto cfg = db::ParseMySQLDSN(dsn);
  // A text that can't be split into its parts may hold a password anywhere, so none of it is
  // repeated.
  if (!cfg) return "(unparsable DSN)";
  if (!cfg->Passwd.empty()) cfg->Passwd = "xxxxx";
  return db::FormatMySQLDSN(*cfg);
}

// The fixed width makes text order equal time order for four-digit years, which comparisons on
// started_at rely on. Digits below a microsecond are cut, not rounded: 23:59:59.9999999 stays
// 23:59:59.999999 and doesn't move to the next day.
std::string fmtTime(const Time& t) {
  Civil c = t.UTC().ToCivil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanosecond / 1000));
  return buf;
}

db::Value dbTime(const Time& t) {
  if (t.IsZero()) return db::Null();
  return fmtTime(t);
}

namespace {

// "YYYY-MM-DD HH:MM:SS" with an optional fraction after "." or ",", read as UTC.
std::optional<Time> parseSpaced(std::string_view s) {
  // The length is tested first, so the fixed positions below exist. The space required at position
  // 10 leaves the form with a "T" to parseDBTime's second attempt.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  Civil c{};
  c.year = ReadDigits(s, 0, 4);
  c.month = ReadDigits(s, 5, 2);
  c.day = ReadDigits(s, 8, 2);
  c.hour = ReadDigits(s, 11, 2);
  c.minute = ReadDigits(s, 14, 2);
  c.second = ReadDigits(s, 17, 2);
  if (c.year < 0 || c.month < 0 || c.day < 0 || c.hour < 0 || c.minute < 0 || c.second < 0) return std::nullopt;
  if (!ValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  if (s.size() > 19) {
    if (s[19] != '.' && s[19] != ',') return std::nullopt;
    if (s.size() == 20) return std::nullopt;
    int32_t nanos = 0;
    for (size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Positions 20 to 28 are the nine digits of a nanosecond count, whose largest value,
      // 999999999, fits 32 bits. Further digits must still be digits but are dropped.
      if (i < 29) nanos = nanos * 10 + (s[i] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5 above, and eight multiplications
    // make it 500000000.
    for (size_t i = s.size(); i < 29; ++i) nanos *= 10;
    c.nanosecond = nanos;
  }
  return Time::FromCivil(c);
}

}  // namespace

// Text that neither form matches is an error, not the zero time, which dbTime uses for "no time"
// and would hide a damaged value.
Result<Time> parseDBTime(std::string_view text) {
  // The stored form and its shorter-fraction relatives, then RFC 3339.
  if (auto t = parseSpaced(text)) return *t;
  if (auto t = ParseRFC3339(text)) return *t;
  return Error(ErrorKind::kInternal, "unrecognised datetime " + Quote(text));
}

}  // namespace tarnwick::store
