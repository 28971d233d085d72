#pragma once

// Webhook events and posts for tests of the service process.

#include "cmd/tarnwick-receiver/testing/http.hpp"

#include <string>

namespace tarnwick::testing {

// A start event of the given id with fixed, valid members.
inline std::string StartEvent(const std::string& id) {
  return R"({"event":"start","id":)" + JSONString(id) +
         R"(,"domain":"example.org","query_type":"A","all_roots":true,"client_ip":"192.0.2.1",)"
         R"("started_at":"2025-03-04T05:06:07Z"})";
}

// A complete event of the given id with status "ok", the result count n
// and summary as its raw JSON summary.
inline std::string CompleteEvent(const std::string& id, int n, const std::string& summary = "{\"n\":0}") {
  return R"({"event":"complete","id":)" + JSONString(id) +
         R"(,"domain":"example.org","query_type":"A","client_ip":"192.0.2.1","done_at":"2025-03-04T05:06:08Z",)"
         R"("duration_ms":12,"status":"ok","result_count":)" +
         std::to_string(n) + R"(,"summary":)" + summary + "}";
}

inline std::string Post(const std::string& body) { return Request("POST", "/webhook", body); }

// The status of one webhook post on a fresh connection, 0 when no answer
// came; response_body receives the answer's body.
inline int PostStatus(int port, const std::string& body, std::string* response_body = nullptr) {
  auto r = RoundTrip(port, Post(body));
  if (!r) return 0;
  if (response_body) *response_body = r->body;
  return r->status;
}

inline const std::string kStoreFailed = "{\"error\":\"store event failed\"}\n";

}  // namespace tarnwick::testing
