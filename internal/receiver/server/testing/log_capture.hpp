#pragma once

// Captures the service's log lines for tests.

#include "internal/receiver/base/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server::testing {

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether a line captured so far holds part.
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwick::server::testing
