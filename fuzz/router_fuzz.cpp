// The request router with path cleaning and the access checks in front of
// the operations, on requests built from the bytes. A cleaned path is a fixed
// point; no request reaches an admin operation without the right Basic
// credentials, and none reaches the webhook without the bearer token.
// Route never touches the store, so the handler runs without one.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/server/handler.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>

namespace {

using tarnwick::server::CleanPath;
using tarnwick::server::Dispatch;
using tarnwick::server::Op;
using tarnwick::server::Request;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPass = "s3cret:pw";
// Base64 of "admin:s3cret:pw": fifteen bytes, so no padding and one spelling only.
constexpr std::string_view kCredentials = "YWRtaW46czNjcmV0OnB3";
constexpr std::string_view kToken = "tok en";

const tarnwick::server::Handler& guarded() {
  static const auto h = tarnwick::server::newHandler(nullptr, "v0", std::string(kToken), std::string(kUser),
                                                     std::string(kPass));
  return *h;
}

// No password configured: the admin area stays shut whatever is sent.
const tarnwick::server::Handler& noPassword() {
  static const auto h = tarnwick::server::newHandler(nullptr, "v0", "", std::string(kUser), "");
  return *h;
}

bool lowerEquals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<std::string_view> firstAuthorization(const Request& r) {
  for (const auto& [name, value] : r.headers) {
    if (lowerEquals(name, "authorization")) return value;
  }
  return std::nullopt;
}

// The one header value family that carries the admin credentials.
bool adminCredentials(const Request& r) {
  auto v = firstAuthorization(r);
  return v && v->size() == 6 + kCredentials.size() && lowerEquals(v->substr(0, 6), "basic ") &&
         v->substr(6) == kCredentials;
}

std::string authorizationValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::string("Basic ") + std::string(kCredentials);
    case 1: {
      // The scheme word in a random letter case.
      std::string scheme = "basic ";
      for (char& c : scheme) {
        if (c != ' ' && in.ConsumeBool()) c = static_cast<char>(c - 32);
      }
      return scheme + std::string(kCredentials);
    }
    case 2: {
      // The right value with one byte changed, inserted or removed.
      std::string v = std::string("Basic ") + std::string(kCredentials);
      size_t at = in.ConsumeIntegralInRange<size_t>(0, v.size() - 1);
      switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: v[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>()); break;
        case 1: v.insert(at, 1, static_cast<char>(in.ConsumeIntegral<uint8_t>())); break;
        default: v.erase(at, 1);
      }
      return v;
    }
    case 3: return "Bearer " + std::string(kToken);
    default: return in.ConsumeRandomLengthString(128);
  }
}

Request buildRequest(FuzzedDataProvider& in) {
  static constexpr std::array<const char*, 8> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get",
                                                          "PATCH"};
  static constexpr std::array<const char*, 15> kPaths = {
      "/admin",           "/admin/",          "/admin/assets/chart.umd.min.js", "/admin/api/traversals",
      "/admin/api/stats", "/admin/api/export", "/admin/api/backup", "/webhook", "/healthz", "/readyz", "/metrics", "/",
      "/admin/api/", "/admin/../admin/api/stats", "//admin"};
  Request r;
  r.method = in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange<size_t>(0, kMethods.size() - 1)]
                              : in.ConsumeRandomLengthString(16);
  if (in.ConsumeBool()) {
    r.path = kPaths[in.ConsumeIntegralInRange<size_t>(0, kPaths.size() - 1)];
    if (in.ConsumeBool()) r.path += in.ConsumeRandomLengthString(32);
  } else {
    r.path = in.ConsumeRandomLengthString(128);
  }
  r.raw_query = in.ConsumeRandomLengthString(32);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  const int headers = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < headers; ++i) {
    std::string name = in.ConsumeBool() ? "Authorization" : in.ConsumeBool() ? "AUTHORIZATION" : "X-Other";
    r.headers.emplace_back(std::move(name), authorizationValue(in));
  }
  return r;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', path);
  FUZZ_CHECK(CleanPath(clean) == clean, path);
  FUZZ_CHECK(clean.find("//") == std::string::npos, path);
  FUZZ_CHECK(clean != "/." && clean != "/.." && clean.find("/./") == std::string::npos &&
                 clean.find("/../") == std::string::npos && !clean.ends_with("/.") && !clean.ends_with("/.."),
             path);
}

bool inAdminArea(std::string_view path) { return path == "/admin" || path.starts_with("/admin/"); }

void checkRoute(const tarnwick::server::Handler& h, bool has_password, const Request& r) {
  const Dispatch d = h.Route(r);
  const bool admin_ok = has_password && adminCredentials(r);
  const std::string trace = r.method + " " + r.path;
  if (CleanPath(r.path) != r.path) {
    // Unclean paths are only redirected, to a path on this server.
    FUZZ_CHECK(d.response && d.response->status == 301, trace);
    std::string_view location;
    for (const auto& [n, v] : d.response->headers) {
      if (n == "Location") location = v;
    }
    FUZZ_CHECK(location.size() >= 1 && location[0] == '/', trace);
    FUZZ_CHECK(location.size() < 2 || (location[1] != '/' && location[1] != '\\'), trace);
    return;
  }
  if (d.response) {
    const int status = d.response->status;
    FUZZ_CHECK(status == 200 || status == 401 || status == 404 || status == 405 || status == 429, trace);
    // The handler lives across inputs, so wrong passwords add up: an address
    // that failed too often is refused on the credentialed routes only.
    FUZZ_CHECK(status != 429 || inAdminArea(r.path) || r.path == "/metrics", trace);
    if (status == 200) {
      // Only the health check, or the dashboard, its chart library and the metrics behind the credentials.
      const bool get = r.method == "GET" || r.method == "HEAD";
      const bool health = r.path == "/healthz" && get;
      const bool page =
          (r.path == "/admin" || r.path == "/admin/" || r.path == "/admin/assets/chart.umd.min.js") && get;
      // The metrics take the admin's credentials too (this handler has no metrics token).
      const bool metrics = r.path == "/metrics" && get;
      FUZZ_CHECK(health || ((page || metrics) && admin_ok), trace);
    }
    if (inAdminArea(r.path) && !admin_ok) FUZZ_CHECK(status == 401 || status == 429, trace);
    return;
  }
  // An operation that runs later on a worker: only these six.
  switch (d.op) {
    case Op::kReadyz:
      FUZZ_CHECK(r.path == "/readyz" && (r.method == "GET" || r.method == "HEAD") && !d.reads_body, trace);
      break;
    case Op::kIngest: {
      auto v = firstAuthorization(r);
      const bool bearer = !has_password || (v && *v == "Bearer " + std::string(kToken));
      FUZZ_CHECK(r.path == "/webhook" && r.method == "POST" && d.reads_body && bearer, trace);
      break;
    }
    case Op::kAdminTraversals:
    case Op::kAdminStats:
    case Op::kAdminExport:
    case Op::kAdminBackup: {
      FUZZ_CHECK(admin_ok && !d.reads_body, trace);
      const char* path = d.op == Op::kAdminStats    ? "/admin/api/stats"
                         : d.op == Op::kAdminExport ? "/admin/api/export"
                         : d.op == Op::kAdminBackup ? "/admin/api/backup"
                                                    : "/admin/api/traversals";
      FUZZ_CHECK(r.path == path, trace);
      FUZZ_CHECK(r.method == "GET" || r.method == "HEAD", trace);
      break;
    }
    default:
      FUZZ_CHECK(false, trace);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool has_password = in.ConsumeBool();
  const Request r = buildRequest(in);
  checkCleanPath(r.path);
  // The no-password handler also has no token: its webhook is open.
  checkRoute(has_password ? guarded() : noPassword(), has_password, r);
  return 0;
}
