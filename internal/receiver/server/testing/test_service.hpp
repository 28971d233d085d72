/*
 * Gives a test a real server to reach over loopback sockets. The TestService constructor makes the
 * directory, opens the store in it, lends the store to the server and applies the options before
 * Start. The destructor goes back the same way: server, store, then directory. A store that does
 * not open or a server that does not start is recorded as a test failure.
 */
#pragma once

// An in-process service for tests: a fresh SQLite store in a temporary
// directory and a Server on 127.0.0.1 with an OS-chosen port.

#include "internal/receiver/server/server.hpp"
#include "internal/receiver/store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace tarnwick::server::testing {

inline constexpr const char* kAdminUser = "admin";
// The colon is deliberate input: Basic credentials split at the last colon instead of the first
// would not match.
inline constexpr const char* kAdminPass = "s3cret:pass";
inline constexpr const char* kVersion = "v-test";

inline std::filesystem::path MakeTempDir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

struct ServiceOptions {
  std::string token;
  std::string metrics_token;
  std::string sqlite_options;  // appended to the database path, e.g. "?_pragma=busy_timeout(3000)"
  Timeouts timeouts;
  size_t buffer_budget = kDefaultBufferBudget;
  std::shared_ptr<TlsCredentials> tls;  // HTTPS when set
  std::chrono::steady_clock::duration tls_check = std::chrono::minutes(1);
};

class TestService {
 public:
  explicit TestService(const ServiceOptions& opt = {}) : dir_(MakeTempDir()) {
    db_path_ = (dir_ / "t.db").string();
    auto opened = store::Store::OpenSQLite(db_path_ + opt.sqlite_options);
    if (!opened) {
      // ASSERT macros cannot be used in a constructor. st_ and srv_ stay null after this return,
      // so Addr, Store and Srv must not be called then.
      ADD_FAILURE() << opened.error().message();
      return;
    }
    st_ = std::move(*opened);
    srv_ = std::make_unique<Server>("127.0.0.1:0", st_.get());
    srv_->SetVersion(kVersion);
    srv_->SetIngestToken(opt.token);
    srv_->SetMetricsToken(opt.metrics_token);
    srv_->SetAdminAuth(kAdminUser, kAdminPass);
    srv_->SetTimeouts(opt.timeouts);
    srv_->SetBufferBudget(opt.buffer_budget);
    srv_->SetTls(opt.tls);
    srv_->SetTlsCheckInterval(opt.tls_check);
    if (auto r = srv_->Start(); !r) ADD_FAILURE() << r.error().message();
  }

  ~TestService() {
    // The server was given a bare pointer to the store, so it must be gone before the store
    // closes.
    if (srv_) (void)srv_->Shutdown(std::chrono::seconds(5));
    srv_.reset();
    if (st_) (void)st_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Addr() const { return srv_->Addr(); }
  store::Store& Store() { return *st_; }
  Server& Srv() { return *srv_; }
  const std::string& DBPath() const { return db_path_; }

 private:
  std::filesystem::path dir_;
  std::string db_path_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Server> srv_;
};

}  // namespace tarnwick::server::testing
