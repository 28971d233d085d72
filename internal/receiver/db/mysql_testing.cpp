#include "internal/receiver/db/mysql_testing.hpp"

#include "internal/receiver/db/mysql_dsn.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace tarnwick::db::testing {
namespace {

struct MySQLCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

std::runtime_error failure(const std::string& what, MYSQL* m) {
  return std::runtime_error("FreshMySQLDatabase: " + what + ": Error " + std::to_string(mysql_errno(m)) + " (" +
                            mysql_sqlstate(m) + "): " + mysql_error(m));
}

}  // namespace

std::optional<std::string> FreshMySQLDatabase() {
  const char* base = std::getenv("TARNWICK_TEST_MYSQL_DSN");
  if (base == nullptr || *base == '\0') return std::nullopt;
  auto cfg = ParseMySQLDSN(base);
  if (!cfg) throw std::runtime_error("FreshMySQLDatabase: TARNWICK_TEST_MYSQL_DSN: " + cfg.error().message());

  static std::once_flag init;
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });

  std::unique_ptr<MYSQL, MySQLCloser> m(mysql_init(nullptr));
  if (!m) throw std::runtime_error("FreshMySQLDatabase: out of memory");
  unsigned int timeout = 10;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  std::string host, socket;
  unsigned int port = 0;
  if (cfg->Net == "unix") {
    unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    socket = cfg->Addr;
  } else {
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    size_t colon = cfg->Addr.rfind(':');
    host = cfg->Addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = static_cast<unsigned int>(std::strtoul(cfg->Addr.c_str() + colon + 1, nullptr, 10));
  }
  if (!mysql_real_connect(m.get(), host.empty() ? nullptr : host.c_str(), cfg->User.c_str(), cfg->Passwd.c_str(),
                          nullptr, port, socket.empty() ? nullptr : socket.c_str(), 0)) {
    throw failure("connect to " + cfg->Addr, m.get());
  }

  // The process id keeps parallel test programs apart; the counter keeps the
  // calls of one program apart; a name left by an earlier run is skipped.
  static std::atomic<int> counter{0};
  for (;;) {
    std::string name = "tarnwick_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string sql = "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4";
    if (mysql_real_query(m.get(), sql.data(), sql.size()) == 0) {
      cfg->DBName = name;
      return FormatMySQLDSN(*cfg);
    }
    if (mysql_errno(m.get()) != ER_DB_CREATE_EXISTS) throw failure("create database " + name, m.get());
  }
}

}  // namespace tarnwick::db::testing
