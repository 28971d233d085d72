// The admin APIs' query-string reader against a plain reading of its rules,
// and the quoted form of every value it yields (as the 400 messages use it),
// which must read back to the exact bytes.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/base/text.hpp"
#include "internal/receiver/server/params.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes and '+' for a blank; nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits at '&'; drops empty pairs, pairs with ';' and pairs that do not decode.
std::vector<std::pair<std::string, std::string>> referencePairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Reads a quoted form back: \a \b \f \n \r \t \v \\ \" \xhh (one byte),
// \uhhhh and \Uhhhhhhhh (one character); nullopt on anything else.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    auto hexDigits = [&](size_t n) -> std::optional<uint32_t> {
      if (i + n >= q.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        char h = q[i + k];
        // The quoted form writes lower-case hex only.
        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(hexValue(h));
      }
      i += n;
      return v;
    };
    switch (q[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        auto v = hexDigits(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexDigits(q[i] == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        tarnwick::AppendUTF8(out, *v);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

void checkQuote(std::string_view s) {
  const std::string q = tarnwick::Quote(s);
  // Valid UTF-8 with no control character, and it reads back exactly.
  FUZZ_CHECK(fuzz::validUTF8(q), s);
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F, s);
  auto back = unquote(q);
  FUZZ_CHECK(back.has_value(), q);
  FUZZ_CHECK(*back == s, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::asText(data, size);
  checkQuote(raw);

  const auto q = tarnwick::server::QueryParams::Parse(raw);
  const auto pairs = referencePairs(raw);
  for (const auto& [name, value] : pairs) {
    // The first value of a name counts; an empty one is absent.
    std::string first;
    for (const auto& [n, v] : pairs) {
      if (n == name) {
        first = v;
        break;
      }
    }
    auto got = q.Get(name);
    if (first.empty()) {
      FUZZ_CHECK(!got.has_value(), raw);
    } else {
      FUZZ_CHECK(got.has_value() && *got == first, raw);
    }
    if (got) checkQuote(*got);
  }
  // Names that the reference did not see are absent.
  for (std::string_view name : {"limit", "offset", "domain", "status", "from", "to", "days", ""}) {
    bool seen = false;
    for (const auto& p : pairs) seen = seen || p.first == name;
    if (!seen) FUZZ_CHECK(!q.Get(name).has_value(), raw);
  }
  return 0;
}
