#include "internal/receiver/store/dialect.hpp"
#include "internal/receiver/store/store.hpp"

#include "internal/receiver/store/contract_fixture.hpp"
#include "internal/receiver/store/recording_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace tarnwick::store {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::At;
using testing::EngineName;
using testing::EngineTest;

// Pins the exact text and the order of the values, as the two must match placeholder by
// placeholder.
TEST(ListFilterTest, Where) {
  const Time from = At("2024-05-01T00:00:00+02:00");
  const Time to = At("2024-05-02T12:30:00.5Z");
  struct WhereCase {
    std::string name;
    ListFilter f;
    std::string sql;
    std::vector<db::Value> args;
  };
  // The pattern escapes the underscore in a_b so that it matches literally. Midnight at +02:00 is
  // bound as 22:00 UTC of the previous day, and half a second is padded to six digits. The last
  // case shows that a zero instant sets no bound, even when it is expressed in another zone.
  const std::vector<WhereCase> cases = {
      {"empty", {}, "", {}},
      {"domain", {.Domain = "a_b"}, R"( WHERE domain LIKE ? ESCAPE '\')", {std::string(R"(%a\_b%)")}},
      {"status", {.Status = "error"}, " WHERE status = ?", {std::string("error")}},
      {"from", {.From = from}, " WHERE started_at >= ?", {std::string("2024-04-30 22:00:00.000000")}},
      {"to", {.To = to}, " WHERE started_at <= ?", {std::string("2024-05-02 12:30:00.500000")}},
      {"status and to",
       {.Status = "ok", .To = to},
       " WHERE status = ? AND started_at <= ?",
       {std::string("ok"), std::string("2024-05-02 12:30:00.500000")}},
      {"all four",
       {.Domain = "ex", .Status = "ok", .From = from, .To = to},
       R"( WHERE domain LIKE ? ESCAPE '\' AND status = ? AND started_at >= ? AND started_at <= ?)",
       {std::string("%ex%"), std::string("ok"), std::string("2024-04-30 22:00:00.000000"),
        std::string("2024-05-02 12:30:00.500000")}},
      {"zero-time bounds", {.From = At("0001-01-01T00:00:00Z"), .To = Time().In(3600)}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sql, args] = c.f.where(SQLiteDialect());
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(args, c.args);
  }
  // MySQL reads a backslash in a string literal as an escape, so its ESCAPE clause needs two where
  // SQLite takes one.
  auto [sql, args] = ListFilter{.Domain = "ex"}.where(MySQLDialect());
  EXPECT_EQ(sql, R"( WHERE domain LIKE ? ESCAPE '\\')");
}

// The base for tests that run once per engine named in the instantiation.
class QueryContract : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base only returns from that function, so it has to be checked
    // before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    // Makes first_seen, last_seen and the day windows predictable.
    store_->SetClock([] { return At("2024-05-10T12:00:00Z"); });
  }
  // The store is still null when setup stopped early.
  void TearDown() override {
    if (store_) (void)store_->Close();
    EngineTest::TearDown();
  }

  // An empty started leaves the event without a start time. A failed ASSERT here returns from this
  // helper only; the test itself goes on.
  void Start(const std::string& id, const std::string& started, const std::string& domain = "example.com",
             const std::string& client = "192.0.2.1") {
    StartEvent e{.ID = id, .Domain = domain, .QueryType = "A", .ClientIP = client};
    if (!started.empty()) e.StartedAt = At(started);
    auto r = store_->RecordStart(Context::Background(), e);
    ASSERT_TRUE(r) << r.error().message();
  }

  void Complete(CompleteEvent e) {
    auto r = store_->RecordComplete(Context::Background(), e);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<std::string> IDs(const Page& p) {
    std::vector<std::string> out;
    for (const auto& t : p.Items) out.push_back(t.ID);
    return out;
  }

  // ASSERT needs a function returning void, so a failure is reported with EXPECT and an empty page
  // stands in for the result.
  Page List(int64_t limit, int64_t offset, const ListFilter& f = {}) {
    auto p = store_->ListTraversals(Context::Background(), limit, offset, f);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : Page{};
  }

  std::unique_ptr<Store> store_;
};

TEST_P(QueryContract, OrdersNewestFirstWithoutStartTimesLast) {
  // Recorded with b before a and n2 before n1, so only sorting by id gives the expected order
  // among equal or absent start times.
  Start("b", "2024-05-01T10:00:00Z");
  Start("a", "2024-05-01T10:00:00Z");
  Start("c", "2024-05-03T10:00:00Z");
  Start("n2", "");
  Start("n1", "");
  Start("d", "2024-04-01T10:00:00Z");
  Page p = List(10, 0);
  EXPECT_EQ(p.Total, 6);
  EXPECT_EQ(IDs(p), (std::vector<std::string>{"c", "a", "b", "d", "n1", "n2"}));

  struct PageCase {
    int64_t limit, offset;
    std::vector<std::string> ids;
  };
  // Skipping c leaves a and b for the first case, and an offset of 5 leaves only n2. A negative
  // offset acts as 0, and an offset at or past the end gives no rows while the total stays 6.
  const std::vector<PageCase> cases = {
      {2, 1, {"a", "b"}}, {2, 5, {"n2"}}, {3, -4, {"c", "a", "b"}}, {10, 6, {}}, {10, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    Page pg = List(c.limit, c.offset);
    EXPECT_EQ(pg.Total, 6);
    EXPECT_EQ(IDs(pg), c.ids);
  }
}

// Joining the chunks must give the same ids as one large page, with no row repeated or lost where
// chunks meet.
TEST_P(QueryContract, WalkByKeyGivesTheListingInEveryChunkSize) {
  // The three rows at the same instant make small chunks end inside a tie, where only the id tells
  // what comes next.
  Start("b", "2024-05-01T10:00:00Z");
  Start("a", "2024-05-01T10:00:00Z");
  Start("e", "2024-05-01T10:00:00Z", "other.example");
  Start("c", "2024-05-03T10:00:00.250000Z");
  Start("n2", "");
  Start("n1", "");
  Start("n3", "", "other.example");
  Start("d", "2024-04-01T10:00:00Z");
  // The domain filter drops e and n3 but keeps rows of both kinds; the From filter drops every row
  // without a start time, so the step to those rows must find nothing.
  const std::vector<ListFilter> filters = {{}, {.Domain = "example.com"}, {.From = At("2024-05-01T10:00:00Z")}};
  for (const auto& f : filters) {
    const std::vector<std::string> listed = IDs(List(100, 0, f));
    // Without a filter, chunks of 3 are c a b, then e d n1, then n2 n3: the second one crosses
    // from rows with a start time to rows without.
    for (int64_t chunk : {1, 2, 3, 100}) {
      SCOPED_TRACE(::testing::Message() << "domain " << f.Domain << " from " << f.From.IsZero() << " chunk " << chunk);
      ListPosition pos;
      std::vector<std::string> walked;
      // Bounds the walk in case the position fails to advance. The longest walk needs 9 calls:
      // eight chunks of one row and an empty one.
      for (int calls = 0; calls < 20; ++calls) {
        auto part = store_->ListTraversalsAfter(Context::Background(), f, pos, chunk);
        ASSERT_TRUE(part) << part.error().message();
        ASSERT_LE(static_cast<int64_t>(part->size()), chunk);
        if (part->empty()) break;
        for (const auto& t : *part) walked.push_back(t.ID);
      }
      EXPECT_EQ(walked, listed);
    }
  }
}

TEST_P(QueryContract, LimitBelowOneMeansFifty) {
  // The ids run from id100 to id151, all three digits wide, so their text order equals their
  // number order.
  for (int i = 0; i < 52; ++i) Start("id" + std::to_string(100 + i), "2024-05-01T10:00:00Z");
  for (int64_t limit : {0, -3}) {
    SCOPED_TRACE(limit);
    Page p = List(limit, 0);
    EXPECT_EQ(p.Total, 52);
    ASSERT_EQ(p.Items.size(), 50u);
    EXPECT_EQ(p.Items.front().ID, "id100");
    EXPECT_EQ(p.Items.back().ID, "id149");
  }
}

TEST_P(QueryContract, ReadsEveryFieldAndKeepsAbsentApartFromZero) {
  // Zero duration and zero result count are given on purpose: they must come back as 0, not as
  // absent. No start event is recorded first, so the complete event alone has to create the row.
  Complete({.ID = "full",
            .Domain = "example.org",
            .QueryType = "MX",
            .ClientIP = "2001:db8::1",
            .StartedAt = At("2024-05-01T09:00:00.123456Z"),
            .DoneAt = At("2024-05-01T09:00:02Z"),
            .DurationMS = 0,
            .Status = "error",
            .Error = "timeout",
            .ResultCount = 0,
            .Summary = R"({"a":1})"});
  Start("bare", "");
  Page p = List(10, 0);
  ASSERT_EQ(p.Items.size(), 2u);

  // It comes first because the other row has no start time.
  const Traversal& full = p.Items[0];
  EXPECT_EQ(full.ID, "full");
  EXPECT_EQ(full.Domain, "example.org");
  EXPECT_EQ(full.QueryType, "MX");
  EXPECT_FALSE(full.AllRoots);
  EXPECT_EQ(full.ClientIP, "2001:db8::1");
  EXPECT_EQ(full.StartedAt, At("2024-05-01T09:00:00.123456Z"));
  EXPECT_EQ(full.DoneAt, At("2024-05-01T09:00:02Z"));
  EXPECT_EQ(full.DurationMS, 0);
  EXPECT_EQ(full.Status, "error");
  EXPECT_EQ(full.Error, "timeout");
  EXPECT_EQ(full.ResultCount, 0);
  EXPECT_EQ(full.Summary, R"({"a":1})");
  // Both seen times come from the fixture's fixed clock, not from the event.
  EXPECT_EQ(full.FirstSeen, At("2024-05-10T12:00:00Z"));
  EXPECT_EQ(full.LastSeen, At("2024-05-10T12:00:00Z"));

  const Traversal& bare = p.Items[1];
  EXPECT_EQ(bare.ID, "bare");
  EXPECT_TRUE(bare.StartedAt.IsZero());
  // Absent numbers and times stay absent, while absent error and summary texts read as empty
  // strings.
  EXPECT_EQ(bare.DoneAt, std::nullopt);
  EXPECT_EQ(bare.DurationMS, std::nullopt);
  EXPECT_EQ(bare.ResultCount, std::nullopt);
  EXPECT_EQ(bare.Error, "");
  EXPECT_EQ(bare.Summary, "");
  EXPECT_EQ(bare.Status, "running");
}

TEST_P(QueryContract, Filters) {
  // The four domains differ only in the character between a and b, so a wildcard left unescaped
  // would match more than its own row.
  Start("pct", "2024-05-01T10:00:00Z", "a%b.example");
  Start("any", "2024-05-02T10:00:00Z", "axb.example");
  Start("und", "2024-05-03T10:00:00Z", "a_b.example");
  Start("bsl", "2024-05-04T10:00:00Z", R"(a\b.example)");
  Complete({.ID = "err", .Domain = "other.example", .StartedAt = At("2024-05-05T10:00:00Z"), .Status = "error"});
  struct FilterCase {
    std::string name;
    ListFilter f;
    std::vector<std::string> ids;
  };
  // The domain b.ex occurs in the first four rows but not in other.example. Noon at +02:00 is
  // 10:00 UTC, so bsl lies exactly on that bound and is kept. The last case joins three
  // conditions, of which the upper bound leaves only pct.
  const std::vector<FilterCase> cases = {
      {"percent is literal", {.Domain = "a%b"}, {"pct"}},
      {"underscore is literal", {.Domain = "a_b"}, {"und"}},
      {"backslash is literal", {.Domain = R"(a\b)"}, {"bsl"}},
      {"substring", {.Domain = "b.ex"}, {"bsl", "und", "any", "pct"}},
      {"status", {.Status = "error"}, {"err"}},
      {"bounds are inclusive",
       {.From = At("2024-05-02T10:00:00Z"), .To = At("2024-05-04T10:00:00Z")},
       {"bsl", "und", "any"}},
      {"bounds in another zone", {.From = At("2024-05-04T12:00:00+02:00")}, {"err", "bsl"}},
      {"from after to", {.From = At("2024-05-04T10:00:00Z"), .To = At("2024-05-02T10:00:00Z")}, {}},
      {"everything", {.Domain = "example", .Status = "running", .To = At("2024-05-01T10:00:00Z")}, {"pct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = List(50, 0, c.f);
    EXPECT_EQ(IDs(p), c.ids);
    // The total must agree with the rows listed, although it is obtained by a separate read.
    EXPECT_EQ(p.Total, static_cast<int64_t>(c.ids.size()));
  }
}

TEST_P(QueryContract, NULBytesAreKeptInValuesAndFilters) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL; a plain literal would end there.
  Start("nul", "2024-05-01T10:00:00Z", "a\0zzz.example"s);
  Start("plain", "2024-05-02T10:00:00Z", "plainzzz.example");
  Complete({.ID = "nul-summary", .Domain = "b.example", .Summary = "one\0two"s});
  struct NULCase {
    std::string name;
    ListFilter f;
    std::vector<std::string> ids;
  };
  // Each case gives a wrong result if text is cut at the NUL: the first two would then match every
  // domain, the third both zzz domains, and the last both running rows.
  const std::vector<NULCase> cases = {
      {"NUL then text", {.Domain = "\0zzz"s}, {"nul"}},
      {"NUL alone", {.Domain = "\0"s}, {"nul"}},
      {"text then NUL", {.Domain = "zzz\0"s}, {}},
      {"status with NUL", {.Status = "running\0"s}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = List(50, 0, c.f);
    EXPECT_EQ(IDs(p), c.ids);
    EXPECT_EQ(p.Total, static_cast<int64_t>(c.ids.size()));
  }
  // Reads the values back whole, so a cut on writing or on reading shows up here.
  for (const auto& t : List(50, 0).Items) {
    SCOPED_TRACE(t.ID);
    if (t.ID == "nul") {
      EXPECT_EQ(t.Domain, "a\0zzz.example"s);
    }
    if (t.ID == "nul-summary") {
      EXPECT_EQ(t.Summary, "one\0two"s);
    }
  }
}

TEST_P(QueryContract, FiltersLongerThanAnyLikePattern) {
  // Past SQLite's longest LIKE pattern the filter keeps its meaning: literal
  // wildcards, ASCII letters in either case. MySQL keeps at most 255
  // characters of a domain, so there nothing that long can match.
  const std::string stored = std::string(30000, 'a') + "%_" + std::string(30000, 'b') + ".example";
  // MySQL gets a short domain with the same wildcards, since the long one would not fit its
  // column.
  Start("long", "2024-05-01T10:00:00Z", IsSQLite() ? stored : "a%_b.example");
  Start("other", "2024-05-02T10:00:00Z", std::string(255, 'a'));
  struct LongCase {
    std::string name, domain;
    std::vector<std::string> sqlite_ids;
  };
  // The first two filters are 58002 characters long. The third is only 25000, but escaping doubles
  // it to 50000 and the two outer percent signs make 50002, just past SQLite's default limit of
  // 50000.
  const std::vector<LongCase> cases = {
      {"letters in another case", std::string(29000, 'A') + "%_" + std::string(29000, 'B'), {"long"}},
      {"wildcards are literal", std::string(29000, 'a') + "__" + std::string(29000, 'b'), {}},
      {"escaped past the limit", std::string(25000, '%'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = List(50, 0, {.Domain = c.domain});
    EXPECT_EQ(IDs(p), IsSQLite() ? c.sqlite_ids : std::vector<std::string>{});
    EXPECT_EQ(p.Total, IsSQLite() ? static_cast<int64_t>(c.sqlite_ids.size()) : 0);
  }
}

// Sums and percentiles over no rows must come out as 0, and lists as empty rather than as errors.
TEST_P(QueryContract, EmptyTableStatistics) {
  auto totals = store_->Totals(Context::Background(), At("2024-05-10T12:00:00Z"));
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(std::tie(totals->AllTime, totals->Last24h, totals->Last7d, totals->DistinctDomains,
                     totals->DistinctClients, totals->Errors),
            std::make_tuple(0, 0, 0, 0, 0, 0));
  auto days = store_->StatsPerDay(Context::Background(), 30);
  ASSERT_TRUE(days);
  EXPECT_TRUE(days->empty());
  auto groups = store_->countBy(Context::Background(), GroupColumn::kDomain, Time(), 0);
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
  auto d = store_->Durations(Context::Background(), Time());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Count, 0);
  EXPECT_EQ(d->Mean, 0);
  EXPECT_EQ(d->P50, 0);
  EXPECT_EQ(d->P95, 0);
}

TEST_P(QueryContract, Totals) {
  const Time now = At("2024-05-10T12:00:00Z");
  // The edge rows lie exactly 24 hours and 7 days before now and count; their neighbours are a
  // microsecond and a second older and do not.
  Start("future", "2024-05-11T00:00:00Z", "a.example", "192.0.2.1");
  Start("day-edge", "2024-05-09T12:00:00Z", "a.example", "192.0.2.2");
  Start("before-day", "2024-05-09T11:59:59.999999Z", "b.example", "192.0.2.2");
  Start("week-edge", "2024-05-03T12:00:00Z", "b.example", "192.0.2.3");
  Start("old", "2024-05-03T11:59:59Z", "c.example", "192.0.2.3");
  // Without a start time this row is in neither window, yet it adds to the total, the errors and
  // both distinct counts.
  Complete({.ID = "no-start", .Domain = "d.example", .ClientIP = "192.0.2.9", .Status = "error"});
  // The same id as above, so the row turns into an error instead of becoming a seventh one.
  Complete({.ID = "old", .Domain = "c.example", .ClientIP = "192.0.2.3", .StartedAt = At("2024-05-03T11:59:59Z"),
            .Status = "error"});
  auto t = store_->Totals(Context::Background(), now);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->AllTime, 6);
  EXPECT_EQ(t->Last24h, 2);  // future, day-edge
  EXPECT_EQ(t->Last7d, 4);   // and before-day, week-edge
  EXPECT_EQ(t->DistinctDomains, 4);
  EXPECT_EQ(t->DistinctClients, 4);
  EXPECT_EQ(t->Errors, 2);

  // A "now" expressed in another zone denotes the same windows.
  auto shifted = store_->Totals(Context::Background(), now.In(-5 * 3600));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->Last24h, 2);
  EXPECT_EQ(shifted->Last7d, 4);
}

TEST_P(QueryContract, StatsPerDayFollowsTheUTCDate) {
  // Two seconds apart across midnight UTC, these rows must fall on different days.
  Start("late", "2024-05-01T23:59:59Z");
  Start("early", "2024-05-02T00:00:01Z");
  Complete({.ID = "failed", .StartedAt = At("2024-05-02T08:00:00Z"), .Status = "error"});
  Start("older", "2024-04-28T10:00:00Z");
  Start("no-start", "");
  // Five seconds into 2 May UTC, while it is still 1 May five hours west of UTC.
  store_->SetClock([] { return At("2024-05-01T19:00:05-05:00"); });
  struct DayCase {
    int64_t days;
    std::vector<std::tuple<std::string, int64_t, int64_t>> want;
  };
  // Counts below 1 act as 1, which covers only 2 May. With 30 days the window opens on 3 April,
  // and 29 and 30 April have no entry because nothing started then. The row without a start time
  // appears in no case.
  const std::vector<DayCase> cases = {
      {1, {{"2024-05-02", 2, 1}}},
      {0, {{"2024-05-02", 2, 1}}},
      {-5, {{"2024-05-02", 2, 1}}},
      {2, {{"2024-05-01", 1, 0}, {"2024-05-02", 2, 1}}},
      {30, {{"2024-04-28", 1, 0}, {"2024-05-01", 1, 0}, {"2024-05-02", 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto days = store_->StatsPerDay(Context::Background(), c.days);
    ASSERT_TRUE(days) << days.error().message();
    std::vector<std::tuple<std::string, int64_t, int64_t>> got;
    for (const auto& d : *days) got.emplace_back(d.Day, d.Total, d.Errors);
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(QueryContract, CountByOrdersTiesAscending) {
  // Three rows share one domain, eleven have a domain each and one more has no start time: 15 rows
  // and 13 domains.
  for (int i = 0; i < 3; ++i) Start("m" + std::to_string(i), "2024-05-01T10:00:00Z", "most.example");
  for (int i = 10; i >= 0; --i) {
    char name[16];
    // Two digits keep d02 ahead of d10 in text order.
    std::snprintf(name, sizeof name, "d%02d.example", i);
    Start("s" + std::to_string(i), "2024-05-01T10:00:00Z", name);
  }
  Start("unstarted", "", "zz.example");
  auto top = store_->countBy(Context::Background(), GroupColumn::kDomain, Time(), 10);
  ASSERT_TRUE(top) << top.error().message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& n : *top) got.emplace_back(n.Name, n.Count);
  std::vector<std::pair<std::string, int64_t>> want{{"most.example", 3}};
  // The limit of 10 leaves nine places after most.example, so d09, d10 and zz.example are cut off.
  for (int i = 0; i < 9; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d.example", i);
    want.emplace_back(name, 1);
  }
  EXPECT_EQ(got, want);

  // Limit 0 means no limit, as does the -1 below.
  auto all = store_->countBy(Context::Background(), GroupColumn::kDomain, Time(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 13u);
  EXPECT_EQ(all->back().Name, "zz.example");

  auto since = store_->countBy(Context::Background(), GroupColumn::kDomain, At("2024-05-01T00:00:00Z"), -1);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 12u);  // the row without a start time drops out

  auto by_status = store_->countBy(Context::Background(), GroupColumn::kStatus, Time(), 10);
  ASSERT_TRUE(by_status);
  ASSERT_EQ(by_status->size(), 1u);
  EXPECT_EQ(by_status->front().Name, "running");
  EXPECT_EQ(by_status->front().Count, 15);
}

// Uses sizes where the rank is exact and where it rounds up: 0.95 of 20 is 19, while 0.95 of 3 is
// 2.85 and becomes 3.
TEST_P(QueryContract, DurationPercentilesByNearestRank) {
  struct RankCase {
    int n;
    int64_t p50, p95;  // the expected ranks, 1-based
  };
  const std::vector<RankCase> cases = {{1, 1, 1}, {2, 1, 2}, {3, 2, 3}, {10, 5, 10}, {20, 10, 19}, {100, 50, 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Each case reuses ids from the one before, so leftover rows would distort its count and mean.
    RawExec("DELETE FROM traversals");
    // The k-th smallest duration is 10k, recorded largest first.
    for (int k = c.n; k >= 1; --k) {
      Complete({.ID = "t" + std::to_string(k), .StartedAt = At("2024-05-01T10:00:00Z"), .DurationMS = 10 * k});
    }
    auto d = store_->Durations(Context::Background(), Time());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Count, c.n);
    // The mean of 10, 20, up to 10n is 5(n + 1): for n = 3 that is 60 / 3 = 20.
    EXPECT_DOUBLE_EQ(d->Mean, 5.0 * (c.n + 1));
    EXPECT_EQ(d->P50, 10 * c.p50);
    EXPECT_EQ(d->P95, 10 * c.p95);
  }
}

TEST_P(QueryContract, DurationMeanAndWindow) {
  Complete({.ID = "a", .StartedAt = At("2024-05-01T10:00:00Z"), .DurationMS = 400, .Status = "error"});
  Complete({.ID = "b", .StartedAt = At("2024-05-02T10:00:00Z"), .DurationMS = 100});
  Complete({.ID = "c", .StartedAt = At("2024-05-03T10:00:00Z"), .DurationMS = 200});
  // Has a duration but no start time, so it counts only when there is no lower bound. The running
  // row below is the reverse case and never counts, having no duration.
  Complete({.ID = "unstarted", .DurationMS = 5000});
  Start("running", "2024-05-03T10:00:00Z");

  // In order the values are 100, 200 and 400, so P50 takes rank 2 and P95 rank 3.
  auto windowed = store_->Durations(Context::Background(), At("2024-04-01T00:00:00Z"));
  ASSERT_TRUE(windowed) << windowed.error().message();
  EXPECT_EQ(windowed->Count, 3);
  EXPECT_DOUBLE_EQ(windowed->Mean, 700.0 / 3);
  EXPECT_EQ(windowed->P50, 200);
  EXPECT_EQ(windowed->P95, 400);

  // The bound equals b's start time, which shows that it is inclusive: 100 and 200 remain.
  auto late = store_->Durations(Context::Background(), At("2024-05-02T10:00:00Z"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Count, 2);
  EXPECT_DOUBLE_EQ(late->Mean, 150);

  // With 5000 added there are four values, and P95 takes the fourth.
  auto all = store_->Durations(Context::Background(), Time());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 4);
  EXPECT_EQ(all->P95, 5000);
}

// Two maximal values add up to 2^64 - 2, past the signed 64-bit range, yet their mean must still
// be that maximum.
TEST_P(QueryContract, DurationMeanSurvivesHugeValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Complete({.ID = "a", .DurationMS = kMax});
  Complete({.ID = "b", .DurationMS = kMax});
  auto d = store_->Durations(Context::Background(), Time());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Count, 2);
  EXPECT_DOUBLE_EQ(d->Mean, static_cast<double>(kMax));
  EXPECT_EQ(d->P50, kMax);
}

// Runs each QueryContract test once per engine; the parameter names the engine.
INSTANTIATE_TEST_SUITE_P(Engines, QueryContract, ::testing::Values("sqlite", "mysql"), EngineName);

// Cases that only SQLite can hold: it keeps any text in a timestamp column.
class SQLiteQuery : public QueryContract {};

// One bad timestamp fails the whole call, although the other row is readable; the listing neither
// skips the row nor returns a partial page.
TEST_P(SQLiteQuery, UnreadableTimestampFailsTheListing) {
  Start("good", "2024-05-01T10:00:00Z");
  Start("bad", "2024-05-02T10:00:00Z");
  // Written by raw SQL, because the store's own events carry parsed times and could not produce
  // this text.
  RawExec("UPDATE traversals SET first_seen = 'yesterday' WHERE id = 'bad'");
  auto p = store_->ListTraversals(Context::Background(), 10, 0, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), R"(unrecognised datetime "yesterday")");
}

// The derived suite needs its own instantiation and runs only the tests declared under its name,
// not those of QueryContract again.
INSTANTIATE_TEST_SUITE_P(Engines, SQLiteQuery, ::testing::Values("sqlite"), EngineName);

}  // namespace
}  // namespace tarnwick::store

namespace tarnwick::store {
namespace {

class MySQLQuery : public EngineTest {};

// MariaDB ran its cached statement of a plain deep page as a scan of every
// row once a page filtered by status or domain had run on the same
// connection: 5 s instead of 9 ms at a million rows. The page statements the
// store issues run here in that order on one connection of the test's own,
// whose rows read one after another in table order show the plan.
TEST_P(MySQLQuery, PlainPageKeepsTheListingIndexAfterFilteredPages) {
  constexpr int kRows = 2000;
  auto st = MustOpen();  // the schema as the service keeps it
  ASSERT_TRUE(st);
  std::string insert =
      "INSERT INTO traversals (id, domain, client_ip, started_at, status, first_seen, last_seen) VALUES ";
  for (int i = 0; i < kRows; ++i) {
    const std::string at = "'2024-05-" + std::to_string(10 + i % 20) + " 10:00:00." + std::to_string(100000 + i) + "'";
    insert += std::string(i ? "," : "") + "('t" + std::to_string(i) + "', 'd" + std::to_string(i % 7) +
              ".example', '192.0.2.1', " + at + ", '" + (i % 3 ? "done" : "error") + "', " + at + ", " + at + ")";
  }
  RawExec(insert);
  (void)st->Close();

  // The page statement of a listing, as the store builds it (the rows the
  // recording answers with are not traversals: the listing's result is moot).
  auto statement = [](int64_t offset, const ListFilter& f) {
    auto log = std::make_unique<testing::RecordingPool>(0);
    testing::RecordingPool* pool = log.get();
    Store recording(std::move(log), DialectNamed("mysql"));
    (void)recording.ListTraversals(Context::Background(), 50, offset, f);
    EXPECT_FALSE(pool->calls.empty());
    return pool->calls.empty() ? testing::RecordingPool::Call{} : pool->calls.back();
  };
  auto scanned = [&]() -> int64_t {
    auto rows = RawRows("SHOW SESSION STATUS LIKE 'Handler_read_rnd_next'");
    return rows.size() == 1 && rows[0][1] ? std::stoll(*rows[0][1]) : -1;
  };
  auto run = [&](const testing::RecordingPool::Call& c) {
    int n = 0;
    auto r = Raw().Query(Context::Background(), c.sql, c.args, [&](const db::Row&) -> Result<void> {
      ++n;
      return {};
    });
    EXPECT_TRUE(r) << c.sql << ": " << (r ? "" : r.error().message());
    EXPECT_EQ(n, 50) << c.sql;
  };
  const auto plain = statement(1000, {});
  for (const ListFilter& filtered : {ListFilter{.Status = "error"}, ListFilter{.Domain = "d3"}}) {
    SCOPED_TRACE(filtered.Status.empty() ? "domain" : "status");
    run(plain);
    run(statement(0, filtered));
    const int64_t before = scanned();
    run(plain);
    const int64_t after = scanned();
    EXPECT_LT(after - before, kRows / 2) << "rows read in table order for one page of 50";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MySQLQuery, ::testing::Values("mysql"), EngineName);

}  // namespace
}  // namespace tarnwick::store
