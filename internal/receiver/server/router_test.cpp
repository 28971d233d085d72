/*
 * Checks path cleaning and route lookup with tables of cases, each run under a trace that names
 * its input when an expectation fails. The router cases share one set of routes whose admin
 * patterns overlap on purpose.
 */
#include "internal/receiver/server/router.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/admin", "/admin"},
      {"/admin/", "/admin/"},
      {"//admin", "/admin"},
      {"/admin//api///stats", "/admin/api/stats"},
      {"/admin/./api", "/admin/api"},
      {"/admin/../healthz", "/healthz"},
      {"/../..", "/"},
      {"/admin/.", "/admin"},
      {"/admin/api/..", "/admin"},
      {"/admin/api/../", "/admin/"},
      {"admin", "/admin"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::string clean = CleanPath(in);
    EXPECT_EQ(clean, want);
    // Cleaning a clean path must change nothing.
    EXPECT_EQ(CleanPath(clean), clean);
  }
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router r;
  r.Handle("POST /webhook", Op::kIngest);
  r.Handle("GET /healthz", Op::kHealthz);
  r.Handle("/admin", Op::kAdmin);
  // Does not cover "/admin", which lacks the final slash; the entry before it does.
  r.Handle("/admin/", Op::kAdminTraversals);
  // Competes with the subtree entry on "/admin/": GET takes this exact one, while POST fails its
  // method and falls back to the subtree, so the result is kFound and not kMethodNotAllowed.
  r.Handle("GET /admin/{$}", Op::kAdminPage);

  struct Case {
    const char* method;
    const char* path;
    Match::Kind kind;
    Op op;
    const char* allow;
  };
  // POST to "/healthz" expects "GET, HEAD" although only GET is registered, because Find adds HEAD
  // beside GET.
  const Case cases[] = {
      {"POST", "/webhook", Match::Kind::kFound, Op::kIngest, ""},
      {"GET", "/webhook", Match::Kind::kMethodNotAllowed, {}, "POST"},
      {"GET", "/webhook/", Match::Kind::kNotFound, {}, ""},
      {"GET", "/healthz", Match::Kind::kFound, Op::kHealthz, ""},
      {"HEAD", "/healthz", Match::Kind::kFound, Op::kHealthz, ""},
      {"POST", "/healthz", Match::Kind::kMethodNotAllowed, {}, "GET, HEAD"},
      {"GET", "/healthz/", Match::Kind::kNotFound, {}, ""},
      {"GET", "/", Match::Kind::kNotFound, {}, ""},
      {"DELETE", "/admin", Match::Kind::kFound, Op::kAdmin, ""},
      {"GET", "/admin/", Match::Kind::kFound, Op::kAdminPage, ""},
      {"POST", "/admin/", Match::Kind::kFound, Op::kAdminTraversals, ""},
      {"GET", "/admin/x/y", Match::Kind::kFound, Op::kAdminTraversals, ""},
      {"GET", "/Admin", Match::Kind::kNotFound, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = r.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // The op is compared only for a found route; the other cases leave it value-initialized.
    if (c.kind == Match::Kind::kFound) {
      EXPECT_EQ(m.op, c.op);
    }
    EXPECT_EQ(m.allow, c.allow);
  }
}

}  // namespace
}  // namespace tarnwick::server
