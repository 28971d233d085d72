// Which shared libraries a running service has loaded. Where libssl,
// libcrypto and libmariadb are loaded at their first use, a receiver on
// SQLite without TLS holds none of them until it needs one.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace tarnwick::testing {
namespace {

#if TARNWICK_LAZY_LIBRARIES

// The sonames of those libraries the process has mapped.
std::set<std::string> LoadedOf(pid_t pid) {
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* name : {"libssl.so", "libcrypto.so", "libmariadb.so"}) {
      if (line.find(std::string("/") + name) != std::string::npos) found.insert(name);
    }
  }
  return found;
}

TEST(LibraryLoadingTest, OnSqliteTheCryptoLibraryComesWithTheFirstCredentialsAndTheOthersNever) {
  TempDir dir;
  Receiver r(SQLiteEnv("pw", (dir / "t.db").string()));
  ASSERT_NE(r.Port(), 0);
  auto health = RoundTrip(r.Port(), Request("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(LoadedOf(r.Proc().Pid()), std::set<std::string>{});

  // Credentials are compared through their SHA-256 digests.
  auto refused = RoundTrip(r.Port(), Request("GET", "/admin/api/stats", "", {{"Authorization", BasicAuth("admin", "no")}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto stats = RoundTrip(r.Port(), Request("GET", "/admin/api/stats", "", {{"Authorization", BasicAuth("admin", "pw")}}));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  EXPECT_EQ(LoadedOf(r.Proc().Pid()), std::set<std::string>{"libcrypto.so"});
}

TEST(LibraryLoadingTest, OnMySqlTheConnectorComesAtStartUp) {
  auto dsn = MySQLDatabaseForTest();
  if (!dsn) GTEST_SKIP() << "no MySQL test server";
  Receiver r(MySQLEnv("pw", *dsn));
  ASSERT_NE(r.Port(), 0);
  // The connector needs OpenSSL's libraries itself.
  EXPECT_EQ(LoadedOf(r.Proc().Pid()), (std::set<std::string>{"libcrypto.so", "libmariadb.so", "libssl.so"}));
  auto stats = RoundTrip(r.Port(), Request("GET", "/admin/api/stats", "", {{"Authorization", BasicAuth("admin", "pw")}}));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
}

#endif

}  // namespace
}  // namespace tarnwick::testing
