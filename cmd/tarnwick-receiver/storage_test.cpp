// The service when its storage fails: the MySQL server restarted under
// load, and the SQLite file system full. Failures are answered 500, nothing
// acknowledged is lost, and the service recovers without a restart.

#include "cmd/tarnwick-receiver/testing/counters.hpp"
#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/db/mysql_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <iostream>

#include <fcntl.h>
#include <sys/mount.h>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "storage-admin-pw";

// The throw-away MariaDB server of scripts/with-mariadb.sh, stopped for an
// outage and started again on the same port and data; a server that is
// still stopped when the object goes away is started again.
class MariaDBOutage {
 public:
  MariaDBOutage() {
    for (const char* v : {"TARNWICK_TEST_MYSQL_SOCKET", "TARNWICK_TEST_MYSQL_PIDFILE", "TARNWICK_TEST_MYSQL_START"}) {
      const char* s = std::getenv(v);
      if (s == nullptr || *s == '\0') missing_ = v;
    }
  }
  ~MariaDBOutage() {
    if (stopped_) Start();
  }

  // The variable that scripts/with-mariadb.sh should have exported, if any.
  const char* Missing() const { return missing_; }

  bool Stop() {
    std::ifstream pidfile(std::getenv("TARNWICK_TEST_MYSQL_PIDFILE"));
    pid_t pid = 0;
    pidfile >> pid;
    std::string cmd = std::string("mariadb-admin --no-defaults --socket='") + std::getenv("TARNWICK_TEST_MYSQL_SOCKET") +
                      "' -uroot --connect-timeout=2 shutdown >/dev/null 2>&1";
    stopped_ = true;
    if (std::system(cmd.c_str()) != 0 && pid > 0) kill(pid, SIGTERM);
    auto deadline = Clock::now() + 20s;
    while (pid > 0 && kill(pid, 0) == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return pid > 0;
  }

  bool Start() {
    stopped_ = false;
    return std::system(std::getenv("TARNWICK_TEST_MYSQL_START")) == 0;
  }

 private:
  const char* missing_ = nullptr;
  bool stopped_ = false;
};

// Whether the test server is missing; in CI that is a failure, elsewhere the
// caller skips.
bool testMySQLMissing() {
  if (std::getenv("TARNWICK_TEST_MYSQL_DSN")) return false;
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
    ADD_FAILURE() << "TARNWICK_TEST_MYSQL_DSN is not set in CI: run the tests through scripts/with-mariadb.sh";
  }
  return true;
}

// A receiver on a fresh database of the throw-away MariaDB server, which the
// test may stop and start through outage.
class MySQLOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testMySQLMissing()) GTEST_SKIP() << "TARNWICK_TEST_MYSQL_DSN is not set (run through scripts/with-mariadb.sh)";
    ASSERT_TRUE(outage.Missing() == nullptr) << outage.Missing() << " is not set by scripts/with-mariadb.sh";
    dsn = db::testing::FreshMySQLDatabase();
    ASSERT_TRUE(dsn.has_value());
    receiver.emplace(
        std::map<std::string, std::string>{{"RECEIVER_ADDR", "127.0.0.1:0"},
                                           {"RECEIVER_ADMIN_PASSWORD", kPassword},
                                           {"RECEIVER_MYSQL_DSN", *dsn}});
    ASSERT_NE(receiver->Port(), 0);
  }

  MariaDBOutage outage;
  std::optional<std::string> dsn;
  std::optional<Receiver> receiver;
};

TEST_F(MySQLOutageTest, ServerRestartDuringLoad) {
  Receiver& r = *receiver;
  int port = r.Port();

  Load load(port, "mysql", 2, 5ms);
  ASSERT_TRUE(load.WaitForAcks(20));
  std::set<std::string> before;
  for (int i = 0; i < 5; ++i) {
    before.insert("before-" + std::to_string(i));
    EXPECT_EQ(PostStatus(port, CompleteEvent("before-" + std::to_string(i), i)), 204);
  }

  {
    db::testing::ExclusiveMySQLServer exclusive;
    auto down_at = Clock::now();
    ASSERT_TRUE(outage.Stop()) << "the MariaDB server did not stop";
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      std::string body;
      EXPECT_EQ(PostStatus(port, StartEvent("outage-" + std::to_string(i)), &body), 500);
      EXPECT_EQ(body, kStoreFailed);
    }
    auto health = RoundTrip(port, Request("GET", "/healthz"));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(outage.Start()) << "the MariaDB server did not start again";
    ReportFigures("mysql outage lasted " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down_at).count()) +
           " ms");
  }

  // Back without a restart of the receiver: every new event is stored.
  std::set<std::string> after;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    after.insert("after-" + std::to_string(i));
    EXPECT_EQ(PostStatus(port, CompleteEvent("after-" + std::to_string(i), i)), 204);
  }
  size_t acks_at_restart = load.Acks();
  EXPECT_TRUE(load.WaitForAcks(acks_at_restart + 20)) << "the load did not recover";
  load.Stop();
  EXPECT_TRUE(r.Proc().Running());
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);

  auto acked = load.Result();
  for (const auto& o : acked.other) EXPECT_EQ(o, "500 " + kStoreFailed);
  EXPECT_FALSE(acked.other.empty()) << "the load saw no failure during the outage";
  std::string log = r.Proc().Stderr();
  EXPECT_TRUE(std::regex_search(log, std::regex("\n" + kLogPrefix + "receiver: store start event: [^\n]+\n"))) << log;
  EXPECT_EQ(log.find(":secret@"), std::string::npos) << "the database password reached the log";

  // Read what the database holds.
  auto cfg = db::ParseMySQLDSN(*dsn);
  ASSERT_TRUE(cfg.has_value());
  auto pool = db::OpenMySQLPool(*cfg);
  ASSERT_TRUE(pool.has_value());
  Stored stored;
  auto q = (*pool)->Query(Context::Background().WithTimeout(30s),
                          "SELECT id, status, done_at IS NOT NULL FROM traversals", {}, [&](const db::Row& row) -> Result<void> {
                            stored.rows[*row.Text(0)] = {*row.Text(1), *row.Int(2) != 0};
                            return {};
                          });
  ASSERT_TRUE(q.has_value()) << q.error().message();
  (void)(*pool)->Close();
  ExpectStored(acked, stored);
  LoadResult sequential;
  sequential.completed = before;
  sequential.completed.insert(after.begin(), after.end());
  ExpectStored(sequential, stored);
  ExpectMySQLCountersMatchTheRows(*dsn);
  ReportFigures("mysql restart: acknowledged " + std::to_string(acked.started.size() + acked.completed.size() + 15) +
         ", found " + std::to_string(FoundOf(acked, stored) + FoundOf(sequential, stored)) + ", answered 500 " +
         std::to_string(acked.other.size() + 5));
}

TEST_F(MySQLOutageTest, ReadinessFollowsTheServer) {
  Receiver& r = *receiver;
  auto ready = [&] { return RoundTrip(r.Port(), Request("GET", "/readyz")); };
  auto first = ready();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"status\":\"ready\"}\n");

  {
    db::testing::ExclusiveMySQLServer exclusive;
    ASSERT_TRUE(outage.Stop()) << "the MariaDB server did not stop";
    auto down = ready();
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, 503);
    EXPECT_TRUE(std::regex_match(down->body, std::regex(R"(\{"status":"unavailable","error":"[^"]+"\}\n)")))
        << down->body;
    EXPECT_EQ(down->body.find("secret"), std::string::npos) << "the database password reached the answer";
    auto health = RoundTrip(r.Port(), Request("GET", "/healthz"));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(outage.Start()) << "the MariaDB server did not start again";
  }

  // Ready again without a restart of the receiver, once the pool reconnects.
  std::optional<HttpResponse> back;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    back = ready();
    if (back && back->status == 200) break;
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, 200) << back->body;
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
}

// A tiny tmpfs mounted on a fresh directory for the test's database, and a
// filler file that takes all of its free space until Free removes it. The
// mount is detached when the object goes away, even while files are open.
class TinyDisk {
 public:
  TinyDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      err_ = strerror(errno);
    }
  }
  ~TinyDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }

  bool Mounted() const { return mounted_; }
  const std::string& Err() const { return err_; }

  // Writes the filler until the file system refuses; its size in bytes.
  size_t Fill() {
    int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::string block(4096, 'f');
    size_t total = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) total += static_cast<size_t>(n);
    close(fd);
    return total;
  }

  void Free() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string err_;
};

TEST(StorageTest, FullDiskAnswers500KeepsTheDatabaseAndRecovers) {
  const std::string big_summary = JSONString(std::string(64 * 1024, 's'));
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    TinyDisk disk(dir / "disk", "2m");
    std::string path = (dir / "disk" / "t.db").string();
    std::string options = mode.options;
    if (!disk.Mounted()) {
      // Without the right to mount, SQLite's own page limit stands in for the disk.
      std::cout << "tmpfs mount refused (" << disk.Err() << "): limiting the database with max_page_count" << std::endl;
      options += (options.empty() ? "?" : "&") + std::string("_pragma=max_page_count(128)");
    }
    std::optional<Receiver> r;
    r.emplace(SQLiteEnv(kPassword, path + options));
    ASSERT_NE(r->Port(), 0);

    LoadResult acked;
    for (int i = 0; i < 5; ++i) {
      std::string id = "before-" + std::to_string(i);
      EXPECT_EQ(PostStatus(r->Port(), CompleteEvent(id, i)), 204);
      acked.completed.insert(id);
    }
    size_t filler = disk.Mounted() ? disk.Fill() : 0;

    // More than the whole disk holds: some of these must be refused.
    std::vector<std::string> refused;
    for (int i = 0; i < 40 && refused.size() < 3; ++i) {
      std::string id = "full-" + std::to_string(i);
      std::string body;
      int status = PostStatus(r->Port(), CompleteEvent(id, i, big_summary), &body);
      if (status == 204) {
        acked.completed.insert(id);
      } else {
        EXPECT_EQ(status, 500);
        EXPECT_EQ(body, kStoreFailed);
        refused.push_back(id);
      }
    }
    ASSERT_FALSE(refused.empty()) << "nothing was refused on a full disk";
    std::string log = r->Proc().Stderr();
    EXPECT_TRUE(std::regex_search(log, std::regex("\n" + kLogPrefix + "receiver: store complete event: [^\n]*full[^\n]*\n")))
        << log;
    // Reading still works and the service stays up.
    auto list = RoundTrip(r->Port(), Request("GET", "/admin/api/traversals?limit=1", "",
                                             {{"Authorization", BasicAuth("admin", kPassword)}}));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find("\"total\":" + std::to_string(acked.completed.size()) + "}"), std::string::npos)
        << list->body;

    // Space returns: new events are stored again.
    if (disk.Mounted()) {
      disk.Free();
    } else {
      r->Proc().Signal(SIGTERM);
      EXPECT_EQ(r->Proc().Wait(), 0);
      r.emplace(SQLiteEnv(kPassword, path + mode.options));
      ASSERT_NE(r->Port(), 0);
    }
    for (int i = 0; i < 5; ++i) {
      std::string id = "after-" + std::to_string(i);
      EXPECT_EQ(PostStatus(r->Port(), CompleteEvent(id, i, big_summary)), 204);
      acked.completed.insert(id);
    }
    r->Proc().Signal(SIGTERM);
    EXPECT_EQ(r->Proc().Wait(), 0);

    auto stored = ReadSQLite(path);
    EXPECT_EQ(stored.integrity, "ok");
    ExpectStored(acked, stored);
    for (const auto& id : refused) EXPECT_FALSE(stored.rows.contains(id)) << id << " was refused but stored";
    ExpectCountersMatchTheRows(path + mode.options);
    ReportFigures(std::string(mode.name) + ", full disk (" + (disk.Mounted() ? "2 MiB tmpfs, filler " : "max_page_count, filler ") +
           std::to_string(filler) + " bytes): acknowledged " + std::to_string(acked.completed.size()) + ", found " +
           std::to_string(FoundOf(acked, stored)) + ", refused " + std::to_string(refused.size()));
  }
}

}  // namespace
}  // namespace tarnwick::testing
