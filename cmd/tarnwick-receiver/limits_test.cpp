// The service against clients that are slow, idle or send too much: others
// are still served, the slow are cut at the header time-out, oversized
// requests are answered and memory stays bounded.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <memory>
#include <regex>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "limits-admin-pw";
constexpr size_t kMiB = 1 << 20;

std::map<std::string, std::string> env(const TempDir& dir) {
  return {{"RECEIVER_ADDR", "127.0.0.1:0"},
          {"RECEIVER_ADMIN_PASSWORD", kPassword},
          {"RECEIVER_SQLITE_PATH", (dir / "t.db").string() + "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"}};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A client connection and the moments it was opened and seen closed.
struct Client {
  std::unique_ptr<Conn> conn;
  Clock::time_point opened;
  std::optional<Clock::time_point> closed;
  std::string received;
};

TEST(LimitsTest, SlowAndIdleClientsDoNotStopOthersAndAreCutAtTheHeaderTimeout) {
  TempDir dir;
  Receiver r(env(dir));
  ASSERT_NE(r.Port(), 0);
  int port = r.Port();
  long rss_before = r.Proc().RSSKiB();

  // Silent: connect and send nothing. Slow: a header trickling in a byte at a
  // time. Idle: one request served, then the connection kept alive unused.
  std::vector<Client> silent(150), slow(150), idle(100);
  for (auto* group : {&silent, &slow, &idle}) {
    for (auto& c : *group) {
      c.opened = Clock::now();
      c.conn = std::make_unique<Conn>(port, 5s);
      ASSERT_TRUE(c.conn->Ok()) << c.conn->Err();
    }
  }
  for (auto& c : slow) ASSERT_TRUE(c.conn->Send("POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  for (auto& c : idle) {
    ASSERT_TRUE(c.conn->Send(Request("GET", "/healthz")));
    auto resp = c.conn->Read();
    ASSERT_TRUE(resp.has_value()) << c.conn->Err();
    EXPECT_EQ(resp->status, 200);
  }

  // Others are served while all of them are open.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(PostStatus(port, CompleteEvent("busy-" + std::to_string(i), i)), 204);
    auto health = RoundTrip(port, Request("GET", "/healthz"));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
  }
  auto served = Clock::now();
  long rss_open = r.Proc().RSSKiB();
  for (auto* group : {&silent, &slow}) {
    for (auto& c : *group) EXPECT_TRUE(c.conn->Quiet()) << "closed before the header time-out";
  }
  EXPECT_LT(seconds(served - silent.front().opened), 9.0) << "others were served only once the slow were cut";

  // Watch until every silent and slow client is cut; the slow keep sending.
  auto last_trickle = Clock::now();
  auto deadline = silent.front().opened + 16s;
  auto pending = [&] {
    size_t n = 0;
    for (auto* group : {&silent, &slow}) {
      for (auto& c : *group) n += !c.closed;
    }
    return n;
  };
  while (pending() > 0 && Clock::now() < deadline) {
    if (Clock::now() - last_trickle >= 1s) {
      for (auto& c : slow) {
        if (!c.closed) c.conn->Send("a");
      }
      last_trickle = Clock::now();
    }
    for (auto* group : {&silent, &slow}) {
      for (auto& c : *group) {
        if (!c.closed && !c.conn->Quiet() && c.conn->WaitClosed(0ms, &c.received)) c.closed = Clock::now();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  double first = 1e9, last = 0;
  for (auto* group : {&silent, &slow}) {
    for (auto& c : *group) {
      ASSERT_TRUE(c.closed.has_value()) << "a client without a whole header was never cut";
      EXPECT_EQ(c.received, "") << "a cut client got an answer";
      first = std::min(first, seconds(*c.closed - c.opened));
      last = std::max(last, seconds(*c.closed - c.opened));
    }
  }
  EXPECT_GE(first, 9.5);
  EXPECT_LE(last, 13.0);

  // The idle kept-alive connections outlive the header time-out and still serve.
  for (auto& c : idle) EXPECT_TRUE(c.conn->Quiet());
  ASSERT_TRUE(idle.front().conn->Send(Request("GET", "/healthz")));
  auto again = idle.front().conn->Read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  idle.clear();
  std::this_thread::sleep_for(300ms);
  long rss_after = r.Proc().RSSKiB();

  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
  ReportFigures("slow clients: 150 silent and 150 slow cut after " + std::to_string(first) + " to " + std::to_string(last) +
         " s; 100 idle kept; VmRSS before " + std::to_string(rss_before) + " KiB, with 400 open " +
         std::to_string(rss_open) + " KiB, after " + std::to_string(rss_after) + " KiB");
}

struct Oversized {
  std::string name;
  std::function<std::string()> request;
  int want_status;
  std::string want_body_prefix;
};

std::string headers(size_t count, size_t value_size) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-Pad-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

std::string getWith(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string chunked(size_t chunks, size_t chunk_size) {
  std::string out = "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
  for (size_t i = 0; i < chunks; ++i) out += size_line + std::string(chunk_size, ' ') + "\r\n";
  return out + "0\r\n\r\n";
}

// A complete event padded with blanks to exactly n bytes.
std::string paddedEvent(size_t n) {
  std::string e = CompleteEvent("padded", 1);
  return e + std::string(n - e.size(), ' ');
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deepEvent(size_t depth) {
  return R"({"event":"complete","id":"deep","domain":"deep.example","summary":)" + nested(depth) + "}";
}

TEST(LimitsTest, OversizedInputsAreAnsweredAndMemoryStaysBounded) {
  const std::string auth = "Authorization: " + BasicAuth("admin", kPassword) + "\r\n";
  const std::string k431 = "431 Request Header Fields Too Large";
  const std::string k413 = "{\"error\":\"body exceeds 1048576 bytes\"}\n";
  const std::vector<Oversized> cases = {
      {"header block of 1.1 MiB in 1 KiB lines", [] { return getWith("/healthz", headers(1100, 1024)); }, 431, k431},
      {"one header of 1 MiB + 8 KiB", [] { return getWith("/healthz", headers(1, kMiB + 8192)); }, 431, k431},
      {"one header of 200 KiB", [] { return getWith("/healthz", headers(1, 200 * 1024)); }, 200, "{\"status\":\"ok\""},
      {"100,000 tiny headers",
       [] {
         std::string h;
         for (int i = 0; i < 100000; ++i) h += "a: b\r\n";
         return getWith("/healthz", h);
       },
       200, "{\"status\":\"ok\""},
      {"request target of 1 MiB + 8 KiB", [] { return getWith("/healthz?pad=" + std::string(kMiB + 8192, 'q'), ""); },
       431, k431},
      {"path of 600 KiB", [] { return getWith("/" + std::string(600 * 1024, 'p'), ""); }, 404,
       "404 page not found\n"},
      {"admin status filter of 600 KiB",
       [&] { return getWith("/admin/api/traversals?status=" + std::string(600 * 1024, 'd'), auth); }, 200,
       "{\"items\":[],\"total\":0}\n"},
      {"admin domain filter of 600 KiB",
       [&] { return getWith("/admin/api/traversals?domain=" + std::string(600 * 1024, 'd'), auth); }, 200,
       "{\"items\":[],\"total\":0}\n"},
      {"body of 1 MiB + 1 byte", [] { return Post(std::string(kMiB + 1, ' ')); }, 413, k413},
      {"64 MiB body declared, 8 MiB sent",
       [] {
         return "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n" +
                std::string(8 * kMiB, ' ');
       },
       413, k413},
      {"chunked body of 1.5 MiB", [] { return chunked(3, 512 * 1024); }, 413, k413},
      {"body of exactly 1 MiB", [] { return Post(paddedEvent(kMiB)); }, 204, ""},
      {"1 MiB of opening brackets", [] { return Post(std::string(kMiB, '[')); }, 400, "{\"error\":\"invalid JSON: "},
      {"summary nested 100,000 deep", [] { return Post(deepEvent(100000)); }, 400, "{\"error\":\"invalid "},
      {"summary nested 5,000 deep", [] { return Post(deepEvent(5000)); }, 204, ""},
  };

  TempDir dir;
  auto e = env(dir);
  // One malloc arena, so that VmRSS follows the memory in use rather than the
  // free lists of many threads' arenas.
  e["MALLOC_ARENA_MAX"] = "1";
  Receiver r(e);
  ASSERT_NE(r.Port(), 0);
  std::vector<long> rss = {r.Proc().RSSKiB()};
  size_t sent_per_round = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sent_per_round = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string req = c.request();
      sent_per_round += req.size();
      Conn conn(r.Port(), 20s);
      ASSERT_TRUE(conn.Ok()) << conn.Err();
      conn.Send(req);
      auto resp = conn.Read();
      ASSERT_TRUE(resp.has_value()) << "no answer: " << conn.Err();
      EXPECT_EQ(resp->status, c.want_status);
      EXPECT_TRUE(resp->body.starts_with(c.want_body_prefix)) << resp->body.substr(0, 200);
    }
    // The deep summary reads back whole.
    auto deep = RoundTrip(r.Port(), getWith("/admin/api/traversals?domain=deep.example", auth));
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->status, 200);
    EXPECT_NE(deep->body.find("\"summary\":" + nested(5000) + ","), std::string::npos);
    rss.push_back(r.Proc().RSSKiB());
  }
  EXPECT_TRUE(r.Proc().Running());
  // Rounds after the first two reuse what those took (caches of the store
  // included); were the inputs kept, each of the six later rounds would add
  // about what it sent. Under AddressSanitizer the allocator's own records
  // grow, and VmRSS says little.
#ifndef __SANITIZE_ADDRESS__
  long growth = rss.back() - rss[2];
  EXPECT_LT(growth, static_cast<long>(sent_per_round / 1024))
      << "VmRSS grew by " << growth << " KiB over rounds that sent " << sent_per_round / 1024 << " KiB each";
#endif
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
  std::string figures = "oversized inputs: " + std::to_string(sent_per_round / 1024) + " KiB sent per round; VmRSS";
  for (long v : rss) figures += " " + std::to_string(v);
  ReportFigures(figures + " KiB (start, after each of 8 rounds)");
}

TEST(LimitsTest, AtTheConnectionLimitTheOldestWaitingConnectionMakesRoom) {
  constexpr int kLimit = 8;
  TempDir dir;
  auto e = env(dir);
  e["RECEIVER_MAX_CONNECTIONS"] = std::to_string(kLimit);
  Receiver r(e);
  ASSERT_NE(r.Port(), 0);

  // The limit filled, oldest first, with one idle connection and the rest
  // part-way through their request heads.
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < kLimit; ++i) {
    waiting.push_back(std::make_unique<Conn>(r.Port(), 10s));
    ASSERT_TRUE(waiting.back()->Ok()) << waiting.back()->Err();
    if (i > 0) {
      ASSERT_TRUE(waiting.back()->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: a"));
    }
  }

  // Each new connection is served, and each closes the oldest waiting one in
  // turn (the new ones stay open, so none of them frees a place instead).
  std::vector<std::unique_ptr<Conn>> fresh;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("new connection " + std::to_string(i));
    fresh.push_back(std::make_unique<Conn>(r.Port(), 10s));
    ASSERT_TRUE(fresh.back()->Send(Request("GET", "/healthz")));
    auto resp = fresh.back()->Read();
    ASSERT_TRUE(resp.has_value()) << fresh.back()->Err();
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(waiting[i]->WaitClosed(5000ms)) << "the oldest waiting connection is still open";
  }
  for (int i = 3; i < kLimit; ++i) EXPECT_TRUE(waiting[i]->Quiet()) << "connection " << i;
  EXPECT_FALSE(r.Proc()
                   .WaitForLine(std::regex(kLogPrefix + "receiver server: " + std::to_string(kLimit) +
                                           " connections open \\(RECEIVER_MAX_CONNECTIONS\\).*"))
                   .empty());
  // The newest waiting connection finishes its request as usual.
  ASSERT_TRUE(waiting.back()->Send("\r\n\r\n"));
  auto last = waiting.back()->Read();
  ASSERT_TRUE(last.has_value()) << waiting.back()->Err();
  EXPECT_EQ(last->status, 200);
}

TEST(LimitsTest, AtTheConnectionLimitWithEveryRequestUnderWayANewConnectionIsRefused) {
  constexpr int kLimit = 4;
  TempDir dir;
  auto e = env(dir);
  e["RECEIVER_MAX_CONNECTIONS"] = std::to_string(kLimit);
  Receiver r(e);
  ASSERT_NE(r.Port(), 0);

  // Every connection is busy reading a webhook body that has not all come;
  // the interim answer shows that its head has been read.
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < kLimit; ++i) {
    busy.push_back(std::make_unique<Conn>(r.Port(), 10s));
    ASSERT_TRUE(busy.back()->Send("POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
                                  "Expect: 100-continue\r\n\r\n{"));
    ASSERT_TRUE(busy.back()->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 5000ms)) << busy.back()->Err();
  }

  Conn refused(r.Port(), 10s);
  ASSERT_TRUE(refused.Ok()) << refused.Err();
  std::string received;
  EXPECT_TRUE(refused.WaitClosed(5000ms, &received));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << received;
  for (auto& c : busy) EXPECT_TRUE(c->Quiet());

  // Once one of them ends, a new connection is served again.
  busy.front()->Close();
  std::optional<HttpResponse> resp;
  for (auto deadline = Clock::now() + 5s; (!resp || resp->status == 503) && Clock::now() < deadline;) {
    resp = RoundTrip(r.Port(), Request("GET", "/healthz"), false, 1s);
  }
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
}

TEST(LimitsTest, TheHeaderMemorySettingBoundsWhatUnfinishedHeadsHold) {
  TempDir dir;
  auto e = env(dir);
  e["RECEIVER_MAX_HEADER_MEMORY_MB"] = "1";
  Receiver r(e);
  ASSERT_NE(r.Port(), 0);

  // 520 KiB of unfinished head fits in the 1 MiB (its buffer grows to 1 MiB),
  // two of them do not: one is refused at once, or both when they grow side
  // by side on two I/O threads. One left unfinished meanwhile is served once
  // it ends.
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(520 * 1024, 'a');
  Conn conns[2] = {Conn(r.Port(), 10s), Conn(r.Port(), 10s)};
  for (auto& c : conns) c.Send(head);
  bool answered[2] = {false, false};
  for (auto deadline = Clock::now() + 10s; !answered[0] && !answered[1] && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 2; ++i) answered[i] = !conns[i].Quiet();
  }
  ASSERT_TRUE(answered[0] || answered[1]) << "neither unfinished head was answered";
  for (int i = 0; i < 2; ++i) {
    if (!answered[i]) continue;
    auto refusal = conns[i].Read();
    ASSERT_TRUE(refusal.has_value()) << conns[i].Err();
    EXPECT_EQ(refusal->status, 431);
  }
  for (int i = 0; i < 2; ++i) {
    if (answered[i] || !conns[i].Send("\r\n\r\n")) continue;  // refused meanwhile: the first loop's case
    auto served = conns[i].Read();
    ASSERT_TRUE(served.has_value()) << conns[i].Err();
    EXPECT_TRUE(served->status == 200 || served->status == 431) << served->status;
  }

  // What the refused and served heads held is given back (a refused
  // connection's, just after its answer): one alone fits.
  int status = 0;
  for (int attempt = 0; attempt < 3 && status != 200; ++attempt) {
    std::this_thread::sleep_for(50ms);
    Conn alone(r.Port(), 10s);
    ASSERT_TRUE(alone.Send(head + "\r\n\r\n")) << alone.Err();
    auto resp = alone.Read();
    ASSERT_TRUE(resp.has_value()) << alone.Err();
    status = resp->status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
