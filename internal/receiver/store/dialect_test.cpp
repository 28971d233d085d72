#include "internal/receiver/store/dialect.hpp"

#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/store/recording_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace tarnwick::store {
namespace {

using testing::RecordingPool;

TEST(EscapeLikeTest, EscapesWildcardsAndBackslashOnce) {
  // The pair \% to \\\% shows why one pass matters: the backslash and the percent sign each gain
  // one backslash. A second pass over the output would escape the added backslashes again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"example.com", "example.com"},
      {"a_b%c", R"(a\_b\%c)"},
      {R"(\)", R"(\\)"},
      {R"(\%)", R"(\\\%)"},
      {"%%__", R"(\%\%\_\_)"},
      {"[a]'\"*?", "[a]'\"*?"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeLike(in), want);
  }
}

TEST(DialectTest, NamesAndTypes) {
  EXPECT_EQ(SQLiteDialect().name(), "sqlite");
  EXPECT_EQ(MySQLDialect().name(), "mysql");
  EXPECT_EQ(SQLiteDialect().datetimeType(), "TEXT");
  EXPECT_EQ(MySQLDialect().datetimeType(), "DATETIME(6)");
  EXPECT_EQ(DialectNamed("sqlite")->name(), "sqlite");
  EXPECT_EQ(DialectNamed("mysql")->name(), "mysql");
  EXPECT_EQ(DialectNamed("postgres"), nullptr);
}

// The listed columns alone are overwritten: id stands in the INSERT but not in the lists, so an
// existing row keeps its key. The INSERT text must come through unchanged in front of the clause.
TEST(DialectTest, Upsert) {
  const std::string insert = "INSERT INTO traversals (id, domain, last_seen) VALUES (?, ?, ?)";
  struct UpsertCase {
    std::string name;
    std::vector<std::string_view> columns;
    std::string sqlite, mysql;  // what follows the INSERT text
  };
  const std::vector<UpsertCase> cases = {
      {"two columns",
       {"domain", "last_seen"},
       " ON CONFLICT(id) DO UPDATE SET domain=excluded.domain, last_seen=excluded.last_seen",
       " ON DUPLICATE KEY UPDATE domain=VALUES(domain), last_seen=VALUES(last_seen)"},
      {"order kept",
       {"last_seen", "status", "domain"},
       " ON CONFLICT(id) DO UPDATE SET last_seen=excluded.last_seen, status=excluded.status, domain=excluded.domain",
       " ON DUPLICATE KEY UPDATE last_seen=VALUES(last_seen), status=VALUES(status), domain=VALUES(domain)"},
      {"one column", {"domain"}, " ON CONFLICT(id) DO UPDATE SET domain=excluded.domain",
       " ON DUPLICATE KEY UPDATE domain=VALUES(domain)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SQLiteDialect().upsert(insert, c.columns), insert + c.sqlite);
    EXPECT_EQ(MySQLDialect().upsert(insert, c.columns), insert + c.mysql);
  }
}

TEST(DialectTest, LikeContains) {
  struct LikeCase {
    std::string value, pattern;
  };
  const std::vector<LikeCase> cases = {
      {"", "%%"},
      {"example", "%example%"},
      {"a_b%c", R"(%a\_b\%c%)"},
      {R"(x\y)", R"(%x\\y%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The raw strings show the SQL as the engine receives it: one backslash between the quotes for
    // SQLite, two for MySQL, whose literals use up one of them.
    EXPECT_EQ(SQLiteDialect().likeContains("domain", c.value),
              std::make_pair(std::string(R"(domain LIKE ? ESCAPE '\')"), c.pattern));
    EXPECT_EQ(MySQLDialect().likeContains("lower(domain)", c.value),
              std::make_pair(std::string(R"(lower(domain) LIKE ? ESCAPE '\\')"), c.pattern));
  }
  // SQLite refuses LIKE patterns past 50,000 bytes: a longer one becomes a
  // plain containment test on the value itself.
  const std::string fits(49998, 'a'), escaped(24999, '%'), longer(49999, 'a');
  // Both values land exactly on the limit, which is still allowed: 49,998 plain bytes plus the two
  // outer percent signs make 50,000, and 24,999 percent signs double to 49,998 before the same two
  // are added.
  EXPECT_EQ(SQLiteDialect().likeContains("domain", fits).second, "%" + fits + "%");
  EXPECT_EQ(SQLiteDialect().likeContains("domain", escaped).first, R"(domain LIKE ? ESCAPE '\')");
  // These are just past it, at 50,001 and 50,002 bytes. The second value is only 25,000 bytes
  // long, so the limit has to be measured on the escaped pattern. The fallback binds the value
  // raw, since instr() knows no wildcards, while MySQL keeps LIKE at this length.
  for (const auto& v : {longer, escaped + "%"}) {
    EXPECT_EQ(SQLiteDialect().likeContains("domain", v), std::make_pair(std::string("instr(lower(domain), lower(?)) > 0"), v));
    EXPECT_EQ(MySQLDialect().likeContains("domain", v).second, "%" + escapeLike(v) + "%");
  }
}

// Must equal the dialect's own query byte for byte, including the line break and tabs; change the
// two together.
constexpr std::string_view kIndexExists =
    "SELECT COUNT(*) FROM information_schema.statistics\n\t\t WHERE table_schema = DATABASE() AND table_name = ? AND "
    "index_name = ?";

TEST(DialectTest, MySQLCreateIndexLooksUpBeforeCreating) {
  // Table first, then index, following the placeholders and not the parameter order of
  // createIndex.
  const std::vector<db::Value> lookup_args{std::string("traversals"), std::string("idx_traversals_domain")};
  {
    SCOPED_TRACE("index present");
    RecordingPool pool(1);
    ASSERT_TRUE(MySQLDialect().createIndex(Context::Background(), pool, "idx_traversals_domain", "traversals",
                                           "domain"));
    // Fatal on a mismatch, so that the indexing below stays within the recorded calls.
    ASSERT_EQ(pool.calls.size(), 1u);
    EXPECT_EQ(pool.calls[0].sql, kIndexExists);
    EXPECT_EQ(pool.calls[0].args, lookup_args);
  }
  {
    SCOPED_TRACE("index missing");
    RecordingPool pool(0);
    ASSERT_TRUE(MySQLDialect().createIndex(Context::Background(), pool, "idx_traversals_domain", "traversals",
                                           "domain"));
    ASSERT_EQ(pool.calls.size(), 2u);
    EXPECT_EQ(pool.calls[0].sql, kIndexExists);
    EXPECT_EQ(pool.calls[1].sql, "CREATE INDEX idx_traversals_domain ON traversals (domain)");
    EXPECT_TRUE(pool.calls[1].args.empty());
  }
}

TEST(DialectTest, SQLiteCreateIndexIsRepeatable) {
  RecordingPool recorded(0);
  ASSERT_TRUE(SQLiteDialect().createIndex(Context::Background(), recorded, "idx_t_a", "t", "a"));
  // A single statement shows that SQLite needs no lookup first.
  ASSERT_EQ(recorded.calls.size(), 1u);
  EXPECT_EQ(recorded.calls[0].sql, "CREATE INDEX IF NOT EXISTS idx_t_a ON t (a)");

  auto dir = std::filesystem::temp_directory_path() / ("tarnwick-dialect-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto pool = db::OpenSQLitePool((dir / "d.db").string());
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS t (a TEXT)", {}));
  // The second round meets the index made by the first and must still succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = SQLiteDialect().createIndex(Context::Background(), **pool, "idx_t_a", "t", "a");
    EXPECT_TRUE(r) << r.error().message();
  }
  // Closed before the directory is removed, since Windows does not delete a file that is still
  // open.
  ASSERT_TRUE((*pool)->Close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::store
