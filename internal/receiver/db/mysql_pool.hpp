#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/db/pool.hpp"

#include <memory>

namespace tarnwick::db {

// Opens a pool of connections to the MySQL or MariaDB server that cfg names.
// Nothing connects here; only the network and address are checked. Each call
// takes the most recently used idle connection, or opens a new one (there is
// no cap), and gives it back afterwards unless an error showed it to be dead;
// with checkConnLiveness an idle connection is checked before reuse, so calls
// work again after a server restart.
//
// Every new connection gets the options of cfg the connector has (connect
// timeout, 30 s when unset and never past the caller's deadline; read and
// write timeouts; TLS, character sets and collation, found rows,
// multiple statements, compression, packet size, authentication methods,
// connection attributes), then the other keys as one "SET k1 = v1, ..."
// statement in the order given. Options that only change how values are
// converted on the client (parseTime, loc, interpolateParams, timeTruncate,
// columnsWithAlias) have no effect: values are bound and read as text and
// integers, DATETIME(6) columns as "YYYY-MM-DD HH:MM:SS.ffffff".
//
// A call whose context ends while its statement runs has the statement
// killed ("KILL QUERY <id>" from another connection) and returns the
// context's error, unless the statement succeeded all the same (it had
// finished, and committed, before the kill landed). Server errors come back as kDatabase ("Error 1146
// (42S02): Table 'x.y' doesn't exist", the error number as code); an
// unreachable server or a lost connection as kUnavailable. Close waits for
// running calls, so it must not be called from inside a row callback.
// Thread-safe.
Result<std::unique_ptr<Pool>> OpenMySQLPool(const MySQLConfig& cfg);

}  // namespace tarnwick::db
