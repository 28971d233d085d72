#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/admin.hpp"
#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

using testing::BasicAuth;
using testing::Conn;

const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);
const std::string kAuthRequired = "{\"error\":\"authentication required\"}\n";
const std::string kRealm = "Basic realm=\"Tarnwick receiver admin\", charset=\"UTF-8\"";

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string headers;
  int status;
  std::string body;  // "*" accepts any body
  std::vector<std::pair<std::string, std::string>> want_headers;
};

void runCases(const std::string& addr, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.target);
    Conn conn(addr);
    auto r = conn.Request(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [k, v] : c.want_headers) {
      EXPECT_EQ(r.Header(k), v) << k;
    }
  }
}

TEST(AccessTest, RoutesAndAdminAuthentication) {
  testing::TestService svc;
  const std::vector<std::pair<std::string, std::string>> k404 = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  std::vector<Case> cases = {
      {"no credentials", "GET", "/admin", "", 401, kAuthRequired,
       {{"WWW-Authenticate", kRealm}, {"Content-Type", "application/json"}}},
      {"unknown admin path, no credentials", "GET", "/admin/nothing-here", "", 401, kAuthRequired, {}},
      {"unknown admin path", "GET", "/admin/nothing-here", kAuth, 404, "404 page not found\n", k404},
      {"admin post, no credentials", "POST", "/admin", "", 401, kAuthRequired, {}},
      {"admin post", "POST", "/admin", kAuth, 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}}},
      {"webhook get", "GET", "/webhook", "", 405, "Method Not Allowed\n", {{"Allow", "POST"}}},
      {"webhook get with credentials", "GET", "/webhook", kAuth, 405, "Method Not Allowed\n", {{"Allow", "POST"}}},
      {"health head", "HEAD", "/healthz", "", 200, "", {{"Content-Type", "application/json"}}},
      {"health", "GET", "/healthz?x=1", "", 200, "{\"status\":\"ok\",\"version\":\"v-test\"}\n", {}},
      {"health post", "POST", "/healthz", "", 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}}},
      {"health subtree", "GET", "/healthz/", "", 404, "404 page not found\n", k404},
      {"ready", "GET", "/readyz?x=1", "", 200, "{\"status\":\"ready\"}\n",
       {{"Content-Type", "application/json"}}},
      {"ready head", "HEAD", "/readyz", "", 200, "", {{"Content-Type", "application/json"}}},
      {"ready post", "POST", "/readyz", "", 405, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}}},
      {"ready subtree", "GET", "/readyz/", "", 404, "404 page not found\n", k404},
      {"ready unclean", "GET", "/admin/../readyz", "", 301, "*", {{"Location", "/readyz"}}},
      {"root", "GET", "/", "", 404, "404 page not found\n", k404},
      {"dashboard slash", "GET", "/admin/", kAuth, 200, std::string(kDashboardDocument),
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"dashboard", "GET", "/admin", kAuth, 200, std::string(kDashboardDocument), {}},
      {"dashboard head", "HEAD", "/admin", kAuth, 200, "", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"chart library", "GET", "/admin/assets/chart.umd.min.js", kAuth, 200, std::string(kChartJS),
       {{"Content-Type", "text/javascript; charset=utf-8"},
        {"Cache-Control", "public, max-age=31536000, immutable"},
        {"X-Content-Type-Options", "nosniff"}}},
      {"chart library head", "HEAD", "/admin/assets/chart.umd.min.js", kAuth, 200, "",
       {{"Cache-Control", "public, max-age=31536000, immutable"}}},
      {"chart library, no credentials", "GET", "/admin/assets/chart.umd.min.js", "", 401, kAuthRequired, {}},
      {"chart library post", "POST", "/admin/assets/chart.umd.min.js", kAuth, 405, "Method Not Allowed\n",
       {{"Allow", "GET, HEAD"}}},
      {"assets subtree", "GET", "/admin/assets/", kAuth, 404, "404 page not found\n", {}},
      {"api subtree", "GET", "/admin/api/", kAuth, 404, "404 page not found\n", {}},
      {"case of path", "GET", "/ADMIN", kAuth, 404, "404 page not found\n", {}},
      {"lower-case scheme", "GET", "/admin/api/stats", "Authorization: basic YWRtaW46czNjcmV0OnBhc3M=\r\n", 200,
       "*", {}},
      {"user differs in case", "GET", "/admin", BasicAuth("Admin", testing::kAdminPass), 401, kAuthRequired, {}},
      {"wrong password", "GET", "/admin", BasicAuth("admin", "s3cret"), 401, kAuthRequired, {}},
      {"no colon", "GET", "/admin", "Authorization: Basic YWRtaW4=\r\n", 401, kAuthRequired, {}},
      {"bad base64", "GET", "/admin", "Authorization: Basic !!!!\r\n", 401, kAuthRequired, {}},
      {"bearer on admin", "GET", "/admin", "Authorization: Bearer x\r\n", 401, kAuthRequired, {}},
      {"unclean path before auth", "GET", "//admin?x=1", "", 301, "*", {{"Location", "/admin?x=1"}}},
      {"dot segments", "GET", "/admin/api/../../healthz", "", 301, "*", {{"Location", "/healthz"}}},
      {"encoded admin path", "GET", "/%61dmin", "", 401, kAuthRequired, {}},
      {"encoded dot segments", "GET", "/admin/%2e%2e/healthz", "", 301, "*", {{"Location", "/healthz"}}},
      {"bad escape", "GET", "/admin/%zz", "", 400, "*", {}},
  };
  runCases(svc.Addr(), cases);
}

TEST(AccessTest, PasswordGuessingIsRefusedPerAddress) {
  testing::TestService svc;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto get = [&](const std::string& headers, const std::string& from = "127.0.0.1") {
    Conn conn(svc.Addr(), from);
    return conn.Request("GET", "/admin/api/stats", headers);
  };
  // Requests without credentials are no attempts.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(get("").status, 401);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE("wrong password " + std::to_string(i));
    auto r = get(BasicAuth(testing::kAdminUser, "guess-" + std::to_string(i)));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kAuthRequired);
  }
  // From then on the address is refused, the right password included.
  for (const std::string& headers : {kAuth, BasicAuth(testing::kAdminUser, "guess-11"), std::string()}) {
    auto r = get(headers);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "{\"error\":\"too many failed attempts\"}\n");
    int retry = std::stoi(r.Header("Retry-After"));
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 300);
  }
  // Another address and the webhook are not affected.
  EXPECT_EQ(get(kAuth, "127.0.0.2").status, 200);
  EXPECT_EQ(Conn(svc.Addr()).Request("POST", "/webhook", "Authorization: Bearer x\r\n", "{}").status, 400);
  SetLogSink(nullptr);

  // One line for the address's window, naming neither the user nor a password.
  std::vector<std::string> failures;
  for (const auto& l : lines) {
    if (l.find("failed login") != std::string::npos) failures.push_back(l);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("admin: failed login from 127.0.0.1 "), std::string::npos) << failures[0];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("guess-"), std::string::npos) << l;
    EXPECT_EQ(l.find(testing::kAdminPass), std::string::npos) << l;
  }
}

TEST(AccessTest, BearerToken) {
  testing::ServiceOptions opt;
  opt.token = "tok en";
  testing::TestService svc(opt);
  const std::string kBody = R"({"event":"start","id":"b1"})";
  struct BearerCase {
    std::string header;
    int status;
  };
  const BearerCase cases[] = {
      {"", 401},
      {"Authorization: bearer tok en\r\n", 401},
      {"Authorization: Bearer  tok en\r\n", 401},
      {"Authorization: Bearer tok en \r\n", 204},  // header values are trimmed by HTTP itself
      {"Authorization: Bearer tok\r\n", 401},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Basic dG9rIGVu\r\n", 401},
      {"Authorization: Bearer tok en\r\n", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = testing::Do(svc.Addr(), "POST", "/webhook", c.header, kBody);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.body, "{\"error\":\"missing or invalid bearer token\"}\n");
    }
  }
}

TEST(AccessTest, OpenWebhookAcceptsAnyAuthorization) {
  testing::TestService svc;
  for (const std::string h : {"", "Authorization: Bearer whatever\r\n", "Authorization: junk\r\n"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(testing::Do(svc.Addr(), "POST", "/webhook", h, R"({"event":"start","id":"o"})").status, 204);
  }
}

TEST(SecretDigestTest, MatchesTheWholeSecretOnly) {
  struct Case {
    std::string secret, presented;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"a", "", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    const SecretDigest secret(c.secret);
    // Twice: the second check uses the digest the first one made.
    EXPECT_EQ(secret.Matches(c.presented), c.want) << c.secret << " / " << c.presented;
    EXPECT_EQ(secret.Matches(c.presented), c.want) << c.secret << " / " << c.presented;
  }
}

// The first checks of a secret come from many I/O threads at once.
TEST(SecretDigestTest, ChecksFromManyThreadsAtOnce) {
  const SecretDigest secret("s3cret");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!secret.Matches("s3cret") || secret.Matches("s3cret" + std::to_string(t))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick::server
