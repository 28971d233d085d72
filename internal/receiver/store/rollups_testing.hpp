#pragma once

// Checks that the statistics read from the counters equal those of the
// statements over the table, for the figures the dashboard asks for.

#include "internal/receiver/base/time.hpp"
#include "internal/receiver/store/store.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::store::testing {

// Every statistic in a comparable text: the counters' answer must equal the
// statements' answer character for character.
inline std::string Describe(const store::Totals& t) {
  std::ostringstream o;
  o << t.AllTime << "/" << t.Last24h << "/" << t.Last7d << "/" << t.DistinctDomains << "/" << t.DistinctClients << "/"
    << t.Errors;
  return o.str();
}
inline std::string Describe(const std::vector<DayStats>& days) {
  std::ostringstream o;
  for (const auto& d : days) o << d.Day << "=" << d.Total << "," << d.Errors << " ";
  return o.str();
}
inline std::string Describe(const std::vector<NameCount>& groups) {
  std::ostringstream o;
  for (const auto& g : groups) o << g.Name << "=" << g.Count << " ";
  return o.str();
}

// Groups with their names in lower case and without trailing spaces: MySQL
// merges such variants of a value into one group and names it by one of
// them, which one being the engine's choice in the statements as in the
// counters.
inline std::vector<NameCount> FoldedNames(std::vector<NameCount> groups) {
  for (auto& g : groups) {
    for (auto& c : g.Name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    while (!g.Name.empty() && g.Name.back() == ' ') g.Name.pop_back();
  }
  return groups;
}
inline std::string Describe(const DurationSummary& d) {
  std::ostringstream o;
  o.precision(17);
  o << d.Count << "/" << d.Mean << "/" << d.P50 << "/" << d.P95;
  return o.str();
}

template <class T>
std::string Must(const Result<T>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? Describe(*r) : "failed";
}

// Compares every figure the dashboard asks for, for each window length and
// each reading of the clock in nows, with the statements over the table; on
// MySQL once with the changes pending and once more after they are folded.
inline void ExpectCountersEqualTheTableOnce(Store& s, const std::vector<Time>& nows);
inline void ExpectCountersEqualTheTable(Store& s, const std::vector<Time>& nows) {
  ExpectCountersEqualTheTableOnce(s, nows);
  if (s.Backend() != "mysql") return;
  SCOPED_TRACE("folded");
  auto r = s.FoldCountChanges(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  ExpectCountersEqualTheTableOnce(s, nows);
}

inline void ExpectCountersEqualTheTableOnce(Store& s, const std::vector<Time>& nows) {
  EXPECT_TRUE(s.CountsStatistics());
  const auto ctx = Context::Background();
  const bool fold = s.Backend() == "mysql";
  auto groups = [&](Result<std::vector<NameCount>> r) -> std::string {
    if (!r) return Must(r);
    return Describe(fold ? FoldedNames(std::move(*r)) : std::move(*r));
  };
  for (const Time& now : nows) {
    SCOPED_TRACE(fmtTime(now));
    s.SetClock([now] { return now; });
    EXPECT_EQ(Must(s.Totals(ctx, now)), Must(s.TotalsFromTable(ctx, now)));
    for (int64_t days : {1, 7, 30, 365}) {
      SCOPED_TRACE(days);
      const Time start = now.UTC().StartOfUTCDay().AddDays(-(days - 1));
      EXPECT_EQ(Must(s.StatsPerDay(ctx, days)), Must(s.StatsPerDayFromTable(ctx, days)));
      for (auto column : {GroupColumn::kDomain, GroupColumn::kQueryType, GroupColumn::kStatus,
                          GroupColumn::kClientIP}) {
        for (int64_t limit : {10, 0}) {
          EXPECT_EQ(groups(s.countBy(ctx, column, start, limit)), groups(s.countByFromTable(ctx, column, start, limit)));
        }
      }
      EXPECT_EQ(Must(s.Durations(ctx, start)), Must(s.DurationsFromTable(ctx, start)));
    }
  }
  for (auto column : {GroupColumn::kDomain, GroupColumn::kStatus}) {
    EXPECT_EQ(groups(s.countBy(ctx, column, Time(), 0)), groups(s.countByFromTable(ctx, column, Time(), 0)));
  }
  EXPECT_EQ(Must(s.Durations(ctx, Time())), Must(s.DurationsFromTable(ctx, Time())));
}


}  // namespace tarnwick::store::testing
