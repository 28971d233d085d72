#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/server/io_loop.hpp"
#include "internal/receiver/server/tls.hpp"
#include "internal/receiver/store/store.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::server {

class HttpServer;

// The time-outs of the HTTP server.
struct Timeouts {
  std::chrono::steady_clock::duration header = std::chrono::seconds(10);  // request line and headers
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);    // the whole request
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);   // from headers read to response sent
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);   // between kept-alive requests
};

// The bytes that open connections together may hold in read buffers beyond
// 16 KiB each (unfinished header blocks, chunk trailers).
inline constexpr size_t kDefaultBufferBudget = size_t(64) << 20;

// The connections open at once, unless the process may hold fewer descriptors.
inline constexpr size_t kDefaultMaxConnections = 10000;

// How long an I/O thread alone with one connection looks for new work before
// it sleeps (IdleSpin).
inline constexpr IdleSpin kDefaultIdleSpin{std::chrono::microseconds(50)};

// The HTTP service. The constructor, the setters, Start, Addr and Shutdown
// are called from one thread, one after another; requests are served on the
// server's own threads. The server uses the store but never closes it.
class Server {
 public:
  // A server for addr ("host:port", ":port" for every local address) over
  // store, which must outlive it; version "dev", no token, nothing open yet.
  Server(std::string addr, store::Store* store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the version only when text is not empty ("dev" until then).
  void SetVersion(std::string_view text);
  // The webhook's bearer token; empty leaves the webhook open.
  void SetIngestToken(std::string_view token);
  void SetAdminAuth(std::string_view user, std::string_view password);
  // The bearer token that also opens /metrics; empty leaves it to the admin's credentials.
  void SetMetricsToken(std::string_view token) { metrics_token_ = token; }
  // Shorter time-outs for tests; call before Start.
  void SetTimeouts(const Timeouts& t) { timeouts_ = t; }
  // The shared read-buffer budget (kDefaultBufferBudget until then); a request
  // whose head or trailers would pass it is answered 431. Call before Start.
  void SetBufferBudget(size_t bytes) { buffer_budget_ = bytes; }
  // The most connections open at once (kDefaultMaxConnections until then).
  // A connection beyond it closes the oldest one that has no request under
  // way (idle, or still sending its request head); when every one is busy
  // with a request, the new connection is closed instead. Call before Start.
  void SetMaxConnections(size_t n) { max_connections_ = n; }
  // Serves HTTPS only, with these credentials; call before Start.
  void SetTls(std::shared_ptr<TlsCredentials> tls) { tls_ = std::move(tls); }
  // How often the certificate and key files are checked for a change (a
  // minute until then); call before Start.
  void SetTlsCheckInterval(std::chrono::steady_clock::duration d) { tls_check_ = d; }
  // The I/O threads' spin before sleeping (kDefaultIdleSpin until then); a
  // zero window turns it off. Call before Start.
  void SetIdleSpin(IdleSpin spin) { idle_spin_ = spin; }
  // Reads the certificate and key again now (as on SIGHUP); a bad new pair is
  // logged and the one in use kept. Thread-safe once started.
  void ReloadTls();

  // Builds the handler, opens the listener on addr and serves in the
  // background. Refuses to run without an admin password.
  Result<void> Start();
  // The configured address, or after Start the address actually bound.
  std::string Addr() const { return addr_; }
  // Stops accepting, closes idle connections and waits for running requests;
  // "context deadline exceeded" when they outlast the timeout.
  Result<void> Shutdown(std::chrono::steady_clock::duration timeout);

 private:
  std::string addr_;
  std::string version_ = "dev";
  std::string token_;
  std::string admin_user_;
  std::string admin_pass_;
  std::string metrics_token_;
  store::Store* store_;
  std::unique_ptr<HttpServer> srv_;
  Timeouts timeouts_;
  size_t buffer_budget_ = kDefaultBufferBudget;
  size_t max_connections_ = kDefaultMaxConnections;
  std::shared_ptr<TlsCredentials> tls_;
  std::chrono::steady_clock::duration tls_check_ = std::chrono::minutes(1);
  IdleSpin idle_spin_ = kDefaultIdleSpin;
};

}  // namespace tarnwick::server
