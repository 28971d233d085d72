#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

// The request operations that routes lead to.
enum class Op {
  kIngest,
  kHealthz,
  kReadyz,
  kMetrics,  // the metrics: bearer token or Basic authentication first
  kAdmin,  // the admin area: Basic authentication, then the admin router
  kAdminPage,
  kAdminChartJS,
  kAdminTraversals,
  kAdminStats,
  kAdminExport,
  kAdminBackup,
};

// The outcome of matching a request against a router.
struct Match {
  enum class Kind { kFound, kNotFound, kMethodNotAllowed };
  Kind kind = Kind::kNotFound;
  Op op{};
  std::string allow;  // for kMethodNotAllowed: the accepted methods, sorted, joined by ", "
};

// A method-and-path router. A pattern is "[METHOD ]PATH": a path without a
// trailing "/" matches itself only; one with a trailing "/" matches itself
// and everything below it, unless it ends in "{$}", which restricts it to the
// path ending in that slash. GET also matches HEAD; a pattern without a method
// matches every method. The most specific pattern wins (an exact path before
// a subtree, a longer subtree before a shorter one, a method before none).
// Matching is case-sensitive. Read-only after set-up, so safe to share.
class Router {
 public:
  void Handle(std::string_view pattern, Op op);
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Pattern {
    std::string method;  // empty: every method
    std::string path;    // without "{$}"
    bool subtree;
  };
  struct Entry {
    Pattern pattern;
    Op op;
  };
  static bool pathMatches(const Pattern& p, std::string_view path);
  static bool methodMatches(const Pattern& p, std::string_view method);

  std::vector<Entry> entries_;
};

// The clean form of a request path: "." and ".." segments resolved, repeated
// slashes folded, a leading "/" ensured and a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace tarnwick::server
