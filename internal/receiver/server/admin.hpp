#pragma once

#include "internal/receiver/server/json.hpp"
#include "internal/receiver/store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// The dashboard document, compiled in from dashboard.html.
extern const std::string_view kDashboardDocument;

// One traversal in the admin list, in the order its keys are written.
struct traversalItem {
  std::string ID;
  std::string Domain;
  std::string QueryType;
  bool AllRoots = false;
  std::string ClientIP;
  std::string StartedAt;               // omitted when empty
  std::optional<std::string> DoneAt;   // omitted when absent
  std::optional<int64_t> DurationMS;   // omitted when absent; 0 is written
  std::string Status;
  std::string Error;                   // omitted when empty
  std::optional<int64_t> ResultCount;  // omitted when absent; 0 is written
  std::string Summary;                 // raw JSON; omitted when empty
  std::string ReceivedAt;

  void Encode(JSONWriter& j) const;
};

traversalItem toItem(const store::Traversal& t);

// Basic credentials of an Authorization value ("Basic " in any letter case,
// standard Base64 of user:password); nullopt when there are none.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

}  // namespace tarnwick::server
