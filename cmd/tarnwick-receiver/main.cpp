#include "cmd/tarnwick-receiver/signals.hpp"
#include "cmd/tarnwick-receiver/supervisor.hpp"
#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/server.hpp"
#include "internal/receiver/store/store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(15);

// The variable's value; an empty value counts as unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The variable's value, or def when it is unset or empty.
std::string envOr(const char* name, const std::string& def) {
  std::string v = env(name);
  return v.empty() ? def : v;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::fflush(stderr);
  if (tarnwick::LoggingToFile()) tarnwick::Log("Error: " + message);
  tarnwick::NotifyExit(1);
  std::exit(1);
}

// The store the environment names, MySQL before SQLite, and how the start
// line describes it; exits with the error when it cannot be opened.
std::pair<std::unique_ptr<tarnwick::store::Store>, std::string> openStore() {
  using namespace tarnwick;
  std::unique_ptr<store::Store> st;
  std::string description;
  if (std::string dsn = env("RECEIVER_MYSQL_DSN"); !dsn.empty()) {
    auto opened = store::Store::OpenMySQL(dsn);
    if (!opened) fail(opened.error().message());
    st = std::move(*opened);
    description = "mysql " + store::RedactMySQLDSN(dsn);
  } else {
    std::string path = envOr("RECEIVER_SQLITE_PATH", "data/tarnwick-receiver.db");
    auto opened = store::Store::OpenSQLite(path);
    if (!opened) fail(opened.error().message());
    st = std::move(*opened);
    description = "sqlite " + path;
  }
  return {std::move(st), description};
}

}  // namespace

int main() {
  using namespace tarnwick;

  // Registered before any thread exists (the store's pool may start its own),
  // so that every thread inherits it and none ends the process on a signal.
  RegisterStopSignals();
  if (auto r = StartSupervision(); !r) fail(r.error().message());
  if (std::string file = envOr("RECEIVER_LOG_FILE", DefaultLogFile()); !file.empty()) {
    if (auto r = SetLogFile(file); !r) fail(r.error().message());
  }

  std::string addr = envOr("RECEIVER_ADDR", ":8080");
  std::string password = env("RECEIVER_ADMIN_PASSWORD");
  if (password.empty()) {
    fail("RECEIVER_ADMIN_PASSWORD is not set; refusing to start with an unprotected admin interface");
  }

  auto [st, description] = openStore();

  const std::string version = TARNWICK_VERSION;
  server::Server srv(addr, st.get());
  srv.SetVersion(version);
  srv.SetIngestToken(env("RECEIVER_INGEST_TOKEN"));
  srv.SetAdminAuth(envOr("RECEIVER_ADMIN_USER", "admin"), password);
  srv.SetMetricsToken(env("RECEIVER_METRICS_TOKEN"));

  if (auto started = srv.Start(); !started) fail(started.error().message());
  Log("Tarnwick receiver " + version + " listening on " + srv.Addr() + ", storing to " + description);
  NotifyReady();

  WaitForStopSignal();
  Log("Shutting down...");
  NotifyStopping();
  if (auto r = srv.Shutdown(kShutdownTimeout); !r) Log("Shutdown error: " + r.error().message());
  if (auto r = st->Close(); !r) Log("Close store error: " + r.error().message());

  // Requests still running past the deadline end with the process.
  std::fflush(stderr);
  NotifyExit(0);
  std::_Exit(0);
}
