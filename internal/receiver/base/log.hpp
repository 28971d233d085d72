#pragma once

#include "internal/receiver/base/error.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes one line to the process-wide log (standard error): the local date and
// time "2025/03/04 05:06:07 ", the message, and a line end unless the message
// already ends with one. Each line goes out in a single write, so lines of
// concurrent threads never interleave. Thread-safe.
void Log(std::string_view message);

// Sends every later log line to the end of the file at path (created when
// missing, never truncated) instead of standard error; an empty path goes back
// to standard error. On failure (kIo, errno attached: "open log file <path>:
// <reason>") the destination stays as it was. Thread-safe.
Result<void> SetLogFile(const std::string& path);

// True while log lines go to a file set with SetLogFile. Thread-safe.
bool LoggingToFile();

// Redirects log lines (whole, with prefix and line end) to a sink; an empty
// function restores standard error. For tests; not for use while logging.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace tarnwick
