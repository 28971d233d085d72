#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"
#include "internal/receiver/db/sqlite_path.hpp"

#include <memory>
#include <string_view>

namespace tarnwick::db {

// Opens a pool on path (see ParseSQLitePath). Nothing touches the file here:
// the first statement opens the writer connection read-write, creating the
// file when missing, with URI names and serialised threading, and applies the
// pragmas; a failed opening is retried by the next statement. Engine failures
// come back as ErrorKind::kDatabase with the engine's message and extended
// result code. A statement that finds the database locked (another process
// reading or writing it) waits for the lock, in every journal mode: as long
// as a configured busy_timeout says, or else up to five seconds, but never
// past its context (then it fails with the context's error); a lock not had
// in time fails with SQLITE_BUSY.
//
// Exec always runs on the writer. A caller that finds it free runs its
// statement alone in autocommit. Callers that arrive while it is busy queue
// under their own context (leaving the queue with the context's error when it
// ends first); the next holder takes the whole queue and applies runs of
// plain writes (INSERT, UPDATE, DELETE, REPLACE) inside one transaction, each
// under a savepoint, committing once: every caller returns only after that
// commit, with its own statement's error or the commit's outcome, and a
// failing statement fails only its own caller. Other statements (schema
// changes, pragmas, transaction control), and everything while a caller's
// own transaction is open, run alone as they come.
//
// Query runs on the writer as well, except while the database is in WAL mode
// with shared locking (read from the writer after its pragmas, and again after
// every pragma run through the pool): then queries run on up to four
// read-only connections opened beside it with the same pragmas (those needing
// write access skipped), so reads and writes do not wait for each other. If a
// read-only connection cannot be opened, queries keep to the writer. In WAL
// mode the automatic checkpoints, at the configured wal_autocheckpoint size
// and with the writer's synchronous setting, run on a thread and connection
// of their own instead of inside a commit; the writer checkpoints by itself
// only when the log grows to sixteen times that size. A write that has
// committed succeeds, whatever happened to its context meanwhile.
// Thread-safe.
Result<std::unique_ptr<Pool>> OpenSQLitePool(std::string_view path);

}  // namespace tarnwick::db
