/*
 * Reads the text cells of a MySQL row as integers and strings. The column index is checked first,
 * then NULL, and only then the buffer; a bad index gives an internal error, the other failures a
 * database error.
 */
#include "internal/receiver/db/mysql_row.hpp"

#include <charconv>
#include <string>

namespace tarnwick::db {

Result<int64_t> MySQLCellRow::Int(int col) const {
  if (!inRange(col)) return rangeError(col);
  const MySQLCell& c = cells_[col];
  if (c.null) return readError(col, "NULL is not an integer");
  // A DECIMAL with a zero fraction ("12.000") is an integer as well.
  std::string_view text(c.data, c.size);
  // "12.000" is cut to "12". "12.50" keeps its dot, so from_chars stops there and the end check
  // refuses it.
  if (size_t dot = text.find('.'); dot != std::string_view::npos &&
                                   text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    text = text.substr(0, dot);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow shows in ec, but trailing characters as in "12abc" show only in end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return readError(col, "the value is not an integer");
  }
  return v;
}

Result<std::string> MySQLCellRow::Text(int col) const {
  if (!inRange(col)) return rangeError(col);
  const MySQLCell& c = cells_[col];
  if (c.null) return readError(col, "NULL is not a text");
  // The explicit length keeps zero bytes inside the value.
  return std::string(c.data, c.size);
}

Error MySQLCellRow::rangeError(int col) const {
  return Error(ErrorKind::kInternal, "sql: column index " + std::to_string(col) + " out of range [0, " +
                                         std::to_string(Columns()) + ")");
}

Error MySQLCellRow::readError(int col, std::string_view why) const {
  return Error(ErrorKind::kDatabase, "sql: reading column " + std::to_string(col) + ": " + std::string(why));
}

}  // namespace tarnwick::db
