#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/store/store.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::server {

class httpServer;

// The time-outs of the HTTP server.
struct Timeouts {
  std::chrono::steady_clock::duration header = std::chrono::seconds(10);  // request line and headers
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);    // the whole request
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);   // from headers read to response sent
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);   // between kept-alive requests
};

// The HTTP service. New, the setters, Start, Addr and Shutdown are called
// from one thread, one after another; requests are served on the server's own
// threads. The server uses the store but never closes it.
class Server {
 public:
  static std::unique_ptr<Server> New(std::string addr, store::Store* st);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the version only when text is not empty ("dev" until then).
  void SetVersion(std::string_view text);
  // The webhook's bearer token; empty leaves the webhook open.
  void SetIngestToken(std::string_view token);
  void SetAdminAuth(std::string_view user, std::string_view password);
  // Shorter time-outs for tests; call before Start.
  void SetTimeouts(const Timeouts& t) { timeouts_ = t; }

  // Builds the handler, opens the listener on addr and serves in the
  // background. Refuses to run without an admin password.
  Result<void> Start();
  // The configured address, or after Start the address actually bound.
  std::string Addr() const { return addr; }
  // Stops accepting, closes idle connections and waits for running requests;
  // "context deadline exceeded" when they outlast the timeout.
  Result<void> Shutdown(std::chrono::steady_clock::duration timeout);

 private:
  Server(std::string addr, store::Store* st);

  std::string addr;
  std::string version = "dev";
  std::string token;
  std::string adminUser;
  std::string adminPass;
  store::Store* st;
  std::unique_ptr<httpServer> srv;
  Timeouts timeouts_;
};

}  // namespace tarnwick::server
