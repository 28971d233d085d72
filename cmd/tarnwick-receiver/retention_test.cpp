// Retention in the real program: the extra start line, the first prune at
// start with its log line, and a shutdown that does not wait for the hour.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"

#include <gtest/gtest.h>

namespace tarnwick::testing {
namespace {

constexpr const char* kPassword = "retention-admin-pw";

TEST(RetentionTest, PrunesAtStartAndLogsEachRun) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  // No retention setting yet: main then creates no Retention and logs no line about it. The same
  // map, with the setting added, starts the second run on the same database.
  auto env = SQLiteEnv(kPassword, path);
  {
    // A first run creates the database; the rows it keeps are recent.
    Receiver first(env);
    ASSERT_NE(first.Port(), 0);
    ASSERT_EQ(PostStatus(first.Port(), StartEvent("recent")), 204);
    // Stopping the first receiver leaves the database to the direct connection that adds the old
    // rows below.
    first.Proc().Signal(SIGTERM);
    ASSERT_EQ(first.Proc().Wait(), 0);
    EXPECT_EQ(first.Proc().Stderr().find("Retention"), std::string::npos) << "no retention unless configured";
  }
  {
    auto pool = db::OpenSQLitePool(path);
    ASSERT_TRUE(pool) << pool.error().message();
    // The recursive query counts from 1 to 2500 and inserts old-1 to old-2500. Their last_seen in
    // 2020 puts them well past the 30 days used later, while "recent" stays within them.
    auto old = (*pool)->Exec(Context::Background(),
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)\n"
                             "INSERT INTO traversals (id, first_seen, last_seen)\n"
                             "SELECT 'old-' || i, '2020-01-01 00:00:00.000000', '2020-01-01 00:00:00.000000' FROM n",
                             {});
    ASSERT_TRUE(old) << old.error().message();
    // SQLite reports 0 for no auto-vacuum, 1 for full and 2 for incremental.
    auto vacuum = db::QueryInt(**pool, Context::Background(), "PRAGMA auto_vacuum", {});
    ASSERT_TRUE(vacuum);
    EXPECT_EQ(*vacuum, 2) << "a new database is made with incremental auto-vacuum";
    ASSERT_TRUE((*pool)->Close());
  }
  env["RECEIVER_RETENTION_DAYS"] = "30";
  Receiver r(env);
  ASSERT_NE(r.Port(), 0);
  r.Proc().WaitForLine(std::regex(kLogPrefix + "Retention: deleting traversals last seen more than 30 days ago, "
                                               "at start and every hour"));
  // Waiting for this line also orders the test: the metrics and the row count are read only once
  // the prune has reported its deletions.
  r.Proc().WaitForLine(std::regex(kLogPrefix + R"(Retention: deleted 2500 traversals last seen before )"
                                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ in \d+ ms)"));
  // The metrics count what the prune deleted.
  auto scraped = RoundTrip(r.Port(), Request("GET", "/metrics", "", {{"Authorization", BasicAuth("admin", kPassword)}}));
  ASSERT_TRUE(scraped.has_value());
  EXPECT_EQ(scraped->status, 200);
  // The newlines on both sides make the match a whole line, so a count such as 25000 does not pass
  // for 2500.
  EXPECT_NE(scraped->body.find("\ntarnwick_store_rows_deleted_total 2500\n"), std::string::npos) << scraped->body;
  r.Proc().Signal(SIGTERM);
  // The next prune is an hour away, so ending within five seconds shows that stopping retention
  // does not sit out that wait.
  EXPECT_EQ(r.Proc().Wait(std::chrono::seconds(5)), 0);
  auto pool = db::OpenSQLitePool(path);
  ASSERT_TRUE(pool);
  auto left = db::QueryInt(**pool, Context::Background(), "SELECT COUNT(*) FROM traversals", {});
  ASSERT_TRUE(left);
  // Of the 2501 rows, one from the webhook and 2500 inserted, only "recent" is left.
  EXPECT_EQ(*left, 1);
  (void)(*pool)->Close();
}

}  // namespace
}  // namespace tarnwick::testing
