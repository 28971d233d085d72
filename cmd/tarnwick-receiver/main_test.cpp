// The service as a process: configuration, start line, signals, exit status.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path tempDir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("tarnwick-main-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// A running service process with its standard error captured.
class Process {
 public:
  explicit Process(const std::map<std::string, std::string>& env) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> entries;
      for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
      entries.push_back("PATH=/usr/bin:/bin");
      std::vector<char*> envp;
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(TARNWICK_BINARY), nullptr};
      execve(TARNWICK_BINARY, argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Waits until standard error holds a line matching re; returns the match.
  std::smatch WaitForLine(const std::regex& re, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::smatch m;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      size_t start = 0;
      for (size_t nl; (nl = stderr_.find('\n', start)) != std::string::npos; start = nl + 1) {
        line_ = stderr_.substr(start, nl - start);
        if (std::regex_match(line_, m, re)) return m;
      }
      pollfd p{err_, POLLIN, 0};
      poll(&p, 1, 20);
    }
    ADD_FAILURE() << "no line matching the pattern; standard error so far:\n" << stderr_;
    return m;
  }

  // Waits for the process to end; its exit status, or -1 on a timeout or signal.
  int Wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      drain();
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  const std::string& Stderr() const { return stderr_; }

 private:
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) stderr_.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stderr_;
  std::string line_;
};

const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

int httpStatus(const std::string& port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string resp;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(resp), ec);
  return std::stoi(resp.substr(9, 3));
}

TEST(MainTest, RefusesWithoutPasswordBeforeTouchingTheDisk) {
  auto dir = tempDir();
  for (const char* pass : std::array<const char*, 2>{"", nullptr}) {
    std::map<std::string, std::string> env = {{"RECEIVER_SQLITE_PATH", (dir / "sub" / "t.db").string()}};
    if (pass) env["RECEIVER_ADMIN_PASSWORD"] = pass;
    Process p(env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(),
              "Error: RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface\n");
    EXPECT_FALSE(fs::exists(dir / "sub"));
  }
  fs::remove_all(dir);
}

TEST(MainTest, StoreOpenFailures) {
  auto dir = tempDir();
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
    EXPECT_TRUE(p.Stderr().starts_with(c.want_prefix)) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("Tarnwick receiver"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir / "t.db"));
  fs::remove_all(dir);
}

TEST(MainTest, ServesAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto dir = tempDir();
    std::string db = (dir / "data" / "t.db").string();
    Process p({{"RECEIVER_ADDR", "127.0.0.1:0"},
               {"RECEIVER_ADMIN_PASSWORD", "pw"},
               {"RECEIVER_ADMIN_USER", ""},
               {"RECEIVER_SQLITE_PATH", db}});
    auto m = p.WaitForLine(std::regex(kLogPrefix + "Tarnwick receiver " + TARNWICK_VERSION +
                                      R"( listening on 127\.0\.0\.1:(\d+), storing to sqlite )" + db));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(httpStatus(m[1].str(), "/healthz"), 200);
    EXPECT_EQ(httpStatus(m[1].str(), "/admin"), 401);
    EXPECT_TRUE(fs::exists(db));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("\n" + kLogPrefix + R"(Shutting down\.\.\.\n$)")))
        << p.Stderr();
    fs::remove_all(dir);
  }
}

TEST(MainTest, PortInUseExitsWithoutStartLine) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto dir = tempDir();
  Process p({{"RECEIVER_ADDR", addr},
             {"RECEIVER_ADMIN_PASSWORD", "pw"},
             {"RECEIVER_SQLITE_PATH", (dir / "t.db").string()}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Stderr().starts_with("Error: listen " + addr + ": ")) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Tarnwick receiver"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
