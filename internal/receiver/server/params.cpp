/*
 * Reads the admin APIs' query strings and the typed values in them. Parse decodes the raw text
 * once into a list of pairs, Get searches that list, and ParseListFilter builds a store filter
 * from Get's answers, stopping at the first bad time. ParseDecimalInt works alone on a text.
 */
#include "internal/receiver/server/params.hpp"

#include "internal/receiver/base/text.hpp"

#include <charconv>

namespace tarnwick::server {
namespace {

// Decodes percent escapes, '+' standing for a blank; an error on a bad escape.
Result<std::string> queryUnescape(std::string_view s) { return PercentDecode(s, {.plus_as_space = true}); }

}  // namespace

QueryParams QueryParams::Parse(std::string_view raw_query) {
  QueryParams q;
  // Each pair is decoded on its own, so one bad pair cannot spoil the others.
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Tested before decoding, so a raw ';' drops the pair while "%3B" survives as a ';' in the
    // value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    // Only the first '=' splits, so "domain=a=b" gives "a=b"; without one the value is empty.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    q.pairs_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::optional<std::string> QueryParams::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    // Stops at the first match even when it is empty: "limit=&limit=5" gives nothing, not 5.
    if (n == name) return v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

Result<store::ListFilter> ParseListFilter(const QueryParams& q) {
  store::ListFilter f;
  f.Domain = q.Get("domain").value_or("");
  f.Status = q.Get("status").value_or("");
  if (auto v = q.Get("from")) {
    auto t = ParseRFC3339(*v);
    if (!t) return Error(ErrorKind::kInvalidArgument, "invalid from: " + t.error().message());
    f.From = *t;
  }
  if (auto v = q.Get("to")) {
    auto t = ParseRFC3339(*v);
    if (!t) return Error(ErrorKind::kInvalidArgument, "invalid to: " + t.error().message());
    f.To = *t;
  }
  return f;
}

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  const bool has_sign = !s.empty() && (s.front() == '+' || s.front() == '-');
  const std::string_view digits = s.substr(has_sign ? 1 : 0);
  // Turns away "", "+" and "-", and so makes sure that s.front() below has a character to read.
  if (digits.empty()) return std::nullopt;
  // Checking the digits first refuses "+-5", whose "-5" from_chars would accept once the plus is
  // gone.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  const std::string_view text = s.front() == '-' ? s : digits;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With only digits left, this catches values outside int64, such as 9223372036854775808.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tarnwick::server
