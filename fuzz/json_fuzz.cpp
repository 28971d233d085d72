// writeJSON on values built from the bytes: arbitrary texts as keys and
// strings, integers, doubles (non-finite ones included) and raw fragments.
// The body is empty exactly when a value cannot be encoded; otherwise it is
// one compact, strictly valid JSON text and a line feed, and it means what
// was written.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/server/handler.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>

namespace {

using tarnwick::server::JSONWriter;

struct Writer {
  Writer(FuzzedDataProvider& in, JSONWriter& j) : in(in), j(j) {}

  FuzzedDataProvider& in;
  JSONWriter& j;
  std::vector<std::string> tokens;  // what the body must read back as
  bool encodable = true;
  int depth = 0;

  void value() {
    switch (in.ConsumeIntegralInRange(0, depth < 8 ? 8 : 6)) {
      case 0: {
        std::string s = in.ConsumeRandomLengthString(64);
        j.String(s);
        tokens.push_back("s:" + fuzz::replaceInvalidUTF8(s));
        break;
      }
      case 1: {
        int64_t v = in.ConsumeIntegral<int64_t>();
        j.Int(v);
        tokens.push_back("n:" + std::to_string(v));
        break;
      }
      case 2: {
        double v = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : in.ConsumeIntegral<int32_t>() / 8.0;
        uint64_t bits = in.ConsumeIntegral<uint64_t>();
        if (in.ConsumeBool()) std::memcpy(&v, &bits, sizeof v);  // NaNs, infinities, subnormals
        j.Double(v);
        if (std::isfinite(v)) {
          tokens.push_back("d:" + std::to_string(bits));  // placeholder, compared by value below
          doubles.push_back(v);
        } else {
          encodable = false;
        }
        break;
      }
      case 3: {
        bool b = in.ConsumeBool();
        j.Bool(b);
        tokens.push_back(b ? "true" : "false");
        break;
      }
      case 4: {
        j.Null();
        tokens.push_back("null");
        break;
      }
      case 5:
      case 6: {
        // A raw fragment: valid ones re-emit their meaning; invalid ones spoil the body.
        std::string frag = in.ConsumeRandomLengthString(256);
        j.Raw(frag);
        std::vector<std::string> frag_tokens;
        const bool valid = fuzz::readJSON(frag, false, &frag_tokens);
        // Valid exactly when the grammar says so (fragments this short nest shallowly).
        FUZZ_CHECK(valid == fuzz::grammarJSON(frag) || fuzz::readerLimit(frag), frag);
        if (valid) {
          tokens.insert(tokens.end(), frag_tokens.begin(), frag_tokens.end());
        } else {
          encodable = false;
        }
        break;
      }
      case 7: {
        j.BeginArray();
        tokens.push_back("[");
        ++depth;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) value();
        --depth;
        j.EndArray();
        tokens.push_back("]");
        break;
      }
      default: {
        j.BeginObject();
        tokens.push_back("{");
        ++depth;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
          std::string key = in.ConsumeRandomLengthString(32);
          j.Key(key);
          tokens.push_back("k:" + fuzz::replaceInvalidUTF8(key));
          value();
        }
        --depth;
        j.EndObject();
        tokens.push_back("}");
      }
    }
  }

  std::vector<double> doubles;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> want;
  std::vector<double> doubles;
  bool encodable = true;
  tarnwick::server::Response w;
  tarnwick::server::writeJSON(w, 200, [&](JSONWriter& j) {
    Writer gen(in, j);
    gen.value();
    want = std::move(gen.tokens);
    doubles = std::move(gen.doubles);
    encodable = gen.encodable;
  });

  FUZZ_CHECK(w.status == 200, w.body);
  FUZZ_CHECK(w.headers.size() == 1 && w.headers[0].first == "Content-Type" &&
                 w.headers[0].second == "application/json",
             w.body);
  if (!encodable) {
    FUZZ_CHECK(w.body.empty(), w.body);
    return 0;
  }
  FUZZ_CHECK(!w.body.empty() && w.body.back() == '\n', w.body);
  const std::string_view text = std::string_view(w.body).substr(0, w.body.size() - 1);
  std::vector<std::string> got;
  FUZZ_CHECK(fuzz::readJSON(text, true, &got), text);

  // Compact, with the characters that matter to HTML and script always escaped.
  std::string compact;
  FUZZ_CHECK(tarnwick::server::AppendCompactJSON(compact, text) && compact == text, text);
  FUZZ_CHECK(text.find_first_of("<>&") == std::string_view::npos, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos && text.find("\xE2\x80\xA9") == std::string_view::npos,
             text);

  // The same tokens; doubles read back to the same value, sign of zero included.
  FUZZ_CHECK(got.size() == want.size(), text);
  size_t next_double = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (want[i].starts_with("d:")) {
      FUZZ_CHECK(got[i].starts_with("n:"), text);
      const double v = doubles[next_double++];
      const double back = std::strtod(got[i].c_str() + 2, nullptr);
      FUZZ_CHECK(back == v && std::signbit(back) == std::signbit(v), got[i]);
      // No fraction point on integral values; the exponent form outside [1e-6, 1e21).
      const bool exponent = got[i].find('e') != std::string::npos;
      const double a = std::fabs(v);
      FUZZ_CHECK(exponent == (a != 0 && (a < 1e-6 || a >= 1e21)), got[i]);
      if (!exponent && v == std::trunc(v)) FUZZ_CHECK(got[i].find('.') == std::string::npos, got[i]);
    } else {
      FUZZ_CHECK(got[i] == want[i], text);
    }
  }
  return 0;
}
