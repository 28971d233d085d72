// Two receivers on one MariaDB database behave as one: they prepare the
// schema together, events of one traversal may reach either of them in any
// order, and both answer the same statistics and listings.

#include "cmd/tarnwick-receiver/testing/counters.hpp"
#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "scale-admin-pw";
constexpr int kTraversals = 600;
constexpr int kDomains = 7;
constexpr int kClients = 11;

Headers adminHeaders() { return {{"Authorization", BasicAuth("admin", kPassword)}}; }

// "YYYY-MM-DDTHH:MM:SSZ" of a moment given in seconds since the epoch.
std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What the test sends for traversal i: it started i % 20 days (and a minute)
// before the test, every fifth failed, and the values spread over a few
// domains, clients and query types.
struct Sent {
  std::string id, domain, query_type, client_ip, started_at, done_at, status;
  int duration_ms = 0;
  int days_ago = 0;

  static Sent Of(int i, std::time_t now) {
    static constexpr const char* kTypes[] = {"A", "AAAA", "MX"};
    Sent s;
    s.id = "scale-" + std::to_string(i);
    s.domain = "d" + std::to_string(i % kDomains) + ".example.org";
    s.query_type = kTypes[i % 3];
    s.client_ip = "192.0.2." + std::to_string(i % kClients);
    s.days_ago = i % 20;
    std::time_t started = now - s.days_ago * 86400 - 60;
    s.started_at = rfc3339(started);
    s.done_at = rfc3339(started + 2);
    s.status = i % 5 == 0 ? "error" : "ok";
    s.duration_ms = (i * 37) % 1000;
    return s;
  }

  std::string StartBody() const {
    return R"({"event":"start","id":)" + JSONString(id) + R"(,"domain":)" + JSONString(domain) +
           R"(,"query_type":)" + JSONString(query_type) + R"(,"all_roots":true,"client_ip":)" + JSONString(client_ip) +
           R"(,"started_at":)" + JSONString(started_at) + "}";
  }
  std::string CompleteBody() const {
    return R"({"event":"complete","id":)" + JSONString(id) + R"(,"domain":)" + JSONString(domain) +
           R"(,"query_type":)" + JSONString(query_type) + R"(,"client_ip":)" + JSONString(client_ip) +
           R"(,"started_at":)" + JSONString(started_at) + R"(,"done_at":)" + JSONString(done_at) +
           R"(,"duration_ms":)" + std::to_string(duration_ms) + R"(,"status":)" + JSONString(status) +
           (status == "error" ? R"(,"error":"SERVFAIL")" : "") + R"(,"result_count":3,"summary":{"n":3}})";
  }
};

std::optional<HttpResponse> adminGet(int port, const std::string& target) {
  return RoundTrip(port, Request("GET", target, {}, adminHeaders()));
}

TEST(ScaleOutTest, TwoReceiversOnOneMariaDBActAsOne) {
  auto dsn = MySQLDatabaseForTest();
  if (!dsn) GTEST_SKIP() << "TARNWICK_TEST_MYSQL_DSN is not set (run through scripts/with-mariadb.sh)";
  const auto env = MySQLEnv(kPassword, *dsn);

  // Both start at once on the empty database and prepare its schema together.
  std::optional<Receiver> receivers[2];
  {
    std::thread other([&] { receivers[1].emplace(env); });
    receivers[0].emplace(env);
    other.join();
  }
  const int ports[2] = {receivers[0]->Port(), receivers[1]->Port()};
  ASSERT_NE(ports[0], 0) << receivers[0]->Proc().Stderr();
  ASSERT_NE(ports[1], 0) << receivers[1]->Proc().Stderr();

  // Start events go to the first receiver in ascending order, complete events
  // to the second in descending order, two clients each: about half of the
  // traversals complete before they start.
  const std::time_t now = std::time(nullptr);
  std::vector<Sent> sent;
  for (int i = 0; i < kTraversals; ++i) sent.push_back(Sent::Of(i, now));
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int lane = 0; lane < 2; ++lane) {
    clients.emplace_back([&, lane] {
      for (int i = lane; i < kTraversals; i += 2) {
        if (PostStatus(ports[0], sent[i].StartBody()) != 204) ++failures;
      }
    });
    clients.emplace_back([&, lane] {
      for (int i = kTraversals - 1 - lane; i >= 0; i -= 2) {
        if (PostStatus(ports[1], sent[i].CompleteBody()) != 204) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  // One row per traversal, with the fields of both events.
  auto cfg = db::ParseMySQLDSN(*dsn);
  ASSERT_TRUE(cfg.has_value());
  auto pool = db::OpenMySQLPool(*cfg);
  ASSERT_TRUE(pool.has_value());
  std::map<std::string, std::string> rows;
  auto q = (*pool)->Query(
      Context::Background().WithTimeout(30s),
      "SELECT id, CONCAT_WS('|', domain, query_type, all_roots, client_ip, DATE_FORMAT(started_at, '%Y-%m-%dT%H:%i:%sZ'),"
      " DATE_FORMAT(done_at, '%Y-%m-%dT%H:%i:%sZ'), duration_ms, status, COALESCE(error, ''), result_count)"
      " FROM traversals",
      {}, [&](const db::Row& row) -> Result<void> {
        rows[*row.Text(0)] = *row.Text(1);
        return {};
      });
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto versions = db::QueryInt(**pool, Context::Background().WithTimeout(30s), "SELECT COUNT(*) FROM schema_version", {});
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  EXPECT_EQ(*versions, 1) << "the schema was recorded more than once";
  (void)(*pool)->Close();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kTraversals));
  for (const auto& s : sent) {
    std::string want = s.domain + "|" + s.query_type + "|1|" + s.client_ip + "|" + s.started_at + "|" + s.done_at + "|" +
                       std::to_string(s.duration_ms) + "|" + s.status + "|" + (s.status == "error" ? "SERVFAIL" : "") +
                       "|3";
    EXPECT_EQ(rows[s.id], want) << s.id;
  }

  // Both answer the same statistics and the same pages, and the figures are
  // those of what was sent.
  auto stats = adminGet(ports[0], "/admin/api/stats?days=30");
  auto page = adminGet(ports[0], "/admin/api/traversals?limit=50&offset=100");
  ASSERT_TRUE(stats && page);
  ASSERT_EQ(stats->status, 200) << stats->body;
  ASSERT_EQ(page->status, 200) << page->body;
  for (const char* target : {"/admin/api/stats?days=30", "/admin/api/traversals?limit=50&offset=100"}) {
    auto other = adminGet(ports[1], target);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->body, std::string(target).find("stats") != std::string::npos ? stats->body : page->body) << target;
  }
  int last_24h = 0, last_7d = 0, errors = 0;
  for (const auto& s : sent) {
    last_24h += s.days_ago == 0;
    last_7d += s.days_ago <= 6;
    errors += s.status == "error";
  }
  EXPECT_NE(stats->body.find(R"("totals":{"all_time":)" + std::to_string(kTraversals) + R"(,"last_24h":)" +
                             std::to_string(last_24h) + R"(,"last_7d":)" + std::to_string(last_7d) +
                             R"(,"distinct_domains":)" + std::to_string(kDomains) + R"(,"distinct_clients":)" +
                             std::to_string(kClients) + ","),
            std::string::npos)
      << stats->body;
  EXPECT_NE(stats->body.find(R"("statuses":[{"name":"ok","count":)" + std::to_string(kTraversals - errors) +
                             R"(},{"name":"error","count":)" + std::to_string(errors) + "}]"),
            std::string::npos)
      << stats->body;
  EXPECT_NE(page->body.find(R"("total":)" + std::to_string(kTraversals) + "}"), std::string::npos) << page->body;

  for (auto& r : receivers) {
    r->Proc().Signal(SIGTERM);
    EXPECT_EQ(r->Proc().Wait(), 0) << r->Proc().Stderr();
  }
  // The counters both kept under crossed writes equal the statements.
  ExpectMySQLCountersMatchTheRows(*dsn);
}

}  // namespace
}  // namespace tarnwick::testing
