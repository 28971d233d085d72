#pragma once

// Shared pieces of the fuzz targets: a check that aborts with a message (so
// that libFuzzer keeps the input), the strict JSON yardstick, and a token
// listing that lets two JSON texts be compared by meaning.

#include "internal/receiver/base/text.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", tarnwick::Quote(detail).c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                       \
  do {                                                                 \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, (detail));    \
  } while (0)

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text with each byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    tarnwick::Rune r = tarnwick::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      tarnwick::AppendUTF8(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    tarnwick::Rune r = tarnwick::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Records the reader's events as short texts: "{", "}", "[", "]", "k:<key>",
// "s:<string>", "n:<number text>", "true", "false", "null". Decoded strings
// are normalised with replaceInvalidUTF8.
class TokenRecorder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TokenRecorder> {
 public:
  explicit TokenRecorder(std::vector<std::string>& out) : out_(out) {}
  bool Null() { return add("null"); }
  bool Bool(bool b) { return add(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return add("n:" + std::string(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add("s:" + replaceInvalidUTF8({s, n}));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return add("k:" + replaceInvalidUTF8({s, n})); }
  bool StartObject() { return add("{"); }
  bool EndObject(rapidjson::SizeType) { return add("}"); }
  bool StartArray() { return add("["); }
  bool EndArray(rapidjson::SizeType) { return add("]"); }

 private:
  bool add(std::string t) {
    out_.push_back(std::move(t));
    return true;
  }
  std::vector<std::string>& out_;
};

// Reads s as exactly one JSON value. With strict set, the bytes must also be
// valid UTF-8 (RapidJSON's kParseValidateEncodingFlag). Numbers stay text.
inline bool readJSON(std::string_view s, bool strict, std::vector<std::string>* tokens = nullptr,
                     rapidjson::ParseErrorCode* code = nullptr) {
  std::vector<std::string> scratch;
  TokenRecorder rec(tokens ? *tokens : scratch);
  rapidjson::MemoryStream is(s.data(), s.size());
  rapidjson::Reader reader;
  constexpr unsigned kBase = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = strict ? reader.Parse<kBase | rapidjson::kParseValidateEncodingFlag>(is, rec)
                                    : reader.Parse<kBase>(is, rec);
  if (code) *code = r.Code();
  // The reader takes a NUL byte for the end of the input.
  return !r.IsError() && is.Tell() == s.size();
}

// RapidJSON 1.1.0 refuses some texts that the JSON grammar allows: numbers
// beyond the double range (1e400, or 309 and more integer digits), even when
// it hands numbers over as text, and a \u escape of a high surrogate that no
// low one follows. Both the webhook reader and the raw-fragment check inherit
// that; the targets tolerate it as a known limit.
inline bool readerLimit(std::string_view s) {
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  return !readJSON(s, false, nullptr, &code) &&
         (code == rapidjson::kParseErrorNumberTooBig || code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
}

inline bool strictJSON(std::string_view s) { return readJSON(s, true); }

// An independent check of the JSON grammar (RFC 8259) without any limit on
// numbers or nesting: exactly one value with optional white space around it.
// Bytes inside strings are not checked for UTF-8.
inline bool grammarJSON(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto string = [&] {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= s.size()) return false;
      if (s[i] == 'u') {
        if (i + 4 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]) || !hex(s[i + 3]) || !hex(s[i + 4])) return false;
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  auto scalar = [&] {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s.substr(i, lit.size()) == lit) return i += lit.size(), true;
    }
    if (i < s.size() && s[i] == '"') return string();
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };
  // Open containers; after each value the innermost one wants "," or its end.
  std::string open;
  for (;;) {
    ws();
    // A value, possibly opening containers.
    if (i < s.size() && (s[i] == '{' || s[i] == '[')) {
      open += s[i++];
      ws();
      const char close = open.back() == '{' ? '}' : ']';
      if (i < s.size() && s[i] == close) {
        ++i;
        open.pop_back();
      } else {
        if (open.back() == '{') {
          if (!string()) return false;
          ws();
          if (i >= s.size() || s[i++] != ':') return false;
        }
        continue;
      }
    } else if (!scalar()) {
      return false;
    }
    // After a value: a comma, or closing brackets.
    for (;;) {
      ws();
      if (open.empty()) return i == s.size();
      const char close = open.back() == '{' ? '}' : ']';
      if (i < s.size() && s[i] == close) {
        ++i;
        open.pop_back();
        continue;
      }
      if (i >= s.size() || s[i++] != ',') return false;
      if (open.back() == '{') {
        ws();
        if (!string()) return false;
        ws();
        if (i >= s.size() || s[i++] != ':') return false;
      }
      break;
    }
  }
}

}  // namespace fuzz
