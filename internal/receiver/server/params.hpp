#pragma once

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::server {

// The query string's parameters by the admin APIs' rules: split at '&'; a
// pair containing ';' or whose name or value cannot be percent-decoded is
// ignored; '+' is a blank; the first value of a name counts. Immutable after
// Parse; safe to read from any number of threads.
class QueryParams {
 public:
  static QueryParams Parse(std::string_view raw_query);
  // The first value of name, or nullopt when absent or empty.
  std::optional<std::string> Get(std::string_view name) const;

 private:
  // Decoded name and value pairs in query order.
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The listing's filter from the parameters domain, status, from and to (RFC
// 3339); a bad time fails with kInvalidArgument and the message of the 400
// answer ("invalid from: ...").
Result<store::ListFilter> ParseListFilter(const QueryParams& q);

// A decimal integer: optional + or -, one or more ASCII digits, nothing else,
// within int64.
std::optional<int64_t> ParseDecimalInt(std::string_view s);

}  // namespace tarnwick::server
