#pragma once

#include "internal/receiver/db/pool.hpp"

#include <cstddef>
#include <vector>

namespace tarnwick::db {

// One column of a fetched MySQL row: the connector's buffer, its length and
// whether it holds SQL NULL.
struct MySQLCell {
  const char* data;
  size_t size;
  bool null;
};

// A view of the current row of a MySQL result, every column fetched as text.
// Reads whatever cells holds at the time of the call; valid while cells lives.
class MySQLCellRow final : public Row {
 public:
  explicit MySQLCellRow(const std::vector<MySQLCell>& cells) : cells_(cells) {}

  int Columns() const override { return static_cast<int>(cells_.size()); }
  bool IsNull(int col) const override { return !inRange(col) || cells_[col].null; }
  // Integer text, or a DECIMAL whose fraction is all zeros ("12.000").
  Result<int64_t> Int(int col) const override;
  Result<std::string> Text(int col) const override;

 private:
  bool inRange(int col) const { return col >= 0 && col < Columns(); }
  Error rangeError(int col) const;
  Error readError(int col, std::string_view why) const;

  const std::vector<MySQLCell>& cells_;
};

}  // namespace tarnwick::db
