// The export of the real program: every row of the listing read back by
// Python's csv and json modules on both engines, and flat memory over an
// export far larger than what the service may hold.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "export-admin-pw";

// The script that reads the exports back, beside this file.
const std::filesystem::path kExportCheck = std::filesystem::path(__FILE__).parent_path() / "testing/export_check.py";

Headers adminHeaders() {
  return {{"Authorization", "Basic " + Base64(std::string("admin:") + kPassword)}, {"Connection", "close"}};
}

// The peak resident set size of a process in KiB, or -1.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A complete event whose texts a spreadsheet or a careless CSV writer would mangle.
std::string awkwardEvent(const std::string& id, const std::string& text, int second) {
  return R"({"event":"complete","id":)" + JSONString(id) + R"(,"domain":)" + JSONString(text) +
         R"(,"query_type":"TXT","client_ip":"-1","started_at":"2025-03-04T05:06:)" + (second < 10 ? "0" : "") +
         std::to_string(second) + R"(Z","done_at":"2025-03-04T06:00:00Z","duration_ms":7,"status":"error","error":)" +
         JSONString(text + ", \"again\"") + R"(,"result_count":0,"summary":{"text":)" + JSONString(text) +
         R"(,"list":[1, 2]}})";
}

TEST(ExportTest, PythonsReadersGetTheListingsRowsOnBothEngines) {
  TempDir dir;
  OnEachBackend(kPassword, (dir / "t.db").string() + "?_pragma=synchronous(OFF)",
                [](const std::map<std::string, std::string>& env) {
    Receiver r(env);
    ASSERT_NE(r.Port(), 0);
    // More rows than one read of the export takes, many with equal start times.
    for (int i = 0; i < 620; ++i) {
      std::string id = "plain-" + std::to_string(i);
      std::string event = i % 5 == 0 ? StartEvent(id) : CompleteEvent(id, i);
      ASSERT_EQ(PostStatus(r.Port(), event), 204) << id;
    }
    const std::vector<std::string> awkward = {
        "a,b.example",   "say \"hi\".example", "one\r\ntwo\nthree", "=HYPERLINK(\"x\")", "+1.example",
        "-2.example",    "@SUM(A1)",           "\tx.example",       "\rcr.example",
        "\xE6\x97\xA5\xE6\x9C\xAC.example \xF0\x9F\x99\x82 <b>&amp;",
    };
    for (size_t i = 0; i < awkward.size(); ++i) {
      ASSERT_EQ(PostStatus(r.Port(), awkwardEvent("awkward-" + std::to_string(i), awkward[i], int(i))), 204);
    }
    std::string cmd = "python3 '" + kExportCheck.string() + "' " + std::to_string(r.Port()) + " '" + kPassword +
                      "' '' '&status=error' '&domain=.example&from=2025-03-04T05:06:03Z' '&to=2025-03-04T05:06:07Z'"
                      " '&domain=nothing-matches'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  });
}

TEST(ExportTest, MemoryStaysFlatOverALargeExport) {
  TempDir dir;
  const std::string path = (dir / "t.db").string();
  Receiver r(SQLiteEnv(kPassword, path + "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"));
  ASSERT_NE(r.Port(), 0);
  {
    // 200,000 rows written straight into the database the service has created.
    auto pool = db::OpenSQLitePool(path);
    ASSERT_TRUE(pool) << pool.error().message();
    auto filled = (*pool)->Exec(
        Context::Background(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)\n"
        "INSERT INTO traversals (id, domain, query_type, all_roots, client_ip, started_at, done_at, duration_ms,\n"
        " status, error, result_count, summary, first_seen, last_seen)\n"
        "SELECT printf('bulk-%06d', i), printf('host%d.example', i % 997), 'A', 0, '192.0.2.' || (i % 250),\n"
        " datetime('2025-01-01', '+' || (i / 2) || ' seconds') || '.000000',\n"
        " datetime('2025-01-01', '+' || (i / 2 + 1) || ' seconds') || '.000000', i % 5000, 'complete', NULL,\n"
        " i % 40, '{\"n\":' || i || ',\"note\":\"a, \"\"quoted\"\" note\"}',\n"
        " '2025-06-01 00:00:00.000000', '2025-06-01 00:00:00.000000' FROM n",
        {});
    ASSERT_TRUE(filled) << filled.error().message();
    ASSERT_TRUE((*pool)->Close());
  }
  // Reads a whole export on a connection the service closes at its end.
  auto exportBytes = [&](const std::string& query) -> size_t {
    Conn c(r.Port(), 120s);
    EXPECT_TRUE(c.Send(Request("GET", "/admin/api/export?format=csv" + query, {}, adminHeaders())));
    std::string body;
    EXPECT_TRUE(c.WaitClosed(120s, &body));
    EXPECT_TRUE(body.starts_with("HTTP/1.1 200 OK\r\n")) << body.substr(0, 200);
    EXPECT_TRUE(body.ends_with("\r\n0\r\n\r\n")) << "the export ends with the last chunk";
    return body.size();
  };
  // A small export first, so that the peak includes what any request costs.
  size_t small = exportBytes("&domain=host7.example&to=2025-01-01T02:00:00Z");
  long before = peakKiB(r.Proc().Pid());
  size_t large = exportBytes("");
  long after = peakKiB(r.Proc().Pid());
  ASSERT_GT(before, 0);
  EXPECT_GT(small, 0u);
  EXPECT_GT(large, size_t(25) << 20);
  // The export is far larger than the growth of the peak: it was never held whole.
  // Under AddressSanitizer freed memory waits in quarantine, and the peak
  // says little.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 16 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
#endif
  ReportFigures("export of 200000 rows: " + std::to_string(large >> 20) + " MiB sent; peak RSS " +
                std::to_string(before) + " KiB before, " + std::to_string(after) + " KiB after, VmRSS " +
                std::to_string(r.Proc().RSSKiB()) + " KiB");
}

}  // namespace
}  // namespace tarnwick::testing
