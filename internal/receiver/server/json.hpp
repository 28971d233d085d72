#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server {

// Builds one compact JSON text in memory, by the service's wire rules:
// - texts: \" \\ \b \f \n \r \t; other bytes below 0x20 and < > & as \u00xx
//   (lower-case hex); U+2028/U+2029 as \u2028/\u2029; every byte that is not
//   part of a valid UTF-8 sequence as \ufffd; everything else unchanged;
// - doubles: shortest round-trip text, no point for integral values, exponent
//   form (1e-7, 1.5e+21) outside [1e-6, 1e21); a non-finite value fails;
// - raw fragments: re-emitted compact (white space outside strings dropped,
//   < > & U+2028 U+2029 inside strings escaped); an invalid fragment, or one
//   nested deeper than store::kMaxJSONDepth, fails.
// Commas and colons are placed automatically. Not thread-safe.
class JSONWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key, inside an object.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that already holds JSON text.
  void Raw(std::string_view fragment);

  // False once a value could not be encoded (non-finite double, invalid raw).
  bool ok() const { return ok_; }
  // The text built so far.
  const std::string& str() const { return out_; }

 private:
  void beforeValue();

  std::string out_;
  bool ok_ = true;
  bool need_comma_ = false;
};

// Appends s as a JSON string literal (quotes included) by the rules above.
void AppendJSONString(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite double by the rules above.
void AppendJSONDouble(std::string& out, double v);
// Appends the compact form of a JSON fragment; false when it is not exactly
// one valid JSON value (out is then unspecified).
bool AppendCompactJSON(std::string& out, std::string_view fragment);

}  // namespace tarnwick::server
