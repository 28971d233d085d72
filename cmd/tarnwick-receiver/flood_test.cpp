// The service under a flood of connections that each hold a large unfinished
// header block: memory stays bounded and the health check keeps answering.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 3000;
constexpr int kSenders = 6;
constexpr size_t kUnfinishedHeader = 1000 * 1000;
constexpr long kRSSLimitKiB = 300 * 1024;

// Lets this process and the service it starts hold every flood connection.
void raiseDescriptorLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(FloodTest, UnfinishedHeadersKeepMemoryBoundedAndHealthAnswering) {
  raiseDescriptorLimit();
  TempDir dir;
  Receiver r({{"RECEIVER_ADDR", "127.0.0.1:0"},
              {"RECEIVER_ADMIN_PASSWORD", "flood-admin-pw"},
              {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}});
  ASSERT_NE(r.Port(), 0);
  const int port = r.Port();
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(kUnfinishedHeader, 'a');

  // The flood: every connection sends its unfinished block and stays open.
  std::vector<std::unique_ptr<Conn>> conns(kConnections);
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < kConnections; i += kSenders) {
        conns[i] = std::make_unique<Conn>(port, 20s);
        if (conns[i]->Ok()) conns[i]->Send(head);
      }
      --senders_left;
    });
  }

  // Meanwhile the health check answers, and resident memory is sampled.
  long peak_kib = 0;
  int checks = 0;
  std::vector<double> latencies_ms;
  do {
    auto start = Clock::now();
    auto resp = RoundTrip(port, Request("GET", "/healthz"), false, 20s);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(resp.has_value()) << "no answer to check " << checks;
    EXPECT_EQ(resp->status, 200);
    peak_kib = std::max(peak_kib, r.Proc().RSSKiB());
    ++checks;
    std::this_thread::sleep_for(50ms);
  } while (senders_left > 0);
  for (auto& t : senders) t.join();
  peak_kib = std::max(peak_kib, r.Proc().RSSKiB());
  conns.clear();

  auto after = RoundTrip(port, Request("GET", "/healthz"), false, 20s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  // Under AddressSanitizer the allocator keeps freed memory in quarantine and
  // adds its own records: VmRSS says little there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_kib, kRSSLimitKiB);
  EXPECT_LT(r.Proc().RSSKiB(), kRSSLimitKiB);
#endif
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf("flood of %d x %zu header bytes: %d health checks, median %.1f ms, max %.1f ms, peak RSS %ld KiB\n",
              kConnections, kUnfinishedHeader, checks, latencies_ms[latencies_ms.size() / 2], latencies_ms.back(),
              peak_kib);
}

}  // namespace
}  // namespace tarnwick::testing
