#pragma once

#include "internal/receiver/server/http.hpp"
#include "internal/receiver/server/json.hpp"
#include "internal/receiver/server/router.hpp"
#include "internal/receiver/store/store.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// Largest request body the webhook reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// What the server does with a request once its head has been read: answer at
// once, or read the body (when asked) and run an operation on a worker thread,
// because it touches the store.
struct Dispatch {
  std::optional<Response> response;
  Op op{};
  bool reads_body = false;
};

// The state shared by all request operations; built once by newHandler and
// only read afterwards, so any number of threads may use it at once.
class handler {
 public:
  handler(store::Store* st, std::string version, std::string token, std::string adminUser,
          std::string adminPass);

  // Routes a request by its method, path and headers: the router's own 404,
  // 405 and 301 answers, the admin area's authentication, and the operations
  // that need neither the body nor the store are answered here.
  Dispatch Route(const Request& r) const;
  // Runs an operation that Route handed back, on a worker thread.
  void Run(Op op, Response& w, const Request& r) const;

  // POST /webhook: bearer check, body limit, decode, record; 204 on success.
  void ingest(Response& w, const Request& r) const;
  // GET /healthz: {"status":"ok","version":...}.
  void healthz(Response& w, const Request& r) const;
  // GET /admin and /admin/: the dashboard document.
  void adminPage(Response& w, const Request& r) const;
  // GET /admin/api/traversals: one page of the traversal log.
  void adminTraversals(Response& w, const Request& r) const;
  // GET /admin/api/stats: every figure of the dashboard for a window of days.
  void adminStats(Response& w, const Request& r) const;

  // The webhook's bearer check: passes when no token is configured, or the
  // first Authorization value is "Bearer " followed by the token exactly.
  bool authorized(const Request& r) const;
  // Basic authentication in front of the admin router: 401 with the realm
  // unless the credentials match; both comparisons are always made.
  Dispatch requireAdmin(const Request& r, Dispatch (handler::*next)(const Request&) const) const;

 private:
  Dispatch routeAdmin(const Request& r) const;

  store::Store* st;
  std::string version;
  std::string token;
  std::string adminUser;
  std::string adminPass;
  Router mux;
  Router adminMux;
};

// Builds the handler with both routers.
std::unique_ptr<const handler> newHandler(store::Store* st, std::string version, std::string token,
                                          std::string adminUser, std::string adminPass);

// Writes a whole JSON response: "Content-Type: application/json", the status,
// the compact text and a line feed; an empty body when the value cannot be
// encoded (a non-finite number, an invalid raw fragment).
void writeJSON(Response& w, int status, const std::function<void(JSONWriter&)>& encode);
// Writes the error envelope {"error": message}.
void writeError(Response& w, int status, std::string_view message);

// Constant-time equality of two texts through their SHA-256 digests.
bool secretEqual(std::string_view a, std::string_view b);

// RFC 3339 in UTC to whole seconds with Z; empty for the zero time.
std::string rfc3339(const Time& t);

}  // namespace tarnwick::server
