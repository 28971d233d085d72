/*
 * Checks what clients and the log see once the store has failed. The tests start a service, close
 * its store underneath it and send requests to its address, with LogCapture collecting the log
 * lines meanwhile.
 */
#include "internal/receiver/server/handler.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/log_capture.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

using testing::BasicAuth;
using testing::Do;
using testing::LogCapture;
using testing::TestService;

// The answer carries only a general message, while the log line holds the cause. The webhook case
// sends no Authorization header, so it relies on a service without a bearer token; otherwise it
// would get 401.
TEST(StoreFailureTest, IsLoggedOnceAndAnswered500) {
  const std::string auth = BasicAuth(testing::kAdminUser, testing::kAdminPass);
  struct Case {
    std::string name;
    std::string method, target, headers, body;
    std::string answer;    // the whole response body
    std::string log_line;  // found in the one log line
  };
  const Case cases[] = {
      {"webhook", "POST", "/webhook", "", R"({"event":"complete","id":"x"})",
       "{\"error\":\"store event failed\"}\n", " receiver: store complete event: sql: database is closed\n"},
      {"traversal list", "GET", "/admin/api/traversals", auth, "", "{\"error\":\"list traversals failed\"}\n",
       " receiver admin: list traversals: sql: database is closed"},
      // The statistics name the first query that failed.
      {"statistics", "GET", "/admin/api/stats", auth, "", "{\"error\":\"totals failed\"}\n",
       " receiver admin: totals: sql: database is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing the store spoils the service for later cases, so each case starts its own.
    TestService svc;
    LogCapture log;
    ASSERT_TRUE(svc.Store().Close());
    auto r = Do(svc.Addr(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.answer);
    auto lines = log.Lines();
    // Stops the case here on a mismatch, because the next line reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log_line), std::string::npos) << lines[0];
  }
}

TEST(ReadinessTest, ClosedStoreIsUnavailableWithoutALogLine) {
  TestService svc;
  LogCapture log;
  // A 200 first shows that the later 503 comes from closing the store.
  ASSERT_EQ(Do(svc.Addr(), "GET", "/readyz", "", "").status, 200);
  ASSERT_TRUE(svc.Store().Close());
  auto r = Do(svc.Addr(), "GET", "/readyz", "", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"status\":\"unavailable\",\"error\":\"sql: database is closed\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The liveness answer does not depend on the store.
  EXPECT_EQ(Do(svc.Addr(), "GET", "/healthz", "", "").status, 200);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tarnwick::server
