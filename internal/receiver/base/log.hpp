#pragma once

#include <functional>
#include <string_view>

namespace tarnwick {

// Writes one line to the process-wide log (standard error): the local date and
// time "2025/03/04 05:06:07 ", the message, and a line end unless the message
// already ends with one. Each line goes out in a single write, so lines of
// concurrent threads never interleave. Thread-safe.
void Log(std::string_view message);

// Redirects log lines (whole, with prefix and line end) to a sink; an empty
// function restores standard error. For tests; not for use while logging.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace tarnwick
