/*
 * Decodes and encodes UTF-8, quotes text for messages, folds ASCII case and undoes
 * percent-encoding. Quote walks its input with DecodeRune, asks IsPrint what may stand as it is
 * and escapes the rest; PercentDecode uses Quote to show a bad escape in its error. No state is
 * kept between calls.
 */
#include "internal/receiver/base/text.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarnwick {
namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// IsPrint's binary search needs these ranges sorted by lo and free of overlaps.
constexpr Range kPrintable[] = {
#include "internal/receiver/base/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a fixed width with leading zeros: 7 with 4 digits gives 0007.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// pos must be below s.size(), as the first byte is read unchecked. A bad sequence has size 1, so a
// caller can resume at the very next byte.
Rune DecodeRune(std::string_view s, size_t pos) {
  constexpr Rune kBad{0xFFFD, 1, false};
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length. C3 A9 starts with r = 3, and the loop
    // makes 3 << 6 | 0x29 = 0xE9.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (pos + len > s.size()) return kBad;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would be 0), values past the last code point and UTF-16
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, len, true};
}

// r is not checked, so the caller must pass a valid code point. U+20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// upper_bound finds the first range that starts after r, so only the one before it can contain r.
bool IsPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune rune = DecodeRune(s, i);
    if (!rune.valid) {
      // A byte that is not valid UTF-8 is shown by its value, FF as \xff.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = rune.value;
    // Tested before IsPrint, which could let these two through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, rune.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

namespace {

// Bytes above 0x7F pass unchanged, so UTF-8 text stays intact.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

bool AsciiIEquals(std::string_view a, std::string_view b) {
  // Given both ends, std::equal treats different lengths as unequal instead of reading past the
  // shorter view.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

Result<std::string> PercentDecode(std::string_view s, PercentOptions opts) {
  // Well-formed text (the usual case) is decoded by Boost.URL.
  if (auto pct = boost::urls::make_pct_string_view(s)) {
    return pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/opts.plus_as_space));
  }
  // Boost.URL rejects the whole text at a bad escape: name it, or keep it.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && opts.plus_as_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' with fewer than two characters after it counts as bad.
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (opts.keep_bad_escapes) {
        // Keeps only the '%' and reads on from the next character, so "%zz%41" becomes "%zzA".
        out += c;
        continue;
      }
      return Error(ErrorKind::kInvalidArgument, "invalid URL escape " + Quote(s.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this passes all three characters.
    i += 2;
  }
  return out;
}

}  // namespace tarnwick
