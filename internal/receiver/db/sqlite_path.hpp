#pragma once

#include "internal/receiver/base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::db {

// A configured SQLite path split into what the engine is given.
struct SQLitePath {
  // The file name, or the whole "file:" URI, handed to the engine.
  std::string file;
  // The file-system path of the database file (see SQLiteFileName).
  std::string fs_file;
  // Run as "pragma " + each, in this order, on every new connection.
  std::vector<std::string> pragmas;
  // The engine's file-system layer; empty for the default one.
  std::string vfs;
};

// Splits a configured path. A path beginning "file:" is an SQLite URI and is
// passed whole. In any other path the first "?", unless it opens the path,
// ends the file name and starts URL-query options (%XX and "+" decoded, pairs
// that do not decode skipped): `_pragma` may repeat, its values ordered with
// those beginning "busy_timeout" first and the rest by their lower-cased,
// trimmed text; `vfs` selects the file-system layer, and several different
// values fail with "conflicting vfs query parameters: [a b]". Other keys are
// ignored. Pure; thread-safe.
Result<SQLitePath> ParseSQLitePath(std::string_view path);

// The file-system path that a configured path names: a "file:" URI's path
// part (authority, query and fragment removed, %XX decoded, a "%" without two
// hex digits kept as it is, "+" kept), or the name before the option list.
// Pure; thread-safe.
std::string SQLiteFileName(std::string_view path);

// The directory that holds the file a configured path names, cleaned
// lexically (no repeated separators, no "." segments, ".." resolved where
// possible, a Windows UNC prefix kept); "." for the working directory. Pure;
// thread-safe.
std::string SQLiteDirectory(std::string_view path);

// Creates the directory that SQLiteDirectory names and its missing parents
// (mode 0755 less the umask); an existing directory is no error, an existing
// file in its place is "mkdir <dir>: Not a directory". Thread-safe.
Result<void> CreateSQLiteDirectory(std::string_view path);

}  // namespace tarnwick::db
