/*
 * Converts between instants, civil date fields and RFC 3339 text. An instant is held as UTC
 * seconds plus a nanosecond part, and the zone offset only matters when civil fields are read or
 * produced. Parsing checks the text, fills a Civil and goes through FromCivil to FromUnix, which
 * brings nanoseconds into 0 to 999,999,999; formatting runs the other way through ToCivil. Day
 * arithmetic rounds down so that instants before 1970 land on the right day.
 */
#include "internal/receiver/base/time.hpp"

#include "internal/receiver/base/text.hpp"

#include <chrono>
#include <cstdio>

namespace tarnwick {
namespace {

// Integer division in C++ cuts toward zero, so one is taken off when there is a remainder and the
// signs differ: -1 by 86400 gives -1, not 0, while -86400 still gives exactly -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Error badTime(std::string_view s) {
  return Error(ErrorKind::kInvalidArgument, "cannot parse " + Quote(s) + " as an RFC 3339 date-time");
}

}  // namespace

int64_t DaysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days(year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}).time_since_epoch().count();
}

void CivilFromDays(int64_t days, int& y, int& m, int& d) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  y = static_cast<int>(ymd.year());
  m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

bool ValidDate(int y, int m, int d) {
  using namespace std::chrono;
  return year_month_day{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}.ok();
}

int ReadDigits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_sec) {
  Time t;
  // Takes nanoseconds of any size or sign and carries whole seconds over: sec 0 with nsec -1
  // becomes second -1 and 999,999,999 ns.
  t.sec_ = sec + floorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromCivil(const Civil& c, int32_t offset_sec) {
  int64_t local = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // Local time is ahead of UTC by the offset, so the offset comes off: 03:04:05 at +02:00 is
  // 01:04:05 UTC.
  return FromUnix(local - offset_sec, c.nanosecond, offset_sec);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(0, ns);
}

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  // Rounding down keeps secs within 0 to 86399, also for negative local times, so the hour, minute
  // and second below are never negative.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::AddNanos(int64_t ns) const {
  // Splitting off whole seconds first keeps the nanosecond sum below two billion, so a large ns
  // cannot overflow it; FromUnix carries the rest.
  int64_t s = floorDiv(ns, 1'000'000'000);
  return FromUnix(sec_ + s, nsec_ + (ns - s * 1'000'000'000), offset_);
}

Time Time::StartOfUTCDay() const { return FromUnix(floorDiv(sec_, 86400) * 86400); }

Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  Civil c{};
  // The shortest valid form is 19 characters plus "Z", so this length check also keeps the fixed
  // indexes up to s[19] in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return badTime(s);
  }
  c.year = ReadDigits(s, 0, 4);
  c.month = ReadDigits(s, 5, 2);
  c.day = ReadDigits(s, 8, 2);
  c.hour = ReadDigits(s, 11, 2);
  c.minute = ReadDigits(s, 14, 2);
  c.second = ReadDigits(s, 17, 2);
  if (c.year < 0 || c.month < 0 || c.day < 0 || c.hour < 0 || c.minute < 0 || c.second < 0) return badTime(s);
  // Second 60 is refused, so a leap second does not parse.
  if (!ValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59) return badTime(s);
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t frac = 0;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates. Shorter fractions are
      // padded below: ".123" becomes 123, then 123000000.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (pos == start) return badTime(s);
    while (digits < 9) frac *= 10, ++digits;
    c.nanosecond = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int hh = ReadDigits(s, pos + 1, 2);
    int mm = ReadDigits(s, pos + 4, 2);
    // ReadDigits gives -1 when the text is too short, so mm must be tested before s[pos + 3] is
    // read.
    if (hh < 0 || mm < 0 || s[pos + 3] != ':' || hh > 23 || mm > 59) return badTime(s);
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);
  return Time::FromCivil(c, offset);
}

std::string FormatRFC3339Seconds(const Time& t) {
  Civil c = t.UTC().ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

}  // namespace tarnwick
