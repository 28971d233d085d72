#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwick::server {
namespace {

using testing::Conn;
using testing::Do;
using testing::TestService;

// 1048576 bytes, the number spelled out in the 413 message below. No test here configures the
// limit, so this must match the service's default.
constexpr size_t kLimit = 1 << 20;

// When the store call fails, the test is marked as failed and an empty page comes back, so callers
// can read the result without checking it.
store::Page list(TestService& svc) {
  auto page = svc.Store().ListTraversals(Context::Background(), 200, 0, {});
  EXPECT_TRUE(page);
  return page ? *page : store::Page{};
}

TEST(IngestTest, ResponsesByBody) {
  TestService svc;
  struct Case {
    std::string body;
    int status;
    std::string message_prefix;  // of the error envelope; empty for 204
  };
  // The prefixes show the order of the checks: JSON first, then the event name, then the fields of
  // that event. A null document, a missing event and a null event all count as the empty name.
  // Event names are case-sensitive ("Start" is refused) but keys are not ("EVENT" and "Id" are
  // accepted), and the unknown key "extra" does no harm.
  const Case cases[] = {
      {"", 400, "invalid JSON: "},
      {"   ", 400, "invalid JSON: "},
      {"{", 400, "invalid JSON: "},
      {"[1]", 400, "invalid JSON: "},
      {R"({"event":5})", 400, "invalid JSON: "},
      {R"({"event":"start"} x)", 400, "invalid JSON: "},
      {"null", 400, "unknown event \"\""},
      {"{}", 400, "unknown event \"\""},
      {R"({"event":null})", 400, "unknown event \"\""},
      {R"({"event":"Start","id":"a"})", 400, "unknown event \"Start\""},
      {R"({"event":"stop\n"})", 400, "unknown event \"stop\\n\""},
      {R"({"event":"start","id":"a","all_roots":"yes"})", 400, "invalid start event: "},
      {R"({"event":"complete","id":"a","duration_ms":1.5})", 400, "invalid complete event: "},
      {R"({"event":"complete","id":"a","done_at":"yesterday"})", 400, "invalid complete event: "},
      {R"({"event":"start","id":"ok-1","domain":"example.com"})", 204, ""},
      {R"({"EVENT":"complete","Id":"ok-2","status":"complete","extra":{"x":[1,2]}})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do(svc.Addr(), "POST", "/webhook", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Type"), "");
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    std::string prefix = "{\"error\":\"" + c.message_prefix;
    // The prefix is compared as it appears inside the JSON string.
    std::string escaped;
    // Quotes and backslashes are the only characters in these prefixes that JSON escapes. The
    // service shows the newline in the event name as a backslash and an n, so inside the envelope
    // that backslash appears doubled.
    for (char ch : c.message_prefix) escaped += ch == '"' ? std::string("\\\"") : ch == '\\' ? "\\\\" : std::string(1, ch);
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"" + escaped)) << r.body;
  }
  auto page = list(svc);
  // Just the two 204 rows may leave a traversal behind.
  ASSERT_EQ(page.Total, 2);
  // Picks the running row whichever position it has, so the check does not depend on the order of
  // the list.
  EXPECT_EQ(page.Items[0].Status == "running" ? page.Items[0].ID : page.Items[1].ID, "ok-1");
}

TEST(IngestTest, BodyLimitIsExact) {
  TestService svc;
  std::string base = R"({"event":"start","id":"big"})";
  // Trailing spaces are legal JSON white space, so the 28-byte event grows by 1048548 to exactly
  // the limit and stays valid.
  std::string exact = base + std::string(kLimit - base.size(), ' ');
  EXPECT_EQ(Do(svc.Addr(), "POST", "/webhook", "", exact).status, 204);

  Conn c(svc.Addr());
  auto r = c.Request("POST", "/webhook", "", exact + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"body exceeds 1048576 bytes\"}\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(3)));

  // A chunked body is counted as it arrives.
  Conn chunked(svc.Addr());
  std::string chunk = std::string(512 * 1024, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  chunked.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 524288 bytes, sent under the size line "80000". Two of them reach the limit
  // exactly and the third goes past it.
  for (int i = 0; i < 3; ++i) chunked.Send(size + chunk + "\r\n");
  chunked.Send("0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 413);
}

TEST(IngestTest, UnauthorizedBodyIsNotRead) {
  testing::ServiceOptions opt;
  opt.token = "t0k";
  TestService svc(opt);
  // Headers announce a body that never comes: the 401 must not wait for it.
  Conn c(svc.Addr());
  c.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(list(svc).Total, 0);
}

TEST(IngestTest, ConcurrentPostsKeepOneRowPerID) {
  // In WAL with synchronous NORMAL the I/O threads record what the writer
  // can take at once, and hand the rest to the workers.
  for (std::string options : {"", "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"}) {
    SCOPED_TRACE(options.empty() ? "default journal" : options);
    testing::ServiceOptions opt;
    opt.sqlite_options = options;
    TestService svc(opt);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::atomic<int> not204 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Conn c(svc.Addr());
        for (int i = 0; i < kPerThread; ++i) {
          std::string same = R"({"event":")" + std::string(i % 2 ? "start" : "complete") +
                             R"(","id":"shared","status":"complete"})";
          std::string distinct = R"({"event":"start","id":"d-)" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
          if (c.Request("POST", "/webhook", "", same).status != 204) ++not204;
          if (c.Request("POST", "/webhook", "", distinct).status != 204) ++not204;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(not204, 0);
    auto page = svc.Store().ListTraversals(Context::Background(), 1000, 0, {});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 1 + kThreads * kPerThread);
    int shared = 0;
    for (const auto& t : page->Items) shared += t.ID == "shared";
    EXPECT_EQ(shared, 1);
  }
}

}  // namespace
}  // namespace tarnwick::server
