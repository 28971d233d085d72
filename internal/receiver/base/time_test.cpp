/*
 * Checks the zero time, RFC 3339 parsing and formatting, and UTC day arithmetic. Expected values
 * are fixed Unix seconds or formatted text, so errors in offset sign, fraction handling or
 * rounding before 1970 show up directly.
 */
#include "internal/receiver/base/time.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

TEST(TimeTest, ZeroTimeIsZeroInAnyZone) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_TRUE(Time::Zero().In(7200).IsZero());
  EXPECT_FALSE(Time::Zero().AddNanos(1).IsZero());
  Civil c = Time::Zero().ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // Rejected inputs leave the last three fields out; the loop moves on before reading them. The
  // +02:00 and -00:30 rows share one wall clock, so their Unix values differ by 2.5 hours, 9000
  // seconds.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", true, 1714564800, 0, 0},
      {"2024-05-01T12:00:00.123Z", true, 1714564800, 123000000, 0},
      {"2024-05-01T12:00:00.1234567891Z", true, 1714564800, 123456789, 0},
      {"2024-01-02T03:04:05+02:00", true, 1704157445, 0, 7200},
      {"2024-01-02T03:04:05-00:30", true, 1704166445, 0, -1800},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0, 0},
      {"2023-02-29T00:00:00Z", false},
      {"2024-05-01", false},
      {"2024-05-01 12:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:60:00Z", false},
      {"2024-05-01T12:00:00", false},
      {"2024-05-01T12:00:00.Z", false},
      {"2024-05-01T12:00:00Zx", false},
      {"2024-05-01t12:00:00z", false},
      {"2024-05-01T12:00:00+0200", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT ends the test on a mismatch, so the value or the error below is read only when it is
    // there.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(t.error().message().find(std::string("\"") + c.in + "\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
  }
}

TEST(TimeTest, FormatRFC3339SecondsDropsFractionAndUsesUTC) {
  // Half past midnight at +02:00 is 22:30 UTC on the day before, and rounding .999 would give
  // second 57 instead of 56.
  auto t = ParseRFC3339("2024-03-05T00:30:56.999+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Seconds(*t), "2024-03-04T22:30:56Z");
}

TEST(TimeTest, StartOfUTCDayAndAddDays) {
  auto t = ParseRFC3339("2024-03-01T01:00:00+05:00");  // 2024-02-29T20:00Z
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Seconds(t->StartOfUTCDay()), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Seconds(t->StartOfUTCDay().AddDays(-29)), "2024-01-31T00:00:00Z");
  // This is 23:59:59 UTC on 1969-12-31; a division that cut toward zero would place it on
  // 1970-01-01.
  auto before = Time::FromUnix(-1, 500);
  EXPECT_EQ(FormatRFC3339Seconds(before.StartOfUTCDay()), "1969-12-31T00:00:00Z");
}

}  // namespace
}  // namespace tarnwick
