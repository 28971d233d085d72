#include "internal/receiver/server/json.hpp"

#include "internal/receiver/base/text.hpp"
#include "internal/receiver/store/event.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarnwick::server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Validates syntax only; numbers stay text so that no value is converted.
// Fragments may nest as deep as the webhook reader accepts.
class DepthLimit : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
 public:
  bool StartObject() { return ++depth_ <= store::kMaxJSONDepth; }
  bool StartArray() { return ++depth_ <= store::kMaxJSONDepth; }
  bool EndObject(rapidjson::SizeType) { return --depth_, true; }
  bool EndArray(rapidjson::SizeType) { return --depth_, true; }

 private:
  int depth_ = 0;
};

// True when s is exactly one JSON value with optional white space around it.
bool validJSON(std::string_view s) {
  rapidjson::MemoryStream is(s.data(), s.size());
  DepthLimit h;
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(is, h).IsError()) return false;
  // The reader stops at a NUL byte as if the input ended there.
  return is.Tell() == s.size();
}

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends the non-ASCII character at s[i] by the string rules; returns its length.
size_t appendNonASCII(std::string& out, std::string_view s, size_t i) {
  Rune r = DecodeRune(s, i);
  if (!r.valid) {
    out += "\\ufffd";
  } else if (r.value == 0x2028) {
    out += "\\u2028";
  } else if (r.value == 0x2029) {
    out += "\\u2029";
  } else {
    out.append(s.substr(i, r.size));
  }
  return r.size;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonASCII(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': appendByteEscape(out, c); break;
      default:
        if (c < 0x20) {
          appendByteEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendJSONDouble(std::string& out, double v) {
  // Zero has no shortest digits; its sign is kept so that -0 reads back as -0.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits, as d.ddde±xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e);
  std::string_view exp_text = sci.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += mantissa;
    out += exp_negative ? "e-" : "e+";
    out += std::to_string(exp);
    return;
  }
  if (exp_negative) exp = -exp;
  // Plain decimal: place the point among the digits, padding with zeros.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

bool AppendCompactJSON(std::string& out, std::string_view fragment) {
  if (!validJSON(fragment)) return false;
  // The fragment is valid: only white space outside strings and the escapes
  // inside them need attention.
  bool in_string = false;
  for (size_t i = 0; i < fragment.size();) {
    const auto c = static_cast<unsigned char>(fragment[i]);
    if (!in_string) {
      if (!isSpace(static_cast<char>(c))) out += static_cast<char>(c);
      in_string = c == '"';
      ++i;
    } else if (c == '"') {
      out += '"';
      in_string = false;
      ++i;
    } else if (c == '\\') {
      // An escape is copied as written; a \u escape's hex digits follow as plain characters.
      out.append(fragment.substr(i, 2));
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      appendByteEscape(out, c);
      ++i;
    } else if (c >= 0x80) {
      i += appendNonASCII(out, fragment, i);
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return true;
}

void JSONWriter::beforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  need_comma_ = false;
}

void JSONWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  need_comma_ = false;
}

void JSONWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void JSONWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JSONWriter::Double(double v) {
  if (!std::isfinite(v)) {
    ok_ = false;
    return;
  }
  beforeValue();
  AppendJSONDouble(out_, v);
}

void JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::Raw(std::string_view fragment) {
  beforeValue();
  const size_t mark = out_.size();
  if (!AppendCompactJSON(out_, fragment)) {
    out_.resize(mark);
    ok_ = false;
  }
}

}  // namespace tarnwick::server
