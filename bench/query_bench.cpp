// Times the admin read endpoints through the real server against the store's
// own statements run bare on the same data (through the sqlite3 C API on the
// same file, or through the store's MySQL pool on the same database), and
// checks that both give the same figures.
//
// Usage:
//   tarnwick-bench-queries compare (--db PATH | --dsn DSN) --addr HOST:PORT --user U --password P
//                                  [--rounds N] [--days D] [--deep-offset O] [--budget S] [--details FILE]
//   tarnwick-bench-queries dashboard --addr HOST:PORT --user U --password P [--every S] [--seconds S]
//   tarnwick-bench-queries get --addr HOST:PORT --target PATH [--user U --password P]
//   tarnwick-bench-queries rows --db PATH
//   tarnwick-bench-queries tsv --db PATH
//   tarnwick-bench-queries unstarted (--db PATH | --dsn DSN) [--count N]
//
// compare first checks that the HTTP answers equal the bare figures (which
// also warms the caches; the statistics for 1, 7, 30 and 365 days), then times up to N rounds, HTTP and bare runs
// interleaved, starting no new round after the budget of S seconds (at least
// one round). It prints key=value lines (medians in ms, answers other than
// 200 counted as failed) and writes the per-statement times, the mismatches
// and the EXPLAIN QUERY PLAN of every statement to the details file.
//
// dashboard fetches the statistics and the first page together every S
// seconds, as the dashboard does (skipping the ticks that pass while a
// refresh runs), and prints their times.

#include "bench/common.hpp"
#include "bench/http_client.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/store/store.hpp"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;

struct Options {
  std::string command, db, dsn, addr, user = "admin", password, target, details;
  int rounds = 5;
  int64_t days = 30;
  int64_t deep_offset = 500'000;
  int64_t limit = 50;
  std::vector<int64_t> check_days = {1, 7, 30, 365};  // the statistics windows compared with the statements
  int64_t unstarted = 40;                             // rows the unstarted command adds
  double every = 2;
  double seconds = 10;
  double budget = 120;  // seconds of timed rounds in compare, after the first
};

std::string authHeader(const Options& o) {
  if (o.password.empty()) return "";
  return "Basic " + Base64(o.user + ":" + o.password);
}

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// One row of a bare statement's result, as the figures read it.
class Cells {
 public:
  virtual ~Cells() = default;
  virtual int64_t integer(int col) const = 0;
  // The column as text; empty for NULL.
  virtual std::string text(int col) const = 0;
};

// Runs the bare statements on one engine, timed; dies on any failure.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs one statement to its end, handing every row to on_row; returns the ms taken.
  virtual double run(const Statement& st, const std::function<void(const Cells&)>& on_row) = 0;
  // The engine's plan of a statement, one line per step.
  virtual std::string plan(const Statement& st) = 0;
};

// Prepared statements of one SQLite connection, kept across rounds like the service's cache.
class SQLiteRunner final : public Runner {
 public:
  explicit SQLiteRunner(sqlite3* db) : db_(db) {}

  double run(const Statement& st, const std::function<void(const Cells&)>& on_row) override {
    sqlite3_stmt* s = prepared(st.sql);
    const StmtCells cells(s);
    const auto t0 = Clock::now();
    BindOrDie(db_, s, st.args);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) on_row(cells);
    if (rc != SQLITE_DONE) Die("step: " + std::string(sqlite3_errmsg(db_)) + "\n" + st.sql);
    const double ms = MillisSince(t0);
    sqlite3_reset(s);
    return ms;
  }

  // The EXPLAIN QUERY PLAN of a statement, one indented line per step.
  std::string plan(const Statement& st) override {
    auto s = PrepareOrDie(db_, "EXPLAIN QUERY PLAN " + st.sql);
    BindOrDie(db_, s.get(), st.args);
    std::map<int, int> depth{{0, 0}};
    std::string out;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const int id = sqlite3_column_int(s.get(), 0), parent = sqlite3_column_int(s.get(), 1);
      const int d = depth.count(parent) ? depth[parent] + 1 : 1;
      depth[id] = d;
      out += std::string(static_cast<size_t>(2 * d), ' ') + columnText(s.get(), 3) + "\n";
    }
    return out;
  }

 private:
  struct StmtCells final : Cells {
    explicit StmtCells(sqlite3_stmt* s) : s(s) {}
    int64_t integer(int col) const override { return sqlite3_column_int64(s, col); }
    std::string text(int col) const override { return columnText(s, col); }
    sqlite3_stmt* s;
  };

  sqlite3_stmt* prepared(const std::string& sql) {
    auto& p = cache_[sql];
    if (!p) p = PrepareOrDie(db_, sql);
    return p.get();
  }

  sqlite3* db_;
  std::map<std::string, StmtPtr> cache_;
};

// The same statements through the store's MySQL pool (prepared once per
// connection and cached, as the service's are).
class MySQLRunner final : public Runner {
 public:
  explicit MySQLRunner(std::unique_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  ~MySQLRunner() override { (void)pool_->Close(); }

  double run(const Statement& st, const std::function<void(const Cells&)>& on_row) override {
    const auto t0 = Clock::now();
    auto r = pool_->Query(Context::Background(), st.sql, st.args, [&](const db::Row& row) -> Result<void> {
      on_row(RowCells(row));
      return {};
    });
    if (!r) Die("query: " + r.error().message() + "\n" + st.sql);
    return MillisSince(t0);
  }

  // EXPLAIN's rows, their columns joined by " | ".
  std::string plan(const Statement& st) override {
    std::string out;
    auto r = pool_->Query(Context::Background(), "EXPLAIN " + st.sql, st.args, [&](const db::Row& row) -> Result<void> {
      out += "  ";
      for (int i = 0; i < row.Columns(); ++i) {
        auto v = row.NullText(i);
        out += (i ? " | " : "") + (v && *v ? **v : std::string("NULL"));
      }
      out += "\n";
      return {};
    });
    if (!r) return "  (no plan: " + r.error().message() + ")\n";
    return out;
  }

 private:
  struct RowCells final : Cells {
    explicit RowCells(const db::Row& row) : row(row) {}
    int64_t integer(int col) const override {
      auto v = row.NullInt(col);
      return v && *v ? **v : 0;
    }
    std::string text(int col) const override {
      auto v = row.NullText(col);
      return v && *v ? **v : std::string();
    }
    const db::Row& row;
  };

  std::unique_ptr<db::Pool> pool_;
};

struct StatsFigures {
  store::Totals totals;
  std::vector<store::DayStats> per_day;
  std::vector<store::NameCount> domains, types, statuses, clients;
  int64_t count = 0;
  double avg = 0;
  int64_t p50 = 0, p95 = 0;
  std::vector<double> stage_ms;
};

std::vector<store::NameCount>* groupOf(StatsFigures& f, size_t stage) {
  switch (stage) {
    case 2: return &f.domains;
    case 3: return &f.types;
    case 4: return &f.statuses;
    case 6: return &f.clients;
    default: return nullptr;
  }
}

// Runs the seven statements, reading every row as the store does; the
// duration percentiles are computed afterwards, outside the timed part.
StatsFigures runStats(Runner& r, const std::vector<StageStatement>& stmts) {
  StatsFigures f;
  std::vector<int64_t> durations;
  __extension__ __int128 sum = 0;
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::function<void(const Cells&)> on_row;
    if (i == 0) {
      on_row = [&](const Cells& c) {
        f.totals = {c.integer(0), c.integer(1), c.integer(2), c.integer(3), c.integer(4), c.integer(5)};
      };
    } else if (i == 1) {
      on_row = [&](const Cells& c) { f.per_day.push_back({c.text(0), c.integer(1), c.integer(2)}); };
    } else if (i == 5) {
      on_row = [&](const Cells& c) {
        const int64_t v = c.integer(0);
        durations.push_back(v);
        sum += v;
      };
    } else {
      auto* group = groupOf(f, i);
      on_row = [group](const Cells& c) { group->push_back({c.text(0), c.integer(1)}); };
    }
    f.stage_ms.push_back(r.run(stmts[i].stmt, on_row));
  }
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    const auto n = durations.size();
    f.count = static_cast<int64_t>(n);
    f.avg = static_cast<double>(sum) / static_cast<double>(n);
    auto rank = [&](double q) {
      auto k = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
      return durations[std::clamp<size_t>(k, 1, n) - 1];
    };
    f.p50 = rank(0.5);
    f.p95 = rank(0.95);
  }
  return f;
}

struct PageFigures {
  int64_t total = 0;
  std::vector<std::string> ids, statuses, domains;
  std::vector<double> stage_ms;
};

// Runs the count and the page statement, reading all fourteen columns of each row.
PageFigures runPage(Runner& r, const std::vector<StageStatement>& stmts) {
  PageFigures p;
  p.stage_ms.push_back(r.run(stmts[0].stmt, [&](const Cells& c) { p.total = c.integer(0); }));
  p.stage_ms.push_back(r.run(stmts[1].stmt, [&](const Cells& c) {
    p.ids.push_back(c.text(0));
    p.domains.push_back(c.text(1));
    // all_roots, duration_ms and result_count are integers, the rest text.
    for (int col = 2; col < 14; ++col) {
      if (col == 3 || col == 7 || col == 10) {
        (void)c.integer(col);
      } else if (col != 8) {
        (void)c.text(col);
      }
    }
    p.statuses.push_back(c.text(8));
  }));
  return p;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// Collects differences between the HTTP answer and the bare figures.
class Checker {
 public:
  void eq(const std::string& what, const std::string& http, const std::string& bare) {
    if (http != bare) diffs_.push_back(what + ": http " + http + ", bare " + bare);
  }
  void eq(const std::string& what, int64_t http, int64_t bare) { eq(what, std::to_string(http), std::to_string(bare)); }
  void fail(const std::string& what) { diffs_.push_back(what); }
  const std::vector<std::string>& diffs() const { return diffs_; }

 private:
  std::vector<std::string> diffs_;
};

int64_t jsonInt(const rapidjson::Value& v, const char* key) {
  return v.IsObject() && v.HasMember(key) && v[key].IsInt64() ? v[key].GetInt64() : INT64_MIN;
}

void checkGroups(Checker& c, const char* key, const rapidjson::Value& doc, const std::vector<store::NameCount>& bare) {
  if (!doc.HasMember(key) || !doc[key].IsArray()) return c.fail(std::string(key) + " missing");
  const auto& a = doc[key];
  c.eq(std::string(key) + " length", a.Size(), static_cast<int64_t>(bare.size()));
  for (rapidjson::SizeType i = 0; i < a.Size() && i < bare.size(); ++i) {
    c.eq(std::string(key) + "[" + std::to_string(i) + "].name", a[i]["name"].IsString() ? a[i]["name"].GetString() : "?",
         bare[i].Name);
    c.eq(std::string(key) + "[" + std::to_string(i) + "].count", jsonInt(a[i], "count"), bare[i].Count);
  }
}

// The HTTP statistics against the bare figures of the same moment. The two
// time-dependent counters are checked against the bare figures at the
// instants just before (early) and after (late) the request.
std::vector<std::string> compareStats(const rapidjson::Document& doc, const StatsFigures& early,
                                      const StatsFigures& late, int64_t days) {
  Checker c;
  c.eq("days", jsonInt(doc, "days"), days);
  const auto& t = doc["totals"];
  c.eq("totals.all_time", jsonInt(t, "all_time"), early.totals.AllTime);
  c.eq("totals.distinct_domains", jsonInt(t, "distinct_domains"), early.totals.DistinctDomains);
  c.eq("totals.distinct_clients", jsonInt(t, "distinct_clients"), early.totals.DistinctClients);
  for (auto [key, lo, hi] : {std::tuple{"last_24h", late.totals.Last24h, early.totals.Last24h},
                             std::tuple{"last_7d", late.totals.Last7d, early.totals.Last7d}}) {
    const int64_t v = jsonInt(t, key);
    if (v < lo || v > hi) {
      c.fail(std::string("totals.") + key + ": http " + std::to_string(v) + ", bare between " + std::to_string(lo) +
             " and " + std::to_string(hi));
    }
  }
  const double rate = early.totals.AllTime > 0
                          ? static_cast<double>(early.totals.Errors) / static_cast<double>(early.totals.AllTime)
                          : 0;
  if (!t["error_rate"].IsNumber() || t["error_rate"].GetDouble() != rate) c.fail("totals.error_rate differs");

  const auto& pd = doc["per_day"];
  c.eq("per_day length", pd.Size(), static_cast<int64_t>(early.per_day.size()));
  for (rapidjson::SizeType i = 0; i < pd.Size() && i < early.per_day.size(); ++i) {
    c.eq("per_day day", pd[i]["day"].GetString(), early.per_day[i].Day);
    c.eq("per_day total " + early.per_day[i].Day, jsonInt(pd[i], "total"), early.per_day[i].Total);
    c.eq("per_day errors " + early.per_day[i].Day, jsonInt(pd[i], "errors"), early.per_day[i].Errors);
  }
  checkGroups(c, "top_domains", doc, early.domains);
  checkGroups(c, "query_types", doc, early.types);
  checkGroups(c, "statuses", doc, early.statuses);
  checkGroups(c, "top_clients", doc, early.clients);
  const auto& d = doc["durations"];
  c.eq("durations.count", jsonInt(d, "count"), early.count);
  c.eq("durations.p50_ms", jsonInt(d, "p50_ms"), early.p50);
  c.eq("durations.p95_ms", jsonInt(d, "p95_ms"), early.p95);
  if (!d["avg_ms"].IsNumber() || d["avg_ms"].GetDouble() != early.avg) {
    c.fail("durations.avg_ms: http " + std::to_string(d["avg_ms"].IsNumber() ? d["avg_ms"].GetDouble() : NAN) +
           ", bare " + std::to_string(early.avg));
  }
  return c.diffs();
}

std::vector<std::string> comparePage(const rapidjson::Document& doc, const PageFigures& bare) {
  Checker c;
  c.eq("total", jsonInt(doc, "total"), bare.total);
  const auto& items = doc["items"];
  c.eq("items length", items.Size(), static_cast<int64_t>(bare.ids.size()));
  for (rapidjson::SizeType i = 0; i < items.Size() && i < bare.ids.size(); ++i) {
    const auto& it = items[i];
    auto str = [&](const char* k) { return it.HasMember(k) && it[k].IsString() ? std::string(it[k].GetString()) : "?"; };
    c.eq("items[" + std::to_string(i) + "].id", str("id"), bare.ids[i]);
    c.eq("items[" + std::to_string(i) + "].status", str("status"), bare.statuses[i]);
    c.eq("items[" + std::to_string(i) + "].domain", str("domain"), bare.domains[i]);
  }
  return c.diffs();
}

// Parses a 200 answer; anything else is described in why.
bool parseJSON(const HttpResponse& res, rapidjson::Document& doc, std::string& why) {
  if (res.status != 200) {
    why = res.status ? "HTTP status " + std::to_string(res.status) + " " + res.body : "no answer: " + res.error;
    return false;
  }
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(res.body.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    why = "the answer is not a JSON object";
    return false;
  }
  return true;
}

std::string fmtMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

// The timings and checks of one endpoint.
struct Endpoint {
  std::string key, target;
  std::vector<std::string> stages;
  std::vector<double> http, bare;
  std::vector<std::vector<double>> stage_ms;
  std::vector<std::string> diffs;
  int failed = 0;  // answers other than 200

  void record(const HttpResponse& h, const std::vector<double>& stage) {
    if (h.status == 200) {
      http.push_back(h.ms);
    } else {
      ++failed;
    }
    bare.push_back(sum(stage));
    stage_ms.resize(stage.size());
    for (size_t i = 0; i < stage.size(); ++i) stage_ms[i].push_back(stage[i]);
  }
};

// A pool on the MySQL database of dsn; ends the program when it cannot.
std::unique_ptr<db::Pool> openMySQL(const std::string& dsn) {
  auto cfg = db::ParseMySQLDSN(dsn);
  if (!cfg) Die("dsn: " + cfg.error().message());
  auto pool = db::OpenMySQLPool(*cfg);
  if (!pool) Die("open mysql: " + pool.error().message());
  return std::move(*pool);
}

int compare(const Options& o) {
  const std::string auth = authHeader(o);
  SQLitePtr db;
  std::unique_ptr<Runner> runner;
  if (o.dsn.empty()) {
    db = OpenSQLiteFile(o.db, true);
    runner = std::make_unique<SQLiteRunner>(db.get());
  } else {
    runner = std::make_unique<MySQLRunner>(openMySQL(o.dsn));
  }
  Runner& r = *runner;

  // The first page unfiltered, by status, by a start range of a week ending
  // two days ago, and by a domain substring (which scans), then a deep page.
  const Time today = Time::Now().UTC().StartOfUTCDay();
  store::ListFilter by_status, by_range, by_domain;
  by_status.Status = "error";
  by_range.From = today.AddDays(-9);
  by_range.To = today.AddDays(-2);
  by_domain.Domain = "fida";
  const std::string page = "/admin/api/traversals?limit=" + std::to_string(o.limit) + "&offset=";
  Endpoint stats{"stats", "/admin/api/stats?days=" + std::to_string(o.days), {}, {}, {}, {}, {}, 0};
  Endpoint first{"first", page + "0", {"count", "page"}, {}, {}, {}, {}, 0};
  Endpoint first_status{"first_status", page + "0&status=error", {"count", "page"}, {}, {}, {}, {}, 0};
  Endpoint first_range{"first_range",
                       page + "0&from=" + FormatRFC3339Seconds(by_range.From) + "&to=" + FormatRFC3339Seconds(by_range.To),
                       {"count", "page"}, {}, {}, {}, {}, 0};
  Endpoint first_domain{"first_domain", page + "0&domain=fida", {"count", "page"}, {}, {}, {}, {}, 0};
  Endpoint deep{"deep", page + std::to_string(o.deep_offset), {"count", "page"}, {}, {}, {}, {}, 0};
  // The engine's own texts: a substring filter escapes its pattern in each one's way.
  const std::string_view dialect = o.dsn.empty() ? "sqlite" : "mysql";
  const std::vector<std::pair<Endpoint*, std::vector<StageStatement>>> pages = {
      {&first, PageStatements(o.limit, 0, {}, dialect)},
      {&first_status, PageStatements(o.limit, 0, by_status, dialect)},
      {&first_range, PageStatements(o.limit, 0, by_range, dialect)},
      {&first_domain, PageStatements(o.limit, 0, by_domain, dialect)},
      {&deep, PageStatements(o.limit, o.deep_offset, {}, dialect)},
  };
  const auto& deep_stmts = pages.back().second;
  for (const auto& s : StatsStatements(Time::Now().UTC(), o.days)) stats.stages.push_back(s.stage);

  // Same results, and the warm-up: the statistics of the instants around the
  // request (only the totals depend on the exact instant) for every window
  // checked, the timed one last, then the pages.
  std::vector<int64_t> windows = o.check_days;
  std::erase(windows, o.days);
  windows.push_back(o.days);
  std::map<int64_t, std::vector<std::string>> window_diffs;
  for (int64_t days : windows) {
    auto& diffs = window_diffs[days];
    diffs = {"not checked: the UTC date changed during every attempt"};
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string target = "/admin/api/stats?days=" + std::to_string(days);
      const Time before = Time::Now().UTC();
      auto res = HttpGet(o.addr, target, auth);
      const Time after = Time::Now().UTC();
      if (WindowStart(before, days) != WindowStart(after, days)) continue;  // the UTC date changed meanwhile
      rapidjson::Document doc;
      std::string why;
      if (!parseJSON(res, doc, why)) {
        diffs = {why};
        break;
      }
      auto early = runStats(r, StatsStatements(before, days));
      auto late_stmts = StatsStatements(after, days);
      late_stmts.resize(1);
      auto late = runStats(r, late_stmts);
      diffs = compareStats(doc, early, late, days);
      break;
    }
  }
  stats.diffs = window_diffs[o.days];
  for (const auto& [e, stmts] : pages) {
    rapidjson::Document doc;
    std::string why;
    if (parseJSON(HttpGet(o.addr, e->target, auth), doc, why)) {
      e->diffs = comparePage(doc, runPage(r, stmts));
    } else {
      e->diffs = {why};
    }
  }

  // Timed rounds, HTTP and bare interleaved, until the rounds or the time budget run out.
  const auto t0 = Clock::now();
  int rounds = 0;
  while (rounds < o.rounds && (rounds == 0 || MillisSince(t0) < o.budget * 1000)) {
    ++rounds;
    const Time now = Time::Now().UTC();
    auto sh = HttpGet(o.addr, stats.target, auth);
    stats.record(sh, runStats(r, StatsStatements(now, o.days)).stage_ms);
    for (const auto& [e, stmts] : pages) {
      auto h = HttpGet(o.addr, e->target, auth);
      e->record(h, runPage(r, stmts).stage_ms);
    }
  }

  std::ostringstream details;
  details << "Medians over " << rounds << " timed rounds after one checking round (ms).\n\n";
  const Endpoint* const timed[] = {&stats, &first, &first_status, &first_range, &first_domain, &deep};
  for (const auto* e : timed) {
    const std::string http = e->http.empty() ? "" : fmtMs(Median(e->http));
    std::printf("%s_http_ms=%s\n%s_bare_ms=%s\n%s_identical=%s\n%s_failed=%d\n", e->key.c_str(), http.c_str(),
                e->key.c_str(), fmtMs(Median(e->bare)).c_str(), e->key.c_str(), e->diffs.empty() ? "yes" : "no",
                e->key.c_str(), e->failed);
    details << "GET " << e->target << ": HTTP " << (http.empty() ? "no successful answer" : http)
            << ", bare statements " << fmtMs(Median(e->bare)) << "\n";
    if (e->failed) details << "  " << e->failed << " timed requests failed\n";
    for (size_t i = 0; i < e->stages.size() && i < e->stage_ms.size(); ++i) {
      details << "  " << e->stages[i] << ": " << fmtMs(Median(e->stage_ms[i])) << "\n";
    }
  }
  bool windows_identical = true;
  std::string checked;
  for (const auto& [days, diffs] : window_diffs) {
    windows_identical = windows_identical && diffs.empty();
    checked += (checked.empty() ? "" : ",") + std::to_string(days);
  }
  std::printf("stats_windows=%s\nstats_windows_identical=%s\n", checked.c_str(), windows_identical ? "yes" : "no");
  details << "\nResult check (HTTP answer against the bare statements):\n";
  for (const auto& [days, diffs] : window_diffs) {
    details << "  /admin/api/stats?days=" << days << ": " << (diffs.empty() ? "identical" : "DIFFERENT") << "\n";
    for (size_t i = 0; i < diffs.size() && i < 20; ++i) details << "    " << diffs[i] << "\n";
  }
  for (const auto* e : timed) {
    if (e == &stats) continue;
    details << "  " << e->target << ": " << (e->diffs.empty() ? "identical" : "DIFFERENT") << "\n";
    for (size_t i = 0; i < e->diffs.size() && i < 20; ++i) details << "    " << e->diffs[i] << "\n";
  }
  details << "\nEXPLAIN QUERY PLAN:\n";
  for (const auto& s : StatsStatements(Time::Now().UTC(), o.days)) {
    details << "[" << s.stage << "] " << s.stmt.sql << "\n" << r.plan(s.stmt) << "\n";
  }
  for (const auto& s : deep_stmts) details << "[" << s.stage << "] " << s.stmt.sql << "\n" << r.plan(s.stmt) << "\n";

  if (o.details.empty()) {
    std::fputs(details.str().c_str(), stderr);
  } else {
    std::ofstream(o.details) << details.str();
  }
  return 0;
}

int dashboard(const Options& o) {
  const std::string auth = authHeader(o);
  const std::string stats_target = "/admin/api/stats?days=" + std::to_string(o.days);
  const std::string page_target = "/admin/api/traversals?limit=" + std::to_string(o.limit) + "&offset=0";
  std::vector<double> stats_ms, page_ms;
  int failures = 0, refreshes = 0;
  const auto t0 = Clock::now();
  for (int tick = 0;; ++tick) {
    // The next tick that has not passed yet: a refresh never overlaps the previous one.
    while (MillisSince(t0) > tick * o.every * 1000) ++tick;
    const auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tick * o.every));
    if (MillisSince(t0, at) >= o.seconds * 1000) break;
    std::this_thread::sleep_until(at);
    ++refreshes;
    HttpResponse stats, page;
    std::thread a([&] { stats = HttpGet(o.addr, stats_target, auth); });
    std::thread b([&] { page = HttpGet(o.addr, page_target, auth); });
    a.join();
    b.join();
    // Only answered refreshes are timed; the others are counted.
    if (stats.status == 200) stats_ms.push_back(stats.ms);
    if (page.status == 200) page_ms.push_back(page.ms);
    if (stats.status != 200 || page.status != 200) ++failures;
  }
  // Empty when nothing was answered.
  auto median = [](const std::vector<double>& v) { return v.empty() ? std::string() : fmtMs(Median(v)); };
  auto max = [](const std::vector<double>& v) {
    return v.empty() ? std::string() : fmtMs(*std::max_element(v.begin(), v.end()));
  };
  std::printf("refreshes=%d\nfailures=%d\nstats_ms_median=%s\nstats_ms_max=%s\npage_ms_median=%s\npage_ms_max=%s\n",
              refreshes, failures, median(stats_ms).c_str(), max(stats_ms).c_str(), median(page_ms).c_str(),
              max(page_ms).c_str());
  return 0;
}

int get(const Options& o) {
  auto res = HttpGet(o.addr, o.target, authHeader(o), 5);
  std::fwrite(res.body.data(), 1, res.body.size(), stdout);
  if (res.status != 200) {
    std::fprintf(stderr, "GET %s: status %d %s\n", o.target.c_str(), res.status, res.error.c_str());
    return 1;
  }
  return 0;
}

int rows(const Options& o) {
  auto db = OpenSQLiteFile(o.db);
  auto s = PrepareOrDie(db.get(), "SELECT COUNT(*) FROM traversals");
  if (sqlite3_step(s.get()) != SQLITE_ROW) Die("count rows failed");
  std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(s.get(), 0)));
  return 0;
}

// The stored traversals as LOAD DATA reads them by default: tab-separated
// columns in the table's order, NULL as \N, backslash, tab and line breaks
// escaped by a backslash; by id, so that InnoDB appends to its primary key
// instead of reading a page back for every row of a table larger than its
// buffer pool.
int tsv(const Options& o) {
  auto db = OpenSQLiteFile(o.db, true);
  auto s = PrepareOrDie(db.get(),
                        "SELECT id, domain, query_type, all_roots, client_ip, started_at, done_at, duration_ms, status,"
                        " error, result_count, summary, first_seen, last_seen FROM traversals ORDER BY id");
  std::string line;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    line.clear();
    for (int c = 0; c < 14; ++c) {
      if (c) line += '\t';
      if (sqlite3_column_type(s.get(), c) == SQLITE_NULL) {
        line += "\\N";
        continue;
      }
      for (char ch : columnText(s.get(), c)) {
        switch (ch) {
          case '\\': line += "\\\\"; break;
          case '\t': line += "\\t"; break;
          case '\n': line += "\\n"; break;
          case '\r': line += "\\r"; break;
          case '\0': line += "\\0"; break;
          default: line += ch;
        }
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (rc != SQLITE_DONE) Die("reading the rows: " + std::string(sqlite3_errmsg(db.get())));
  return 0;
}

// Adds o.unstarted traversals without a start time (complete events that
// came alone, a quarter of them failed): they count in the all-time totals,
// the distinct counts and the errors only, which the comparison then covers.
int unstarted(const Options& o) {
  std::unique_ptr<db::Pool> pool;
  if (o.dsn.empty()) {
    auto p = db::OpenSQLitePool(o.db);
    if (!p) Die("open sqlite: " + p.error().message());
    pool = std::move(*p);
  } else {
    pool = openMySQL(o.dsn);
  }
  constexpr std::string_view kInsert =
      "INSERT INTO traversals (id, domain, query_type, all_roots, client_ip, started_at, done_at, duration_ms,"
      " status, error, result_count, summary, first_seen, last_seen)"
      " VALUES (?, ?, 'A', 0, ?, NULL, NULL, ?, ?, ?, 0, NULL, ?, ?)";
  const std::string now = store::fmtTime(Time::Now());
  for (int64_t i = 0; i < o.unstarted; ++i) {
    const bool failed = i % 4 == 0;
    const db::Value args[] = {
        "unstarted-" + std::to_string(i),
        "unstarted" + std::to_string(i % 7) + ".example",
        "10.99.0." + std::to_string(1 + i % 200),
        int64_t{10 + i},
        std::string(failed ? "error" : "complete"),
        failed ? db::Value(std::string("timeout after 3 attempts")) : db::Null(),
        now,
        now,
    };
    if (auto r = pool->Exec(Context::Background(), kInsert, args); !r) Die("insert: " + r.error().message());
  }
  (void)pool->Close();
  return 0;
}

Options parseArgs(int argc, char** argv) {
  const char* usage =
      "usage: tarnwick-bench-queries compare (--db PATH | --dsn DSN) --addr HOST:PORT --password P [--user U] [--rounds N]\n"
      "                                      [--days D] [--deep-offset O] [--budget S] [--details FILE]\n"
      "       tarnwick-bench-queries dashboard --addr HOST:PORT --password P [--user U] [--every S] [--seconds S]\n"
      "       tarnwick-bench-queries get --addr HOST:PORT --target PATH [--user U --password P]\n"
      "       tarnwick-bench-queries rows --db PATH\n"
      "       tarnwick-bench-queries tsv --db PATH\n"
      "       tarnwick-bench-queries unstarted (--db PATH | --dsn DSN) [--count N]";
  Options o;
  if (argc < 2) Die(usage);
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--db") o.db = value();
    else if (a == "--dsn") o.dsn = value();
    else if (a == "--addr") o.addr = value();
    else if (a == "--user") o.user = value();
    else if (a == "--password") o.password = value();
    else if (a == "--target") o.target = value();
    else if (a == "--details") o.details = value();
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--days") o.days = std::stoll(value());
    else if (a == "--deep-offset") o.deep_offset = std::stoll(value());
    else if (a == "--every") o.every = std::stod(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--budget") o.budget = std::stod(value());
    else if (a == "--count") o.unstarted = std::stoll(value());
    else Die("unknown argument " + a + "\n" + usage);
  }
  const bool ok = (o.command == "compare" && (o.db.empty() != o.dsn.empty()) && !o.addr.empty() && o.rounds >= 1 &&
                   o.days >= 1) ||
                  (o.command == "tsv" && !o.db.empty()) ||
                  (o.command == "dashboard" && !o.addr.empty() && o.every > 0) ||
                  (o.command == "get" && !o.addr.empty() && !o.target.empty()) ||
                  (o.command == "rows" && !o.db.empty()) ||
                  (o.command == "unstarted" && (o.db.empty() != o.dsn.empty()) && o.unstarted >= 0);
  if (!ok) Die(usage);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  if (o.command == "compare") return compare(o);
  if (o.command == "dashboard") return dashboard(o);
  if (o.command == "get") return get(o);
  if (o.command == "tsv") return tsv(o);
  if (o.command == "unstarted") return unstarted(o);
  return rows(o);
}
