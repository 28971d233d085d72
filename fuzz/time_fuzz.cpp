// The RFC 3339 reader. Mode 't' (first byte) reads the rest as text: an
// accepted text must carry its fields at their places and print back to the
// same time. Any other first byte builds a time from the bytes and prints it,
// and the printed text must be accepted.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/base/time.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

namespace {

using tarnwick::Time;

std::string print(const tarnwick::Civil& c, int frac_digits, int32_t offset) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (frac_digits > 0) {
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(c.nanosecond));
    out += '.';
    out += std::string(buf).substr(0, static_cast<size_t>(std::min(frac_digits, 9)));
    if (frac_digits > 9) out.append(static_cast<size_t>(frac_digits - 9), '7');
  }
  if (offset == 0 && frac_digits % 2 == 0) {
    out += 'Z';
  } else {
    int32_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

int digitsAt(std::string_view s, size_t pos, size_t n) { return tarnwick::ReadDigits(s, pos, n); }

void checkText(std::string_view s) {
  auto t = tarnwick::ParseRFC3339(s);
  if (!t) {
    FUZZ_CHECK(t.error().kind() == tarnwick::ErrorKind::kInvalidArgument, s);
    return;
  }
  // The civil fields in the text's own offset are the digits at their places.
  tarnwick::Civil c = t->ToCivil();
  FUZZ_CHECK(s.size() >= 20 && s[10] == 'T', s);
  FUZZ_CHECK(c.year == digitsAt(s, 0, 4) && c.month == digitsAt(s, 5, 2) && c.day == digitsAt(s, 8, 2) &&
                 c.hour == digitsAt(s, 11, 2) && c.minute == digitsAt(s, 14, 2) && c.second == digitsAt(s, 17, 2),
             s);
  // The fraction's first nine digits, padded.
  int32_t ns = 0;
  if (s[19] == '.') {
    size_t i = 20;
    for (int k = 0; k < 9; ++k) {
      ns *= 10;
      if (i < s.size() && s[i] >= '0' && s[i] <= '9') ns += s[i++] - '0';
    }
  }
  FUZZ_CHECK(c.nanosecond == ns, s);
  FUZZ_CHECK(t->Offset() > -86400 && t->Offset() < 86400 && t->Offset() % 60 == 0, s);
  // Printed with all nine digits in its offset, it reads back the same.
  auto again = tarnwick::ParseRFC3339(print(c, 9, t->Offset()));
  FUZZ_CHECK(again.has_value() && *again == *t && again->Offset() == t->Offset(), s);
  // Whole seconds in UTC, for the four-digit years.
  if (int y = t->UTC().ToCivil().year; y >= 1 && y <= 9999) {
    auto secs = tarnwick::ParseRFC3339(tarnwick::FormatRFC3339Seconds(*t));
    FUZZ_CHECK(secs.has_value() && secs->Unix() == t->Unix() && secs->Nanos() == 0, s);
  }
}

void checkBuilt(FuzzedDataProvider& in) {
  tarnwick::Civil c{};
  c.year = in.ConsumeIntegralInRange(0, 9999);
  c.month = in.ConsumeIntegralInRange(1, 12);
  c.day = in.ConsumeIntegralInRange(1, 31);
  while (!tarnwick::ValidDate(c.year, c.month, c.day)) --c.day;
  c.hour = in.ConsumeIntegralInRange(0, 23);
  c.minute = in.ConsumeIntegralInRange(0, 59);
  c.second = in.ConsumeIntegralInRange(0, 59);
  c.nanosecond = in.ConsumeIntegralInRange(0, 999'999'999);
  const int32_t offset = in.ConsumeIntegralInRange(-(23 * 60 + 59), 23 * 60 + 59) * 60;
  const int frac_digits = in.ConsumeIntegralInRange(0, 30);
  const std::string text = print(c, frac_digits, offset);
  auto t = tarnwick::ParseRFC3339(text);
  FUZZ_CHECK(t.has_value(), text);
  // The fraction is cut, never rounded.
  tarnwick::Civil want = c;
  if (frac_digits < 9) {
    int32_t scale = 1;
    for (int k = frac_digits; k < 9; ++k) scale *= 10;
    want.nanosecond = c.nanosecond / scale * scale;
  }
  FUZZ_CHECK(*t == Time::FromCivil(want, offset) && t->Offset() == offset, text);
  checkText(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 't') {
    checkText(fuzz::asText(data + 1, size - 1));
    return 0;
  }
  FuzzedDataProvider in(data, size);
  checkBuilt(in);
  return 0;
}
