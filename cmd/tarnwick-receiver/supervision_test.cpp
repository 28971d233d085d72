// The program under a service manager: readiness and stop reported to
// systemd's notification socket, and log lines in a file.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarnwick::testing::kLogPrefix;
using tarnwick::testing::Process;
using tarnwick::testing::Request;
using tarnwick::testing::RoundTrip;
using tarnwick::testing::TempDir;

const std::string kStartLine = kLogPrefix + "Tarnwick receiver " + TARNWICK_VERSION +
                               R"( listening on 127\.0\.0\.1:(\d+), storing to sqlite .*)";

// A Unix datagram socket bound where NOTIFY_SOCKET names it: a path, or an
// abstract name after '@'.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name.starts_with('@')) addr.sun_path[0] = '\0';
    // The length counts the name's own bytes and no terminator, since in an abstract name every
    // counted byte belongs to the name: "@ab" gives the offset of sun_path plus 3, for a zero
    // byte, 'a' and 'b'. The sender must compute the same length to reach this socket.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      // A constructor cannot use ASSERT_*, which returns from the function, so the failure is
      // recorded and the test goes on; Receive then times out with "".
      ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or "" when none comes within 20 seconds.
  std::string Receive() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Bounds the wait, since recv alone would block forever if the process sent nothing. A timeout
    // (0) and an error (-1) both end as "".
    if (poll(&p, 1, 20'000) != 1) return "";
    char buf[512];
    // One recv takes exactly one datagram, so two states sent in quick succession are never
    // merged.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

// A file that cannot be opened reads as "".
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Abstract names are not tied to the temporary directory, so random numbers keep parallel runs
// from binding the same one.
std::string uniqueName(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(rd()) + std::to_string(rd());
}

TEST(SupervisionTest, NotifiesReadinessAfterTheStartLineAndTheStop) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    TempDir dir;
    std::string name = abstract ? "@" + uniqueName("tarnwick-notify-") : (dir / "notify").string();
    // Bound before the process starts: the receiver sends each state once and only logs a failure,
    // so a later bind would miss READY=1.
    NotifySocket sock(name);
    Process p({{"RECEIVER_ADDR", "127.0.0.1:0"},
               {"RECEIVER_ADMIN_PASSWORD", "pw"},
               {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()},
               {"NOTIFY_SOCKET", name}});

    EXPECT_EQ(sock.Receive(), "READY=1");
    auto m = p.WaitForLine(std::regex(kStartLine));
    ASSERT_EQ(m.size(), 2u);
    auto health = RoundTrip(std::stoi(m[1].str()), Request("GET", "/healthz"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    p.Signal(SIGTERM);
    EXPECT_EQ(sock.Receive(), "STOPPING=1");
    EXPECT_EQ(p.Wait(), 0);
    // regex_match covers the whole of standard error, so any additional line, such as a failed
    // notification, fails the test.
    EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex(kStartLine + "\n" + kLogPrefix + R"(Shutting down\.\.\.\n)")))
        << p.Stderr();
  }
}

// The directory exists but no socket is in it, so the send fails with the error text matched
// below, while the start line and exit status 0 stay as usual.
TEST(SupervisionTest, AnUnreachableNotifySocketIsLoggedAndChangesNothingElse) {
  TempDir dir;
  std::string name = (dir / "absent").string();
  Process p({{"RECEIVER_ADDR", "127.0.0.1:0"},
             {"RECEIVER_ADMIN_PASSWORD", "pw"},
             {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()},
             {"NOTIFY_SOCKET", name}});
  auto m = p.WaitForLine(std::regex(kStartLine));
  ASSERT_EQ(m.size(), 2u);
  p.WaitForLine(std::regex(kLogPrefix + "notify " + name + ": No such file or directory"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(SupervisionTest, TheLogFileTakesEveryLineAndKeepsWhatItHeld) {
  TempDir dir;
  fs::path log = dir / "receiver.log";
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // receiver opens the file.
  std::ofstream(log) << "kept line\n";
  NotifySocket sock((dir / "notify").string());
  const std::string password = "log-file-secret-pw";
  const std::string token = "log-file-secret-token";
  Process p({{"RECEIVER_ADDR", "127.0.0.1:0"},
             {"RECEIVER_ADMIN_PASSWORD", password},
             {"RECEIVER_INGEST_TOKEN", token},
             {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()},
             {"RECEIVER_LOG_FILE", log.string()},
             {"NOTIFY_SOCKET", (dir / "notify").string()}});

  // The start line is in the file by the time readiness is reported.
  ASSERT_EQ(sock.Receive(), "READY=1");
  std::string lines = readFile(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines, m, std::regex(kStartLine))) << lines;
  // Sent without the ingest token, hence the 401.
  auto posted = RoundTrip(std::stoi(m[1].str()), Request("POST", "/webhook", R"({"event":"start","id":"x"})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 401);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  lines = readFile(log);
  // The old line must come first, which shows the file is appended to, and each line between start
  // and shutdown must carry the log prefix.
  EXPECT_TRUE(std::regex_match(lines, std::regex("kept line\n" + kStartLine + "\n(" + kLogPrefix + ".*\n)*" +
                                                 kLogPrefix + R"(Shutting down\.\.\.\n)")))
      << lines;
  EXPECT_EQ(lines.find(password), std::string::npos);
  EXPECT_EQ(lines.find(token), std::string::npos);
  EXPECT_EQ(p.Stderr(), "");
}

TEST(SupervisionTest, StartFailuresWithALogFile) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path log;
    std::string password;
    std::string want_stderr;
    std::string want_log;  // regex of the whole file; empty when there must be no file
  };
  const std::string refusal =
      "Error: RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface";
  // Its parent directory is never created, so opening the file fails.
  const fs::path unopenable = dir / "missing" / "r.log";
  const Case cases[] = {
      {"unopenable log file", unopenable, "pw",
       "Error: open log file " + unopenable.string() + ": No such file or directory\n", ""},
      {"refusal", dir / "r.log", "", refusal + "\n", kLogPrefix + refusal + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p({{"RECEIVER_ADMIN_PASSWORD", c.password},
               {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()},
               {"RECEIVER_LOG_FILE", c.log.string()}});
    // No signal is sent: the process must end by itself.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), c.want_stderr);
    if (c.want_log.empty()) {
      EXPECT_FALSE(fs::exists(c.log));
    } else {
      EXPECT_TRUE(std::regex_match(readFile(c.log), std::regex(c.want_log))) << readFile(c.log);
    }
  }
  // Both cases name this database, and neither may get as far as creating it.
  EXPECT_FALSE(fs::exists(dir / "t.db"));
}

}  // namespace
