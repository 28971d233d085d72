#pragma once

// What the counters' SQL is made of on both engines (rollups.cpp for SQLite,
// rollups_mysql.cpp for MySQL).

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::store::rollups::sql {

// The grouped columns, as named in traversal_counts.dim; the first two are
// also counted over all days in traversal_values.
inline constexpr std::array<std::string_view, 4> kDims{"domain", "client_ip", "query_type", "status"};
inline constexpr std::array<std::string_view, 2> kDistinctDims{"domain", "client_ip"};

// The UTC day of a row's start (NEW, OLD or a table) as the statistics group
// it: "" without one.
inline std::string Day(std::string_view row) {
  return "COALESCE(substr(" + std::string(row) + ".started_at, 1, 10), '')";
}

// A name of the schema as an SQL text literal.
inline std::string Quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The statements that fill the empty tables from the stored rows; the
// engine's GROUP BY merges values as the counters' keys do.
inline std::vector<std::string> Fills() {
  std::vector<std::string> out;
  const std::string d = Day("traversals");
  for (auto dim : kDims) {
    out.push_back("INSERT INTO traversal_counts (dim, day, value, n) SELECT " + Quoted(dim) + ", " + d + ", " +
                  std::string(dim) + ", COUNT(*) FROM traversals GROUP BY 2, 3");
  }
  for (auto dim : kDistinctDims) {
    out.push_back("INSERT INTO traversal_values (dim, value, n) SELECT " + Quoted(dim) + ", " + std::string(dim) +
                  ", COUNT(*) FROM traversals GROUP BY 2");
  }
  out.push_back("INSERT INTO traversal_durations (day, duration_ms, n) SELECT " + d +
                ", duration_ms, COUNT(*) FROM traversals WHERE duration_ms IS NOT NULL GROUP BY 1, 2");
  return out;
}

}  // namespace tarnwick::store::rollups::sql
