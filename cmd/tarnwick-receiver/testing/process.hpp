#pragma once

// The service as a child process for tests: started with an environment of
// the test's choosing, its standard error captured as it is written, ended
// with signals, and killed and reaped however the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnwick-proc-") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A running program with its standard error captured by a reader thread, so
// that a chatty child never blocks on a full pipe. The child sees only the
// given environment (plus PATH) and none of the test's descriptors. The
// destructor kills and reaps a child that is still running. Stderr,
// WaitForLine, Pid and RSSKiB may be called from any thread; the others from
// the thread that owns the object.
class Process {
 public:
  explicit Process(const std::map<std::string, std::string>& env, const std::string& program = TARNWICK_BINARY) {
    // Everything the child needs is built before fork: the parent has threads.
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    entries.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      closefrom(3);
      execve(prog.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      ADD_FAILURE() << "fork failed";
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] { readStderr(fd); });
  }

  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error holds a whole line matching re and returns the
  // match, which stays valid until the next call.
  std::smatch WaitForLine(const std::regex& re, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::smatch m;
    size_t start = 0;
    bool found = cv_.wait_for(lock, limit, [&] {
      for (size_t nl; (nl = stderr_.find('\n', start)) != std::string::npos; start = nl + 1) {
        line_ = stderr_.substr(start, nl - start);
        if (std::regex_match(line_, m, re)) return true;
      }
      return eof_;
    });
    if (!found || m.empty()) {
      ADD_FAILURE() << "no line matching the pattern; standard error so far:\n" << stderr_;
      return {};
    }
    return m;
  }

  // Waits for the process to end; its exit status, or -1 on a time-out or
  // when a signal ended it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (pid_ <= 0) return -1;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // The signal that ended the process, once Wait has seen it end; 0 when
  // it exited by itself or has not ended.
  int EndingSignal() const { return signal_; }

  void Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }

  pid_t Pid() const { return pid_; }

  // True while the process has not ended (a zombie counts as ended).
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      if (reader_.joinable()) reader_.join();
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
      return false;
    }
    return true;
  }

  // Everything the process wrote to standard error so far.
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // The resident set size in KiB from /proc, or -1 when it cannot be read.
  long RSSKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  void readStderr(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        break;
      }
      stderr_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int signal_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;  // guards stderr_, eof_ and line_
  std::condition_variable cv_;
  std::string stderr_;
  bool eof_ = false;
  std::string line_;
};

// The log prefix: local date and time to the second, then a blank.
inline const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The service started on 127.0.0.1 with an OS-chosen port: the environment
// should set RECEIVER_ADDR to 127.0.0.1:0. Port() is the port of the start
// line, or 0 (with a test failure) when none came.
class Receiver {
 public:
  explicit Receiver(const std::map<std::string, std::string>& env) : proc_(env) {
    auto m = proc_.WaitForLine(std::regex(kLogPrefix + "Tarnwick receiver " + TARNWICK_VERSION +
                                          R"( listening on 127\.0\.0\.1:(\d+), storing to .*)"));
    if (m.size() == 2) port_ = std::stoi(m[1].str());
  }

  Process& Proc() { return proc_; }
  int Port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

}  // namespace tarnwick::testing
