#pragma once

#include "internal/receiver/base/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::db {

// Parses a duration such as "500ms", "30s", "1m30s", "1.5h" or "-2s" (units
// ns, us, µs, ms, s, m, h); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Prints a duration with its units, largest first: "1h0m0s", "1m30s", "1.5s",
// "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick::db
