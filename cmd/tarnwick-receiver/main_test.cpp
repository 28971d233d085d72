// The service as a process: configuration, start line, signals, exit status.

#include "cmd/tarnwick-receiver/testing/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::kLogPrefix;
using tarnwick::testing::Process;
using tarnwick::testing::TempDir;

int httpStatus(const std::string& port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  // Connection: close makes the server end the connection after its answer, and the read below
  // relies on that to finish.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string resp;
  boost::system::error_code ec;
  // The read runs until the peer closes, which Asio reports as an end-of-file error; taking it in
  // ec keeps that normal ending from throwing.
  asio::read(s, asio::dynamic_buffer(resp), ec);
  // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 200 OK" the three characters from offset
  // 9 are "200". An empty answer makes substr throw.
  return std::stoi(resp.substr(9, 3));
}

TEST(MainTest, RefusesWithoutPasswordBeforeTouchingTheDisk) {
  TempDir dir;
  // The empty string and the variable left out of the map must end alike, because main's env()
  // turns both into an empty string.
  for (const char* pass : std::array<const char*, 2>{"", nullptr}) {
    std::map<std::string, std::string> env = {{"RECEIVER_SQLITE_PATH", (dir / "sub" / "t.db").string()}};
    if (pass) env["RECEIVER_ADMIN_PASSWORD"] = pass;
    Process p(env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(),
              "Error: RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface\n");
    // The database path lies in a directory that does not exist yet, so its absence afterwards
    // shows that main checked the password before it opened the store.
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
}

TEST(MainTest, StoreOpenFailures) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_prefix;
  };
  const Case cases[] = {
      // MySQL takes precedence over SQLite, and a bad name fails before any network use.
      {{{"RECEIVER_MYSQL_DSN", "user:pw@tcp(127.0.0.1:1)"}, {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}},
       "Error: parse mysql dsn: invalid DSN: missing the slash separating the database name\n"},
      {{{"RECEIVER_MYSQL_DSN", "u:pw@tcp(127.0.0.1:1)/db?timeout=2s"}}, "Error: init mysql schema: "},
      {{{"RECEIVER_SQLITE_PATH", "/proc/no/such/dir/t.db"}}, "Error: create sqlite directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    auto env = c.env;
    env["RECEIVER_ADMIN_PASSWORD"] = "pw";
    Process p(env);
    EXPECT_EQ(p.Wait(), 1);
    // Only the prefix is compared where the rest of the message comes from the database client or
    // the operating system.
    EXPECT_TRUE(p.Stderr().starts_with(c.want_prefix)) << p.Stderr();
    // main logs the start line only after the store is open and the server has started, so a
    // failed open must not leave one.
    EXPECT_EQ(p.Stderr().find("Tarnwick receiver"), std::string::npos);
  }
  // The first case names both databases; a missing t.db shows that a failing MySQL DSN does not
  // fall back to SQLite.
  EXPECT_FALSE(fs::exists(dir / "t.db"));
}

TEST(MainTest, RefusesABadConnectionSettingBeforeTouchingTheDisk) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* value;
    std::string want;
  };
  const std::string connections = "Error: RECEIVER_MAX_CONNECTIONS must be a whole number from 1 to 16777216, not ";
  const std::string memory = "Error: RECEIVER_MAX_HEADER_MEMORY_MB must be a whole number from 1 to 1048576, not ";
  const std::string spin = "Error: RECEIVER_IDLE_SPIN_US must be a whole number from 0 to 1000, not ";
  const Case cases[] = {
      {"RECEIVER_MAX_CONNECTIONS", "0", connections + "\"0\"\n"},
      {"RECEIVER_MAX_CONNECTIONS", "-5", connections + "\"-5\"\n"},
      {"RECEIVER_MAX_CONNECTIONS", "10k", connections + "\"10k\"\n"},
      {"RECEIVER_MAX_CONNECTIONS", "99999999999999999999", connections + "\"99999999999999999999\"\n"},
      {"RECEIVER_MAX_HEADER_MEMORY_MB", "1.5", memory + "\"1.5\"\n"},
      {"RECEIVER_MAX_HEADER_MEMORY_MB", " 64", memory + "\" 64\"\n"},
      {"RECEIVER_IDLE_SPIN_US", "1001", spin + "\"1001\"\n"},
      {"RECEIVER_IDLE_SPIN_US", "-1", spin + "\"-1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Process p({{"RECEIVER_ADMIN_PASSWORD", "pw"}, {"RECEIVER_SQLITE_PATH", (dir / "sub" / "t.db").string()},
               {c.name, c.value}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), c.want);
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
}

TEST(MainTest, RefusesABadRetentionBeforeOpeningTheStore) {
  TempDir dir;
  // 100001 is one past the largest accepted number of days, and the twenty nines do not fit in 64
  // bits. The rest are not plain digits: even "+7" and " 7", which many number parsers accept,
  // must be refused.
  for (const char* days : {"-1", "7d", "1.5", " 7", "+7", "100001", "99999999999999999999"}) {
    SCOPED_TRACE(days);
    Process p({{"RECEIVER_ADMIN_PASSWORD", "pw"},
               {"RECEIVER_RETENTION_DAYS", days},
               {"RECEIVER_SQLITE_PATH", (dir / "sub" / "t.db").string()}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), "Error: RECEIVER_RETENTION_DAYS \"" + std::string(days) +
                              "\" is not a whole number of days from 0 to 100000 (empty or 0 keeps every traversal)\n");
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
}

TEST(MainTest, ServesAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string db = (dir / "data" / "t.db").string();
    // Port 0 lets the system pick a free port, so the test cannot collide with another listener;
    // the real port is read back from the start line. The empty RECEIVER_ADMIN_USER must count as
    // unset, which makes main use "admin".
    Process p({{"RECEIVER_ADDR", "127.0.0.1:0"},
               {"RECEIVER_ADMIN_PASSWORD", "pw"},
               {"RECEIVER_ADMIN_USER", ""},
               {"RECEIVER_SQLITE_PATH", db}});
    auto m = p.WaitForLine(std::regex(kLogPrefix + "Tarnwick receiver " + TARNWICK_VERSION +
                                      R"( listening on 127\.0\.0\.1:(\d+), storing to sqlite )" + db));
    // A match holds the whole line and the one captured group, the port. The assertion stops the
    // test before m[1] is read from a failed match.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(httpStatus(m[1].str(), "/healthz"), 200);
    EXPECT_EQ(httpStatus(m[1].str(), "/admin"), 401);
    EXPECT_TRUE(fs::exists(db));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    // The pattern is tied to the end of the output, so a "Shutdown error" or "Close store error"
    // line after "Shutting down..." would fail it too.
    EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("\n" + kLogPrefix + R"(Shutting down\.\.\.\n$)")))
        << p.Stderr();
    EXPECT_EQ(p.Stderr().find("Warning"), std::string::npos) << "no clear-text warning on loopback";
  }
}

TEST(MainTest, WarnsOnceWhenServingPlainHTTPBeyondLoopback) {
  TempDir dir;
  Process p({{"RECEIVER_ADDR", "0.0.0.0:0"},
             {"RECEIVER_ADMIN_PASSWORD", "pw"},
             {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}});
  auto m = p.WaitForLine(std::regex(kLogPrefix + R"(Warning: serving plain HTTP on 0\.0\.0\.0:(\d+): )"
                                                 R"(the admin password and the ingest token travel in clear text; .*)"));
  ASSERT_EQ(m.size(), 2u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // The start line keeps its form and comes first; the warning follows it once.
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("^" + kLogPrefix + "Tarnwick receiver " + TARNWICK_VERSION +
                                                       " listening on 0\\.0\\.0\\.0:" + m[1].str() +
                                                       ", storing to sqlite [^\n]*\n" + kLogPrefix + "Warning: ")))
      << p.Stderr();
  // The inner search finds the first warning and the outer one starts a character after it, so
  // finding nothing means there is just one.
  EXPECT_EQ(p.Stderr().find("Warning", p.Stderr().find("Warning") + 1), std::string::npos) << p.Stderr();
}

TEST(MainTest, PortInUseExitsWithoutStartLine) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // Binding to port 0 and listening here takes a free port, and the acceptor stays open until the
  // test ends, so the receiver cannot bind the same address.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  TempDir dir;
  Process p({{"RECEIVER_ADDR", addr},
             {"RECEIVER_ADMIN_PASSWORD", "pw"},
             {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Stderr().starts_with("Error: listen " + addr + ": ")) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Tarnwick receiver"), std::string::npos);
}

}  // namespace
