#pragma once

#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/server/admin.hpp"
#include "internal/receiver/server/http.hpp"
#include "internal/receiver/server/login_throttle.hpp"
#include "internal/receiver/server/json.hpp"
#include "internal/receiver/server/router.hpp"
#include "internal/receiver/store/store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// Largest request body the webhook reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// How long the readiness check waits for the store.
inline constexpr std::chrono::seconds kReadyTimeout{1};

// What the server does with a request once its head has been read: answer at
// once, or read the body (when asked) and run an operation on a worker thread,
// because it touches the store.
struct Dispatch {
  std::optional<Response> response;
  Op op{};
  bool reads_body = false;
  // The operation only reads, so it is abandoned when its client goes away.
  bool abandon_on_hangup = false;
  // One of the admin APIs' reads, which run apart from the webhook.
  bool admin_read = false;
  // Requests with the same non-empty key at the same time have the same
  // answer, so one computation may serve them all (SharedReads), abandoned
  // only once every client it serves has gone.
  std::string shared_key;
};

// The state shared by all request operations; built once by newHandler and
// only read afterwards, so any number of threads may use it at once.
class Handler {
 public:
  Handler(store::Store* store, std::string version, std::string token, std::string admin_user,
          std::string admin_pass, std::string metrics_token = {});

  // Routes a request by its method, path and headers: the router's own 404,
  // 405 and 301 answers, the admin area's authentication, and the operations
  // that need neither the body nor the store are answered here.
  Dispatch Route(const Request& r) const;
  // Runs an operation that Route handed back, on a worker thread.
  void Run(Op op, Response& w, const Request& r) const;
  // Runs it on the calling thread (an I/O thread) when it needs no wait: a
  // webhook event the store can record at once, or one it refuses unread.
  // False, with w untouched, when the operation must go to Run instead.
  bool RunNow(Op op, Response& w, const Request& r) const;

  // POST /webhook: bearer check, body limit, decode, record; 204 on success.
  void ingest(Response& w, const Request& r) const;
  // GET /healthz: {"status":"ok","version":...}.
  void healthz(Response& w, const Request& r) const;
  // GET /readyz: {"status":"ready"} when a trivial store query answers
  // within kReadyTimeout, else 503 {"status":"unavailable","error":...}.
  void readyz(Response& w, const Request& r) const;
  // GET /metrics: the process's metrics in the Prometheus text format.
  void metrics(Response& w, const Request& r) const;
  // GET /admin and /admin/: the dashboard document.
  void adminPage(Response& w, const Request& r) const;
  // GET /admin/assets/chart.umd.min.js: the compiled-in chart library,
  // cacheable for a year (its bytes never change under one address).
  void adminChartJS(Response& w, const Request& r) const;
  // GET /admin/api/traversals: one page of the traversal log.
  void adminTraversals(Response& w, const Request& r) const;
  // GET /admin/api/stats: every figure of the dashboard for a window of days.
  void adminStats(Response& w, const Request& r) const;
  // GET /admin/api/export: every traversal the listing's filters match, in
  // its order, as CSV or NDJSON, streamed in bounded reads.
  void adminExport(Response& w, const Request& r) const;
  // GET /admin/api/backup: a consistent copy of the SQLite database, made
  // while ingest goes on and streamed from a temporary file that goes with
  // the response; 501 on MySQL.
  void adminBackup(Response& w, const Request& r) const;

  // The webhook's bearer check: passes when no token is configured, or the
  // first Authorization value is "Bearer " followed by the token exactly.
  bool authorized(const Request& r) const;
  // Basic authentication in front of the admin router: 401 with the realm
  // unless the credentials match; both comparisons are always made. A client
  // address with too many failed attempts is answered 429 until its window
  // ends, whatever it sends.
  Dispatch requireAdmin(const Request& r, Dispatch (Handler::*next)(const Request&) const) const;
  // Access to the metrics: "Bearer <metrics token>" when that token is set,
  // otherwise (or when it does not match) the admin's Basic credentials.
  Dispatch requireMetricsAccess(const Request& r) const;

 private:
  Dispatch routeAdmin(const Request& r) const;
  Dispatch routeMetrics(const Request& r) const;

  // The statistics of the admin dashboard for a window of days; on the first
  // failing query the failure is answered and nullopt returned.
  std::optional<StatsResponse> fetchStats(Response& w, const Request& r, int64_t days) const;
  // The webhook's answer; with now_only, false (nothing answered or counted)
  // when the store cannot record the event at once.
  bool record(Response& w, const Request& r, bool now_only) const;

  store::Store* store_;
  std::string version_;
  // The secrets each request is checked against (an empty token checks
  // nothing; an empty password admits no one).
  SecretDigest token_;
  SecretDigest admin_user_;
  SecretDigest admin_pass_;
  SecretDigest metrics_token_;
  Router mux_;
  Router admin_mux_;
  mutable LoginThrottle throttle_;  // thread-safe on its own
};

// Builds the handler with both routers.
std::unique_ptr<const Handler> newHandler(store::Store* store, std::string version, std::string token,
                                          std::string admin_user, std::string admin_pass,
                                          std::string metrics_token = {});

// Writes a whole JSON response: "Content-Type: application/json", the status,
// the compact text and a line feed; an empty body when the value cannot be
// encoded (a non-finite number, an invalid raw fragment).
void writeJSON(Response& w, int status, const std::function<void(JSONWriter&)>& encode);
// Writes the error envelope {"error": message}.
void writeError(Response& w, int status, std::string_view message);

// Answers a request whose store operation failed: logs "<log_label>: <cause>"
// once and writes the error envelope with status 500 and message. A request
// that its client abandoned (its context cancelled because the client went
// away) is logged with that cancellation as the cause.
void WriteStoreFailure(Response& w, const Request& r, std::string_view log_label, std::string_view message,
                       const Error& e);

}  // namespace tarnwick::server
