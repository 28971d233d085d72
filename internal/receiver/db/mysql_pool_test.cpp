/*
 * Exercises the MySQL pool against a live test server, and against local sockets for servers that
 * cannot be reached. The fixture gets a data source name for a fresh database and opens a pool on
 * it; tests that need other options or a second session open further pools from the same name.
 * Several tests rely on the pool reusing its most recently used idle connection, which makes
 * session state and connection ids predictable for a single caller. Tests that stop or restart the
 * server depend on environment variables and skip themselves without them.
 */
#include "internal/receiver/db/mysql_pool.hpp"

#include "internal/receiver/db/mysql_testing.hpp"
#include "internal/receiver/db/pool_testing.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh database on the test server, or a skip (a failure under CI=true)
// when no server is configured.
class MySQLPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshMySQLDatabaseOrSkip(dsn_);
    // A skip or fatal failure inside the helper returns only from the helper, so the empty name
    // has to be checked here before it is used to open a pool.
    if (dsn_.empty()) return;
    pool_ = open(dsn_);
  }

  // Returns null after recording a failure, so callers check the pool before using it. EXPECT is
  // used because the fatal ASSERT macros need a function returning void.
  std::unique_ptr<Pool> open(const std::string& dsn) {
    auto cfg = ParseMySQLDSN(dsn);
    EXPECT_TRUE(cfg.has_value()) << dsn;
    if (!cfg) return nullptr;
    auto pool = OpenMySQLPool(*cfg);
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return pool ? std::move(*pool) : nullptr;
  }

  // The data source name with extra options appended.
  std::string with(std::string_view options) const {
    // Starts the option list with "?" or extends an existing one with "&".
    return dsn_ + (dsn_.find('?') == std::string::npos ? "?" : "&") + std::string(options);
  }

  // The ASSERT ends only this helper; a test that calls it carries on after the failure.
  static void exec(Pool& pool, std::string_view sql, std::vector<Value> args = {}) {
    auto r = pool.Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // The first column of the first row as text ("NULL" for NULL).
  static std::string scalar(Pool& pool, std::string_view sql, const Context& ctx = Context::Background()) {
    // Distinguishes a callback that stored nothing from a row holding an empty text.
    std::string out = "<no row>";
    auto r = QueryRow(pool, ctx, sql, {}, [&](const Row& row) -> Result<void> {
      auto v = row.NullText(0);
      if (!v) return v.error();
      out = v->value_or("NULL");
      return {};
    });
    // Failures come back as text starting with "error", a prefix that callers comparing ids must
    // check for, since two results could differ merely by being errors.
    if (!r) return "error: " + r.error().message();
    return out;
  }

  std::string dsn_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(MySQLPoolTest, RoundTripsNullIntegerTextAndDatetime) {
  exec(*pool_,
       "CREATE TABLE t (id INT PRIMARY KEY, n BIGINT NULL, s TEXT NULL, d DATETIME(6) NULL, b LONGTEXT NULL)");
  const std::string big(200000, 'x');
  struct Case {
    int id;
    Value n, s, d, b;
  };
  // The first row is NULL throughout while the second has an empty string, so mixing up the two
  // shows. The integers are both ends of the 64-bit range, and the quotes and backslash would
  // expose faulty escaping.
  const std::vector<Case> cases = {
      {1, Null(), Null(), Null(), Null()},
      {2, int64_t{INT64_MIN}, std::string(""), std::string("2024-02-29 23:59:59.000001"), big},
      {3, int64_t{INT64_MAX}, std::string("grüße \"quoted\" 'single' \\ ✓"), std::string("0001-01-01 00:00:00"),
       std::string("short")},
  };
  for (const auto& c : cases) {
    std::vector<Value> args = {int64_t{c.id}, c.n, c.s, c.d, c.b};
    exec(*pool_, "INSERT INTO t (id, n, s, d, b) VALUES (?, ?, ?, ?, ?)", args);
  }

  struct Got {
    std::optional<int64_t> n;
    std::optional<std::string> s, d, b;
  };
  std::vector<Got> got;
  // Ordering by id makes the index in got match the index in cases.
  auto r = pool_->Query(Context::Background(), "SELECT n, s, d, b FROM t ORDER BY id", {},
                        [&](const Row& row) -> Result<void> {
                          EXPECT_EQ(row.Columns(), 4);
                          Got g;
                          auto n = row.NullInt(0);
                          auto s = row.NullText(1);
                          auto d = row.NullText(2);
                          auto b = row.NullText(3);
                          if (!n) return n.error();
                          if (!s) return s.error();
                          if (!d) return d.error();
                          if (!b) return b.error();
                          // Copies the values out, so the checks after the query do not depend on
                          // the row.
                          got.push_back({*n, *s, *d, *b});
                          return {};
                        });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].n, std::nullopt);
  EXPECT_EQ(got[0].s, std::nullopt);
  EXPECT_EQ(got[0].d, std::nullopt);
  EXPECT_EQ(got[1].n, INT64_MIN);
  EXPECT_EQ(got[1].s, "");
  EXPECT_EQ(got[1].d, "2024-02-29 23:59:59.000001");
  EXPECT_EQ(got[1].b, big);
  EXPECT_EQ(got[2].n, INT64_MAX);
  EXPECT_EQ(got[2].s, "grüße \"quoted\" 'single' \\ ✓");
  // Sent without a fraction, but a DATETIME(6) column reads back with six digits.
  EXPECT_EQ(got[2].d, "0001-01-01 00:00:00.000000");
  EXPECT_EQ(got[2].b, "short");
}

TEST_F(MySQLPoolTest, ReadsIntegersFromNumericAndTextColumns) {
  struct Case {
    std::string sql;
    std::optional<int64_t> want;  // nullopt: not an integer
  };
  // SUM of integers yields a DECIMAL, and CAST gives -7.000; both are whole numbers and read as
  // integers. A real fraction such as 1.5 must be refused, not rounded.
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'mysql'", 1},
      {"SELECT SUM(x) FROM (SELECT 2 AS x UNION ALL SELECT 3) AS u", 5},
      {"SELECT CAST(-7 AS DECIMAL(10,3))", -7},
      {"SELECT '42'", 42},
      {"SELECT 1.5", std::nullopt},
      {"SELECT 'abc'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The outer optional tells whether the callback ran at all, the inner Result whether the
    // column could be read as an integer.
    std::optional<Result<int64_t>> got;
    auto r = QueryRow(*pool_, Context::Background(), c.sql, {}, [&](const Row& row) -> Result<void> {
      got = row.Int(0);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(got.has_value());
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << got->error().message();
      EXPECT_EQ(**got, *c.want);
    } else {
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST_F(MySQLPoolTest, ReportsServerErrorsWithNumberAndState) {
  // Parsed again only for the database name, which the server includes in its message.
  auto cfg = ParseMySQLDSN(dsn_);
  ASSERT_TRUE(cfg.has_value());
  auto r = pool_->Exec(Context::Background(), "INSERT INTO missing (x) VALUES (?)", std::vector<Value>{int64_t{1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error 1146 (42S02): Table '" + cfg->DBName + ".missing' doesn't exist");
  EXPECT_EQ(r.error().code(), 1146);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);

  // One placeholder and no values: the error is about the count and carries no server error
  // number.
  auto wrong = pool_->Exec(Context::Background(), "SELECT ?", {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "sql: expected 1 arguments, got 0");

  // The pool is still fine afterwards.
  EXPECT_EQ(scalar(*pool_, "SELECT 1"), "1");
}

TEST_F(MySQLPoolTest, RunsStatementsThatCannotBePrepared) {
  // LOCK TABLES has no prepared form: it runs as text when no values are bound.
  exec(*pool_, "CREATE TABLE l (i INT)");
  // Table locks belong to a session. These calls run one after another, so each takes back the
  // connection that the previous one returned, and the unlock reaches the session holding the
  // lock.
  exec(*pool_, "LOCK TABLES l WRITE");
  exec(*pool_, "UNLOCK TABLES");
}

TEST_F(MySQLPoolTest, ACommittedWriteSucceedsThoughItsContextEndsBeforeTheCallReturns) {
  // The insert commits on its own; the sleep after it keeps the call running
  // until the context is cancelled once the row is visible, and the kill only
  // cuts the sleep short.
  auto pool = open(with("multiStatements=true"));
  // The statements under test run on this second pool, while pool_ polls from a session of its
  // own.
  ASSERT_NE(pool, nullptr);
  exec(*pool_, "CREATE TABLE c (v INT)");
  auto ctx = Context::Background().WithCancel();
  auto call = std::async(std::launch::async,
                         [&] { return pool->Exec(ctx, "INSERT INTO c VALUES (1); DO SLEEP(60)", {}); });
  // Cancel only once the insert is visible and the sleep runs: a kill that
  // lands between the two statements would fail the second one instead.
  while (scalar(*pool_, "SELECT COUNT(*) FROM c") != "1" ||
         scalar(*pool_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep'") == "0") {
    std::this_thread::sleep_for(5ms);
  }
  ctx.Cancel();
  auto r = call.get();
  // The pool knows that it killed the statement, yet must keep the success: an interrupted SLEEP
  // returns a value instead of failing, and the insert is already committed.
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(scalar(*pool_, "SELECT COUNT(*) FROM c"), "1");
}

TEST_F(MySQLPoolTest, SendsUnknownKeysAsOneSetStatement) {
  // %27 is an encoded single quote. The quoted value contains a comma, which must not be taken as
  // the end of one assignment in the SET statement.
  auto pool = open(with("sql_mode=%27ANSI_QUOTES,STRICT_ALL_TABLES%27&lock_wait_timeout=7&charset=latin1"));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(scalar(*pool, "SELECT @@SESSION.sql_mode"), "ANSI_QUOTES,STRICT_ALL_TABLES");
  EXPECT_EQ(scalar(*pool, "SELECT @@SESSION.lock_wait_timeout"), "7");
  EXPECT_EQ(scalar(*pool, "SELECT @@SESSION.character_set_client"), "latin1");

  // The unknown first name must be passed over for utf8mb4, both in the handshake and for the
  // session.
  auto collated = open(with("charset=nosuchcharset,utf8mb4&collation=utf8mb4_bin"));
  ASSERT_NE(collated, nullptr);
  EXPECT_EQ(scalar(*collated, "SELECT @@SESSION.collation_connection"), "utf8mb4_bin");

  auto bad = open(with("no_such_variable=1"));
  // Opening succeeds because nothing connects yet; the bad variable shows up in the first call, as
  // a failure to set up the connection.
  ASSERT_NE(bad, nullptr);
  auto r = bad->Exec(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "set connection parameters: Error 1193 (HY000): Unknown system variable 'no_such_variable'");
}

#ifndef _WIN32
// Reads the test server's process id, 0 when unknown.
pid_t serverPid() {
  const char* file = std::getenv("TARNWICK_TEST_MYSQL_PIDFILE");
  if (file == nullptr) return 0;
  std::ifstream in(file);
  // Stays 0 when the file cannot be opened, and becomes 0 when it does not hold a number, so
  // callers need to test only for a positive id.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Waits until a process that was sent SIGSTOP has stopped.
bool stopped(pid_t pid) {
  // Polls for up to 200 * 10 ms, about 2 s, because SIGSTOP takes effect some time after kill
  // returns.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      std::this_thread::sleep_for(200ms);  // no /proc: give the signal time
      return true;
    }
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised command name.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(MySQLPoolTest, GivesUpOnAHungServerWhenTheContextEnds) {
  testing::ExclusiveMySQLServer exclusive;  // before reading the id: a restart changes it
  pid_t pid = serverPid();
  if (pid <= 0) GTEST_SKIP() << "the test server's process is unknown";
  EXPECT_EQ(scalar(*pool_, "SELECT 1"), "1");  // an idle connection to reuse
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Resumes the server even when an assertion leaves the test early. It is declared after the
  // exclusive hold and so destroyed before it: the server runs again by the time the hold is
  // released.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } guard{pid};
  ASSERT_TRUE(stopped(pid)) << "the server did not stop";
  // Neither the statement nor a KILL gets an answer: the socket is cut.
  auto start = Clock::now();
  // The deadline passes at 300 ms, then the watchdog spends up to its 2 s connect timeout trying
  // to send a KILL before it cuts the socket. The 8 s bound below leaves ample room for that.
  auto r = pool_->Exec(Context::Background().WithTimeout(300ms), "SELECT 1", {});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(took, 8s);
  ::kill(pid, SIGCONT);
  // The cut connection cannot serve this call, so the pool has to open a new one to the resumed
  // server.
  EXPECT_EQ(scalar(*pool_, "SELECT 2"), "2");
}
#endif

// A listening socket that completes TCP handshakes but never says a word.
class SilentServer {
 public:
  SilentServer() {
#ifdef _WIN32
    WSADATA wsa;
    // Winsock needs this before the first socket call; the destructor makes the matching
    // WSACleanup call.
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the system picks a free one; getsockname then reports
    // which. The kernel completes handshakes for a listening socket by itself, so accept is not
    // needed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int len = sizeof a;
#else
    socklen_t len = sizeof a;
#endif
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
#ifdef _WIN32
    ::closesocket(fd_);
    WSACleanup();
#else
    ::close(fd_);
#endif
  }
  int port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  int port_;
};

int closedPort() {
  SilentServer s;
  return s.port();  // closed again when s goes
}

TEST_F(MySQLPoolTest, UnreachableServerFailsWithinTheConnectTimeout) {
  // Lives for the whole test. It still holds its port while closedPort picks one, so the two cases
  // cannot end up with the same port.
  SilentServer silent;
  struct Case {
    std::string name;
    std::string dsn;
  };
  const std::vector<Case> cases = {
      {"closed port", "u:p@tcp(127.0.0.1:" + std::to_string(closedPort()) + ")/db?timeout=1s"},
      {"silent server", "u:p@tcp(127.0.0.1:" + std::to_string(silent.port()) + ")/db?timeout=1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = open(c.dsn);  // opening does not connect
    ASSERT_NE(pool, nullptr);
    auto start = Clock::now();
    auto r = pool->Exec(Context::Background(), "SELECT 1", {});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    // A refused connection and a handshake that times out must both be reported as an unreachable
    // server.
    EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
    EXPECT_LT(took, 5s) << r.error().message();
  }
}

TEST_F(MySQLPoolTest, RefusesTLSFromAServerWithoutIt) {
  // "skip-verify" relaxes only the certificate check, so both modes must refuse to go on without
  // encryption. The test needs a server that offers no TLS.
  for (std::string_view mode : {"true", "skip-verify"}) {
    SCOPED_TRACE(mode);
    auto pool = open(with("tls=" + std::string(mode)));
    ASSERT_NE(pool, nullptr);
    auto r = pool->Exec(Context::Background(), "SELECT 1", {});
    ASSERT_FALSE(r.has_value()) << "connected in plain text";
    EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
  }
  // preferred falls back to plain text.
  auto preferred = open(with("tls=preferred"));
  ASSERT_NE(preferred, nullptr);
  EXPECT_EQ(scalar(*preferred, "SELECT 1"), "1");
}

TEST_F(MySQLPoolTest, DropsAConnectionKilledByTheServer) {
  // Identifies the session that now sits idle in pool_ and that the next call would reuse.
  std::string id = scalar(*pool_, "SELECT CONNECTION_ID()");
  // A separate pool, so that the KILL comes from another session and pool_ learns nothing of it.
  auto other = open(dsn_);
  ASSERT_NE(other, nullptr);
  exec(*other, "KILL " + id);
  // Wait until the server has let go of the killed thread.
  for (int i = 0; i < 100; ++i) {
    // Gives the server up to 100 * 20 ms, about 2 s; until the thread has gone, the old connection
    // could still look alive.
    if (scalar(*other, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  std::string next = scalar(*pool_, "SELECT CONNECTION_ID()");
  EXPECT_NE(next, id);
  // rfind with position 0 matches only at the start, so npos here means that the text does not
  // begin with "error". A failed call would otherwise pass the check above.
  EXPECT_EQ(next.rfind("error", 0), std::string::npos) << next;
}

TEST_F(MySQLPoolTest, ConnectsOverTheUnixSocketAndTCPByName) {
  const char* port = std::getenv("TARNWICK_TEST_MYSQL_PORT");
  if (port == nullptr) GTEST_SKIP() << "the port of the test server is unknown";
  auto cfg = ParseMySQLDSN(dsn_);
  ASSERT_TRUE(cfg.has_value());
  struct Case {
    std::string dsn;
    std::string user;
  };
  // "localhost" still means TCP.
  std::vector<Case> cases = {
      {"tarnwick:secret@tcp(localhost:" + std::string(port) + ")/" + cfg->DBName, "tarnwick@127.0.0.1"},
  };
#ifndef _WIN32
  // The socket case is added only when its path is known; the TCP case runs regardless.
  if (const char* socket = std::getenv("TARNWICK_TEST_MYSQL_SOCKET")) {
    cases.push_back({"tarnwick:secret@unix(" + std::string(socket) + ")/" + cfg->DBName, "tarnwick@localhost"});
  }
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto pool = open(c.dsn);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(scalar(*pool, "SELECT USER()"), c.user);
  }
}

TEST_F(MySQLPoolTest, ConcurrentCallsUseTheirOwnConnections) {
  constexpr int kCalls = 4;
  std::vector<std::future<std::string>> ids;
  for (int i = 0; i < kCalls; ++i) {
    ids.push_back(std::async(std::launch::async, [&] {
      // The half-second sleep makes the four statements overlap, so none can reuse a connection
      // that another has given back. A result looks like "12:0", the connection id and the sleep's
      // return value.
      return scalar(*pool_, "SELECT CONCAT(CONNECTION_ID(), ':', SLEEP(0.5))");
    }));
  }
  std::vector<std::string> got;
  for (auto& f : ids) got.push_back(f.get());
  // std::unique compares neighbours only, so equal ids have to be brought together first.
  std::sort(got.begin(), got.end());
  for (const auto& g : got) EXPECT_NE(g.rfind("error", 0), 0u) << g;
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST_F(MySQLPoolTest, WorksAgainAfterAServerRestart) {
#ifdef _WIN32
  GTEST_SKIP() << "the restart command is a shell script";
#endif
  const char* restart = std::getenv("TARNWICK_TEST_MYSQL_RESTART");
  // An empty value counts as unset, since running an empty command would restart nothing.
  if (restart == nullptr || *restart == '\0') GTEST_SKIP() << "the test server cannot be restarted";
  // Two idle connections that the restart will break.
  auto a = std::async(std::launch::async, [&] { return scalar(*pool_, "SELECT SLEEP(0.2)"); });
  // Overlaps with the asynchronous call for 0.2 s, which makes the pool open two connections; both
  // are idle once the results are in.
  EXPECT_EQ(scalar(*pool_, "SELECT SLEEP(0.2)"), "0");
  EXPECT_EQ(a.get(), "0");
  testing::ExclusiveMySQLServer exclusive;
  ASSERT_EQ(std::system(restart), 0);
  // Must succeed although both idle connections are broken: they have to be discarded and a new
  // one opened within this call, without the caller retrying.
  EXPECT_EQ(scalar(*pool_, "SELECT 1"), "1");
  EXPECT_EQ(scalar(*pool_, "SELECT 2"), "2");
}

}  // namespace
}  // namespace tarnwick::db
