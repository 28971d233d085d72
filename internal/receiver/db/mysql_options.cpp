/*
 * Translates a MySQL configuration into the two things a connection needs: an endpoint, and
 * options set on a connector handle. MySQLEndpointOf only reads the configuration and reports bad
 * networks and addresses as errors. SetMySQLOptions sets the protocol, compression and packet size
 * itself and leaves the other groups to the helpers above it. Option values are passed as pointers
 * to locals, which the connector reads during the call, so each variable must have the type that
 * its option expects.
 */
#include "internal/receiver/db/mysql_options.hpp"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

namespace tarnwick::db {
namespace {

// The connect timeout when the data source name sets none.
constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(30);

// Rounds up, so 1500 ms becomes 2. The lower bound turns a zero or negative duration, such as the
// time left after a passed deadline, into 1 instead of a huge unsigned number; the upper bound is
// 365 days.
unsigned int wholeSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned int>(std::clamp<int64_t>(s, 1, 365 * 86400));
}

// The connect timeout, and the read and write timeouts when set. The connect
// cannot be interrupted, so it always has a limit.
void setTimeouts(MYSQL* m, const MySQLConfig& cfg, const Context& ctx) {
  std::chrono::nanoseconds connect = cfg.Timeout.count() > 0 ? cfg.Timeout : kDefaultConnectTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now());
    // With 5 s left and a 30 s timeout, 5 s is used. A deadline already passed makes this
    // negative, which wholeSeconds raises to 1.
    connect = std::min(connect, left);
  }
  unsigned int connect_secs = wholeSeconds(connect);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_secs);
  if (cfg.ReadTimeout.count() > 0) {
    unsigned int secs = wholeSeconds(cfg.ReadTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  }
  if (cfg.WriteTimeout.count() > 0) {
    unsigned int secs = wholeSeconds(cfg.WriteTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
}

// The handshake uses the first character set the connector knows.
void setHandshakeCharset(MYSQL* m, const MySQLConfig& cfg) {
  // Stays in force when the list is empty or names no character set the connector knows.
  std::string charset = "utf8mb4";
  for (const auto& cs : cfg.Charsets) {
    if (!cs.empty() && mariadb_get_charset_by_name(cs.c_str()) != nullptr) {
      charset = cs;
      break;
    }
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
}

// Cleartext passwords, local files and the authentication methods allowed.
void setAuthentication(MYSQL* m, const MySQLConfig& cfg) {
  // The connector reads this option as a my_bool and the local file option below as an unsigned
  // int, so the two variables cannot share a type.
  my_bool cleartext = cfg.AllowCleartextPasswords ? 1 : 0;
  mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  unsigned int local_infile = cfg.AllowAllFiles ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // With native passwords allowed, no list is set and the connector's own choice of methods
  // stands.
  if (!cfg.AllowNativePasswords) {
    // Every client method the connector has, less the native one.
    std::string methods = "client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";
    if (cfg.AllowCleartextPasswords) methods += ",mysql_clear_password,dialog";
    if (cfg.AllowOldPasswords) methods += ",mysql_old_password";
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
  }
}

// connectionAttributes is "name:value,name:value"; pieces without ":" are skipped.
void setConnectionAttributes(MYSQL* m, const MySQLConfig& cfg) {
  std::string_view attrs = cfg.ConnectionAttributes;
  while (!attrs.empty()) {
    size_t comma = attrs.find(',');
    std::string_view piece = attrs.substr(0, comma);
    // Moves past the piece before it is examined, so that skipping one with "continue" still makes
    // progress.
    attrs = comma == std::string_view::npos ? std::string_view() : attrs.substr(comma + 1);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    // Splits at the first colon, so "a:b:c" gives the key "a" and the value "b:c". The copies
    // supply the terminating NUL that a string_view lacks.
    std::string key(piece.substr(0, colon)), value(piece.substr(colon + 1));
    mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, key.c_str(), value.c_str());
  }
}

// Asking for TLS alone still falls back to plain text; "true" also checks the
// certificate, which a server without TLS cannot pass, and every mode is
// confirmed after connecting.
void setTLS(MYSQL* m, const MySQLConfig& cfg) {
  my_bool enforce = 1;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  // Modes other than "true" still insist on encryption through the option above, but accept a
  // certificate that does not verify.
  my_bool verify = cfg.TLS == "true" ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

}  // namespace

Result<MySQLEndpoint> MySQLEndpointOf(const MySQLConfig& cfg) {
  MySQLEndpoint ep;
  if (cfg.Net == "unix") {
    // The host stays empty and the port 0 for a socket.
    ep.socket = cfg.Addr;
    return ep;
  }
  if (cfg.Net != "tcp" && cfg.Net != "tcp4" && cfg.Net != "tcp6") {
    return Error(ErrorKind::kInvalidArgument, "unknown network " + cfg.Net);
  }
  std::string_view addr = cfg.Addr, port;
  // For "[::1]:3307", end is 4, the port starts at 6 and the host is the three characters "::1".
  // "[::1]" alone is valid and keeps the default port.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return Error(ErrorKind::kInvalidArgument, "invalid address " + cfg.Addr);
    if (end + 1 < addr.size()) {
      if (addr[end + 1] != ':') return Error(ErrorKind::kInvalidArgument, "invalid address " + cfg.Addr);
      port = addr.substr(end + 2);
    }
    addr = addr.substr(1, end - 1);
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos && addr.find(':') == colon) {
    // Reached only when the address has exactly one colon. A bare "::1" has several and is kept
    // whole as the host.
    port = addr.substr(colon + 1);
    addr = addr.substr(0, colon);
  }
  ep.host = addr.empty() ? "127.0.0.1" : std::string(addr);
  ep.port = 3306;
  if (!port.empty()) {
    // Parsing into an unsigned type refuses a sign, and comparing end with the end of the text
    // refuses trailing characters such as "3306x".
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), ep.port);
    if (ec != std::errc() || end != port.data() + port.size() || ep.port == 0 || ep.port > 65535) {
      return Error(ErrorKind::kInvalidArgument, "invalid port in address " + cfg.Addr);
    }
  }
  return ep;
}

void SetMySQLOptions(MYSQL* m, const MySQLConfig& cfg, const Context& ctx, bool tls) {
  // Set explicitly because the connector would otherwise take the host "localhost" to mean the
  // Unix socket on Unix systems.
  unsigned int protocol = cfg.Net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  setTimeouts(m, cfg, ctx);
  setHandshakeCharset(m, cfg);
  if (cfg.Compress) mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr);
  // Zero or less leaves the connector's own limit in place.
  if (cfg.MaxAllowedPacket > 0) {
    unsigned long packet = static_cast<unsigned long>(cfg.MaxAllowedPacket);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  setAuthentication(m, cfg);
  setConnectionAttributes(m, cfg);
  // The caller decides whether this attempt uses TLS; cfg.TLS only selects the certificate check.
  if (tls) setTLS(m, cfg);
}

}  // namespace tarnwick::db
