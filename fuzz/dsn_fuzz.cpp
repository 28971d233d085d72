// The MySQL data source name parser, its canonical printed form and the
// redacted form of the start line, on arbitrary text.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/store/store.hpp"

#include <algorithm>

namespace {

using tarnwick::db::FormatMySQLDSN;
using tarnwick::db::MySQLConfig;
using tarnwick::db::ParseMySQLDSN;

// False for a TCP address with brackets other than one leading "[host]":
// completion brackets such an address again on every reading (as a dialer's
// host-and-port split would refuse it), so it has no fixed printed form.
bool plainAddress(const MySQLConfig& c) {
  if (c.Net != "tcp") return true;
  const auto opens = std::count(c.Addr.begin(), c.Addr.end(), '[');
  const auto closes = std::count(c.Addr.begin(), c.Addr.end(), ']');
  if (opens == 0 && closes == 0) return true;
  const size_t close = c.Addr.find(']');
  return opens == 1 && closes == 1 && c.Addr.front() == '[' && close + 1 < c.Addr.size() && c.Addr[close + 1] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn = fuzz::asText(data, size);
  auto cfg = ParseMySQLDSN(dsn);
  const std::string redacted = tarnwick::store::RedactMySQLDSN(dsn);
  if (!cfg) {
    FUZZ_CHECK(cfg.error().kind() == tarnwick::ErrorKind::kInvalidArgument, cfg.error().message());
    FUZZ_CHECK(redacted == "(unparsable DSN)", redacted);
    return 0;
  }

  if (!plainAddress(*cfg)) {
    FUZZ_CHECK(ParseMySQLDSN(FormatMySQLDSN(*cfg)).has_value(), dsn);
    FUZZ_CHECK(ParseMySQLDSN(redacted).has_value(), redacted);
    return 0;
  }

  // The printed form parses back to the same settings (other keys sorted; a
  // password without a user is not printed) and is a fixed point.
  MySQLConfig expect = *cfg;
  std::sort(expect.Params.begin(), expect.Params.end());
  if (expect.User.empty()) expect.Passwd.clear();
  const std::string canonical = FormatMySQLDSN(*cfg);
  auto reparsed = ParseMySQLDSN(canonical);
  FUZZ_CHECK(reparsed.has_value(), canonical);
  FUZZ_CHECK(*reparsed == expect, canonical);
  FUZZ_CHECK(FormatMySQLDSN(*reparsed) == canonical, canonical);

  // The redacted form parses again, to the same settings with the password masked.
  auto parsed_redacted = ParseMySQLDSN(redacted);
  FUZZ_CHECK(parsed_redacted.has_value(), redacted);
  MySQLConfig masked = expect;
  if (!masked.Passwd.empty()) masked.Passwd = "xxxxx";
  FUZZ_CHECK(*parsed_redacted == masked, redacted);

  // Only the mask stands for the password: the credentials, masked, before
  // the printed settings; and another password gives the same text.
  MySQLConfig bare = *cfg;
  bare.User.clear();
  bare.Passwd.clear();
  std::string credentials;
  if (!cfg->User.empty()) credentials = cfg->User + (cfg->Passwd.empty() ? "" : ":xxxxx") + "@";
  FUZZ_CHECK(redacted == credentials + FormatMySQLDSN(bare), redacted);
  if (!cfg->User.empty() && !cfg->Passwd.empty()) {
    MySQLConfig other = *cfg;
    other.Passwd = other.Passwd == "p@ss:w/rd" ? "pw" : "p@ss:w/rd";
    FUZZ_CHECK(tarnwick::store::RedactMySQLDSN(FormatMySQLDSN(other)) == redacted, redacted);
  }
  return 0;
}
