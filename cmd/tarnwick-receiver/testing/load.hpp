#pragma once

// Webhook load against the service process, and what a database holds
// afterwards, for tests that fault the service while it works.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/mysql_testing.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// What a load run saw: the ids whose start and complete events were
// answered 204, and every other answer.
struct LoadResult {
  std::set<std::string> started;
  std::set<std::string> completed;
  std::vector<std::string> other;  // "status body" of answers other than 204
};

// Steady webhook load: each worker posts a start and then a complete event
// for ids of its own, one request at a time on a kept-alive connection, and
// opens a new connection when the server closes one. A worker ends when it
// cannot connect or when Stop is called.
class Load {
 public:
  Load(int port, const std::string& prefix, int workers, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (int w = 0; w < workers; ++w) {
      threads_.emplace_back([this, port, pause, tag = prefix + "-" + std::to_string(w)] { run(port, tag, pause); });
    }
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Waits until at least n events were acknowledged; false after the limit.
  bool WaitForAcks(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (acks_ < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  size_t Acks() const { return acks_; }

  LoadResult Result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  void run(int port, const std::string& tag, std::chrono::milliseconds pause) {
    auto conn = std::make_unique<Conn>(port, std::chrono::seconds(20));
    for (int i = 0; !stop_ && conn->Ok(); ++i) {
      std::string id = tag + "-" + std::to_string(i);
      for (bool complete : {false, true}) {
        std::optional<HttpResponse> r;
        if (conn->Send(Post(complete ? CompleteEvent(id, i) : StartEvent(id)))) r = conn->Read();
        if (!r) {
          // The server closed the connection or went away: a new one or the end.
          conn = std::make_unique<Conn>(port, std::chrono::seconds(20));
          break;
        }
        std::lock_guard lock(mu_);
        if (r->status == 204) {
          (complete ? result_.completed : result_.started).insert(id);
          ++acks_;
        } else {
          result_.other.push_back(std::to_string(r->status) + " " + r->body);
        }
        if (r->Header("Connection") == "close") conn = std::make_unique<Conn>(port, std::chrono::seconds(20));
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> acks_{0};
  std::mutex mu_;
  LoadResult result_;
  std::vector<std::thread> threads_;
};

// What the database holds: the integrity verdict and, per id, the status
// and whether a completion time is stored.
struct Stored {
  std::string integrity;
  std::map<std::string, std::pair<std::string, bool>> rows;
};

// Opens the SQLite file and reads its integrity verdict and its rows.
inline Stored ReadSQLite(const std::filesystem::path& file) {
  Stored s;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    s.integrity = "open: " + std::string(sqlite3_errstr(rc));
    return s;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& f) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
      s.integrity = sqlite3_errmsg(db.get());
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) f(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int col) {
    auto p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, col)) : std::string();
  };
  each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { s.integrity += text(st, 0); });
  each("SELECT id, status, done_at IS NOT NULL FROM traversals", [&](sqlite3_stmt* st) {
    s.rows[text(st, 0)] = {text(st, 1), sqlite3_column_int(st, 2) != 0};
  });
  return s;
}

// Expects every acknowledged event in the database: each start as a row,
// each completion as a row with status "ok" and a completion time. Names
// the first few that are missing.
inline void ExpectStored(const LoadResult& acked, const Stored& stored) {
  int missing = 0;
  for (const auto& id : acked.started) {
    if (!stored.rows.contains(id) && ++missing <= 5) ADD_FAILURE() << "acknowledged start of " << id << " is lost";
  }
  for (const auto& id : acked.completed) {
    auto it = stored.rows.find(id);
    if ((it == stored.rows.end() || it->second != std::pair<std::string, bool>{"ok", true}) && ++missing <= 5) {
      ADD_FAILURE() << "acknowledged completion of " << id << " is lost";
    }
  }
  EXPECT_EQ(missing, 0);
}

// How many of the acknowledged events the database holds.
inline size_t FoundOf(const LoadResult& acked, const Stored& stored) {
  size_t n = 0;
  for (const auto& id : acked.started) n += stored.rows.contains(id);
  for (const auto& id : acked.completed) {
    auto it = stored.rows.find(id);
    n += it != stored.rows.end() && it->second.second;
  }
  return n;
}

// Prints a figure of the run and records it in the test's XML report.
// The environment of a receiver on 127.0.0.1 with a free port, storing to the
// SQLite database at path.
inline std::map<std::string, std::string> SQLiteEnv(const std::string& password, const std::string& path) {
  return {{"RECEIVER_ADDR", "127.0.0.1:0"}, {"RECEIVER_ADMIN_PASSWORD", password}, {"RECEIVER_SQLITE_PATH", path}};
}

// The environment of a service on loopback, port 0, with the password, on the
// MySQL database of dsn.
inline std::map<std::string, std::string> MySQLEnv(const std::string& password, const std::string& dsn) {
  return {{"RECEIVER_ADDR", "127.0.0.1:0"}, {"RECEIVER_ADMIN_PASSWORD", password}, {"RECEIVER_MYSQL_DSN", dsn}};
}

// A fresh database of the test's MySQL server, or nullopt when there is no
// server (scripts/with-mariadb.sh provides one): under CI that fails the test.
inline std::optional<std::string> MySQLDatabaseForTest() {
  auto dsn = db::testing::FreshMySQLDatabase();
  if (!dsn) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
      ADD_FAILURE() << "TARNWICK_TEST_MYSQL_DSN is not set in CI: run the tests through scripts/with-mariadb.sh";
    }
  }
  return dsn;
}

// Runs fn with the environment of a service on the SQLite database at
// sqlite_path and, when a test server is available, of one on a fresh MySQL
// database; under CI a missing test server fails the test.
inline void OnEachBackend(const std::string& password, const std::string& sqlite_path,
                          const std::function<void(const std::map<std::string, std::string>&)>& fn) {
  {
    SCOPED_TRACE("sqlite");
    fn(SQLiteEnv(password, sqlite_path));
  }
  auto dsn = MySQLDatabaseForTest();
  if (!dsn) return;
  SCOPED_TRACE("mysql");
  fn(MySQLEnv(password, *dsn));
}

// The two journal modes the fault tests run in, as options for a SQLite path.
struct JournalMode {
  const char* name;
  std::string options;  // appended to the database path
};
inline const JournalMode kJournalModes[] = {{"default journal", ""},
                                            {"WAL", "?_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)"}};

inline void ReportFigures(const std::string& what) {
  std::cout << "[ figures  ] " << what << std::endl;
  ::testing::Test::RecordProperty("figures", what);
}

}  // namespace tarnwick::testing
