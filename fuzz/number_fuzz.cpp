// The decimal integer reader of the admin parameters against a digit-by-digit
// reading with an exact range check.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/server/params.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// Optional sign, at least one ASCII digit, nothing else, within int64.
std::optional<int64_t> reference(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63 fit in the unsigned accumulator.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kLimit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  if (v == kLimit) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = fuzz::asText(data, size);
  auto got = tarnwick::server::ParseDecimalInt(s);
  auto want = reference(s);
  FUZZ_CHECK(got == want, s);
  // The printed value reads back.
  if (got) FUZZ_CHECK(tarnwick::server::ParseDecimalInt(std::to_string(*got)) == got, s);
  return 0;
}
