#include "internal/receiver/base/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using std::chrono::microseconds;

// The value of the sample named key (its name and labels as written) in a
// scrape, or -1 when it is absent.
double sample(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + " ")) return std::stod(line.substr(key.size() + 1));
  }
  return -1;
}

// Requests answered on many threads at once reach the series exactly, each
// latency in the bucket of the smallest bound at or above it, and a scrape
// after more requests adds only those.
TEST(MetricsTest, RequestsFromManyThreadsAddUpExactlyAcrossScrapes) {
  if (!kMetricsBuilt) GTEST_SKIP() << "this build has no metrics";
  Metrics m;
  constexpr int kThreads = 40;  // more than there are shards, so some share one
  constexpr int kEach = 2000;
  auto answer = [&](int rounds) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, rounds] {
        for (int i = 0; i < rounds; ++i) {
          m.ObserveRequest("/healthz", 200, microseconds(1000));  // on the 1 ms bound
          m.ObserveRequest("/webhook", 503, microseconds(3000));
          m.ObserveRequest("/no/such/path", 404, microseconds(40'000'000));  // past the last bound
        }
      });
    }
    for (auto& t : threads) t.join();
  };

  answer(kEach);
  std::string first = m.Scrape(std::nullopt);
  const double n = kThreads * kEach;
  struct Case {
    const char* key;
    double value;
  };
  const Case once[] = {
      {R"(tarnwick_http_requests_total{route="/healthz",status_class="2xx"})", n},
      {R"(tarnwick_http_requests_total{route="/webhook",status_class="5xx"})", n},
      {R"(tarnwick_http_requests_total{route="other",status_class="4xx"})", n},
      {R"(tarnwick_http_requests_total{route="/healthz",status_class="4xx"})", 0},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="/healthz",le="0.001"})", n},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="/webhook",le="0.0025"})", 0},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="/webhook",le="0.005"})", n},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="other",le="30"})", 0},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="other",le="+Inf"})", n},
      {R"(tarnwick_http_request_duration_seconds_count{route="/webhook"})", n},
  };
  for (const auto& c : once) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sample(first, c.key), c.value);
  }
  EXPECT_NEAR(sample(first, R"(tarnwick_http_request_duration_seconds_sum{route="/webhook"})"), n * 0.003, 1e-6);

  // A scrape with nothing new changes nothing; one after more requests adds them.
  EXPECT_EQ(sample(m.Scrape(std::nullopt), once[0].key), n);
  answer(kEach / 2);
  std::string second = m.Scrape(std::nullopt);
  EXPECT_EQ(sample(second, once[0].key), n * 1.5);
  EXPECT_EQ(sample(second, R"(tarnwick_http_request_duration_seconds_bucket{route="/healthz",le="0.001"})"), n * 1.5);
  EXPECT_EQ(sample(second, R"(tarnwick_http_request_duration_seconds_count{route="other"})"), n * 1.5);
  EXPECT_NEAR(sample(second, R"(tarnwick_http_request_duration_seconds_sum{route="other"})"), n * 1.5 * 40, 1e-3);
}

}  // namespace
}  // namespace tarnwick
