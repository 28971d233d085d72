/*
 * Checks the parsing of the retention setting and runs Prune and RunOnce against real SQLite and
 * MySQL databases. The shared fixture opens a store for each test, writes rows whose last_seen
 * comes from an injected clock, and reads back the surviving ids with plain SQL. Cutoffs and
 * clocks are fixed dates, so results do not depend on the day the tests run. Engine-specific
 * behaviour, file shrinking on one side and the server lock on the other, sits in derived suites
 * instantiated for that engine alone.
 */
#include "internal/receiver/store/retention.hpp"

#include "internal/receiver/base/text.hpp"
#include "internal/receiver/db/mysql_conn.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/store/contract_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnwick::store {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::At;
using testing::EngineName;
using testing::EngineTest;

TEST(RetentionDaysTest, Parse) {
  struct Case {
    std::string text;
    std::optional<int64_t> days;  // nullopt: refused
  };
  // "-1" would pass std::from_chars, so it is the digits-only check that refuses it. The twenty
  // nines pass that check but overflow int64_t, which from_chars reports as an error.
  const std::vector<Case> cases = {
      {"", 0},           {"0", 0},          {"1", 1},          {"007", 7},        {"100000", 100000},
      {"100001", {}},    {"-1", {}},        {"+1", {}},        {" 1", {}},        {"1 ", {}},
      {"1.5", {}},       {"7d", {}},        {"abc", {}},       {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRetentionDays(c.text);
    // Fatal on a mismatch, because the branches below read the value or the error without checking
    // again.
    ASSERT_EQ(r.has_value(), c.days.has_value());
    if (c.days) {
      EXPECT_EQ(*r, *c.days);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
      EXPECT_TRUE(r.error().message().starts_with("RECEIVER_RETENTION_DAYS " + Quote(c.text))) << r.error().message();
    }
  }
}

class RetentionContract : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->PrepareRetention(Context::Background()));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when store_ is still null.
    if (store_) (void)store_->Close();
    EngineTest::TearDown();
  }

  // Records a start event for id with the store's clock at `seen`.
  void SeenAt(const std::string& id, const std::string& seen) {
    // The clock stays at this time until the next call; Prune is unaffected, as its cutoff is
    // passed in.
    store_->SetClock([t = At(seen)] { return t; });
    auto r = store_->RecordStart(Context::Background(), {.ID = id, .Domain = "example.com"});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Sorted by id, so expected lists are written in alphabetical order, not in order of insertion.
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> out;
    for (const auto& row : RawRows("SELECT id FROM traversals ORDER BY id")) out.push_back(row[0].value_or(""));
    return out;
  }

  std::unique_ptr<Store> store_;
};

// The cutoff itself is exclusive: old-2, one microsecond before it, goes, while edge, exactly on
// it, stays.
TEST_P(RetentionContract, ExactlyTheRowsLastSeenBeforeTheCutoffGo) {
  SeenAt("old-1", "2024-01-01T00:00:00Z");
  SeenAt("old-2", "2024-03-01T11:59:59.999999Z");
  SeenAt("old-3", "2024-02-01T00:00:00Z");
  SeenAt("edge", "2024-03-01T12:00:00Z");
  SeenAt("new", "2024-03-05T00:00:00Z");
  // A newer event for an old traversal keeps it.
  SeenAt("refreshed", "2024-01-01T00:00:00Z");
  SeenAt("refreshed", "2024-03-04T00:00:00Z");
  // Only the first pass has rows to delete: a maximum of 1 pins the paced size at 1, so three rows
  // take three statements. The later passes find none due and must change nothing.
  for (int64_t batch : {1, 2, 1000}) {
    SCOPED_TRACE(batch);
    auto r = store_->Prune(Context::Background(), At("2024-03-01T12:00:00Z"), batch, std::chrono::milliseconds(1));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Skipped);
    EXPECT_EQ(r->Deleted, batch == 1 ? 3 : 0);
    EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"edge", "new", "refreshed"}));
  }
}

TEST_P(RetentionContract, RunsFromTheInjectedClockAndStopsWhenCancelled) {
  SeenAt("old", "2024-01-01T00:00:00Z");
  SeenAt("kept", "2024-03-20T00:00:00Z");
  // 30 days before 1 April is 2 March 00:00, which lies between the two rows. Start is not called,
  // so the run happens on the test's own thread.
  Retention retention(*store_, {.days = 30, .batch = 1, .clock = [] { return At("2024-04-01T00:00:00Z"); }});
  retention.RunOnce(Context::Background());
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"kept"});
  // A cancelled run deletes nothing and leaves the rest for the next one.
  SeenAt("old-a", "2024-01-01T00:00:00Z");
  SeenAt("old-b", "2024-01-02T00:00:00Z");
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = store_->Prune(ctx, At("2024-03-01T00:00:00Z"), 1, std::chrono::milliseconds(1));
  EXPECT_FALSE(r);
  EXPECT_EQ(StoredIDs().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RetentionContract, ::testing::Values("sqlite", "mysql"), EngineName);

// A suite of its own, since parameters are instantiated per suite and these tests must not run on
// MySQL.
class SQLiteRetention : public RetentionContract {};

TEST_P(SQLiteRetention, NewDatabaseGivesItsPagesBackAfterALargePrune) {
  EXPECT_EQ(RawRows("PRAGMA auto_vacuum")[0][0], "2") << "incremental";
  // Each summary is 602 characters (600 hex digits and two quotes), so the 20000 rows hold about
  // 12 MB.
  RawExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)\n"
      "INSERT INTO traversals (id, domain, summary, first_seen, last_seen)\n"
      "SELECT 'bulk-' || i, 'example.com', '\"' || hex(randomblob(300)) || '\"',\n"
      " '2024-01-01 00:00:00.000000', '2024-01-01 00:00:00.000000' FROM n");
  SeenAt("kept", "2024-06-01T00:00:00Z");
  const std::string file = dir_ + "/store.db";
  const auto before = std::filesystem::file_size(file);
  // Statements start at 500 rows and may double up to 5000 while they stay fast.
  auto r = store_->Prune(Context::Background(), At("2024-03-01T00:00:00Z"), 5000, std::chrono::milliseconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Deleted, 20000);
  const auto after = std::filesystem::file_size(file);
  // The file must fall below a quarter of its size, which deleting rows alone would not achieve:
  // under incremental auto-vacuum, freed pages stay in the file until they are explicitly
  // released.
  EXPECT_LT(after * 4, before) << before << " bytes before, " << after << " after";
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"kept"});
}

TEST_P(SQLiteRetention, ExistingDatabaseWithoutAutoVacuumKeepsWorking) {
  // A database made before: its tables came before any auto-vacuum setting.
  (void)store_->Close();
  store_.reset();
  std::filesystem::remove(dir_ + "/store.db");
  // Once a table exists, SQLite cannot turn auto-vacuum on without a VACUUM, so this table fixes
  // the mode before the store opens the file.
  RawExec("CREATE TABLE earlier (x INTEGER)");
  (void)raw_->Close();
  raw_.reset();
  store_ = MustOpen();
  ASSERT_TRUE(store_);
  // 0 is no auto-vacuum: free pages remain in the file for reuse, so only the rows are checked
  // below, not the file size.
  EXPECT_EQ(RawRows("PRAGMA auto_vacuum")[0][0], "0");
  SeenAt("old", "2024-01-01T00:00:00Z");
  SeenAt("kept", "2024-06-01T00:00:00Z");
  auto r = store_->Prune(Context::Background(), At("2024-03-01T00:00:00Z"), 10, std::chrono::milliseconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"kept"});
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLiteRetention, ::testing::Values("sqlite"), EngineName);

class MySQLRetention : public RetentionContract {};

TEST_P(MySQLRetention, OnlyOneReceiverPrunesADatabaseAtATime) {
  SeenAt("old", "2024-01-01T00:00:00Z");
  auto other = MustOpen();
  ASSERT_TRUE(other);
  // A second receiver's lock, taken on a connection of its own.
  auto cfg = db::ParseMySQLDSN(target_);
  ASSERT_TRUE(cfg);
  auto holder = db::MySQLConn::Open(*cfg, Context::Background());
  ASSERT_TRUE(holder) << holder.error().message();
  // The name must match the one Prune uses exactly, or both stores would prune instead of
  // skipping. The lock belongs to this connection's session.
  ASSERT_TRUE((*holder)->Exec(Context::Background(), "SELECT GET_LOCK(CONCAT('tarnwick-prune:', DATABASE()), 0)", {}));
  for (Store* s : {store_.get(), other.get()}) {
    auto r = s->Prune(Context::Background(), At("2024-03-01T00:00:00Z"), 10, std::chrono::milliseconds(1));
    // A taken lock is a successful outcome marked Skipped, not an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Skipped);
  }
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"old"});
  // Ending the session makes the server release its lock.
  holder->reset();
  // Two at once: the one that takes the lock deletes, the other skips or finds nothing left.
  std::vector<Result<PruneOutcome>> outcomes(2, PruneOutcome{});
  // Each thread writes its own element of a vector already at full size, and the join comes before
  // the results are read.
  std::thread t([&] {
    outcomes[1] = other->Prune(Context::Background(), At("2024-03-01T00:00:00Z"), 10, std::chrono::milliseconds(1));
  });
  outcomes[0] = store_->Prune(Context::Background(), At("2024-03-01T00:00:00Z"), 10, std::chrono::milliseconds(1));
  t.join();
  ASSERT_TRUE(outcomes[0] && outcomes[1]);
  // Either store may win, so only the sum is fixed: the single old row is counted once.
  EXPECT_EQ(outcomes[0]->Deleted + outcomes[1]->Deleted, 1);
  EXPECT_TRUE(StoredIDs().empty());
  (void)other->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, MySQLRetention, ::testing::Values("mysql"), EngineName);

}  // namespace
}  // namespace tarnwick::store
