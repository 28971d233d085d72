#include "internal/receiver/db/sqlite_path.hpp"

#include "internal/receiver/base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarnwick::db {
namespace {

constexpr std::string_view kURIScheme = "file:";

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The lexical clean form of a path: no repeated separators, no "." segments,
// ".." resolved where possible; "." for nothing.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && isSeparator(p[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && !isSeparator(p[j])) ++j;
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." cancels the segment before it, but not another "..": "a//b/../c" becomes "a/c",
      // while "../../x" stays as it is. Above the root there is nothing to climb to, so "/../x"
      // becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
#ifdef _WIN32
  if (p.size() > 1 && isSeparator(p[0]) && isSeparator(p[1])) out = "//";  // a UNC share keeps its prefix
#endif
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// The text that orders pragmas: trimmed and in lower case.
std::string sortKey(std::string_view v) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = v.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = v.find_last_not_of(kSpace);
  return AsciiLower(v.substr(b, e - b + 1));
}

// Busy timeout first, so that it already applies to the pragmas after it.
void orderPragmas(std::vector<std::string>& pragmas) {
  // Past the busy timeout the order is alphabetical, not that of the path: "synchronous(1)",
  // "Busy_Timeout(50)", "journal_mode(wal)" run as busy, journal, synchronous. Entries with equal
  // keys keep their given order.
  std::stable_sort(pragmas.begin(), pragmas.end(), [](const std::string& a, const std::string& b) {
    std::string ka = sortKey(a), kb = sortKey(b);
    bool ba = ka.starts_with("busy_timeout"), bb = kb.starts_with("busy_timeout");
    if (ba != bb) return ba;
    return ka < kb;
  });
}

// Reads the URL-query options after the file name into p; vfs collects every
// vfs value in order.
void readOptions(std::string_view opts, SQLitePath& p, std::vector<std::string>& vfs) {
  constexpr PercentOptions kQuery{.plus_as_space = true};
  while (!opts.empty()) {
    size_t amp = opts.find('&');
    std::string_view piece = opts.substr(0, amp);
    opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = PercentDecode(piece.substr(0, eq), kQuery);
    // A piece whose key or value does not decode is dropped without an error; the rest are still
    // read.
    if (!key) continue;
    // A key without "=" keeps this empty value and still counts, so "vfs&vfs=x" holds two
    // different vfs values.
    Result<std::string> value = std::string();
    if (eq != std::string_view::npos) value = PercentDecode(piece.substr(eq + 1), kQuery);
    if (!value) continue;
    if (*key == "_pragma") p.pragmas.push_back(std::move(*value));
    if (*key == "vfs") vfs.push_back(std::move(*value));
  }
}

Error ioError(const std::string& op, int err) {
  return Error(ErrorKind::kIo, op + ": " + std::generic_category().message(err), err);
}

// Also false when the path cannot be examined; the error_code overload keeps that from throwing.
bool isDirectory(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Creates dir and its missing parents with mode 0755 (less the umask); an
// existing directory is no error.
Result<void> makeDirectories(const std::string& dir) {
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  if (!ec && std::filesystem::exists(st)) {
    if (std::filesystem::is_directory(st)) return {};
    return ioError("mkdir " + dir, ENOTDIR);
  }
  size_t i = dir.size();
  while (i > 0 && !isSeparator(dir[i - 1])) --i;
  // Stops the recursion at a relative path's first segment (i is 0) and just below the root (i is
  // 1 for "/a"); "/a/b" first makes "/a".
  if (i > 1) {
    if (auto r = makeDirectories(dir.substr(0, i - 1)); !r) return r;
  }
#ifdef _WIN32
  std::filesystem::create_directory(dir, ec);
  if (ec && !isDirectory(dir)) return Error(ErrorKind::kIo, "mkdir " + dir + ": " + ec.message(), ec.value());
#else
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first, since isDirectory makes system calls that may overwrite errno.
    int err = errno;
    if (!isDirectory(dir)) return ioError("mkdir " + dir, err);  // a concurrent creator is no error
  }
#endif
  return {};
}

}  // namespace

Result<SQLitePath> ParseSQLitePath(std::string_view path) {
  SQLitePath p;
  p.fs_file = SQLiteFileName(path);
  size_t q = path.find('?');
  if (path.starts_with(kURIScheme) || q == std::string_view::npos || q == 0) {
    p.file = std::string(path);
    return p;
  }
  p.file = std::string(path.substr(0, q));
  std::vector<std::string> vfs;
  readOptions(path.substr(q + 1), p, vfs);
  // Repeating one vfs is accepted; only differing values conflict.
  if (std::set<std::string>(vfs.begin(), vfs.end()).size() > 1) {
    std::string list;
    for (const auto& v : vfs) list += (list.empty() ? "" : " ") + v;
    return Error(ErrorKind::kInvalidArgument, "conflicting vfs query parameters: [" + list + "]");
  }
  if (!vfs.empty()) p.vfs = vfs.front();
  orderPragmas(p.pragmas);
  return p;
}

std::string SQLiteFileName(std::string_view path) {
  if (!path.starts_with(kURIScheme)) {
    size_t q = path.find('?');
    return std::string(q == std::string_view::npos || q == 0 ? path : path.substr(0, q));
  }
  std::string_view rest = path.substr(kURIScheme.size());
  // Cut before decoding, so that an escaped "%3F" stays in the name instead of ending it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Lenient decoding has no failure.
  auto decoded = PercentDecode(rest, PercentOptions{.keep_bad_escapes = true});
  return decoded ? std::move(*decoded) : std::string(rest);
}

// The directory part of the file name, cleaned: "data/x.db" gives "data", "/x.db" gives "/", and a
// bare "x.db" gives ".".
std::string SQLiteDirectory(std::string_view path) {
  const std::string file = SQLiteFileName(path);
  size_t i = file.size();
  while (i > 0 && !isSeparator(file[i - 1])) --i;
  return cleanPath(std::string_view(file).substr(0, i));
}

Result<void> CreateSQLiteDirectory(std::string_view path) {
  const std::string dir = SQLiteDirectory(path);
  // The current directory needs no making; names without a separator, such as ":memory:", end here
  // too.
  if (dir.empty() || dir == ".") return {};
  return makeDirectories(dir);
}

}  // namespace tarnwick::db
