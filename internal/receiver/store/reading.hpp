#pragma once

// Helpers the store's read operations share.

#include "internal/receiver/base/error.hpp"
#include "internal/receiver/db/pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::store {

// The status that marks a failed traversal; always bound, never spliced.
constexpr std::string_view kErrorStatus = "error";

// Reads the columns of a row in order, keeping the first failure; reads after
// a failure still advance and give empty values.
class ColumnReader {
 public:
  explicit ColumnReader(const db::Row& row) : row_(row) {}

  std::string text() { return keep(row_.Text(col_++), std::string()); }
  int64_t integer() { return keep(row_.Int(col_++), int64_t{0}); }
  bool boolean() { return keep(row_.Bool(col_++), false); }
  std::optional<std::string> nullText() { return keep(row_.NullText(col_++), std::optional<std::string>()); }
  std::optional<int64_t> nullInt() { return keep(row_.NullInt(col_++), std::optional<int64_t>()); }

  Result<void> err() const {
    if (err_) return *err_;
    return {};
  }

 private:
  template <class T>
  T keep(Result<T> r, T empty) {
    if (r) return std::move(*r);
    if (!err_) err_ = r.error();
    return empty;
  }

  const db::Row& row_;
  int col_ = 0;
  std::optional<Error> err_;
};

// The 1-based rank of the nearest-rank percentile q among count values
// (count > 0): ceil(q * count), at least 1.
inline int64_t NearestRank(int64_t count, double q) {
  auto k = static_cast<int64_t>(std::ceil(q * static_cast<double>(count)));
  return std::clamp<int64_t>(k, 1, count);
}

}  // namespace tarnwick::store
