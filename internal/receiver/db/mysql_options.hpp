#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"

#include <string>

struct st_mysql;

namespace tarnwick::db {

// Where a connection goes: a host and port, or a Unix socket.
struct MySQLEndpoint {
  std::string host;
  unsigned int port = 0;
  std::string socket;
};

// The endpoint cfg names: for TCP its address with the port (3306 when
// missing; an empty host is 127.0.0.1, a bracketed one an IPv6 address). An
// unknown network fails with "unknown network <net>", a bad address with
// "invalid address <addr>" or "invalid port in address <addr>". Pure.
Result<MySQLEndpoint> MySQLEndpointOf(const MySQLConfig& cfg);

// Gives a connector handle, before it connects, every option of cfg the
// connector takes: protocol, timeouts (the connect timeout never past ctx's
// deadline), handshake character set, compression, packet size,
// authentication methods, connection attributes and, with tls, TLS.
void SetMySQLOptions(st_mysql* m, const MySQLConfig& cfg, const Context& ctx, bool tls);

}  // namespace tarnwick::db
