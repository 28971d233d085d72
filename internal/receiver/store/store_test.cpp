#include "internal/receiver/store/store.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/store/contract_fixture.hpp"
#include "internal/receiver/store/rollups_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnwick::store {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::At;
using testing::EngineName;
using testing::EngineTest;
using testing::RawRow;
using testing::SteppingClock;

// The parameter is the engine's name; IsSQLite() picks between the two dialects of the raw
// statements wherever the catalogues or the expected schema differ.
class StoreContract : public EngineTest {};

TEST_P(StoreContract, CreatesTheSchemaOnceAcrossOpens) {
  for (int i = 0; i < 2; ++i) {
    auto s = MustOpen();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Backend(), GetParam());
    EXPECT_TRUE(s->CountsStatistics());
    ASSERT_TRUE(s->Close());
  }
  std::vector<std::optional<std::string>> columns;
  for (auto& row : RawRows(IsSQLite() ? "SELECT name FROM pragma_table_info('traversals') ORDER BY cid"
                                      : "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                        "DATABASE() AND table_name = 'traversals' ORDER BY ordinal_position")) {
    columns.push_back(row[0]);
  }
  EXPECT_EQ(columns, (std::vector<std::optional<std::string>>{
                         "id", "domain", "query_type", "all_roots", "client_ip", "started_at", "done_at",
                         "duration_ms", "status", "error", "result_count", "summary", "first_seen", "last_seen"}));

  std::vector<std::optional<std::string>> indexes;
  for (auto& row : RawRows(IsSQLite() ? "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                                        "'traversals' AND name LIKE 'idx%' ORDER BY name"
                                      : "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                                        "table_schema = DATABASE() AND table_name = 'traversals' AND index_name "
                                        "LIKE 'idx%' ORDER BY index_name")) {
    indexes.push_back(row[0]);
  }
  // The four named indexes and, of those that covered the statistics before
  // they were counted, only the one the listing by status uses; on MySQL the
  // listing's order too.
  std::vector<std::optional<std::string>> want = {"idx_traversals_client_ip", "idx_traversals_domain",
                                                  "idx_traversals_started_at", "idx_traversals_status",
                                                  "idx_traversals_status_window"};
  if (!IsSQLite()) want.insert(want.begin() + 2, "idx_traversals_listing");
  EXPECT_EQ(indexes, want);

  auto versions = RawRows("SELECT version FROM schema_version");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0][0], "1");
}

TEST_P(StoreContract, OpeningAnOlderDatabaseAddsTheStatisticsIndexes) {
  // A database from before the statistics indexes, with and without rows: the
  // indexes come back on open, the rows stay, and only a build over stored
  // rows is announced in the log. With the statistics counted, that is the
  // index the listing by status uses, and the three that only served the
  // statistics, left by an earlier version, are dropped.
  const std::vector<std::string> uncounted = {"idx_traversals_client_ip_window", "idx_traversals_domain_window",
                                              "idx_traversals_window"};
  const std::vector<std::string> statistics =
      IsSQLite() ? std::vector<std::string>{"idx_traversals_status_window"}
                 : std::vector<std::string>{"idx_traversals_status_window", "idx_traversals_listing"};
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "with rows" : "empty");
    {
      auto s = MustOpen();
      ASSERT_TRUE(s);
      if (rows) {
        ASSERT_TRUE(s->RecordStart(Context::Background(), StartEvent{.ID = "old", .Domain = "a.example"}));
      }
      ASSERT_TRUE(s->Close());
    }
    for (const auto& name : statistics) RawExec("DROP INDEX " + name + (IsSQLite() ? "" : " ON traversals"));
    for (const auto& name : uncounted) RawExec("CREATE INDEX " + name + " ON traversals (client_ip, started_at)");

    std::vector<std::string> lines;
    SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto s = MustOpen();
    SetLogSink(nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close());

    std::vector<std::string> found;
    auto present = [&](const std::string& name) {
      auto n = RawRows(IsSQLite() ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?"
                                  : "SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics WHERE "
                                    "table_schema = DATABASE() AND index_name = ?",
                       {name});
      return n.size() == 1 && n[0][0] == "1";
    };
    for (const auto& name : uncounted) EXPECT_FALSE(present(name)) << name;
    for (const auto& name : statistics) {
      if (present(name)) found.push_back(name);
    }
    EXPECT_EQ(found, statistics);
    EXPECT_EQ(RawRows("SELECT COUNT(*) FROM traversals")[0][0], rows ? "1" : "0");
    if (rows) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].ends_with("Building the statistics indexes over the stored traversals...\n")) << lines[0];
      EXPECT_TRUE(lines[1].find("Built the statistics indexes in ") != std::string::npos) << lines[1];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_P(StoreContract, ClosedStoreRefusesWork) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  auto r = s->RecordStart(Context::Background(), StartEvent{.ID = "t1"});
  ASSERT_FALSE(r);
  // The pool's error arrives without any prefix, as the store promises for its recording
  // operations.
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

using Event = std::variant<StartEvent, CompleteEvent>;

std::string IDOf(const Event& e) {
  return std::visit([](const auto& ev) { return ev.ID; }, e);
}

// Records e as the webhook would.
Result<void> Record(Store& s, const Context& ctx, const Event& e) {
  if (const auto* start = std::get_if<StartEvent>(&e)) return s.RecordStart(ctx, *start);
  return s.RecordComplete(ctx, std::get<CompleteEvent>(e));
}

// Apart from the id, the fields shared with fullComplete() have different values there, so a
// stored value tells which of the two events wrote it last.
StartEvent fullStart() {
  return StartEvent{.Event = "start",
                    .ID = "t1",
                    .Domain = "example.com",
                    .QueryType = "A",
                    .AllRoots = true,
                    .ClientIP = "192.0.2.1",
                    .StartedAt = At("2024-05-01T09:00:00.250Z")};
}

// The times agree with the duration: from 09:00:01 to 09:00:03.5 is 2500 ms.
CompleteEvent fullComplete() {
  return CompleteEvent{.Event = "complete",
                       .ID = "t1",
                       .Domain = "example.org",
                       .QueryType = "AAAA",
                       .ClientIP = "192.0.2.2",
                       .StartedAt = At("2024-05-01T09:00:01Z"),
                       .DoneAt = At("2024-05-01T09:00:03.5Z"),
                       .DurationMS = 2500,
                       .Status = "ok",
                       .Error = "partial answer",
                       .ResultCount = 4,
                       .Summary = R"({"servers": 3})"};
}

// The receiver's clock in these cases: the k-th recorded event is seen at 10:00:0k.
constexpr const char* kSeen0 = "2024-05-01 10:00:00.000000";
// Expected in last_seen alone: after a second event first_seen still holds the time of the first.
constexpr const char* kSeen1 = "2024-05-01 10:00:01.000000";

// An absent value means SQL NULL and is not the same as empty text: the bare complete event
// expects an empty domain but a NULL error.
struct EffectCase {
  std::string name;
  std::vector<Event> events;
  RawRow want;  // the columns to check
};

// The variants are copies of a full event with one field changed, so a different outcome can be
// put down to that field.
std::vector<EffectCase> effectCases() {
  CompleteEvent bare{.ID = "t1", .Status = "ok"};
  CompleteEvent blank_error = fullComplete();
  blank_error.Error = "";
  CompleteEvent spaced = fullComplete();
  // The odd blanks, the newline and the tab would be lost if the summary were parsed and written
  // out again or kept in a column type that normalises JSON.
  spaced.Summary = "{ \"a\" : [1, 2],\n\t\"b\": null }";
  CompleteEvent null_summary = fullComplete();
  // The member was sent and its text is the word null, so the column holds four characters; a
  // summary that was not sent gives SQL NULL.
  null_summary.Summary = "null";
  CompleteEvent no_start = fullComplete();
  no_start.StartedAt = Time();
  StartEvent east = fullStart();
  // Two hours ahead of UTC, 01:30 on 1 May is 23:30 on 30 April, so the conversion changes the
  // date too.
  east.StartedAt = At("2024-05-01T01:30:00+02:00");
  StartEvent anonymous = fullStart();
  anonymous.ID = "";
  // The last event wins the columns both kinds carry, in whichever order they arrive. A complete
  // event leaves all_roots alone, and a start event leaves the completion columns alone: after a
  // late start the domain is example.com again, but the status is still ok and the duration 2500.
  // The status running appears only where no complete event came.
  return {
      {"complete for a new id",
       {fullComplete()},
       {{"domain", "example.org"},
        {"query_type", "AAAA"},
        {"all_roots", "0"},
        {"client_ip", "192.0.2.2"},
        {"started_at", "2024-05-01 09:00:01.000000"},
        {"done_at", "2024-05-01 09:00:03.500000"},
        {"duration_ms", "2500"},
        {"status", "ok"},
        {"error", "partial answer"},
        {"result_count", "4"},
        {"summary", R"({"servers": 3})"},
        {"first_seen", kSeen0},
        {"last_seen", kSeen0}}},
      {"start then complete",
       {fullStart(), fullComplete()},
       {{"domain", "example.org"},
        {"all_roots", "1"},
        {"started_at", "2024-05-01 09:00:01.000000"},
        {"status", "ok"},
        {"first_seen", kSeen0},
        {"last_seen", kSeen1}}},
      {"complete then late start",
       {fullComplete(), fullStart()},
       {{"domain", "example.com"},
        {"query_type", "A"},
        {"all_roots", "1"},
        {"client_ip", "192.0.2.1"},
        {"started_at", "2024-05-01 09:00:00.250000"},
        {"done_at", "2024-05-01 09:00:03.500000"},
        {"duration_ms", "2500"},
        {"status", "ok"},
        {"error", "partial answer"},
        {"result_count", "4"},
        {"summary", R"({"servers": 3})"},
        {"first_seen", kSeen0},
        {"last_seen", kSeen1}}},
      {"repeated start",
       {fullStart(), fullStart()},
       {{"domain", "example.com"},
        {"all_roots", "1"},
        {"started_at", "2024-05-01 09:00:00.250000"},
        {"done_at", std::nullopt},
        {"duration_ms", std::nullopt},
        {"status", "running"},
        {"error", std::nullopt},
        {"result_count", std::nullopt},
        {"summary", std::nullopt},
        {"first_seen", kSeen0},
        {"last_seen", kSeen1}}},
      {"empty error and absent summary are NULL, zero counts are kept",
       {bare},
       {{"domain", ""},
        {"started_at", std::nullopt},
        {"done_at", std::nullopt},
        {"duration_ms", "0"},
        {"error", std::nullopt},
        {"result_count", "0"},
        {"summary", std::nullopt}}},
      {"blank error text", {blank_error}, {{"error", std::nullopt}}},
      {"summary kept byte for byte", {spaced}, {{"summary", "{ \"a\" : [1, 2],\n\t\"b\": null }"}}},
      {"summary null is text", {null_summary}, {{"summary", "null"}}},
      {"complete without start time clears it", {fullStart(), no_start}, {{"started_at", std::nullopt}}},
      {"offset stored as UTC", {east}, {{"started_at", "2024-04-30 23:30:00.000000"}}},
      {"empty id", {anonymous}, {{"id", ""}, {"status", "running"}}},
  };
}

TEST_P(StoreContract, RecordingEffects) {
  for (const auto& c : effectCases()) {
    SCOPED_TRACE(c.name);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    RawExec("DELETE FROM traversals");
    s->SetClock(SteppingClock(At("2024-05-01T10:00:00Z")));
    std::string id;
    for (const auto& e : c.events) {
      id = IDOf(e);
      auto r = Record(*s, Context::Background(), e);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(RowCount(), 1);
    RawRow got = RowOf(id);
    for (const auto& [column, value] : c.want) EXPECT_EQ(got[column], value) << column;
    ASSERT_TRUE(s->Close());
  }
}

TEST_P(StoreContract, RecordingUnderCancelledContextWritesNothing) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  // Cancelling before the call, not during it, makes the outcome independent of timing: the error
  // is the context's own and the table stays empty.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = s->RecordStart(ctx, fullStart());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(RowCount(), 0);
}

// Events recorded from many threads at once (gathered into multi-row
// statements on MySQL, two rows of one id among them): each traversal ends
// with one row holding what its events set whatever their order, the
// counters equal the statements over the table, and an event the database
// refuses fails alone.
TEST_P(StoreContract, EventsRecordedAtOnceEachGiveTheirRow) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  constexpr int kTraversals = 150;
  std::vector<Event> events;
  for (int i = 0; i < kTraversals; ++i) {
    // Two starts that differ, and a complete that moves the row to another
    // day, domain and status: the counters follow whichever comes last.
    StartEvent st = fullStart(), again = fullStart();
    CompleteEvent co = fullComplete();
    st.ID = again.ID = co.ID = "t" + std::to_string(i);
    st.Domain = "a" + std::to_string(i % 7) + ".example";
    again.Domain = "c" + std::to_string(i % 3) + ".example";
    again.StartedAt = At("2024-04-30T23:00:00Z");
    co.Domain = "b" + std::to_string(i % 5) + ".example";
    co.Status = i % 3 == 0 ? "error" : "ok";
    co.DurationMS = 100 + i;
    events.push_back(st);
    events.push_back(co);
    events.push_back(again);
  }
  StartEvent refused = fullStart();
  refused.ID = std::string(65, 'x');  // longer than the id column
  events.push_back(refused);
  std::mt19937 rng(7);
  std::shuffle(events.begin(), events.end(), rng);

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < events.size();) {
        auto r = Record(*s, Context::Background().WithTimeout(std::chrono::seconds(30)), events[i]);
        if (!r) {
          std::lock_guard lk(mu);
          failed.push_back(IDOf(events[i]) + ": " + r.error().message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  if (IsSQLite()) {
    EXPECT_TRUE(failed.empty()) << failed.front();  // SQLite keeps any length
  } else {
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].substr(0, 65), refused.ID);
    EXPECT_NE(failed[0].find("Data too long for column 'id'"), std::string::npos) << failed[0];
  }
  EXPECT_EQ(RowCount(), kTraversals + (IsSQLite() ? 1 : 0));
  for (int i = 0; i < kTraversals; ++i) {
    RawRow got = RowOf("t" + std::to_string(i));
    SCOPED_TRACE(i);
    EXPECT_EQ(got["all_roots"], "1");
    EXPECT_EQ(got["status"], i % 3 == 0 ? "error" : "ok");
    EXPECT_EQ(got["done_at"], "2024-05-01 09:00:03.500000");
    EXPECT_EQ(got["duration_ms"], std::to_string(100 + i));
    EXPECT_EQ(got["summary"], R"({"servers": 3})");
  }
  testing::ExpectCountersEqualTheTable(*s, {At("2024-05-01T12:00:00Z"), At("2024-05-07T00:30:00Z")});
  ASSERT_TRUE(s->Close());
}

// These names double as the expected result of Backend() in the schema test.
INSTANTIATE_TEST_SUITE_P(Engines, StoreContract, ::testing::Values("sqlite", "mysql"), EngineName);

// Opening an SQLite store: the directory, and the failures.
class OpenSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    // With an empty name the paths below, such as dir_ + "/file", would point at the root of the
    // file system, so the test body must not run.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

#ifndef _WIN32
TEST_F(OpenSQLiteTest, CreatesMissingDirectoriesWithMode0755) {
  // The mask can be read only by setting it, so it is set and put back at once. Modes are compared
  // after applying it: with 022 a directory gets 0755, with 077 it gets 0700.
  mode_t mask = umask(022);
  umask(mask);
  // The doubled slash and the dot name no directories of their own, so a, b and c are all that has
  // to be created.
  const std::string path = dir_ + "/a//./b/c/receiver.db";
  auto s = Store::OpenSQLite(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Close());
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(d);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/a/b/c/receiver.db"));
}

TEST_F(OpenSQLiteTest, BareFileNameCreatesNoDirectory) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto s = Store::OpenSQLite("bare.db");
  // The working directory belongs to the whole process, so it is restored before the first
  // assertion that could end the test.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Close());
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
  // The listing is taken after Close and must show the database file alone: no directory and no
  // journal left beside it.
  EXPECT_EQ(entries, std::vector<std::string>{"bare.db"});
}
#endif

TEST_F(OpenSQLiteTest, OptionsDoNotNameDirectories) {
  // The path ends at the question mark; what follows is options and must become part of neither
  // the directory nor the file name.
  auto s = Store::OpenSQLite(dir_ + "/sub/x.db?_pragma=journal_mode(WAL)&_pragma=user_version(3)");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/sub/x.db"));
}

TEST_F(OpenSQLiteTest, WritesWaitForAnotherConnectionsReadTransaction) {
  // Another connection (an operator's shell, a backup) holds a read
  // transaction for a second while events are recorded: every one waits for
  // it and is stored.
  for (std::string options : {"", "?_pragma=journal_mode(WAL)"}) {
    SCOPED_TRACE(options.empty() ? "default journal" : options);
    // The length of the options keeps the two rounds in separate files, read0.db and read26.db.
    const std::string file = dir_ + "/read" + std::to_string(options.size()) + ".db";
    auto s = Store::OpenSQLite(file + options);
    ASSERT_TRUE(s) << s.error().message();
    // The reader needs exactly this one row: without a row its callback would not run, and with a
    // second one set_value would be called twice, which throws.
    ASSERT_TRUE((*s)->RecordStart(Context::Background(), StartEvent{.ID = "first", .Domain = "example.com"}));
    // Opened without the options, as a foreign program would; WAL mode is recorded in the database
    // file, so it applies to this connection as well.
    auto other = db::OpenSQLitePool(file);
    ASSERT_TRUE(other) << other.error().message();
    // The read transaction lasts as long as its query runs.
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
      return (*other)->Query(Context::Background(), "SELECT id FROM traversals", {},
                             [&](const db::Row&) -> Result<void> {
                               reading.set_value();
                               // Sleeping inside the row callback keeps the statement unfinished
                               // and its read lock held. With the default journal a writer cannot
                               // commit until that lock goes; in WAL mode readers do not block
                               // writers.
                               std::this_thread::sleep_for(std::chrono::seconds(1));
                               return {};
                             });
    });
    // No write may start before the read transaction exists, or it could finish without meeting
    // the lock.
    reading.get_future().wait();
    std::vector<std::future<Result<void>>> writes;
    for (int i = 0; i < 4; ++i) {
      // Four writers at once also compete with one another for the write lock. The index is
      // captured by value because the loop changes it while the threads run.
      writes.push_back(std::async(std::launch::async, [&, i] {
        return (*s)->RecordStart(Context::Background(),
                                 StartEvent{.ID = "w" + std::to_string(i), .Domain = "example.com"});
      }));
    }
    for (auto& w : writes) {
      auto r = w.get();
      EXPECT_TRUE(r) << r.error().message();
    }
    ASSERT_TRUE(reader.get());
    // The first row and the four written during the read make 5; counting through the other pool
    // shows that they were committed.
    EXPECT_EQ(db::QueryInt(**other, Context::Background(), "SELECT COUNT(*) FROM traversals", {}).value(), 5);
    ASSERT_TRUE((*other)->Close());
    ASSERT_TRUE((*s)->Close());
  }
}

TEST_F(OpenSQLiteTest, Failures) {
  // The temporary stream is closed at the end of the statement, so the file is in place when a
  // case tries to use it as a directory.
  std::ofstream(dir_ + "/file") << "not a directory";
  std::filesystem::create_directory(dir_ + "/dir.db");
  struct Failure {
    std::string path;
    std::string want_prefix;
  };
  // The prefix tells the stage that failed: making the directory, reading the options, or the
  // first use of the database. A directory named dir.db and an unknown vfs both get as far as the
  // schema. Where the rest of the text comes from the system, the expected prefix stops before it.
  const std::vector<Failure> cases = {
      {dir_ + "/file/sub/x.db", "create sqlite directory: mkdir " + dir_ + "/file: "},
      {dir_ + "/x.db?vfs=unix&vfs=unix-none",
       "open sqlite " + dir_ + "/x.db?vfs=unix&vfs=unix-none: conflicting vfs query parameters: [unix unix-none]"},
      {dir_ + "/dir.db", "init sqlite schema: "},
      {dir_ + "/y.db?vfs=no-such-vfs", "init sqlite schema: no such vfs: no-such-vfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = Store::OpenSQLite(c.path);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix)) << s.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/file/sub"));
  // The conflicting options must be refused before SQLite gets to create the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.db"));
}

TEST(OpenMySQLTest, Failures) {
  struct Failure {
    std::string dsn;
    std::string want_prefix;
  };
  // A name without a slash fails while it is parsed, before any connection is tried; a well-formed
  // one fails when the schema needs the server.
  const std::vector<Failure> cases = {
      {"user:pw@tcp(127.0.0.1:3306)", "parse mysql dsn: invalid DSN: missing the slash separating the database name"},
      // Nothing listens on port 1: the first statement of the schema fails.
      {"user:pw@tcp(127.0.0.1:1)/db", "init mysql schema: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto s = Store::OpenMySQL(c.dsn);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix)) << s.error().message();
  }
}

TEST(RedactMySQLDSNTest, PrintsCanonicalFormWithoutPassword) {
  // The host is found from the last @ and the password starts after the first colon, so in the
  // second case a@b:c is masked whole. A missing port is printed as 3306, and an empty password
  // loses its colon instead of being masked. Text that does not parse is not echoed, since it
  // could contain a password.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:secret@tcp(h)/db", "u:xxxxx@tcp(h:3306)/db"},
      {"u:a@b:c@tcp(h:1)/db", "u:xxxxx@tcp(h:1)/db"},
      {"u@tcp(h)/db", "u@tcp(h:3306)/db"},
      {"u:@tcp(h)/db", "u@tcp(h:3306)/db"},
      {"no slash", "(unparsable DSN)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RedactMySQLDSN(in), want);
  }
}

}  // namespace
}  // namespace tarnwick::store
