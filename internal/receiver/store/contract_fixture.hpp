#pragma once

// The fixture of the store contract: every test runs once on an SQLite file in
// a fresh temporary directory and once on a fresh MySQL database.

#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"
#include "internal/receiver/db/mysql_testing.hpp"
#include "internal/receiver/db/sqlite_pool.hpp"
#include "internal/receiver/store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace tarnwick::store::testing {

// A clock that reads start first and then one second later at every reading.
inline std::function<Time()> SteppingClock(Time start) {
  auto n = std::make_shared<int64_t>(0);
  return [start, n] { return start.AddSeconds((*n)++); };
}

inline Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

// A new empty directory under the system's temporary directory.
inline std::string MakeTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("tarnwick-store-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p.generic_string();
  }
  return "";
}

// The columns of one stored row as text, nullopt for NULL.
using RawRow = std::map<std::string, std::optional<std::string>>;

class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = MakeTempDir();
      ASSERT_FALSE(dir_.empty());
      // Durability is beside the point here and costs a disk flush per row.
      target_ = dir_ + "/store.db?_pragma=synchronous(OFF)";
      return;
    }
    auto dsn = db::testing::FreshMySQLDatabase();
    if (!dsn) {
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << "no MySQL test server (TARNWICK_TEST_MYSQL_DSN) under CI";
      GTEST_SKIP() << "no MySQL test server: set TARNWICK_TEST_MYSQL_DSN or run under scripts/with-mariadb.sh";
    }
    target_ = *dsn;
  }

  void TearDown() override {
    if (raw_) (void)raw_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool IsSQLite() const { return GetParam() == "sqlite"; }

  // Opens the store on this test's database.
  Result<std::unique_ptr<Store>> Open() { return IsSQLite() ? Store::OpenSQLite(target_) : Store::OpenMySQL(target_); }

  std::unique_ptr<Store> MustOpen() {
    auto s = Open();
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // A pool of its own on the same database, to look behind the store.
  db::Pool& Raw() {
    if (!raw_) {
      Result<std::unique_ptr<db::Pool>> p = Error(ErrorKind::kInternal, "unset");
      if (IsSQLite()) {
        p = db::OpenSQLitePool(target_);
      } else if (auto cfg = db::ParseMySQLDSN(target_)) {
        p = db::OpenMySQLPool(*cfg);
      }
      EXPECT_TRUE(p);
      raw_ = std::move(*p);
    }
    return *raw_;
  }

  void RawExec(std::string_view sql) {
    auto r = Raw().Exec(Context::Background(), sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Every row of a query, each column read as nullable text.
  std::vector<std::vector<std::optional<std::string>>> RawRows(std::string_view sql,
                                                               std::vector<db::Value> args = {}) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    auto r = Raw().Query(Context::Background(), sql, args, [&](const db::Row& row) -> Result<void> {
      auto& out = rows.emplace_back();
      for (int i = 0; i < row.Columns(); ++i) {
        auto v = row.NullText(i);
        if (!v) return v.error();
        out.push_back(*v);
      }
      return {};
    });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return rows;
  }

  // The stored row of a traversal by column name.
  RawRow RowOf(const std::string& id) {
    static const char* const kColumns[] = {"id",          "domain",     "query_type", "all_roots",
                                           "client_ip",   "started_at", "done_at",    "duration_ms",
                                           "status",      "error",      "result_count", "summary",
                                           "first_seen",  "last_seen"};
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kColumns); ++i) sql += std::string(i ? ", " : "") + kColumns[i];
    sql += " FROM traversals WHERE id = ?";
    auto rows = RawRows(sql, {id});
    RawRow out;
    if (rows.size() != 1) {
      ADD_FAILURE() << "rows with id " << id << ": " << rows.size();
      return out;
    }
    for (size_t i = 0; i < std::size(kColumns); ++i) out[kColumns[i]] = rows[0][i];
    return out;
  }

  int64_t RowCount() {
    auto rows = RawRows("SELECT COUNT(*) FROM traversals");
    return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
  }

  std::string dir_;     // the SQLite test's temporary directory
  std::string target_;  // the SQLite path or the MySQL data source name
  std::unique_ptr<db::Pool> raw_;
};

inline std::string EngineName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace tarnwick::store::testing
