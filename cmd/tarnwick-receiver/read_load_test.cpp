// The webhook keeps answering however many dashboards ask at once: the admin
// APIs' reads run apart from it, and past a bound they are turned away with
// 503 at once rather than queued.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/server/testing/slow_statistics.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick::testing;

constexpr const char* kPassword = "read-load-pw";

TEST(ReadLoadTest, TheWebhookKeepsAnsweringWhileFortyDashboardsAsk) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  Receiver r(SQLiteEnv(kPassword, path + "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"));
  ASSERT_NE(r.Port(), 0);
  tarnwick::server::testing::FillForSlowStatistics(path);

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
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM traversals WHERE id LIKE 'load-%'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), kWriters * kEach);
  sqlite3_finalize(st);
  sqlite3_close(db);

  // Past the bound, dashboards are told at once to come back in a second.
  // (How many of their reads finish in time depends on the machine.)
  EXPECT_GT(read_statuses[503], 0);
  EXPECT_EQ(turned_away_without_retry, 0);
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
}

}  // namespace
