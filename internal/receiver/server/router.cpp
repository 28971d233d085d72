/*
 * Splits each registered pattern into a method, a path and a subtree flag, and answers a lookup
 * with one pass over all entries. Find compares the path exactly as given and does not call
 * CleanPath, so a caller that wants "//admin" to reach "/admin" must clean the path first.
 */
#include "internal/receiver/server/router.hpp"

#include <algorithm>
#include <set>

namespace tarnwick::server {

void Router::Handle(std::string_view pattern, Op op) {
  Pattern p;
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    p.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  constexpr std::string_view kEnd = "{$}";
  if (pattern.ends_with(kEnd)) {
    // "GET /admin/{$}" is stored as "/admin/" with subtree off, so its final slash does not open a
    // subtree.
    p.path = std::string(pattern.substr(0, pattern.size() - kEnd.size()));
    p.subtree = false;
  } else {
    p.path = std::string(pattern);
    p.subtree = p.path.ends_with('/');
  }
  entries_.push_back({std::move(p), op});
}

bool Router::pathMatches(const Pattern& p, std::string_view path) {
  return p.subtree ? path.starts_with(p.path) : path == p.path;
}

bool Router::methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

Match Router::Find(std::string_view method, std::string_view path) const {
  const Entry* best = nullptr;
  auto specificity = [](const Pattern& p) {
    // Exact paths rank above every subtree; longer subtrees above shorter ones.
    size_t rank = p.subtree ? p.path.size() : std::string::npos / 2;
    // The method only breaks ties between equal path ranks.
    return std::pair(rank, !p.method.empty());
  };
  std::set<std::string> allow;
  bool path_seen = false;
  for (const auto& e : entries_) {
    if (!pathMatches(e.pattern, path)) continue;
    path_seen = true;
    if (!methodMatches(e.pattern, method)) {
      // Never inserts an empty string: a pattern without a method cannot fail the method check.
      allow.insert(e.pattern.method);
      if (e.pattern.method == "GET") allow.insert("HEAD");
      continue;
    }
    // The strict comparison keeps the earlier registration on a tie.
    if (!best || specificity(e.pattern) > specificity(best->pattern)) best = &e;
  }
  Match m;
  if (best) {
    m.kind = Match::Kind::kFound;
    m.op = best->op;
  } else if (path_seen) {
    m.kind = Match::Kind::kMethodNotAllowed;
    for (const auto& a : allow) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += a;
    }
  }
  return m;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  // At i == path.size() the last pass sees an empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../.." gives "/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Looks at the raw input's last character: "/admin/api/../" gives "/admin/", but "/admin/api/.."
  // gives "/admin".
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace tarnwick::server
