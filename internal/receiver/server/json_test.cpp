/*
 * Pins down the exact bytes of the JSON output. The append functions are tested first, one table
 * each for strings, doubles and raw fragments, plus a list of fragments to refuse; the JSONWriter
 * tests then build on them to check comma placement and failure handling. Expected texts are
 * mostly raw string literals, so a backslash seen there is a backslash in the output.
 */
#include "internal/receiver/server/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

// Shared by the string and compaction tables: in is the input, want the text that must be
// appended.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(AppendJSONStringTest, Escapes) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/ \x7f ~", "\"/ \x7f ~\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      // Every byte outside a valid UTF-8 sequence is replaced.
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80" "abc", R"("\ufffdabc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Existing text makes sure the function appends and does not overwrite.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendJSONDoubleTest, ShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Values sit on both sides of the switches to exponent form at 1e-6 and 1e21.
  // 73786976294838206464 has the shortest digits 7378697629483821 with exponent 19, so 19 - 15 = 4
  // zeros are added and the last digits differ from the input's. For 0.0000015 the exponent is -6,
  // which puts five zeros between the point and "15".
  const std::vector<Case> cases = {
      {0.25, "0.25"},
      {2, "2"},
      {0, "0"},
      {-0.0, "-0"},  // reads back as negative zero
      {1, "1"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.4, "0.4"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {1234.5, "1234.5"},
      {123456789.123, "123456789.123"},
      {0.001, "0.001"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {1e20, "100000000000000000000"},
      {73786976294838206464.0, "73786976294838210000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {9.99e-7, "9.99e-7"},
      {1.23e-18, "1.23e-18"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-2.5e22, "-2.5e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJSONDouble(out, c.in);
    EXPECT_EQ(out, c.want);
    // Negative zero equals zero in this comparison, so its sign is checked by the text comparison
    // above.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
  }
}

TEST(AppendCompactJSONTest, Compacts) {
  const std::vector<TextCase> cases = {
      {R"({"a":1})", R"({"a":1})"},
      {" { \"a\" :\n\t[ 1 , 2 ] ,\r\n \"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {R"(  "x  y"  )", R"("x  y")"},
      {"-1.5e+3", "-1.5e+3"},
      {"1E300", "1E300"},
      {"0", "0"},
      {" null ", "null"},
      {"[true, false]", "[true,false]"},
      {R"({"s":"<a&b>"})", R"({"s":"\u003ca\u0026b\u003e"})"},
      {R"(["\u003c", "\n", "\"<"])", R"(["\u003c","\n","\"\u003c"])"},
      {R"(["\\", "<", "\\\""])", R"(["\\","\u003c","\\\""])"},
      {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", R"("\u2028 \u2029")"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"\"a\xFF" "b\"", R"("a\ufffdb")"},
      {"[1, \"\xE2\x82\", 2]", R"([1,"\ufffd\ufffd",2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    ASSERT_TRUE(AppendCompactJSON(out, c.in));
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(AppendCompactJSONTest, RejectsInvalid) {
  // The strings with a NUL are built with a length of 3 so that it is kept; the reader takes a NUL
  // for the end of input, and validJSON refuses "{}\0" by comparing how far it read with the size.
  const std::vector<std::string> cases = {
      "",
      " ",
      "{",
      "{}}",
      "[1,]",
      "{'a':1}",
      R"({"a"})",
      R"({"a":1,})",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "tru",
      "1 2",
      "{} x",
      "{}{}",
      R"("a)",
      "\"a\x01\"",
      std::string("{}\0", 3),
      std::string("[\0]", 3),
      "/* c */ 1",
      // Numbers beyond the double range are refused, as the webhook reader refuses them.
      "1E400",
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const auto& c : cases) {
    // Cut to 20 characters because the nesting case is 20002 bytes long.
    SCOPED_TRACE(c.substr(0, 20));
    std::string out;
    EXPECT_FALSE(AppendCompactJSON(out, c));
  }
  // 10000 levels pass and the 10001 above fail, which fixes the limit exactly. The iterative parse
  // flag keeps such depth off the call stack.
  std::string deepest;
  EXPECT_TRUE(AppendCompactJSON(deepest, std::string(10000, '[') + std::string(10000, ']')));
}

TEST(JSONWriterTest, PlacesCommasAndColons) {
  JSONWriter j;
  j.BeginObject();
  j.Key("a");
  j.BeginArray();
  j.Int(1);
  j.BeginArray();
  j.Int(2);
  j.Int(-3);
  j.EndArray();
  // An empty container must still count as a value: EndObject turns the comma flag back on, so the
  // next array is preceded by a comma.
  j.BeginObject();
  j.EndObject();
  j.BeginArray();
  j.EndArray();
  j.BeginObject();
  j.Key("k");
  j.Null();
  j.EndObject();
  j.EndArray();
  j.Key("b");
  j.BeginObject();
  j.Key("c");
  j.Bool(true);
  j.Key("d");
  j.Bool(false);
  j.Key("e");
  j.Double(0.25);
  j.EndObject();
  j.Key("summary");
  // The white space has to go, and the member after it still needs its comma.
  j.Raw(" { \"x\" : [ 1, 2 ] } ");
  j.Key("<key>");
  j.String("v&w");
  j.Key("n");
  // The smallest int64_t has no positive counterpart, so this would catch a conversion that
  // negates first.
  j.Int(std::numeric_limits<int64_t>::min());
  j.EndObject();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.str(),
            R"({"a":[1,[2,-3],{},[],{"k":null}],"b":{"c":true,"d":false,"e":0.25},)"
            R"("summary":{"x":[1,2]},"\u003ckey\u003e":"v\u0026w","n":-9223372036854775808})");
}

TEST(JSONWriterTest, TopLevelArrayOfObjects) {
  JSONWriter j;
  j.BeginArray();
  for (int i = 0; i < 3; ++i) {
    j.BeginObject();
    j.Key("i");
    j.Int(i);
    j.Key("raw");
    // A raw value sets the comma flag like any other, but EndObject and BeginArray also set it, so
    // commas must appear between the objects and not before the first.
    j.Raw("[]");
    j.EndObject();
  }
  j.EndArray();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.str(), R"([{"i":0,"raw":[]},{"i":1,"raw":[]},{"i":2,"raw":[]}])");
}

TEST(JSONWriterTest, UnencodableValuesFail) {
  struct Case {
    std::string name;
    std::function<void(JSONWriter&)> value;
  };
  const std::vector<Case> cases = {
      {"nan", [](JSONWriter& j) { j.Double(std::nan("")); }},
      {"infinity", [](JSONWriter& j) { j.Double(std::numeric_limits<double>::infinity()); }},
      {"minus infinity", [](JSONWriter& j) { j.Double(-std::numeric_limits<double>::infinity()); }},
      {"invalid raw", [](JSONWriter& j) { j.Raw("{\"a\":"); }},
      {"empty raw", [](JSONWriter& j) { j.Raw(""); }},
      {"two raw values", [](JSONWriter& j) { j.Raw("1 2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, since ok() does not return to true once it is false.
    JSONWriter j;
    j.BeginObject();
    j.Key("error_rate");
    // The failed value leaves no text behind its key, so what follows does not form valid JSON.
    // That is why ok() alone is checked here and str() is not.
    c.value(j);
    // A failure sticks whatever is written afterwards.
    j.Key("after");
    j.Int(1);
    j.EndObject();
    EXPECT_FALSE(j.ok());
  }
}

}  // namespace
}  // namespace tarnwick::server
