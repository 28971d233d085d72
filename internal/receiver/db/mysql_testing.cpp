#include "internal/receiver/db/mysql_testing.hpp"

#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/mysql_pool.hpp"

#include <mysqld_error.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tarnwick::db::testing {
namespace {

int processID() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// The descriptor of the server's lock file, opened and locked shared once
// per process; -1 without a lock file.
int serverLock() {
#ifdef _WIN32
  return -1;
#else
  static int fd = [] {
    const char* path = std::getenv("TARNWICK_TEST_MYSQL_LOCK");
    if (path == nullptr || *path == '\0') return -1;
    int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f >= 0) ::flock(f, LOCK_SH);
    return f;
  }();
  return fd;
#endif
}

}  // namespace

std::optional<std::string> FreshMySQLDatabase() {
  const char* base = std::getenv("TARNWICK_TEST_MYSQL_DSN");
  if (base == nullptr || *base == '\0') return std::nullopt;
  serverLock();
  auto cfg = ParseMySQLDSN(base);
  if (!cfg) throw std::runtime_error("FreshMySQLDatabase: TARNWICK_TEST_MYSQL_DSN: " + cfg.error().message());
  cfg->DBName.clear();
  auto pool = OpenMySQLPool(*cfg);
  if (!pool) throw std::runtime_error("FreshMySQLDatabase: " + pool.error().message());

  // The process id keeps parallel test programs apart; the counter keeps the
  // calls of one program apart; a name left by an earlier run is skipped.
  static std::atomic<int> counter{0};
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  for (;;) {
    std::string name = "tarnwick_t_" + std::to_string(processID()) + "_" + std::to_string(++counter);
    auto r = (*pool)->Exec(ctx, "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4", {});
    if (r) {
      cfg->DBName = name;
      return FormatMySQLDSN(*cfg);
    }
    if (r.error().code() != ER_DB_CREATE_EXISTS) {
      throw std::runtime_error("FreshMySQLDatabase: create database " + name + ": " + r.error().message());
    }
  }
}

ExclusiveMySQLServer::ExclusiveMySQLServer() {
#ifndef _WIN32
  // Converting the process's own shared lock waits for every other holder.
  if (int fd = serverLock(); fd >= 0) ::flock(fd, LOCK_EX);
#endif
}

ExclusiveMySQLServer::~ExclusiveMySQLServer() {
#ifndef _WIN32
  if (int fd = serverLock(); fd >= 0) ::flock(fd, LOCK_SH);
#endif
}

}  // namespace tarnwick::db::testing
