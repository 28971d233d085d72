#pragma once

#include "internal/receiver/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// The civil (wall-clock) fields of a point in time in its own zone.
struct Civil {
  int year, month, day, hour, minute, second;
  int32_t nanosecond;
};

// A point in time with nanoseconds, expressed in a fixed zone offset. Two
// Times denote the same instant when Unix() and Nanos() agree, whatever their
// offsets. The zero time, 0001-01-01 00:00:00 UTC, stands for "no time".
class Time {
 public:
  // Unix seconds of the zero time 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time
  static Time Zero() { return Time(); }
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_sec = 0);
  // Builds a time from civil fields read in the zone offset_sec east of UTC.
  // The fields must be in range (month 1-12, day valid for the month, ...).
  static Time FromCivil(const Civil& c, int32_t offset_sec = 0);
  // The wall clock now, in UTC.
  static Time Now();

  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // True when the instant is the zero time, in whatever zone it is expressed.
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_sec) const;
  Civil ToCivil() const;

  Time AddNanos(int64_t ns) const;
  Time AddSeconds(int64_t s) const { return FromUnix(sec_ + s, nsec_, offset_); }
  // Moves by whole calendar days in the time's own (fixed) zone.
  Time AddDays(int64_t days) const { return AddSeconds(days * 86400); }
  // The start (00:00:00, no fraction) of the UTC day holding this instant, in UTC.
  Time StartOfUTCDay() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Parses an RFC 3339 date-time: date, "T", time to the second, an optional
// fraction of any length after ".", then "Z" or +hh:mm / -hh:mm. The offset
// is kept. The error names the rejected text.
Result<Time> ParseRFC3339(std::string_view s);

// RFC 3339 in UTC to whole seconds with "Z" (fraction dropped, not rounded).
std::string FormatRFC3339Seconds(const Time& t);

// Days since 1970-01-01 of a civil date, and the reverse.
int64_t DaysFromCivil(int y, int m, int d);
void CivilFromDays(int64_t days, int& y, int& m, int& d);

// Reads exactly n ASCII digits at s[pos]; -1 when they are not all digits.
int ReadDigits(std::string_view s, size_t pos, size_t n);
// A valid date: month 1-12, day within the month's length (leap years counted).
bool ValidDate(int y, int m, int d);

}  // namespace tarnwick
