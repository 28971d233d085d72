#include "internal/receiver/db/sqlite_conn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace tarnwick::db {
namespace {

class SQLiteConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-conn-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    SQLitePath path;
    path.file = (dir_ / "c.db").string();
    auto c = SQLiteConn::Open(path, false);
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->Run(nullptr, "CREATE TABLE t (v INTEGER)", {}, nullptr));
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string rowsWith(int64_t v) {
    return conn_->QueryText("SELECT count(*) FROM t WHERE v = " + std::to_string(v)).value();
  }

  std::filesystem::path dir_;
  std::unique_ptr<SQLiteConn> conn_;
};

TEST_F(SQLiteConnTest, AnEndedContextNeverFailsACommittedStatement) {
  // The engine looks at the context every thousand steps, once more after a
  // statement's commit: however the steps fall, a statement whose context
  // has ended either fails with the context's error and writes nothing, or
  // succeeds with its row stored.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  for (int64_t v = 0; v < 300; ++v) {
    SCOPED_TRACE(v);
    const Value args[] = {v};
    auto r = conn_->Run(&ctx, "INSERT INTO t VALUES (?)", args, nullptr);
    if (r) {
      EXPECT_EQ(rowsWith(v), "1");
    } else {
      EXPECT_EQ(r.error().message(), "context canceled");
      EXPECT_EQ(rowsWith(v), "0");
    }
  }
  // A long statement is still stopped before it commits.
  auto r = conn_->Run(&ctx,
                      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1000 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                      "SELECT x FROM c",
                      {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(conn_->QueryText("SELECT count(*) FROM t WHERE v >= 1000").value(), "0");
}

}  // namespace
}  // namespace tarnwick::db
