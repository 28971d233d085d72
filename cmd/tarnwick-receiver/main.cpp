#include "cmd/tarnwick-receiver/signals.hpp"
#include "cmd/tarnwick-receiver/supervisor.hpp"
#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/listener.hpp"
#include "internal/receiver/server/server.hpp"
#include "internal/receiver/store/retention.hpp"
#include "internal/receiver/store/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// The variable as a whole number from least to max, or def when it is unset
// or empty; exits with an error for anything else.
size_t envCount(const char* name, size_t def, size_t max, size_t least = 1) {
  std::string v = env(name);
  if (v.empty()) return def;
  size_t n = 0;
  bool ok = v.size() <= 12 && v.find_first_not_of("0123456789") == std::string::npos;
  if (ok) n = std::stoull(v);
  if (!ok || n < least || n > max) {
    fail(std::string(name) + " must be a whole number from " + std::to_string(least) + " to " + std::to_string(max) +
         ", not \"" + v + "\"");
  }
  return n;
}

// The connections to allow unless RECEIVER_MAX_CONNECTIONS says otherwise:
// the default, less when the descriptor limit (open_files, 0 for none) would
// not hold them beside the database's and the log's.
size_t defaultMaxConnections(size_t open_files) {
  constexpr size_t kReserved = 64;
  size_t n = tarnwick::server::kDefaultMaxConnections;
  if (open_files == 0) return n;
  return std::min(n, open_files > 2 * kReserved ? open_files - kReserved : open_files / 2);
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

// The certificate and key when RECEIVER_TLS_CERT and RECEIVER_TLS_KEY are
// both set, none when neither is; exits with the error for one without the
// other or for files that do not make a working pair.
std::shared_ptr<tarnwick::server::TlsCredentials> loadTls() {
  std::string cert = env("RECEIVER_TLS_CERT");
  std::string key = env("RECEIVER_TLS_KEY");
  if (cert.empty() && key.empty()) return nullptr;
  if (key.empty()) fail("RECEIVER_TLS_KEY is not set: HTTPS needs both RECEIVER_TLS_CERT and RECEIVER_TLS_KEY");
  if (cert.empty()) fail("RECEIVER_TLS_CERT is not set: HTTPS needs both RECEIVER_TLS_CERT and RECEIVER_TLS_KEY");
  auto loaded = tarnwick::server::TlsCredentials::Load(cert, key);
  if (!loaded) fail(loaded.error().message());
  return *loaded;
}

// glibc gives threads that allocate at the same moment arenas of their own,
// up to eight per CPU, and each arena keeps much of what it freed: with the
// worker and reader threads the process kept growing under webhook load
// beside a refreshing dashboard. Too few arenas make the threads queue for
// them instead: with two, 40 looping statistics clients took ingest to 0.6 of
// its rate, for the readers' allocations (SQLite refills a WAL reader's page
// cache after every write) waited behind the writer's. Two per CPU keep the
// memory flat and ingest at 0.9 of its rate (make bench shows both);
// MALLOC_ARENA_MAX, when set, still decides.
void limitMallocArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency())));
  }
#endif
}

}  // namespace

int main() {
  using namespace tarnwick;
  limitMallocArenas();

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
  size_t max_connections =
      envCount("RECEIVER_MAX_CONNECTIONS", defaultMaxConnections(RaiseOpenFileLimit()), size_t(1) << 24);
  size_t header_memory_mb =
      envCount("RECEIVER_MAX_HEADER_MEMORY_MB", server::kDefaultBufferBudget >> 20, size_t(1) << 20);
  size_t idle_spin_us = envCount("RECEIVER_IDLE_SPIN_US", server::kDefaultIdleSpin.window.count(), 1000, 0);

  auto retention_days = store::ParseRetentionDays(env("RECEIVER_RETENTION_DAYS"));
  if (!retention_days) fail(retention_days.error().message());
  auto tls = loadTls();
  // Before the store's threads start, so that none of them takes it.
  if (tls) RegisterReloadSignal();

  auto [st, description] = openStore();
  if (*retention_days > 0) {
    if (auto r = st->PrepareRetention(Context::Background()); !r) fail(Wrap(r.error(), "prepare retention").message());
  }

  const std::string version = TARNWICK_VERSION;
  server::Server srv(addr, st.get());
  srv.SetVersion(version);
  srv.SetIngestToken(env("RECEIVER_INGEST_TOKEN"));
  srv.SetAdminAuth(envOr("RECEIVER_ADMIN_USER", "admin"), password);
  srv.SetMaxConnections(max_connections);
  srv.SetBufferBudget(header_memory_mb << 20);
  srv.SetIdleSpin({.window = std::chrono::microseconds(idle_spin_us)});
  srv.SetMetricsToken(env("RECEIVER_METRICS_TOKEN"));
  srv.SetTls(tls);

  if (auto started = srv.Start(); !started) fail(started.error().message());
  Log("Tarnwick receiver " + version + " listening on " + srv.Addr() + ", storing to " + description);
  if (tls) {
    Log("Serving HTTPS only (TLS 1.2 and 1.3) with the certificate " + tls->CertPath() +
        "; its files are read again when they change");
  } else if (!server::IsLoopback(srv.Addr())) {
    Log("Warning: serving plain HTTP on " + srv.Addr() +
        ": the admin password and the ingest token travel in clear text; put HTTPS in front (a reverse proxy) "
        "or listen on 127.0.0.1 only");
  }
  std::unique_ptr<store::Retention> retention;
  if (*retention_days > 0) {
    Log("Retention: deleting traversals last seen more than " + std::to_string(*retention_days) +
        " days ago, at start and every hour");
    retention = std::make_unique<store::Retention>(*st, store::Retention::Options{.days = *retention_days});
    retention->Start();
  }
  NotifyReady();

  WaitForStopSignal([&srv] { srv.ReloadTls(); });
  Log("Shutting down...");
  NotifyStopping();
  if (auto r = srv.Shutdown(kShutdownTimeout); !r) Log("Shutdown error: " + r.error().message());
  if (retention) retention->Stop();
  if (auto r = st->Close(); !r) Log("Close store error: " + r.error().message());

  // Requests still running past the deadline end with the process.
  std::fflush(stderr);
  NotifyExit(0);
  EndProcess(0);
}
