/*
 * Checks query parsing and integer parsing with one table each. The first parses a whole query and
 * looks up a single name, so a case covers splitting, decoding and the choice of value together.
 * The second gives a text and the number expected, or nullopt where the text must be refused. The
 * trace in each loop shows the input of a failing case.
 */
#include "internal/receiver/server/params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

TEST(QueryParamsTest, Get) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> want;
  };
  // A plain '+' becomes a blank while "%2B" stays a plus, which is why the time zone in the from
  // case is escaped. Decoding works on bytes: "%FF" passes though it is not valid UTF-8. The
  // expected "a\0b" is given its length of 3, as the string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"", "limit", std::nullopt},
      {"limit=5", "limit", "5"},
      {"limit=+5", "limit", " 5"},
      {"limit=%2B5", "limit", "+5"},
      {"limit=007", "limit", "007"},
      {"limit=a+b%20c", "limit", "a b c"},
      {"domain=%C3%A9x", "domain", "\xC3\xA9x"},
      {"domain=%e2%82%ac", "domain", "\xE2\x82\xAC"},
      {"domain=a%00b", "domain", std::string("a\0b", 3)},
      {"domain=%FF", "domain", "\xFF"},
      {"from=2024-05-01T12:00:00%2B02:00", "from", "2024-05-01T12:00:00+02:00"},
      {"%6Cimit=9", "limit", "9"},
      {"lim+it=9", "lim it", "9"},
      {"domain=a=b", "domain", "a=b"},
      {"domain=a?b/c", "domain", "a?b/c"},
      // Empty values count as absent, and the first value counts even when empty.
      {"limit=", "limit", std::nullopt},
      {"limit", "limit", std::nullopt},
      {"limit=&limit=5", "limit", std::nullopt},
      {"limit=1&limit=2", "limit", "1"},
      {"&&limit=3&&", "limit", "3"},
      // Names are case-sensitive.
      {"LIMIT=5", "limit", std::nullopt},
      // A pair with a bad escape or a semicolon is ignored; the others stay.
      {"limit=%zz&limit=4", "limit", "4"},
      {"limit=%4&offset=2", "offset", "2"},
      {"limit=%&limit=6", "limit", "6"},
      {"lim%it=1&limit=7", "limit", "7"},
      {"limit=1;x&limit=8", "limit", "8"},
      {"limit;=1", "limit;", std::nullopt},
      {"a=1;limit=2", "limit", std::nullopt},
      {"limit=%3B", "limit", ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryParams::Parse(c.query).Get(c.name), c.want);
  }
}

TEST(ParseDecimalIntTest, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The lowest int64 has a magnitude one above the highest, so "-9223372036854775808" would fail
  // in a parser that read the digits first and negated them afterwards. Leading zeros must not
  // count towards the range, as the 20-digit-plus case shows. The last text keeps its NUL through
  // the explicit length 2; without it the input would be a valid "1".
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"7", 7},
      {"007", 7},
      {"+5", 5},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"00009223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"abc", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"\xEF\xBC\x95", std::nullopt},  // FULLWIDTH DIGIT FIVE
      {std::string("1\0", 2), std::nullopt},
  };
  // A refused text compares as nullopt, so it cannot be mistaken for a parsed 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimalInt(c.text), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::server
