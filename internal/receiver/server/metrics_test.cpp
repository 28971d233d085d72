#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tarnwick::server {
namespace {

using testing::BasicAuth;
using testing::Conn;
using testing::Do;
using testing::TestService;

const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);
const std::string kRealm = "Basic realm=\"Tarnwick receiver admin\", charset=\"UTF-8\"";

using Samples = std::map<std::string, double>;

#ifdef _WIN32

// The samples of an exposition text, keyed as the Python parser prints them.
// Under Wine the test cannot run the host's Python and read its output, so
// the Windows build reads the sample lines itself; the Linux build checks the
// same serializer's text against the client library's parser.
Samples parse(const std::string& text) {
  Samples out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank; a label value may contain blanks itself, so the first one
    // would not do.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    std::string key = line.substr(0, space);
    // The Python script prints braces even without labels, so "x 3" must be stored under "x{}" for
    // the shared lookups to find it.
    if (key.find('{') == std::string::npos) key += "{}";
    out[key] = std::stod(line.substr(space + 1));
  }
  return out;
}

bool parserMissing() { return false; }

#else

// Reads the exposition text with the Prometheus client library's own parser
// and prints one line per sample: name{labels, sorted} value.
constexpr const char* kParser = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

// Debian's Python, which python3-prometheus-client installs into.
constexpr const char* kPython = "/usr/bin/python3";

// Whether Python with prometheus_client is there; in CI its absence fails.
bool parserMissing() {
  const std::string probe = std::string(kPython) + " -c 'import prometheus_client.parser' >/dev/null 2>&1";
  // Zero means that the interpreter started and the import worked; a missing interpreter and a
  // missing module both end up below.
  if (std::system(probe.c_str()) == 0) return false;
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
    ADD_FAILURE() << "python3-prometheus-client is missing in CI (scripts/install-deps.sh test)";
  }
  // Still true after the CI failure, so the caller skips the rest, while the failure already
  // recorded keeps the test failed.
  return true;
}

// The samples of an exposition text; a text the parser refuses fails the test.
Samples parse(const std::string& text) {
  auto dir = testing::MakeTempDir();
  const auto exposition = dir / "metrics.txt";
  const auto script = dir / "parse.py";
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Python opens them.
  std::ofstream(exposition) << text;
  std::ofstream(script) << kParser;
  Samples out;
  std::string cmd = std::string(kPython) + " '" + script.string() + "' '" + exposition.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::string printed;
  char buf[4096];
  // Reads until the pipe ends, so the script can finish writing before pclose waits for it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) printed.append(buf, n);
  // A Python exception makes the exit status non-zero, which is how a text the parser rejects
  // becomes a test failure.
  EXPECT_EQ(pclose(p), 0) << "the parser refused the text:\n" << text;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  std::filesystem::remove_all(dir);
  return out;
}

#endif

// Uses the admin login, which works whether or not the service has a metrics token. A wrong status
// is recorded but does not stop the parsing of the body.
Samples scrape(const std::string& addr) {
  auto r = Do(addr, "GET", "/metrics", kAuth, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kMetricsContentType);
  return parse(r.body);
}

// A missing sample records a failure and gives -1, so the caller can carry on and report its other
// mismatches too.
double at(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  return it->second;
}

TEST(MetricsTest, AccessByBearerTokenOrAdminCredentials) {
  if (!kMetricsBuilt) GTEST_SKIP() << "this build has no metrics";
  testing::ServiceOptions opt;
  opt.metrics_token = "scrape-tok";
  TestService svc(opt);
  TestService open_svc;  // no metrics token configured
  struct Case {
    std::string name;
    const TestService* svc;
    std::string method, target, headers;
    int status;
    std::string header, value;  // one header the answer must carry
  };
  // The wrong token "scrape" is the beginning of the right one, so comparing only a prefix would
  // show up here. The empty bearer goes to the service with no token configured, where it must not
  // count as a match for the unset token. The unclean path is sent without credentials and must
  // get its redirect, not a 401.
  const Case cases[] = {
      {"no credentials", &svc, "GET", "/metrics", "", 401, "WWW-Authenticate", kRealm},
      {"bearer token", &svc, "GET", "/metrics", "Authorization: Bearer scrape-tok\r\n", 200, "Content-Type",
       std::string(kMetricsContentType)},
      {"wrong bearer token", &svc, "GET", "/metrics", "Authorization: Bearer scrape\r\n", 401, "WWW-Authenticate",
       kRealm},
      {"admin credentials", &svc, "GET", "/metrics", kAuth, 200, "Content-Type", std::string(kMetricsContentType)},
      {"bearer without a configured token", &open_svc, "GET", "/metrics", "Authorization: Bearer \r\n", 401,
       "WWW-Authenticate", kRealm},
      {"admin credentials, no token configured", &open_svc, "GET", "/metrics", kAuth, 200, "Content-Type",
       std::string(kMetricsContentType)},
      {"post", &svc, "POST", "/metrics", kAuth, 405, "Allow", "GET, HEAD"},
      {"subtree", &svc, "GET", "/metrics/", kAuth, 404, "Content-Type", "text/plain; charset=utf-8"},
      {"unclean path before auth", &svc, "GET", "/admin/../metrics", "", 301, "Location", "/metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.svc->Addr(), c.method, c.target, c.headers, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header(c.header), c.value);
    if (c.status == 200) {
      EXPECT_NE(r.body.find("# TYPE tarnwick_http_requests_total counter"), std::string::npos);
    }
  }
  // HEAD must give the same 200 as GET with the bearer token, but an empty body.
  Conn head(svc.Addr());
  auto r = head.Request("HEAD", "/metrics", "Authorization: Bearer scrape-tok\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST(MetricsTest, CountsRequestsEventsAndFailuresWithBoundedLabels) {
  if (!kMetricsBuilt) GTEST_SKIP() << "this build has no metrics";
  if (parserMissing()) GTEST_SKIP() << "python3 with prometheus_client is not installed";
  // The second journal lets the I/O threads record events themselves: each
  // is still counted once.
  for (std::string options : {"", "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"}) {
    SCOPED_TRACE(options.empty() ? "default journal" : options);
    testing::ServiceOptions opt;
    opt.token = "ingest-tok";
    opt.sqlite_options = options;
    TestService svc(opt);
    const std::string bearer = "Authorization: Bearer ingest-tok\r\n";
    const Samples before = scrape(svc.Addr());

    const std::string big = R"({"event":"start","id":"big"})" + std::string(1 << 20, ' ');
    struct Post {
      std::string headers, body;
      int status;
    };
    const Post posts[] = {
        {bearer, R"({"event":"start","id":"m-1","domain":"secret-domain.example"})", 204},
        {bearer, R"({"event":"complete","id":"m-1","domain":"secret-domain.example"})", 204},
        {bearer, R"({"event":"start","id":"m-2","started_at":"yesterday"})", 400},
        {bearer, R"({"event":)", 400},
        {bearer, R"({"event":"bogus","id":"m-3"})", 400},
        {"", R"({"event":"start","id":"m-4"})", 401},
        {bearer, big, 413},
    };
    for (const auto& p : posts) {
      SCOPED_TRACE(p.body.substr(0, 60));
      EXPECT_EQ(Do(svc.Addr(), "POST", "/webhook", p.headers, p.body).status, p.status);
    }
    EXPECT_EQ(Do(svc.Addr(), "GET", "/admin/api/stats", kAuth, "").status, 200);
    EXPECT_EQ(Do(svc.Addr(), "GET", "/no/such/path", "", "").status, 404);
    ASSERT_TRUE(svc.Store().Close());
    EXPECT_EQ(Do(svc.Addr(), "GET", "/readyz", "", "").status, 503);
    EXPECT_EQ(Do(svc.Addr(), "GET", "/admin/api/stats", kAuth, "").status, 500);
    const Samples after = scrape(svc.Addr());

    auto grew = [&](const std::string& key) { return at(after, key) - (before.contains(key) ? at(before, key) : 0); };
    const std::pair<std::string, double> deltas[] = {
        {R"(tarnwick_webhook_events_total{event="start",outcome="stored"})", 1},
        {R"(tarnwick_webhook_events_total{event="complete",outcome="stored"})", 1},
        {R"(tarnwick_webhook_events_total{event="start",outcome="invalid"})", 1},
        {R"(tarnwick_webhook_events_total{event="other",outcome="invalid"})", 2},
        {R"(tarnwick_webhook_events_total{event="other",outcome="unauthorised"})", 1},
        {R"(tarnwick_webhook_events_total{event="other",outcome="too_large"})", 1},
        {R"(tarnwick_http_requests_total{route="/webhook",status_class="2xx"})", 2},
        {R"(tarnwick_http_requests_total{route="/webhook",status_class="4xx"})", 5},
        {R"(tarnwick_http_requests_total{route="/admin/api/stats",status_class="2xx"})", 1},
        {R"(tarnwick_http_requests_total{route="/admin/api/stats",status_class="5xx"})", 1},
        {R"(tarnwick_http_requests_total{route="/readyz",status_class="5xx"})", 1},
        {R"(tarnwick_http_requests_total{route="other",status_class="4xx"})", 1},
        {R"(tarnwick_http_request_duration_seconds_count{route="/webhook"})", 7},
        {R"(tarnwick_store_failures_total{operation="ping"})", 1},
        {R"(tarnwick_store_failures_total{operation="totals"})", 1},
        {R"(tarnwick_store_failures_total{operation="record_start"})", 0},
        {R"(tarnwick_store_rows_written_total{})", 2},
        {R"(tarnwick_sqlite_write_batch_size_sum{})", 2},
    };
    for (const auto& [key, delta] : deltas) {
      SCOPED_TRACE(key);
      EXPECT_EQ(grew(key), delta);
    }
    EXPECT_EQ(at(after, R"(tarnwick_build_info{version="v-test"})"), 1);
    EXPECT_GT(at(after, R"(tarnwick_database_size_bytes{})"), 0);
    EXPECT_GT(at(after, R"(process_resident_memory_bytes{})"), 0);
    EXPECT_GT(at(after, R"(process_open_fds{})"), 0);
    EXPECT_GT(at(after, R"(process_start_time_seconds{})"), 1.6e9);
    EXPECT_GE(at(after, R"(process_cpu_seconds_total{})"), at(before, R"(process_cpu_seconds_total{})"));

    for (const auto& [key, value] : after) {
      // No posted text becomes a label, and counters only go up.
      EXPECT_EQ(key.find("secret-domain"), std::string::npos) << key;
      EXPECT_EQ(key.find("bogus"), std::string::npos) << key;
      if (key.find("_total{") != std::string::npos || key.find("_count{") != std::string::npos ||
          key.find("_bucket{") != std::string::npos) {
        EXPECT_GE(value, before.contains(key) ? before.at(key) : 0) << key;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
