/*
 * Finds and replaces header fields in a plain list, ignoring letter case in names.
 */
#include "internal/receiver/server/http.hpp"

#include <boost/beast/core/string.hpp>

namespace tarnwick::server {

std::optional<std::string_view> FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (boost::beast::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::Set(std::string_view name, std::string_view value) {
  // Erasing first leaves a single value even if the name stood there several times.
  std::erase_if(headers, [&](const auto& f) { return boost::beast::iequals(f.first, name); });
  headers.emplace_back(name, value);
}

}  // namespace tarnwick::server
