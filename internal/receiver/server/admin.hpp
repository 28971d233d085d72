#pragma once

#include "internal/receiver/base/time.hpp"
#include "internal/receiver/server/json.hpp"
#include "internal/receiver/store/store.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

// The dashboard document, compiled in from dashboard.html.
extern const std::string_view kDashboardDocument;
// The dashboard's chart library (chart.umd.min.js of the release pinned in the
// browser tests' lock file), compiled in for when its CDN cannot be reached.
extern const std::string_view kChartJS;

// One traversal in the admin list, in the order its keys are written.
struct TraversalItem {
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

TraversalItem toItem(const store::Traversal& t);

// Every figure of the admin dashboard for a window of days, in the order its
// keys are written.
struct StatsResponse {
  int64_t days = 0;
  store::Totals totals;
  std::vector<store::DayStats> per_day;
  std::vector<store::NameCount> top_domains;
  std::vector<store::NameCount> query_types;
  std::vector<store::NameCount> statuses;
  store::DurationSummary durations;
  std::vector<store::NameCount> top_clients;

  void Encode(JSONWriter& j) const;
};

// Basic credentials of an Authorization value ("Basic " in any letter case,
// standard Base64 of user:password); nullopt when there are none.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// A secret that presented texts are checked against through SHA-256
// digests, so that how long the check takes tells nothing of where they
// differ or of the secret's length. The secret's digest is made once, at the
// first check: the hash provider's start-up costs the process about 2 MB,
// which a receiver that is never asked to check a secret does not pay.
// Thread-safe.
class SecretDigest {
 public:
  explicit SecretDigest(std::string_view secret) : secret_(secret) {}
  // Whether presented equals the secret, in constant time.
  bool Matches(std::string_view presented) const;
  // Whether the secret is empty (none configured).
  bool Empty() const { return secret_.empty(); }

 private:
  const std::string secret_;
  mutable std::once_flag digested_;
  mutable std::array<unsigned char, 32> digest_{};
};

// RFC 3339 in UTC to whole seconds with Z; empty for the zero time.
std::string rfc3339(const Time& t);

}  // namespace tarnwick::server
