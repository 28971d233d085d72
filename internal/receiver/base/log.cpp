/*
 * Formats each log line in full, then hands it under one mutex to a single destination: the sink
 * if one is set, else the log file, else standard error. SetLogFile opens the new file before
 * taking that mutex and swaps descriptors while holding it, so a failed open changes nothing and
 * no descriptor is closed during a write.
 */
#include "internal/receiver/base/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarnwick {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The descriptor of the log file, or -1 while lines go to standard error.
int& logFileFd() {
  static int fd = -1;
  return fd;
}

void writeAll(int fd, std::string_view s) {
  // A write may take only part of the bytes, hence the loop; a failure drops the rest of the line.
  while (!s.empty()) {
#ifdef _WIN32
    int n = _write(fd, s.data(), static_cast<unsigned>(s.size()));
#else
    ssize_t n = ::write(fd, s.data(), s.size());
#endif
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  // The date prefix keeps line from being empty here, even for an empty message.
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(logMutex());
  // The sink runs with the mutex held, so it must not call Log.
  if (auto& sink = logSink()) {
    sink(line);
  } else {
    writeAll(logFileFd() >= 0 ? logFileFd() : 2, line);
  }
}

Result<void> SetLogFile(const std::string& path) {
  int fd = -1;
  if (!path.empty()) {
    // Appending writes land at the end even when another process writes the file too.
#ifdef _WIN32
    fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
#endif
    if (fd < 0) {
      // Saved first, as building the message could change errno.
      int err = errno;
      return Error(ErrorKind::kIo, "open log file " + path + ": " + std::strerror(err), err);
    }
  }
  std::lock_guard lock(logMutex());
  int old = std::exchange(logFileFd(), fd);
#ifdef _WIN32
  if (old >= 0) _close(old);
#else
  if (old >= 0) ::close(old);
#endif
  return {};
}

bool LoggingToFile() {
  std::lock_guard lock(logMutex());
  return logFileFd() >= 0;
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace tarnwick
