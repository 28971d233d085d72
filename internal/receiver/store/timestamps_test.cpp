/*
 * Pins down how instants are turned into database text and read back. Writing goes through
 * fmtTime, which gives UTC text with six fraction digits, and dbTime, which yields the same text
 * or NULL for the zero instant. Reading goes through parseDBTime, which returns either a time with
 * its offset or an error that quotes the input. Expected instants are built from RFC 3339 literals
 * by a shared helper, so these tests also depend on ParseRFC3339.
 */
#include "internal/receiver/store/store.hpp"

#include <gtest/gtest.h>

namespace tarnwick::store {
namespace {

Time at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  // A bad literal fails the test without stopping it, and the zero time stands in so that nothing
  // dereferences an empty result.
  return t ? *t : Time();
}

TEST(FmtTimeTest, WritesUTCWithSixFractionDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05.000000"},
      {"2024-03-05T07:08:09.1234567Z", "2024-03-05 07:08:09.123456"},  // cut, not rounded
      {"2024-03-05T07:08:09.9999999Z", "2024-03-05 07:08:09.999999"},
      {"2024-01-01T01:30:00+02:00", "2023-12-31 23:30:00.000000"},  // east of UTC, the day before
      {"2024-02-28T22:00:00-03:00", "2024-02-29 01:00:00.000000"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(fmtTime(at(in)), want);
  }
}

// NULL depends on the instant, not on the clock reading or zone: 02:00 at +02:00 is midnight UTC
// of year 1, hence NULL, while one microsecond later is an ordinary value.
TEST(DbTimeTest, ZeroInstantIsNullInAnyZone) {
  EXPECT_EQ(dbTime(Time()), db::Null());
  EXPECT_EQ(dbTime(Time().In(5 * 3600)), db::Null());
  EXPECT_EQ(dbTime(at("0001-01-01T02:00:00+02:00")), db::Null());
  EXPECT_EQ(dbTime(at("0001-01-01T00:00:00.000001Z")), db::Value("0001-01-01 00:00:00.000001"));
  EXPECT_EQ(dbTime(at("2024-01-02T03:04:05+01:00")), db::Value("2024-01-02 02:04:05.000000"));
}

TEST(ParseDBTimeTest, AcceptsTheThreeForms) {
  struct Accepted {
    std::string in;
    std::string instant;  // RFC 3339 of the expected instant
    int32_t offset;
  };
  // Fraction digits past the ninth are cut. Offsets are seconds east of UTC, so -05:30 gives -(5 *
  // 3600 + 30 * 60) = -19800.
  const std::vector<Accepted> cases = {
      {"2024-01-02 03:04:05.123456", "2024-01-02T03:04:05.123456Z", 0},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z", 0},
      {"2024-01-02 03:04:05.5", "2024-01-02T03:04:05.5Z", 0},
      {"2024-01-02 03:04:05,25", "2024-01-02T03:04:05.25Z", 0},
      {"2024-01-02 03:04:05.123456789123", "2024-01-02T03:04:05.123456789Z", 0},
      {"2024-02-29 23:59:59.000000", "2024-02-29T23:59:59Z", 0},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", 0},
      {"2024-01-02T03:04:05.75Z", "2024-01-02T03:04:05.75Z", 0},
      {"2024-01-02T03:04:05+02:00", "2024-01-02T01:04:05Z", 7200},
      {"2024-01-02T03:04:05-05:30", "2024-01-02T08:34:05Z", -19800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseDBTime(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, at(c.instant));
    // Checked separately because times with different offsets compare equal when their instants
    // match.
    EXPECT_EQ(t->Offset(), c.offset);
  }
}

TEST(ParseDBTimeTest, RoundTripsFmtTimeToTheMicrosecond) {
  // 09:10:11 at +03:00 is stored as 06:10:11 UTC, losing both the last 321 nanoseconds and the
  // original offset.
  Time t = at("2024-07-08T09:10:11.987654321+03:00");
  auto back = parseDBTime(fmtTime(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, at("2024-07-08T06:10:11.987654Z"));
  EXPECT_EQ(back->Offset(), 0);
}

TEST(ParseDBTimeTest, RejectsOtherTexts) {
  // The form with a space takes no zone, whereas the form with T requires one. Quotes and newlines
  // come back escaped in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(unrecognised datetime "")"},
      {"2024-01-02", R"(unrecognised datetime "2024-01-02")"},
      {"2024-01-02 03:04:05.123456 ", R"(unrecognised datetime "2024-01-02 03:04:05.123456 ")"},
      {"2024-01-02 03:04:05.", R"(unrecognised datetime "2024-01-02 03:04:05.")"},
      {"2024-01-02 03:04:05Z", R"(unrecognised datetime "2024-01-02 03:04:05Z")"},
      {"2024-02-30 03:04:05", R"(unrecognised datetime "2024-02-30 03:04:05")"},
      {"2024-01-02 24:00:00", R"(unrecognised datetime "2024-01-02 24:00:00")"},
      {"2024-01-02 03:60:00", R"(unrecognised datetime "2024-01-02 03:60:00")"},
      {"2024-01-02T03:04:05", R"(unrecognised datetime "2024-01-02T03:04:05")"},
      {"2024-01-02T03:04:05+02:00x", R"(unrecognised datetime "2024-01-02T03:04:05+02:00x")"},
      {"bad\"\n", R"(unrecognised datetime "bad\"\n")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto t = parseDBTime(in);
    // Must be fatal, since error() is read next and needs a failed result.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), want);
  }
}

}  // namespace
}  // namespace tarnwick::store
