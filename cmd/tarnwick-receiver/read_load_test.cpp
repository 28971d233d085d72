// The webhook keeps answering however many dashboards ask at once, on either
// engine: the admin APIs' reads run apart from it, and past a bound they are
// turned away with 503 at once rather than queued.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/server/testing/slow_statistics.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick::testing;

constexpr const char* kPassword = "read-load-pw";

// The service on a database whose statistics take a while: SQLite in WAL
// mode, or a fresh database of the throw-away MariaDB server.
class ReadLoadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      path_ = (dir_ / "t.db").string();
      receiver_.emplace(SQLiteEnv(kPassword, path_ + "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"));
      ASSERT_NE(receiver_->Port(), 0);
      tarnwick::server::testing::FillForSlowStatistics(path_);
      return;
    }
    auto dsn = MySQLDatabaseForTest();
    if (!dsn) GTEST_SKIP() << "TARNWICK_TEST_MYSQL_DSN is not set (run through scripts/with-mariadb.sh)";
    receiver_.emplace(MySQLEnv(kPassword, *dsn));
    ASSERT_NE(receiver_->Port(), 0);
    auto cfg = tarnwick::db::ParseMySQLDSN(*dsn);
    ASSERT_TRUE(cfg.has_value());
    auto pool = tarnwick::db::OpenMySQLPool(*cfg);
    ASSERT_TRUE(pool.has_value());
    mysql_.emplace(std::move(*pool));
    // The same rows as the SQLite fill, from MariaDB's sequence engine.
    auto filled = (*mysql_)->Exec(
        tarnwick::Context::Background().WithTimeout(std::chrono::minutes(2)),
        "INSERT INTO traversals (id, domain, client_ip, status, started_at, duration_ms, first_seen, last_seen) "
        "SELECT CONCAT('id', seq), CONCAT('d', seq % 5000, '.example'), CONCAT('10.0.', seq % 200), 'complete', "
        "UTC_TIMESTAMP(6) - INTERVAL (seq % 80000) SECOND, seq % 5000, '2024-01-01 00:00:00', '2024-01-01 00:00:00' "
        "FROM seq_1_to_300000",
        {});
    ASSERT_TRUE(filled.has_value()) << filled.error().message();
  }
  void TearDown() override {
    if (mysql_) (void)(*mysql_)->Close();
  }

  // The rows the load posted.
  int64_t loadRows() {
    if (mysql_) {
      auto n = tarnwick::db::QueryInt(**mysql_, tarnwick::Context::Background().WithTimeout(std::chrono::seconds(30)),
                                      "SELECT COUNT(*) FROM traversals WHERE id LIKE 'load-%'", {});
      EXPECT_TRUE(n.has_value()) << n.error().message();
      return n ? *n : -1;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM traversals WHERE id LIKE 'load-%'", -1, &st, nullptr);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  TempDir dir_;
  std::string path_;
  std::optional<Receiver> receiver_;
  std::optional<std::unique_ptr<tarnwick::db::Pool>> mysql_;
};

TEST_P(ReadLoadTest, TheWebhookKeepsAnsweringWhileFortyDashboardsAsk) {
  Receiver& r = *receiver_;

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> read_statuses;  // status -> count
  int turned_away_without_retry = 0;
  std::vector<std::thread> readers;
  auto addReaders = [&](int n) {
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([&] {
        const std::string req = Request("GET", "/admin/api/stats?days=30", {},
                                        {{"Authorization", "Basic " + Base64(std::string("admin:") + kPassword)}});
        while (!stop) {
          auto resp = RoundTrip(r.Port(), req, false, std::chrono::seconds(30));
          std::lock_guard lock(mu);
          ++read_statuses[resp ? resp->status : 0];
          if (resp && resp->status == 503 && resp->Header("Retry-After") != "1") ++turned_away_without_retry;
        }
      });
    }
  };
  addReaders(40);
  // Let the dashboards fill every reader first.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  constexpr int kWriters = 16, kEach = 10;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        if (PostStatus(r.Port(), StartEvent("load-" + std::to_string(w) + "-" + std::to_string(i))) != 204) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Twice as many: past the bound of reads running or waiting, some are
  // turned away at once.
  addReaders(40);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& t : readers) t.join();

  // Every event answered 204 within the client's 10 s, and stored.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(loadRows(), kWriters * kEach);

  // Past the bound, dashboards are told at once to come back in a second.
  // (How many of their reads finish in time depends on the machine.)
  EXPECT_GT(read_statuses[503], 0);
  EXPECT_EQ(turned_away_without_retry, 0);
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadLoadTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
