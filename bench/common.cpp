#include "bench/common.hpp"

#include "internal/receiver/db/sqlite_path.hpp"
#include "internal/receiver/store/dialect.hpp"
#include "internal/receiver/store/store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::bench {
namespace {

// A row of zeros: every integer column reads 0 and every text column "".
class ZeroRow final : public db::Row {
 public:
  int Columns() const override { return 16; }
  bool IsNull(int) const override { return false; }
  Result<int64_t> Int(int) const override { return int64_t{0}; }
  Result<std::string> Text(int) const override { return std::string(); }
};

// A pool that runs nothing: it records every statement handed to it and
// answers each query with one row of zeros, so that the store goes on to its
// next statement.
class RecordingPool final : public db::Pool {
 public:
  explicit RecordingPool(std::vector<Statement>* log) : log_(log) {}

  Result<void> Exec(const Context&, std::string_view sql, std::span<const db::Value> args) override {
    log_->push_back({std::string(sql), {args.begin(), args.end()}});
    return {};
  }

  Result<void> Query(const Context&, std::string_view sql, std::span<const db::Value> args,
                     const db::RowFunc& on_row) override {
    log_->push_back({std::string(sql), {args.begin(), args.end()}});
    (void)on_row(ZeroRow());
    return {};
  }

  Result<void> Close() override { return {}; }

 private:
  std::vector<Statement>* log_;
};

// A store in the named dialect whose statements land in log.
std::unique_ptr<store::Store> recordingStore(std::vector<Statement>* log, std::string_view dialect_name) {
  auto d = store::DialectNamed(dialect_name);
  if (!d) Die("unknown dialect " + std::string(dialect_name));
  return std::make_unique<store::Store>(std::make_unique<RecordingPool>(log), std::move(d));
}

}  // namespace

double MillisSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void Die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

Time WindowStart(const Time& now, int64_t days) { return now.UTC().StartOfUTCDay().AddDays(-(days - 1)); }

std::vector<StageStatement> StatsStatements(const Time& now, int64_t days) {
  std::vector<Statement> log;
  auto st = recordingStore(&log, "sqlite");
  st->SetClock([now] { return now; });
  const Context ctx = Context::Background();
  const Time since = WindowStart(now, days);
  // The handler's order and arguments; results of the recording store are meaningless.
  (void)st->Totals(ctx, now);
  (void)st->StatsPerDay(ctx, days);
  (void)st->countBy(ctx, store::GroupColumn::kDomain, since, 10);
  (void)st->countBy(ctx, store::GroupColumn::kQueryType, since, 0);
  (void)st->countBy(ctx, store::GroupColumn::kStatus, since, 0);
  (void)st->Durations(ctx, since);
  (void)st->countBy(ctx, store::GroupColumn::kClientIP, since, 10);
  static const char* const kStages[] = {"totals",   "per-day stats", "top domains", "query types",
                                        "statuses", "durations",     "top clients"};
  if (log.size() != std::size(kStages)) Die("expected 7 statistics statements, the store issued " + std::to_string(log.size()));
  std::vector<StageStatement> out;
  for (size_t i = 0; i < log.size(); ++i) out.push_back({kStages[i], std::move(log[i])});
  return out;
}

std::vector<StageStatement> PageStatements(int64_t limit, int64_t offset, const store::ListFilter& filter,
                                           std::string_view dialect_name) {
  std::vector<Statement> log;
  auto st = recordingStore(&log, dialect_name);
  (void)st->ListTraversals(Context::Background(), limit, offset, filter);
  if (log.size() != 2) Die("expected count and page statements, the store issued " + std::to_string(log.size()));
  return {{"count", std::move(log[0])}, {"page", std::move(log[1])}};
}

UpsertTexts Upserts(std::string_view dialect_name) {
  std::vector<Statement> log;
  auto st = recordingStore(&log, dialect_name);
  const Context ctx = Context::Background();
  (void)st->RecordStart(ctx, store::StartEvent{});
  (void)st->RecordComplete(ctx, store::CompleteEvent{});
  if (log.size() != 2) Die("expected two upserts, the store issued " + std::to_string(log.size()));
  return {std::move(log[0].sql), std::move(log[1].sql)};
}

std::string SchemaFingerprint() {
  std::vector<Statement> log;
  // Every statement of a fresh database's opening, the statistics indexes
  // included, so that a change to any index means a new database.
  (void)store::Store::Open(std::make_unique<RecordingPool>(&log), store::DialectNamed("sqlite"));
  // FNV-1a over every statement text, each closed by a NUL.
  uint64_t h = 14695981039346656037ULL;
  for (const auto& s : log) {
    for (unsigned char c : s.sql) h = (h ^ c) * 1099511628211ULL;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

SQLitePtr OpenSQLiteFile(std::string_view configured_path, bool read_only) {
  auto p = db::ParseSQLitePath(configured_path);
  if (!p) Die("sqlite path: " + p.error().message());
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(p->file.c_str(), &raw, flags, p->vfs.empty() ? nullptr : p->vfs.c_str());
  SQLitePtr db(raw);
  if (rc != SQLITE_OK) Die("open " + p->file + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(db.get(), 1);
  for (const auto& pragma : p->pragmas) ExecOrDie(db.get(), "pragma " + pragma);
  return db;
}

void ExecOrDie(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    Die(sql + ": " + text);
  }
}

StmtPtr PrepareOrDie(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StmtPtr s(raw);
  if (rc != SQLITE_OK || !s) Die("prepare " + std::string(sql) + ": " + sqlite3_errmsg(db));
  return s;
}

void BindOrDie(sqlite3* db, sqlite3_stmt* s, const std::vector<db::Value>& args) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(s, at, *n);
    } else if (const auto* t = std::get_if<std::string>(&args[i])) {
      rc = sqlite3_bind_text(s, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(s, at);
    }
    if (rc != SQLITE_OK) Die(std::string("bind: ") + sqlite3_errmsg(db));
  }
}

double Percentile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto k = static_cast<int64_t>(std::ceil(q * static_cast<double>(values.size())));
  k = std::clamp<int64_t>(k, 1, static_cast<int64_t>(values.size()));
  return values[static_cast<size_t>(k - 1)];
}

double Median(std::vector<double> values) { return Percentile(values, 0.5); }

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tarnwick::bench
