#include "internal/receiver/base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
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

void writeAll(std::string_view s) {
  while (!s.empty()) {
#ifdef _WIN32
    int n = _write(2, s.data(), static_cast<unsigned>(s.size()));
#else
    ssize_t n = ::write(2, s.data(), s.size());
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
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(logMutex());
  if (auto& sink = logSink()) {
    sink(line);
  } else {
    writeAll(line);
  }
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace tarnwick
