// The service while another process reads its SQLite database (an operator's
// shell, a backup): webhooks wait for the reader instead of failing.

#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

constexpr const char* kPassword = "reader-admin-pw";

// Runs sql on db, stepping every row; false on failure.
bool runAll(sqlite3* db, const char* sql) {
  // sqlite3_step returns SQLITE_ROW for each row, and the loop discards them. It ends on
  // SQLITE_DONE or on an error such as SQLITE_BUSY, and rc keeps that last code past the finalize,
  // so only a complete run counts as success.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

TEST(ReaderLockTest, EventsPostedWhileAnotherConnectionReadsAreStored) {
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    const std::string path = (dir / "r.db").string();
    Receiver r(SQLiteEnv(kPassword, path + mode.options));
    ASSERT_NE(r.Port(), 0);
    LoadResult acked;
    ASSERT_EQ(PostStatus(r.Port(), StartEvent("before")), 204);
    acked.started.insert("before");

    // Another connection holds a read transaction for a second.
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of making an empty database.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> reader(raw, sqlite3_close);
    ASSERT_TRUE(runAll(reader.get(), "BEGIN"));
    // BEGIN alone is deferred and takes no lock; this first read starts the read transaction,
    // which then stays open until the COMMIT.
    ASSERT_TRUE(runAll(reader.get(), "SELECT * FROM traversals"));
    // Released from its own thread, so the posts below overlap the held transaction. The future is
    // declared after reader and is destroyed first, waiting for the task, so the connection
    // outlives its use even when an assertion returns early.
    auto release = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return runAll(reader.get(), "COMMIT");
    });

    std::vector<std::future<int>> posts;
    for (int i = 0; i < 6; ++i) {
      // i is captured by value because the loop changes it while the task may still be starting.
      posts.push_back(std::async(std::launch::async, [&, i] {
        return PostStatus(r.Port(), CompleteEvent("during-" + std::to_string(i), i));
      }));
    }
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(posts[i].get(), 204);
      acked.completed.insert("during-" + std::to_string(i));
    }
    ASSERT_TRUE(release.get());
    // The receiver is stopped before the file is read, so the comparison sees what is left after
    // shutdown.
    r.Proc().Signal(SIGTERM);
    EXPECT_EQ(r.Proc().Wait(), 0);
    auto stored = ReadSQLite(path);
    EXPECT_EQ(stored.integrity, "ok");
    ExpectStored(acked, stored);
  }
}

}  // namespace
}  // namespace tarnwick::testing
