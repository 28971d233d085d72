#include "internal/receiver/store/dialect.hpp"
#include "internal/receiver/store/rollups.hpp"
#include "internal/receiver/store/store.hpp"

#include "internal/receiver/store/contract_fixture.hpp"
#include "internal/receiver/store/rollups_testing.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <random>

namespace tarnwick::store {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::At;
using testing::EngineName;
using testing::EngineTest;

class RollupContract : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CountsStatistics());
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    EngineTest::TearDown();
  }

  // At one reading of the clock: the sums this keeps all stay kept.
  void ExpectCountersEqualTheTableAtOneTime() {
    testing::ExpectCountersEqualTheTable(*store_, {At("2024-05-10T12:00:00Z")});
  }

  // At readings of the clock around the events' days.
  void ExpectCountersEqualTheTable() {
    testing::ExpectCountersEqualTheTable(*store_, {
                                                      At("2024-05-10T12:00:00Z"),
                                                      // the 24-hour bound falls on a midnight
                                                      At("2024-05-10T00:00:00Z"),
                                                      // the bound's day almost whole
                                                      At("2024-05-10T23:59:59.999999Z"),
                                                      At("2024-05-04T07:30:00Z"),
                                                  });
  }

  // Events of a few hundred traversals in random order: starts and completes
  // that disagree on the start time (a row moves to another day, or gains or
  // loses one), on the domain (case variants included) and on the status;
  // durations repeated, absent, negative and huge.
  void PostRandomEvents(std::mt19937_64& rng, int events) {
    const std::vector<std::string> domains = {"a.example", "A.example", "b.example", "c.example",
                                              "",          "d.example", "d.example "};
    const std::vector<std::string> clients = {"192.0.2.1", "192.0.2.2", "2001:db8::1", "198.51.100.7"};
    const std::vector<std::string> statuses = {"complete", "error", "timeout", "complete"};
    const std::vector<std::string> types = {"A", "AAAA", "MX", "TXT"};
    const Time base = At("2024-05-09T00:00:00Z");
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    auto startTime = [&]() -> Time {
      if (rng() % 8 == 0) return Time();  // no start time
      // Over the two weeks before base and a day after it, some on a midnight exactly.
      int64_t seconds = static_cast<int64_t>(rng() % (15 * 86400)) - 14 * 86400;
      if (rng() % 6 == 0) seconds -= seconds % 86400;
      return base.AddSeconds(seconds);
    };
    for (int i = 0; i < events; ++i) {
      const std::string id = "t" + std::to_string(rng() % 300);
      if (rng() % 2 == 0) {
        StartEvent e{.ID = id, .Domain = pick(domains), .QueryType = pick(types), .ClientIP = pick(clients)};
        e.StartedAt = startTime();
        auto r = store_->RecordStart(Context::Background(), e);
        ASSERT_TRUE(r) << r.error().message();
      } else {
        const std::vector<int64_t> durations = {0, 1, 5, 5, 250, 4999, -3, std::numeric_limits<int64_t>::max()};
        CompleteEvent e{.ID = id, .Domain = pick(domains), .QueryType = pick(types), .ClientIP = pick(clients)};
        e.StartedAt = startTime();
        e.DurationMS = rng() % 4 == 0 ? pick(durations) : static_cast<int64_t>(rng() % 3000);
        e.Status = pick(statuses);
        auto r = store_->RecordComplete(Context::Background(), e);
        ASSERT_TRUE(r) << r.error().message();
      }
    }
  }

  // A condition that holds for the first n rows, by id, of those that match
  // cond; written so that both engines take it in an UPDATE of the table.
  static std::string firstRows(const std::string& cond, int n) {
    return "id IN (SELECT id FROM (SELECT id FROM traversals WHERE " + cond + " ORDER BY id LIMIT " +
           std::to_string(n) + ") AS firsts)";
  }

  std::unique_ptr<Store> store_;
};

TEST_P(RollupContract, EmptyDatabase) { ExpectCountersEqualTheTable(); }

TEST_P(RollupContract, CountersFollowInsertsUpdatesAndDeletes) {
  std::mt19937_64 rng(20261217);
  PostRandomEvents(rng, 1500);
  if (HasFatalFailure()) return;
  ASSERT_GT(RowCount(), 200);
  ExpectCountersEqualTheTable();

  // Deletes, as a prune makes them, and changes made by hand.
  RawExec("DELETE FROM traversals WHERE id LIKE 't1%'");
  RawExec("UPDATE traversals SET domain = 'moved.example', status = 'error' WHERE id LIKE 't2%'");
  RawExec("UPDATE traversals SET duration_ms = NULL, started_at = NULL WHERE id LIKE 't3%'");
  ExpectCountersEqualTheTable();

  RawExec("DELETE FROM traversals");
  ExpectCountersEqualTheTable();
  // Nothing is left behind once every row is gone (and, on MySQL, the
  // pending changes are folded).
  ASSERT_TRUE(store_->FoldCountChanges(Context::Background()));
  std::vector<std::string> tables = {"traversal_counts", "traversal_values", "traversal_durations"};
  if (!IsSQLite()) tables.push_back("traversal_count_changes");
  for (const auto& table : tables) EXPECT_EQ(RawRows("SELECT COUNT(*) FROM " + table)[0][0], "0") << table;
}

TEST_P(RollupContract, KeptSumsOfPastDaysFollowEveryKindOfChange) {
  // Each change alone, after the sums of the days before yesterday have been
  // read once (and kept): a kept sum that missed it would differ.
  std::mt19937_64 rng(99);
  PostRandomEvents(rng, 400);
  if (HasFatalFailure()) return;
  struct ChangeCase {
    std::string name;
    std::string sql;
  };
  const std::vector<ChangeCase> cases = {
      {"a late event for an old day",
       "INSERT INTO traversals (id, domain, client_ip, started_at, duration_ms, status, first_seen, last_seen) VALUES"
       " ('late', 'late.example', '203.0.113.9', '2024-04-28 10:00:00.000000', 77, 'error',"
       " '2024-05-10 10:00:00.000000', '2024-05-10 10:00:00.000000')"},
      {"a delete on an old day", "DELETE FROM traversals WHERE started_at < '2024-05-01' AND id LIKE '%3'"},
      {"a row moved from one old day to another",
       "UPDATE traversals SET started_at = '2024-04-26 08:00:00.000000' WHERE " +
           firstRows("started_at >= '2024-04-29' AND started_at < '2024-05-01'", 3)},
      {"a row moved from an old day to no day",
       "UPDATE traversals SET started_at = NULL WHERE " +
           firstRows("started_at >= '2024-05-02' AND started_at < '2024-05-04'", 2)},
      {"a status changed on an old day",
       "UPDATE traversals SET status = 'changed' WHERE " + firstRows("started_at < '2024-05-05'", 4)},
      {"a duration changed on an old day",
       "UPDATE traversals SET duration_ms = 123456 WHERE " + firstRows("started_at < '2024-05-05'", 4)},
      {"a domain changed to a case variant on an old day",
       "UPDATE traversals SET domain = 'B.EXAMPLE' WHERE domain = 'b.example' AND " +
           firstRows("started_at < '2024-05-05'", 6)},
  };
  ExpectCountersEqualTheTableAtOneTime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawExec(c.sql);
    ExpectCountersEqualTheTableAtOneTime();
  }
}

TEST_P(RollupContract, ListingTotalsEqualACountOfTheMatches) {
  std::mt19937_64 rng(42);
  PostRandomEvents(rng, 1200);
  if (HasFatalFailure()) return;
  const std::vector<Time> bounds = {
      Time(),                               // unset
      At("2024-05-01T00:00:00Z"),           // a midnight
      At("2024-05-01T13:14:15.5Z"),         // within a day
      At("2024-05-01T23:59:59.999999Z"),    // the day's last microsecond
      At("2024-05-03T00:00:00.0000004Z"),   // below the stored precision
      At("2024-05-09T02:00:00+04:00"),      // another zone
      At("2024-05-12T00:00:00Z"),           // after every start
  };
  for (const std::string status : {"", "error", "running", "none"}) {
    for (const Time& from : bounds) {
      for (const Time& to : bounds) {
        ListFilter f{.Status = status, .From = from, .To = to};
        SCOPED_TRACE(status + " from " + (from.IsZero() ? "-" : fmtTime(from)) + " to " +
                     (to.IsZero() ? "-" : fmtTime(to)));
        auto [cond, args] = f.where(*DialectNamed(GetParam()));
        auto counted = RawRows("SELECT COUNT(*) FROM traversals" + cond, args);
        auto page = store_->ListTraversals(Context::Background(), 1, 0, f);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(std::to_string(page->Total), counted[0][0].value_or("?"));
      }
    }
  }
}

TEST_P(RollupContract, AnOlderDatabaseGetsItsCountersAtOpen) {
  std::mt19937_64 rng(7);
  PostRandomEvents(rng, 600);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(store_->Close());
  store_.reset();
  struct OlderCase {
    std::string name;
    std::vector<std::string> statements;  // what makes the database older
  };
  const std::vector<OlderCase> sqliteCases = {
      {"no counters at all",
       {"DROP TABLE traversal_counts", "DROP TABLE traversal_values", "DROP TABLE traversal_durations",
        "DROP TABLE traversal_day_marks", "DROP TRIGGER traversals_count_marks",
        "DROP TRIGGER traversals_count_insert", "DROP TRIGGER traversals_count_delete",
        "DROP TRIGGER traversals_count_domain", "DROP TRIGGER traversals_count_client_ip",
        "DROP TRIGGER traversals_count_query_type", "DROP TRIGGER traversals_count_status",
        "DROP TRIGGER traversals_count_domain_value", "DROP TRIGGER traversals_count_client_ip_value",
        "DROP TRIGGER traversals_count_duration"}},
      // A trigger missing means writes went uncounted: everything is rebuilt.
      {"a trigger missing, writes uncounted",
       {"DROP TRIGGER traversals_count_insert",
        "INSERT INTO traversals (id, domain, started_at, status, first_seen, last_seen) VALUES"
        " ('uncounted', 'u.example', '2024-05-09 10:00:00.000000', 'error', '2024-05-09 10:00:00.000000',"
        " '2024-05-09 10:00:00.000000')"}},
      {"counters wrong", {"UPDATE traversal_counts SET n = n + 5", "DROP TRIGGER traversals_count_duration"}},
  };
  const std::vector<OlderCase> mysqlCases = {
      {"no counters at all",
       {"DROP TRIGGER traversals_count_insert", "DROP TRIGGER traversals_count_delete",
        "DROP TRIGGER traversals_count_update", "DROP TABLE traversal_counts", "DROP TABLE traversal_values",
        "DROP TABLE traversal_durations", "DROP TABLE traversal_count_changes", "DROP TABLE traversal_counts_built"}},
      {"a trigger missing, writes uncounted",
       {"DROP TRIGGER traversals_count_insert",
        "INSERT INTO traversals (id, domain, started_at, status, first_seen, last_seen) VALUES"
        " ('uncounted', 'u.example', '2024-05-09 10:00:00.000000', 'error', '2024-05-09 10:00:00.000000',"
        " '2024-05-09 10:00:00.000000')"}},
      // A build cut short before its mark, with some counters already filled.
      {"a build cut short", {"UPDATE traversal_counts SET n = n + 5", "DELETE FROM traversal_counts_built"}},
      {"the counters of an older version", {"UPDATE traversal_counts SET n = n + 1",
                                           "UPDATE traversal_counts_built SET version = 0"}},
  };
  const std::vector<OlderCase>& cases = IsSQLite() ? sqliteCases : mysqlCases;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.statements) RawExec(sql);
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    EXPECT_TRUE(store_->CountsStatistics());
    ExpectCountersEqualTheTable();
    // And they keep counting.
    PostRandomEvents(rng, 100);
    ExpectCountersEqualTheTable();
    ASSERT_TRUE(store_->Close());
    store_.reset();
  }
}

TEST_P(RollupContract, CountersStayExactUnderConcurrentWritesAndFolds) {
  // Writers on several connections at once, while the pending changes are
  // folded again and again (on MySQL): a change committed while a fold
  // reads must be folded exactly once, later if not then.
  constexpr int kWriters = 8;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(1000 + w);
      for (int i = 0; i < 150; ++i) {
        const std::string id = "c" + std::to_string(rng() % 200);
        const Time started = At("2024-05-09T12:00:00Z").AddSeconds(static_cast<int64_t>(rng() % (3 * 86400)) - 86400);
        Result<void> r;
        if (rng() % 2 == 0) {
          r = store_->RecordStart(Context::Background(),
                                  StartEvent{.ID = id, .Domain = rng() % 2 ? "x.example" : "X.example",
                                             .QueryType = "A", .ClientIP = "192.0.2.9", .StartedAt = started});
        } else {
          CompleteEvent e{.ID = id, .Domain = "y.example", .QueryType = rng() % 2 ? "A" : "MX", .ClientIP = "192.0.2.9"};
          e.StartedAt = started;
          e.DurationMS = static_cast<int64_t>(rng() % 50);
          e.Status = rng() % 3 ? "complete" : "error";
          r = store_->RecordComplete(Context::Background(), e);
        }
        if (!r) ++failures;
      }
    });
  }
  std::thread folder([&] {
    while (writing) {
      if (!store_->FoldCountChanges(Context::Background())) ++failures;
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  folder.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectCountersEqualTheTable();
}

// What only MySQL has: privileges that may forbid the counters.
class MySQLRollups : public RollupContract {};

TEST_P(MySQLRollups, AUserWhoMayNotCreateTriggersKeepsTheStatisticsOnTheTable) {
#ifdef _WIN32
  GTEST_SKIP() << "root logs in to the test server over its Unix socket";
#endif
  const char* socket = std::getenv("TARNWICK_TEST_MYSQL_SOCKET");
  if (!socket) GTEST_SKIP() << "no root login to the test server (run under scripts/with-mariadb.sh)";
  std::mt19937_64 rng(5);
  PostRandomEvents(rng, 300);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(store_->Close());
  store_.reset();
  // A database from before the counters, and a user who may do everything
  // the store needs but create triggers.
  for (const char* sql : {"DROP TRIGGER traversals_count_insert", "DROP TRIGGER traversals_count_delete",
                          "DROP TRIGGER traversals_count_update", "DROP TABLE traversal_counts",
                          "DROP TABLE traversal_values", "DROP TABLE traversal_durations",
                          "DROP TABLE traversal_count_changes", "DROP TABLE traversal_counts_built"}) {
    RawExec(sql);
  }
  auto cfg = db::ParseMySQLDSN(target_);
  ASSERT_TRUE(cfg);
  auto root_cfg = db::ParseMySQLDSN("root@unix(" + std::string(socket) + ")/");
  ASSERT_TRUE(root_cfg);
  auto root = db::OpenMySQLPool(*root_cfg);
  ASSERT_TRUE(root);
  const std::string user = "'tarnwick_nt_" + cfg->DBName.substr(cfg->DBName.size() - 6) + "'@'%'";
  auto ctx = Context::Background();
  for (const std::string& sql :
       {"CREATE USER " + user + " IDENTIFIED BY 'secret'",
        "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER, LOCK TABLES ON `" + cfg->DBName +
            "`.* TO " + user}) {
    auto r = (*root)->Exec(ctx, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  db::MySQLConfig limited = *cfg;
  limited.User = user.substr(1, user.find('\'', 1) - 1);
  limited.Passwd = "secret";

  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto s = Store::OpenMySQL(db::FormatMySQLDSN(limited));
  SetLogSink(nullptr);
  (void)(*root)->Exec(ctx, "DROP USER " + user, {});
  (void)(*root)->Close();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->CountsStatistics());
  bool told = false;
  for (const auto& line : lines) told = told || line.find("The statistics are read from the table") != std::string::npos;
  EXPECT_TRUE(told) << ::testing::PrintToString(lines);
  // Nothing of the build is left behind, the statistics have their indexes
  // again, and they answer.
  EXPECT_EQ(RawRows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
                    " AND TABLE_NAME LIKE 'traversal\\_%'")[0][0],
            "0");
  EXPECT_EQ(RawRows("SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics WHERE"
                    " table_schema = DATABASE() AND index_name IN ('idx_traversals_domain_window',"
                    " 'idx_traversals_client_ip_window', 'idx_traversals_window')")[0][0],
            "3");
  auto totals = (*s)->Totals(ctx, At("2024-05-10T12:00:00Z"));
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(totals->AllTime, RowCount());
  (void)(*s)->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, RollupContract, ::testing::Values("sqlite", "mysql"), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, MySQLRollups, ::testing::Values("mysql"), EngineName);

}  // namespace
}  // namespace tarnwick::store
