#pragma once

#include <string>

namespace tarnwick::bench {

// The outcome of one request. status is 0 when no response arrived; error
// then says why.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::string error;
  double ms = 0;  // from connecting to the last byte of the body
};

// Sends one GET over a fresh loopback connection ("Connection: close") and
// reads the whole response; a chunked body is decoded. authorization is the
// header value to send, or empty for none. Gives up after timeout_sec.
// Thread-safe.
HttpResponse HttpGet(const std::string& addr, const std::string& target, const std::string& authorization,
                     int timeout_sec = 60);

}  // namespace tarnwick::bench
