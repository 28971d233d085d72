#include "internal/receiver/store/event.hpp"

#include "internal/receiver/base/text.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <optional>
#include <span>
#include <variant>

namespace tarnwick::store {
namespace {

// Numbers arrive as their source text so that the integer rules (no fraction,
// no exponent, int64 range) are applied here; parsing is iterative so that
// nesting never recurses on the machine stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Where a member's value goes; the alternative also fixes the accepted JSON type.
using Target = std::variant<std::string*, bool*, int64_t*, Time*, std::optional<std::string>*>;

struct Field {
  std::string_view name;
  Target target;
};

enum class Token { kNull, kBool, kNumber, kString };

// One scalar value as the reader delivered it.
struct Scalar {
  Token token;
  bool boolean = false;
  std::string_view text;  // decoded string or number text
};

const char* tokenName(Token t) {
  switch (t) {
    case Token::kNull: return "null";
    case Token::kBool: return "bool";
    case Token::kNumber: return "number";
    case Token::kString: return "string";
  }
  return "value";
}

const char* targetTypeName(const Target& t) {
  switch (t.index()) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "time";
    default: return "raw JSON";
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compares a member name with a lower-case ASCII key under simple case folding,
// including the two non-ASCII characters that fold onto ASCII letters.
bool foldEqual(std::string_view name, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  while (i < name.size()) {
    if (j == key.size()) return false;
    Rune r = DecodeRune(name, i);
    if (!r.valid) return false;
    char32_t c = r.value;
    if (c >= U'A' && c <= U'Z') {
      c += U'a' - U'A';
    } else if (c == 0x017F) {  // LATIN SMALL LETTER LONG S
      c = U's';
    } else if (c == 0x212A) {  // KELVIN SIGN
      c = U'k';
    }
    if (c != static_cast<unsigned char>(key[j])) return false;
    i += r.size;
    ++j;
  }
  return j == key.size();
}

// The text with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      AppendUTF8(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

// A byte of the input for an error message: 'x', '\n', '\x00'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error invalid(std::string message) { return Error(ErrorKind::kInvalidArgument, std::move(message)); }

// Describes a syntax error of the reader in the terms of the input.
Error syntaxError(std::string_view body, rapidjson::ParseErrorCode code, size_t off, bool too_deep) {
  using namespace rapidjson;
  const std::string at = " at offset " + std::to_string(off);
  if (code == kParseErrorTermination && too_deep) return invalid("exceeded max depth" + at);
  if (code == kParseErrorDocumentEmpty || off >= body.size()) return invalid("unexpected end of JSON input");
  std::string_view context;
  switch (code) {
    case kParseErrorDocumentRootNotSingular: context = "after top-level value"; break;
    case kParseErrorValueInvalid: context = "looking for beginning of value"; break;
    case kParseErrorObjectMissName: context = "looking for beginning of object key string"; break;
    case kParseErrorObjectMissColon: context = "after object key"; break;
    case kParseErrorObjectMissCommaOrCurlyBracket: context = "after object key:value pair"; break;
    case kParseErrorArrayMissCommaOrSquareBracket: context = "after array element"; break;
    case kParseErrorStringMissQuotationMark: context = "in string literal"; break;
    case kParseErrorNumberMissFraction: context = "after decimal point in numeric literal"; break;
    case kParseErrorNumberMissExponent: context = "in exponent of numeric literal"; break;
    case kParseErrorStringEscapeInvalid:
      // Reported at the backslash of a bad escape, or at a control character.
      if (body[off] != '\\') {
        context = "in string literal";
        break;
      }
      if (off + 1 >= body.size()) return invalid("unexpected end of JSON input");
      return invalid("invalid character " + quoteChar(body[off + 1]) + " in string escape code" + at);
    case kParseErrorStringUnicodeEscapeInvalidHex: return invalid("invalid \\u escape in string literal" + at);
    case kParseErrorStringUnicodeSurrogateInvalid: return invalid("invalid surrogate pair in string literal" + at);
    case kParseErrorNumberTooBig: return invalid("number out of range" + at);
    default: return invalid(std::string(rapidjson::GetParseError_En(code)) + at);
  }
  return invalid("invalid character " + quoteChar(body[off]) + " " + std::string(context) + at);
}

// SAX handler that fills the fields of one event from the members of the
// top-level object. Faults of type are recorded (the first one counts) while
// the reader goes on validating the syntax of the whole body.
class EventHandler {
 public:
  EventHandler(std::string_view body, const rapidjson::MemoryStream& is, std::span<const Field> fields)
      : body_(body), is_(is), fields_(fields) {}

  bool Null() { return scalar({Token::kNull, false, {}}); }
  bool Bool(bool b) { return scalar({Token::kBool, b, {}}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar({Token::kNumber, false, {s, n}}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return scalar({Token::kString, false, {s, n}}); }
  // Numbers always come through RawNumber under kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1 || !top_object_) return true;
    member_ = lookup({s, n});
    in_member_ = true;
    member_container_ = false;
    // The value starts after the colon that follows the key's closing quote.
    size_t p = is_.Tell();
    while (p < body_.size() && isSpace(body_[p])) ++p;
    if (p < body_.size() && body_[p] == ':') ++p;
    while (p < body_.size() && isSpace(body_[p])) ++p;
    value_start_ = p;
    return true;
  }

  bool tooDeep() const { return too_deep_; }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  const Field* lookup(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return &f;
    }
    for (const Field& f : fields_) {
      if (foldEqual(name, f.name)) return &f;
    }
    return nullptr;
  }

  void typeFault(std::string message) {
    if (!fault_) fault_ = std::move(message);
  }

  void mismatch(std::string_view got, const Field& f) {
    typeFault("json: cannot unmarshal " + std::string(got) + " into field " + std::string(f.name) + " of type " +
              targetTypeName(f.target));
  }

  bool open(bool object) {
    if (depth_ >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    const char* kind = object ? "object" : "array";
    if (depth_ == 0) {
      top_object_ = object;
      if (!object) typeFault(std::string("json: cannot unmarshal ") + kind + " into an event object");
    } else if (depth_ == 1 && in_member_) {
      member_container_ = true;
      if (member_ && member_->target.index() != 4) mismatch(kind, *member_);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && in_member_ && member_container_) {
      // The reader reports the end before it takes the closing bracket.
      if (member_) setRaw(*member_, is_.Tell() + 1);
      in_member_ = false;
    }
    return true;
  }

  bool scalar(const Scalar& v) {
    if (depth_ == 0) {
      if (v.token != Token::kNull) {
        typeFault(std::string("json: cannot unmarshal ") + tokenName(v.token) + " into an event object");
      }
    } else if (depth_ == 1 && in_member_) {
      if (member_) assign(*member_, v);
      in_member_ = false;
    }
    return true;
  }

  // The value's text as sent, except that bytes which are not UTF-8 (they can
  // only sit inside strings) become U+FFFD, so that the text stays valid JSON
  // for every engine and every reader.
  void setRaw(const Field& f, size_t end) {
    if (auto* raw = std::get_if<std::optional<std::string>*>(&f.target)) {
      **raw = validUTF8(body_.substr(value_start_, end - value_start_));
    }
  }

  void assign(const Field& f, const Scalar& v) {
    const bool null = v.token == Token::kNull;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            setRaw(f, is_.Tell());
          } else if (null) {
            *target = T{};
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.token != Token::kString) return mismatch(tokenName(v.token), f);
            *target = validUTF8(v.text);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v.token != Token::kBool) return mismatch(tokenName(v.token), f);
            *target = v.boolean;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (v.token != Token::kNumber) return mismatch(tokenName(v.token), f);
            int64_t n = 0;
            const char* end = v.text.data() + v.text.size();
            auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
            if (ec != std::errc() || ptr != end) return mismatch("number " + std::string(v.text), f);
            *target = n;
          } else if constexpr (std::is_same_v<T, Time>) {
            if (v.token != Token::kString) return mismatch(tokenName(v.token), f);
            auto t = ParseRFC3339(v.text);
            if (!t) return typeFault("json: invalid time in field " + std::string(f.name) + ": " + t.error().message());
            // The store keeps times as four-digit UTC years; an offset must not push one out of range.
            if (int year = t->UTC().ToCivil().year; year < 1 || year > 9999) {
              return typeFault("json: time in field " + std::string(f.name) + " is outside the years 0001 to 9999 in UTC");
            }
            *target = *t;
          }
        },
        f.target);
  }

  std::string_view body_;
  const rapidjson::MemoryStream& is_;
  std::span<const Field> fields_;

  int depth_ = 0;
  bool top_object_ = false;
  bool too_deep_ = false;
  // The member of the top-level object whose value is being read; null when unknown.
  const Field* member_ = nullptr;
  bool in_member_ = false;
  bool member_container_ = false;
  size_t value_start_ = 0;
  std::optional<std::string> fault_;
};

// Reads the whole body as one JSON value into the fields.
Result<void> decode(std::string_view body, std::span<const Field> fields) {
  rapidjson::MemoryStream is(body.data(), body.size());
  EventHandler h(body, is, fields);
  rapidjson::Reader reader;
  rapidjson::ParseResult pr = reader.Parse<kParseFlags>(is, h);
  if (pr.IsError()) return syntaxError(body, pr.Code(), pr.Offset(), h.tooDeep());
  // The reader stops at a NUL byte as if the input ended there.
  if (is.Tell() != body.size()) {
    return syntaxError(body, rapidjson::kParseErrorDocumentRootNotSingular, is.Tell(), false);
  }
  if (h.fault()) return invalid(*h.fault());
  return {};
}

}  // namespace

Result<std::string> DecodeEventName(std::string_view body) {
  std::string name;
  const Field fields[] = {{"event", &name}};
  if (auto r = decode(body, fields); !r) return r.error();
  return name;
}

Result<StartEvent> DecodeStartEvent(std::string_view body) {
  StartEvent e;
  const Field fields[] = {
      {"event", &e.Event},         {"id", &e.ID},           {"domain", &e.Domain},
      {"query_type", &e.QueryType}, {"all_roots", &e.AllRoots}, {"client_ip", &e.ClientIP},
      {"started_at", &e.StartedAt},
  };
  if (auto r = decode(body, fields); !r) return r.error();
  return e;
}

Result<CompleteEvent> DecodeCompleteEvent(std::string_view body) {
  CompleteEvent e;
  const Field fields[] = {
      {"event", &e.Event},
      {"id", &e.ID},
      {"domain", &e.Domain},
      {"query_type", &e.QueryType},
      {"client_ip", &e.ClientIP},
      {"started_at", &e.StartedAt},
      {"done_at", &e.DoneAt},
      {"duration_ms", &e.DurationMS},
      {"status", &e.Status},
      {"error", &e.Error},
      {"result_count", &e.ResultCount},
      {"summary", &e.Summary},
  };
  if (auto r = decode(body, fields); !r) return r.error();
  return e;
}

}  // namespace tarnwick::store
