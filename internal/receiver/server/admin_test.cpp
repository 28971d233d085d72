#include "internal/receiver/server/admin.hpp"

#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::BasicAuth;
using testing::Do;
using testing::TestService;

const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);

Time at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

testing::ClientResponse get(TestService& svc, const std::string& target) {
  return Do(svc.Addr(), "GET", target, kAuth);
}

TEST(AdminTraversalsTest, ParameterRules) {
  TestService svc;
  for (int i = 0; i < 7; ++i) {
    store::StartEvent e;
    e.ID = "id-" + std::to_string(i);
    e.Domain = i % 2 ? "a_b.example" : "axb.example";
    e.StartedAt = at("2024-05-01T12:00:00Z").AddSeconds(i);
    ASSERT_TRUE(svc.Store().RecordStart(Context::Background(), e));
  }
  struct Case {
    std::string query;
    int status;
    std::string body_or_prefix;  // an error body, or the start of a success body
  };
  const Case cases[] = {
      {"", 200, R"({"items":[{"id":"id-6",)"},
      {"?limit=0", 400, "{\"error\":\"invalid limit \\\"0\\\"\"}\n"},
      {"?limit=-1", 400, "{\"error\":\"invalid limit \\\"-1\\\"\"}\n"},
      {"?limit=abc", 400, "{\"error\":\"invalid limit \\\"abc\\\"\"}\n"},
      {"?limit=+5", 400, "{\"error\":\"invalid limit \\\" 5\\\"\"}\n"},
      {"?limit=%22%5C%0A", 400, "{\"error\":\"invalid limit \\\"\\\\\\\"\\\\\\\\\\\\n\\\"\"}\n"},
      {"?limit=1.5", 400, "{\"error\":\"invalid limit \\\"1.5\\\"\"}\n"},
      {"?limit=%2B1", 200, R"({"items":[{"id":"id-6",)"},
      {"?limit=abc&from=bad", 400, "{\"error\":\"invalid limit \\\"abc\\\"\"}\n"},
      {"?offset=-1", 400, "{\"error\":\"invalid offset \\\"-1\\\"\"}\n"},
      {"?offset=x&limit=1", 400, "{\"error\":\"invalid offset \\\"x\\\"\"}\n"},
      {"?from=2024-05-01", 400, "{\"error\":\"invalid from: "},
      {"?from=2024-05-01T12:00:00+02:00", 400, "{\"error\":\"invalid from: "},
      {"?to=nope", 400, "{\"error\":\"invalid to: "},
      {"?from=2024-05-01T12:00:04.000Z&limit=1", 200, R"({"items":[{"id":"id-6",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(svc, "/admin/api/traversals" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400 && c.body_or_prefix.ends_with("\n")) {
      EXPECT_EQ(r.body, c.body_or_prefix);
    } else {
      EXPECT_TRUE(r.body.starts_with(c.body_or_prefix)) << r.body;
    }
  }

  struct Count {
    std::string query;
    size_t items;
    int64_t total;
  };
  const Count counts[] = {
      {"", 7, 7},
      {"?limit=2", 2, 7},
      {"?limit=007", 7, 7},
      {"?limit=500", 7, 7},
      {"?limit=&offset=", 7, 7},
      {"?limit=3&limit=1", 3, 7},
      {"?offset=100", 0, 7},
      {"?domain=a_b", 3, 3},
      {"?domain=a%5Fb", 3, 3},
      {"?domain=x&domain=a_b", 7, 7},
      {"?status=running", 7, 7},
      {"?status=complete", 0, 0},
      {"?from=2024-05-01T12:00:05Z", 2, 2},
      {"?from=2024-05-01T14:00:05%2B02:00", 2, 2},
      {"?from=2024-05-01T12:00:05Z&to=2024-05-01T12:00:01Z", 0, 0},
      {"?limit=1;x", 7, 7},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.query);
    auto r = get(svc, "/admin/api/traversals" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    size_t items = 0;
    for (size_t pos = 0; (pos = r.body.find("\"received_at\"", pos)) != std::string::npos; ++pos) ++items;
    EXPECT_EQ(items, c.items);
    EXPECT_TRUE(r.body.ends_with(",\"total\":" + std::to_string(c.total) + "}\n")) << r.body;
  }
}

TEST(AdminTraversalsTest, ItemKeysAndOmissions) {
  TestService svc;
  svc.Store().SetClock([] { return ParseRFC3339("2024-06-01T08:00:00.75Z").value(); });
  store::StartEvent s;
  s.ID = "run";
  s.Domain = "<b>&";
  s.QueryType = "A";
  s.AllRoots = true;
  s.ClientIP = "192.0.2.1";
  s.StartedAt = at("2024-05-31T23:59:59.999+02:00");
  ASSERT_TRUE(svc.Store().RecordStart(Context::Background(), s));
  store::CompleteEvent c;
  c.ID = "done";
  c.Status = "complete";
  c.Summary = R"({"a": [1, 2], "s": "<x>"})";
  c.DoneAt = at("2024-06-01T00:00:00Z");
  ASSERT_TRUE(svc.Store().RecordComplete(Context::Background(), c));

  auto r = get(svc, "/admin/api/traversals");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"items":[{"id":"run","domain":"\u003cb\u003e\u0026","query_type":"A","all_roots":true,)"
            R"("client_ip":"192.0.2.1","started_at":"2024-05-31T21:59:59Z","status":"running",)"
            R"("received_at":"2024-06-01T08:00:00Z"},)"
            R"({"id":"done","domain":"","query_type":"","all_roots":false,"client_ip":"",)"
            R"("done_at":"2024-06-01T00:00:00Z","duration_ms":0,"status":"complete","result_count":0,)"
            R"("summary":{"a":[1,2],"s":"\u003cx\u003e"},"received_at":"2024-06-01T08:00:00Z"}],"total":2})"
            "\n");
}

TEST(AdminStatsTest, DaysParameter) {
  TestService svc;
  struct Case {
    std::string query;
    int status;
    std::string prefix;
  };
  const Case cases[] = {
      {"", 200, R"({"days":30,"totals":{"all_time":0,"last_24h":0,"last_7d":0,"distinct_domains":0,)"
                R"("distinct_clients":0,"error_rate":0},"per_day":[],"top_domains":[],"query_types":[],)"
                R"("statuses":[],"durations":{"count":0,"avg_ms":0,"p50_ms":0,"p95_ms":0},"top_clients":[]})"
                "\n"},
      {"?days=", 200, R"({"days":30,)"},
      {"?days=1", 200, R"({"days":1,)"},
      {"?days=366", 200, R"({"days":365,)"},
      {"?days=100000", 200, R"({"days":365,)"},
      {"?days=%2B7", 200, R"({"days":7,)"},
      {"?days=0", 400, "{\"error\":\"invalid days \\\"0\\\"\"}\n"},
      {"?days=-3", 400, "{\"error\":\"invalid days \\\"-3\\\"\"}\n"},
      {"?days=x", 400, "{\"error\":\"invalid days \\\"x\\\"\"}\n"},
      {"?days=99999999999999999999", 400, "{\"error\":\"invalid days \\\"99999999999999999999\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get(svc, "/admin/api/stats" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
  }
}

TEST(AdminStatsTest, FiguresAndErrorRate) {
  TestService svc;
  Time now = Time::Now();
  for (int i = 0; i < 10; ++i) {
    store::CompleteEvent c;
    c.ID = "c" + std::to_string(i);
    c.Domain = i < 6 ? "b.example" : "a.example";
    c.QueryType = "AAAA";
    c.ClientIP = "198.51.100." + std::to_string(i % 3);
    c.StartedAt = now.AddSeconds(-60);
    c.Status = i < 4 ? "error" : "complete";
    c.DurationMS = (i + 1) * 100;
    ASSERT_TRUE(svc.Store().RecordComplete(Context::Background(), c));
  }
  auto r = get(svc, "/admin/api/stats?days=7");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("totals":{"all_time":10,"last_24h":10,"last_7d":10,"distinct_domains":2,)"
                        R"("distinct_clients":3,"error_rate":0.4})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("top_domains":[{"name":"b.example","count":6},{"name":"a.example","count":4}])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"("statuses":[{"name":"complete","count":6},{"name":"error","count":4}])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"("durations":{"count":10,"avg_ms":550,"p50_ms":500,"p95_ms":1000})"),
            std::string::npos);
}

TEST(BasicAuthTest, ParseTable) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, pass;
  };
  const Case cases[] = {
      {"Basic YTpi", true, "a", "b"},
      {"BASIC YTpi", true, "a", "b"},
      {"Basic YTpiOmM=", true, "a", "b:c"},
      {"Basic Og==", true, "", ""},
      {"Basic YQ==", false},
      {"Basic YTpi=", false},
      {"Basic", false},
      {"Bearer YTpi", false},
      {"Basic  YTpi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto creds = ParseBasicAuth(c.header);
    ASSERT_EQ(creds.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(creds->user, c.user);
      EXPECT_EQ(creds->password, c.pass);
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
