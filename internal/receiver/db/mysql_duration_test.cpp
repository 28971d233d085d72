/*
 * Checks duration parsing and printing with tables of cases. The first test covers accepted and
 * rejected texts, and the second prints values and parses the result back, so the two functions
 * are also held to agree with each other.
 */
#include "internal/receiver/db/mysql_duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;

TEST(MySQLDurationTest, ParsesDurations) {
  // Covers both signs, a point with digits on one side, and two code points for the micro sign.
  // The last entry is exactly INT64_MAX nanoseconds.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases = {
      {"0", 0s},        {"0s", 0s},           {"500ms", 500ms},   {"30s", 30s},       {"1m", 1min},
      {"1h", 1h},       {"1m30s", 90s},       {"1.5h", 90min},    {"+2s", 2s},        {"-2s", -2s},
      {".5s", 500ms},   {"1.s", 1s},          {"10us", 10us},     {"10\u00b5s", 10us}, {"10\u03bcs", 10us},
      {"7ns", 7ns},     {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, want);
  }
  // The long entry is one nanosecond above INT64_MAX. "1s2" has a valid first group, but its
  // second lacks a unit, so the whole text fails.
  for (std::string_view bad : {"", "-", "s", ".s", "1", "1x", "1.5", "2562047h47m16.854775808s", "1s2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).has_value());
  }
}

TEST(MySQLDurationTest, FormatsDurations) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},           {1ns, "1ns"},           {1500ns, "1.5\u00b5s"}, {500ms, "500ms"},
      {1500us, "1.5ms"},    {1s, "1s"},             {1500ms, "1.5s"},       {30s, "30s"},
      {90s, "1m30s"},       {1h, "1h0m0s"},         {1h + 1ns, "1h0m0.000000001s"},
      {-90s, "-1m30s"},     {26h + 3min, "26h3m0s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDuration(d), want);
    // What is printed must parse back to the same count, including the nanosecond in
    // "1h0m0.000000001s".
    auto back = ParseDuration(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace tarnwick::db
