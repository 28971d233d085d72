/*
 * Checks the splitting of configured database paths with tables of inputs and expected parts.
 * Plain names, option lists and "file:" URIs go through the parser, the file-name function and the
 * directory function, and one case goes through the pool opener. No case creates or reads a
 * database file.
 */
#include "internal/receiver/db/sqlite_path.hpp"

#include "internal/receiver/db/sqlite_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::db {
namespace {

TEST(ParseSQLitePathTest, SplitsFileNameAndOptions) {
  struct PathCase {
    std::string in;
    std::string file;
    std::vector<std::string> pragmas;
    std::string vfs;
  };
  const std::vector<PathCase> cases = {
      {"data/x.db", "data/x.db", {}, ""},
      {"x.db?", "x.db", {}, ""},
      {"?x.db", "?x.db", {}, ""},
      {"file:data/x.db?mode=ro&_pragma=foreign_keys(1)", "file:data/x.db?mode=ro&_pragma=foreign_keys(1)", {}, ""},
      {"x.db?_pragma=journal_mode(WAL)&_pragma=%20Busy_Timeout(5000)&_pragma=Foreign_keys(1)",
       "x.db",
       {" Busy_Timeout(5000)", "Foreign_keys(1)", "journal_mode(WAL)"},
       ""},
      {"x.db?_pragma=synchronous(OFF)&_pragma=busy_timeout=10&_pragma=cache_size(10)",
       "x.db",
       {"busy_timeout=10", "cache_size(10)", "synchronous(OFF)"},
       ""},
      {"x.db?_pragma=%zz&_pragma=user_version+%3D+3&other=1&novalue&&", "x.db", {"user_version = 3"}, ""},
      {"x.db?vfs=unix-dotfile&vfs=unix-dotfile", "x.db", {}, "unix-dotfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseSQLitePath(c.in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->file, c.file);
    // Comparing with SQLiteFileName keeps the two functions agreeing on where the name ends.
    EXPECT_EQ(p->fs_file, SQLiteFileName(c.in));
    EXPECT_EQ(p->pragmas, c.pragmas);
    EXPECT_EQ(p->vfs, c.vfs);
  }
}

TEST(ParseSQLitePathTest, ConflictingVFS) {
  // The message lists the values as given, the repeated "unix" included. Repeating one value alone
  // is no conflict, as the unix-dotfile case above shows.
  auto p = ParseSQLitePath("x.db?vfs=unix&vfs=unix-none&vfs=unix");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "conflicting vfs query parameters: [unix unix-none unix]");
  // The pool parses its path at once, so this fails before any statement runs.
  EXPECT_FALSE(OpenSQLitePool("x.db?vfs=a&vfs=b"));
}

TEST(SQLiteFileNameTest, NamesTheFileAndItsDirectory) {
  struct Case {
    std::string in;
    std::string file;
    std::string dir;
  };
  // Only the directory is cleaned: for "a//b/./c/../x.db" the name stays as written, while "c/.."
  // cancels out and leaves "a/b".
  const std::vector<Case> cases = {
      {"x.db", "x.db", "."},
      {"data/x.db?_pragma=journal_mode(WAL)", "data/x.db", "data"},
      {"?x.db", "?x.db", "."},
      {"a//b/./c/../x.db", "a//b/./c/../x.db", "a/b"},
      {"../up/x.db", "../up/x.db", "../up"},
      {"/abs/x.db", "/abs/x.db", "/abs"},
      {"/x.db", "/x.db", "/"},
      // A URI's path: authority, query and fragment dropped, escapes decoded
      // leniently, "+" kept.
      {"file:data/x%41.db?mode=ro", "data/xA.db", "data"},
      {"file://localhost/srv/x.db#frag", "/srv/x.db", "/srv"},
      {"file://hostonly", "", "."},
      {"file:bad%zz+dir/x.db", "bad%zz+dir/x.db", "bad%zz+dir"},
      {"file:d%2Fe/x.db", "d/e/x.db", "d/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SQLiteFileName(c.in), c.file);
    EXPECT_EQ(SQLiteDirectory(c.in), c.dir);
  }
}

}  // namespace
}  // namespace tarnwick::db
