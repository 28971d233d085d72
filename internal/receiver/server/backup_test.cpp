/*
 * Checks the backup endpoint through a running server. For SQLite, a background thread keeps
 * posting start events while the copy is downloaded; the copy is then opened as a database and
 * must hold the events acknowledged before the request. For MySQL the endpoint must refuse with
 * 501 and point to mysqldump.
 */
#include "internal/receiver/db/mysql_testing.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace tarnwick::server {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::BasicAuth;
using testing::Do;
using testing::TestService;

const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);

// The id goes into the JSON unescaped, so it must hold no quotes or backslashes; the "load-N" ids
// here do not.
std::string startEvent(const std::string& id) {
  return R"({"event":"start","id":")" + id +
         R"(","domain":"example.org","query_type":"A","all_roots":false,"client_ip":"192.0.2.1",)"
         R"("started_at":"2025-03-04T05:06:07Z"})";
}

// Webhook posts on a thread of their own until stopped, each acknowledged id noted.
class Ingest {
 public:
  explicit Ingest(std::string addr) : addr_(std::move(addr)) {
    // Started in the constructor body, when stop_, mu_ and acked_ are already initialized, because
    // the thread uses them at once.
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        std::string id = "load-" + std::to_string(i);
        // An id is noted after its 204 has arrived, so acked_ never runs ahead of the server. A
        // post with another status is not retried; the loop goes on with the next id.
        if (Do(addr_, "POST", "/webhook", "", startEvent(id)).status != 204) continue;
        std::lock_guard lock(mu_);
        acked_.insert(id);
      }
    });
  }
  // A failed ASSERT leaves the test early, and destroying a thread that is still joinable would
  // end the process.
  ~Ingest() { Stop(); }

  // May be called again: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing more.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> acked_;
  std::thread thread_;
};

TEST(BackupTest, CopyTakenDuringIngestHoldsEveryAcknowledgedEvent) {
  struct Case {
    std::string name, options;
  };
  const std::vector<Case> cases = {
      {"default journal", "?_pragma=synchronous(OFF)"},
      {"WAL", "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc({.sqlite_options = c.options});
    // Declared after svc and so destroyed first: the posts stop before the server they go to is
    // gone.
    Ingest load(svc.Addr());
    while (load.Acked().size() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before the request, so these ids must be in the copy. Events acknowledged later may or
    // may not be.
    const auto before = load.Acked();
    auto r = Do(svc.Addr(), "GET", "/admin/api/backup", kAuth);
    const auto during = load.Acked().size();
    load.Stop();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GT(during, before.size()) << "ingest went on while the copy was made";
    EXPECT_EQ(r.Header("Content-Type"), "application/vnd.sqlite3");
    EXPECT_TRUE(std::regex_match(r.Header("Content-Disposition"),
                                 std::regex(R"(attachment; filename="tarnwick-receiver-\d{8}-\d{6}\.db")")))
        << r.Header("Content-Disposition");
    // The length of 16 keeps the zero byte that ends the SQLite header text; without it the string
    // would stop at 15.
    ASSERT_TRUE(r.body.starts_with(std::string("SQLite format 3\0", 16)));

    const std::string copy = (testing::MakeTempDir() / "copy.db").string();
    {
      // The inner scope closes the stream, so the bytes are written out before SQLite opens the
      // file.
      std::ofstream out(copy, std::ios::binary);
      out << r.body;
    }
    auto pool = db::OpenSQLitePool(copy);
    ASSERT_TRUE(pool) << pool.error().message();
    std::set<std::string> stored;
    auto read = (*pool)->Query(Context::Background(), "SELECT id FROM traversals", {},
                               [&](const db::Row& row) -> Result<void> {
                                 auto id = row.Text(0);
                                 if (!id) return id.error();
                                 stored.insert(*id);
                                 return {};
                               });
    ASSERT_TRUE(read) << read.error().message();
    (void)(*pool)->Close();
    std::filesystem::remove_all(std::filesystem::path(copy).parent_path());
    // Checks one direction: extra ids in the copy are fine, as ingest went on.
    for (const auto& id : before) EXPECT_TRUE(stored.contains(id)) << id;
  }
}

TEST(BackupTest, MySQLIsNotImplemented) {
  auto dsn = db::testing::FreshMySQLDatabase();
  if (!dsn) GTEST_SKIP() << "no MySQL test server: run under scripts/with-mariadb.sh";
  auto st = store::Store::OpenMySQL(*dsn);
  ASSERT_TRUE(st) << st.error().message();
  Server srv("127.0.0.1:0", st->get());
  srv.SetAdminAuth(testing::kAdminUser, testing::kAdminPass);
  ASSERT_TRUE(srv.Start());
  auto r = Do(srv.Addr(), "GET", "/admin/api/backup", kAuth);
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find("mysqldump"), std::string::npos) << r.body;
  // Without credentials the answer is 401 and not 501, so the login check comes before the backend
  // check.
  EXPECT_EQ(Do(srv.Addr(), "GET", "/admin/api/backup").status, 401);
  (void)srv.Shutdown(std::chrono::seconds(5));
  (void)(*st)->Close();
}

}  // namespace
}  // namespace tarnwick::server
