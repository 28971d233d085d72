#include "internal/receiver/server/server.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/admin.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/slow_statistics.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <thread>

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using testing::BasicAuth;
using testing::Conn;
using testing::Do;
using testing::PaddedRequest;
using testing::TestService;

// A whole header line with its line end: requests built from it add just the blank line that ends
// the head.
const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);

// Holds an exclusive lock on a database file until released.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    // A plain BEGIN would take no lock until the first statement; EXCLUSIVE takes it at once, so
    // other connections' writes wait in their busy time-out from here on.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Release() {
    // db_ becomes null after the close, so the destructor does nothing when a test has already
    // released the lock.
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), sqlite3_close(db_), db_ = nullptr;
  }
  ~DatabaseLock() { Release(); }

 private:
  sqlite3* db_ = nullptr;
};

// The store is null, so the refusal has to come before anything uses it. A failed Start leaves the
// configured address in place, and Shutdown still succeeds afterwards.
TEST(ServerTest, StartRefusesWithoutPassword) {
  Server srv("127.0.0.1:0", nullptr);
  auto r = srv.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "admin password not set (RECEIVER_ADMIN_PASSWORD): refusing to expose /admin unprotected");
  EXPECT_EQ(srv.Addr(), "127.0.0.1:0");
  EXPECT_TRUE(srv.Shutdown(1s));
}

TEST(ServerTest, AddrShowsTheBoundPortAndABusyPortFails) {
  TestService svc;
  std::string addr = svc.Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");

  Server other(addr, &svc.Store());
  // Without credentials Start would fail on the missing password and never reach the port that svc
  // holds.
  other.SetAdminAuth("a", "b");
  auto r = other.Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("listen " + addr + ": ")) << r.error().message();
  EXPECT_TRUE(other.Shutdown(1s));
}

TEST(ServerTest, HeaderBlockLimitIsExact) {
  TestService svc;
  // 1,048,576 + 4,096 = 1,052,672 bytes: a head of exactly this size is served, and one byte more
  // gets 431 and a closed connection.
  constexpr size_t kLimit = (1 << 20) + 4096;
  {
    Conn c(svc.Addr());
    c.Send(PaddedRequest(kLimit));
    EXPECT_EQ(c.Read().status, 200);
  }
  {
    Conn c(svc.Addr());
    c.Send(PaddedRequest(kLimit + 1));
    auto r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST(ServerTest, LongSingleHeadersDoNotCrash) {
  TestService svc;
  for (size_t n : {size_t(70'000), size_t(900'000), size_t(3'000'000)}) {
    SCOPED_TRACE(n);
    Conn c(svc.Addr());
    c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(n, 'x') + "\r\n\r\n");
    // 70,000 and 900,000 lie below 1,048,576 and pass, 3,000,000 does not. No size falls in the
    // 4,096 bytes between this bound and the exact limit, so the simpler comparison is enough.
    EXPECT_EQ(c.Read().status, n < (1 << 20) ? 200 : 431);
  }
  EXPECT_EQ(Do(svc.Addr(), "GET", "/healthz").status, 200);
}

TEST(ServerTest, SlowHeadersLoseTheConnectionWithoutResponse) {
  testing::ServiceOptions opt;
  opt.timeouts.header = 300ms;
  TestService svc(opt);
  // Nothing at all, a short head, and one past the first read that reads
  // on in turns.
  const std::string heads[] = {"", "GET /healthz HTTP/1.1\r\nHost: t\r\n",
                               "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(40'000, 'p') + "\r\n"};
  for (const auto& head : heads) {
    SCOPED_TRACE(head.size());
    auto start = std::chrono::steady_clock::now();
    Conn c(svc.Addr());
    if (!head.empty()) c.Send(head);
    std::string received;
    EXPECT_TRUE(c.ClosedWithin(3s, &received));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(received, "");
  }
}

TEST(ServerTest, IdleKeptAliveConnectionsAreClosed) {
  testing::ServiceOptions opt;
  opt.timeouts.idle = 300ms;
  TestService svc(opt);
  Conn c(svc.Addr());
  // Each wait has a time-out of its own: requests 150 ms apart keep the
  // connection for longer than one time-out.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    ASSERT_EQ(c.Request("GET", "/healthz").status, 200) << i;
  }
  // Not before the time-out (less a margin for the response's way here).
  auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 250ms);
}

TEST(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  TestService svc;
  Conn c(svc.Addr());
  EXPECT_EQ(c.Request("GET", "/healthz").status, 200);
  // Four requests in one write. The server must take exactly the two body bytes "{}" from the
  // POST, or the GET right behind them would not parse.
  c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
         "POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().status, 404);
  // The flag tells the reader that this answers a HEAD: its headers may announce a length, but no
  // body follows to wait for.
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto bad = c.Read();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"unknown event \\\"\\\"\"}\n");
  EXPECT_EQ(c.Read().status, 200);
}

// Large bodies that the socket cannot take at once, sent while the client
// reads nothing, arrive whole and in order when it reads them slowly.
TEST(ServerTest, LargeBodiesReachAClientThatReadsLate) {
  TestService svc;
  Conn c(svc.Addr());
  // About 5 MB in all, more than the two sockets' buffers hold before the
  // client reads: the server's writes stop part of the way through a body.
  c.socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  ASSERT_GT(kChartJS.size(), 128 * 1024u);
  constexpr int kCopies = 24;
  std::string pipelined;
  for (int i = 0; i < kCopies; ++i) {
    pipelined += testing::RequestBytes("GET", "/admin/assets/chart.umd.min.js", kAuth, "");
  }
  pipelined += testing::RequestBytes("HEAD", "/admin", kAuth, "");
  pipelined += testing::RequestBytes("GET", "/healthz", "", "");
  c.Send(pipelined);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kCopies; ++i) {
    auto r = c.Read();
    ASSERT_EQ(r.status, 200) << "copy " << i;
    ASSERT_EQ(r.body.size(), kChartJS.size()) << "copy " << i;
    ASSERT_TRUE(r.body == kChartJS) << "copy " << i;
  }
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers[boost::beast::http::field::content_length], std::to_string(kDashboardDocument.size()));
  EXPECT_EQ(c.Read().status, 200);
}

TEST(ServerTest, ExpectContinueIsAnswered) {
  TestService svc;
  Conn c(svc.Addr());
  std::string body = R"({"event":"start","id":"e1"})";
  // The body is held back until the interim 100 has arrived; the final status comes after it on
  // the same connection.
  c.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  auto interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send(body);
  EXPECT_EQ(c.Read().status, 204);
}

TEST(ServerTest, ShutdownWaitsForRunningRequests) {
  testing::ServiceOptions opt;
  // The webhook's write retries for up to 5 s while the lock is held, which keeps the request
  // running throughout the checks below.
  opt.sqlite_options = "?_pragma=busy_timeout(5000)";
  TestService svc(opt);
  DatabaseLock lock(svc.DBPath());

  auto request = std::async(std::launch::async, [&] {
    return Do(svc.Addr(), "POST", "/webhook", "", R"({"event":"start","id":"slow"})").status;
  });
  // Gives the request time to reach the locked database, so that Shutdown finds it running.
  std::this_thread::sleep_for(300ms);
  auto idle = std::make_unique<Conn>(svc.Addr());
  EXPECT_EQ(idle->Request("GET", "/healthz").status, 200);

  auto start = std::chrono::steady_clock::now();
  // Shutdown blocks until the running request ends, so it needs its own thread while this one
  // releases the lock.
  auto shutdown = std::async(std::launch::async, [&] { return svc.Srv().Shutdown(10s); });
  // The idle connection is closed at once; the running request holds the shutdown.
  EXPECT_TRUE(idle->ClosedWithin(2s));
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  lock.Release();
  EXPECT_EQ(request.get(), 204);
  EXPECT_TRUE(shutdown.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The listener is gone after the shutdown, so a new connection fails in the constructor.
  EXPECT_THROW(Conn{svc.Addr()}, boost::system::system_error);
}

TEST(ServerTest, ShutdownReportsTheDeadline) {
  testing::ServiceOptions opt;
  opt.sqlite_options = "?_pragma=busy_timeout(3000)";
  TestService svc(opt);
  DatabaseLock lock(svc.DBPath());
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });

  auto request = std::async(std::launch::async, [&] {
    return Do(svc.Addr(), "POST", "/webhook", "", R"({"event":"start","id":"slow"})").status;
  });
  std::this_thread::sleep_for(300ms);
  // 200 ms is shorter than the request's wait for the lock, so the deadline passes first.
  auto r = svc.Srv().Shutdown(200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // Lets the abandoned request finish its write now instead of waiting out the busy time-out.
  lock.Release();
  request.wait();
  SetLogSink(nullptr);
  for (const auto& l : lines) EXPECT_EQ(l.find("receiver server:"), std::string::npos) << l;
}

// Requests whose framing is refused: the answer, and then the connection
// closes with nothing more, so no byte after the head runs as a request.
TEST(ServerTest, AmbiguousFramingIsRefusedAndCloses) {
  // If the server took these bytes for a request, a second answer would follow the refusal, which
  // the check for an empty rest would catch.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [&](const std::string& headers) { return "POST /webhook HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"; };
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Most cases put the extra request where a different reading of the framing would find it. The
  // last three instead send an oversized piece: an extension of 1 MiB, a trailer of 2 MiB, and a
  // chunk size of 2^64 - 1, to which nothing can be added in 64 bits without wrapping round to a
  // small number.
  const Case cases[] = {
      {"identity", post("Transfer-Encoding: identity\r\n") + smuggled, 400},
      {"gzip", post("Transfer-Encoding: gzip\r\n") + smuggled, 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n") + smuggled, 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n") + smuggled, 400},
      {"folded chunked", post("Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n" + smuggled, 400},
      {"folded identity", post("Transfer-Encoding: chunked\r\n identity\r\n") + smuggled, 400},
      {"gzip beside Content-Length", post("Transfer-Encoding: gzip\r\nContent-Length: " +
                                          std::to_string(smuggled.size()) + "\r\n") + smuggled, 400},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + smuggled, 501},
      {"chunked in HTTP/1.0", "POST /webhook HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, 400},
      {"invalid Host", "GET /healthz HTTP/1.1\r\nHost: x y\r\n\r\n" + smuggled, 400},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n" + smuggled, 505},
      {"chunk extension past its limit", post("Transfer-Encoding: chunked\r\n") + "5;x=" + std::string(1 << 20, 'a'),
       400},
      {"trailers past the header limit",
       post("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\nX-T: " + std::string(2 << 20, 't'), 431},
      {"chunk size past the body limit", post("Transfer-Encoding: chunked\r\n") + "ffffffffffffffff\r\n", 413},
  };
  TestService svc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(svc.Addr());
    conn.Send(c.bytes);
    EXPECT_EQ(conn.Read().status, c.status);
    std::string after;
    EXPECT_TRUE(conn.ClosedWithin(5s, &after));
    EXPECT_EQ(after, "");
  }
  EXPECT_EQ(Do(svc.Addr(), "GET", "/healthz").status, 200);
}

TEST(ServerTest, EmptyLinesBeforeARequestAndHTTP10WithoutHostAreServed) {
  TestService svc;
  Conn c(svc.Addr());
  c.Send("\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  // The line end left over from the previous write and this bare newline both precede the request
  // line and are skipped. The last request is HTTP/1.0 without keep-alive, so the server closes
  // after answering it.
  c.Send("\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.ClosedWithin(3s));
}

TEST(ServerTest, TheBufferBudgetRefusesLargeHeadsAndServesSmallOnes) {
  testing::ServiceOptions opt;
  // The first 16 KiB of a connection do not count. A head of 600 KiB would need about 584 KiB of
  // the 256 KiB budget, though it is within the header limit; the 12 KiB one needs none of it.
  opt.buffer_budget = 256 * 1024;
  TestService svc(opt);
  Conn large(svc.Addr());
  boost::system::error_code ignored;
  boost::asio::write(large.socket(), boost::asio::buffer(PaddedRequest(600 * 1024)), ignored);
  // The rest of the block is left unread: the answer may be lost to the reset.
  std::string received;
  EXPECT_TRUE(large.ClosedWithin(3s, &received));
  if (!received.empty()) {
    EXPECT_TRUE(received.starts_with("HTTP/1.1 431 ")) << received;
  }
  Conn small(svc.Addr());
  small.Send(PaddedRequest(12 * 1024));
  EXPECT_EQ(small.Read().status, 200);
}

// A webhook client that half-closes its socket after its request still gets
// its answer, and the event is stored.
TEST(ServerTest, HalfClosedWebhookClientsAreAnsweredAndStored) {
  TestService svc;
  constexpr int kClients = 60;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop moves on while the threads run; each client then has
    // its own id, "half-0" to "half-59".
    answers.push_back(std::async(std::launch::async, [&, i] {
      std::string body = R"({"event":"start","id":"half-)" + std::to_string(i) + R"(","domain":"d.example"})";
      Conn c(svc.Addr());
      c.Send("POST /webhook HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
      // Ends the sending side after the complete body; the receiving side stays open for the
      // answer.
      c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      return c.Read().status;
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].get(), 204);
  }
  // Counts the rows in the file itself, so a 204 without a stored event would show up as fewer
  // than 60.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(svc.DBPath().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM traversals WHERE id LIKE 'half-%'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), kClients);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(ServerTest, AGoneClientAbandonsItsStatements) {
  TestService svc;
  testing::FillForSlowStatistics(svc.DBPath());
  // A read's client that closes, or only half-closes, its sending side is
  // taken for gone: the two cannot be told apart.
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-closed" : "closed");
    std::mutex mu;
    std::vector<std::string> lines;
    SetLogSink([&](std::string_view l) {
      // The sink runs on the server's threads while this thread searches the same vector.
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    {
      Conn c(svc.Addr());
      c.Send("GET /admin/api/stats HTTP/1.1\r\nHost: t\r\n" + kAuth + "\r\n");
      if (half_close) {
        c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        EXPECT_EQ(c.Read().status, 500);
      }
    }  // the client leaves without waiting for the answer
    bool cancelled = false;
    // The statement ends some time after the client has left, so the log is polled, for at most
    // 200 x 25 ms = 5 s.
    for (int i = 0; i < 200 && !cancelled; ++i) {
      std::this_thread::sleep_for(25ms);
      std::lock_guard lock(mu);
      for (const auto& l : lines) cancelled |= l.find("receiver admin: ") != std::string::npos &&
                                               l.find(": context canceled") != std::string::npos;
    }
    // The sink refers to mu and lines, which end with this pass of the loop.
    SetLogSink(nullptr);
    EXPECT_TRUE(cancelled);
  }
  EXPECT_EQ(Do(svc.Addr(), "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace tarnwick::server
