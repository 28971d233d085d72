/*
 * Converts durations between text and a signed 64-bit count of nanoseconds. Parsing strips the
 * sign, adds up number-and-unit groups as an unsigned magnitude, and applies the sign at the end,
 * because the most negative count has a magnitude that no positive count can hold. Formatting
 * works from the smallest unit up, so it collects characters in reverse through two helpers and
 * flips the string once at the end.
 */
#include "internal/receiver/db/mysql_duration.hpp"

#include "internal/receiver/base/text.hpp"

#include <cstdint>

namespace tarnwick::db {
namespace {

using std::chrono::nanoseconds;

Error invalid(std::string msg) { return Error(ErrorKind::kInvalidArgument, std::move(msg)); }

// Adds the fraction of v / 10^prec (".25") to text built back to front,
// without trailing zeros and without the point when it is zero; returns
// v / 10^prec.
uint64_t prependFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Once a nonzero digit is seen, later zeros are kept: 50 with prec 3 drops its last 0 but
    // keeps the leading one, giving ".05".
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Adds the decimal digits of v to text built back to front.
void prependInt(std::string& rev, uint64_t v) {
  // Runs at least once, so zero still prints as "0", which "1h0m0s" depends on.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view s) {
  // 2^63 is the magnitude of INT64_MIN and one more than INT64_MAX. The checks in the loop accept
  // it, and the positive return at the end rules it out.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = s;
  auto bad = [&] { return invalid("invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; "00" does not and needs a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Keeps the next multiplication within 64 bits; the check after it then catches values just
      // above 2^63.
      if (v > kLimit / 10) return bad();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return bad();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, digits beyond 63 bits ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Surplus digits are still walked so that i covers the whole fraction, but f and scale
        // stay as they are and only precision is lost.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" each have digits on one side of the point; ".s" has none and fails.
    if (!pre && !post) return bad();
    // The unit runs up to the next digit or point.
    for (i = 0; i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9'); ++i) {
    }
    if (i == 0) return invalid("missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (u == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return invalid("unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Dividing first avoids an overflowing product: for hours the largest v accepted is 2562047.
    if (v > kLimit / unit) return bad();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, or 30 minutes.
      // Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad();
    }
    total += v;
    if (total > kLimit) return bad();
  }
  // The subtraction wraps in unsigned arithmetic, so a total of 2^63 becomes INT64_MIN without
  // signed overflow.
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return bad();
  return nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because -INT64_MIN does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built from the end
  if (u < 1000000000) {
    // Below one second: the largest of ms, µs and ns that fits.
    int prec;
    if (u < 1000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1000000) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    // 1500 ns has prec 3: both zeros are dropped, ".5" is added and 1 is left for the integer
    // part, giving "1.5µs".
    u = prependFraction(rev, u, prec);
    prependInt(rev, u);
  } else {
    rev = "s";
    u = prependFraction(rev, u, 9);
    prependInt(rev, u % 60);
    u /= 60;
    // Minutes appear once there is a full one, even when their remainder is zero: 3600 s leaves 60
    // minutes, printed as "0m" before "1h" is added.
    if (u > 0) {
      rev += 'm';
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        prependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tarnwick::db
