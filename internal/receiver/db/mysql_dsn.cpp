/*
 * Turns a MySQL data source name into a MySQLConfig and prints such a config back in canonical
 * form. Parsing cuts the text at its last slash, splits both halves, writes each key=value option
 * into the config being built, and ends with one pass that completes the address and checks
 * settings against each other. Since that pass comes last, the options may stand in a different
 * order without changing its verdict. The first failure ends the parse, so no half-filled config
 * reaches the caller. Printing leaves out options that hold their defaults, so the defaults it
 * compares with must match the initialisers in MySQLConfig.
 */
#include "internal/receiver/db/mysql_dsn.hpp"

#include "internal/receiver/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace tarnwick::db {
namespace {

using std::chrono::nanoseconds;

// Must equal the initialiser of MySQLConfig::MaxAllowedPacket: FormatMySQLDSN omits the option
// when it has this value and relies on parsing to restore the same number.
constexpr int64_t kDefaultMaxAllowedPacket = 67108864;

// The tests compare these messages whole, so a change of wording has to be made there too.
constexpr std::string_view kErrNoSlash = "invalid DSN: missing the slash separating the database name";
constexpr std::string_view kErrAddr = "invalid DSN: network address not terminated (missing closing brace)";
constexpr std::string_view kErrUnescaped = "invalid DSN: did you forget to escape a param value?";
constexpr std::string_view kErrUnsafeCollation =
    "invalid DSN: interpolateParams can not be used with unsafe collations";
constexpr std::string_view kErrStrict =
    "invalid DSN: the option strict is not supported; remove it and set sql_mode instead";

// Collations whose multi-byte characters can hide a quote from client-side
// interpolation.
constexpr std::array<std::string_view, 12> kUnsafeCollations = {
    "big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci",    "big5_bin",    "gb2312_bin",
    "gbk_bin",         "sjis_bin",         "cp932_japanese_ci", "cp932_bin",   "gb18030_chinese_ci",
    "gb18030_bin",     "gb18030_unicode_520_ci"};

// Errors built through this helper share one kind; only the message tells them apart.
Error invalid(std::string msg) { return Error(ErrorKind::kInvalidArgument, std::move(msg)); }

// How values of the parameter list are decoded: "+" stands for a blank.
constexpr PercentOptions kQueryComponent{.plus_as_space = true};

// A scoped enum, because the plain name kQueryComponent is already taken by the decoding options
// above.
enum class EscapeMode { kPathSegment, kQueryComponent };

// Letters, digits and the four marks below are kept in both modes. What reaches the default
// branch, such as a blank, a quote, "%" or a byte of a multi-byte character, is escaped in both;
// the modes differ only on the reserved characters.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // A path segment keeps the reserved characters that carry no meaning
      // inside it; a query component escapes them all.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" is the bytes C3 A9 and
// comes out as "%C3%A9".
std::string escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast a byte above 127 could be negative where char is signed, and c >> 4 would
    // then index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      // Matches the plus_as_space decoding of option values. A path segment writes a blank as
      // "%20" instead, since "+" stands for itself there.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts just these spellings: "tRUE", "yes" and the empty text give nullopt, which callers can
// tell apart from a valid false.
std::optional<bool> readBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// True when addr splits into host and port the way a dialer reads
// "host:port", "[host]:port" or "[host%zone]:port" (the port may be empty).
bool hasPort(std::string_view addr) {
  // The last colon is the only candidate for the port separator. Finding one also proves that addr
  // is not empty, which the addr[0] below needs.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  // In the bracketed form the colon must follow the "]" directly. For "[::1]:3306" the bracket is
  // at 4 and the last colon at 5, so it splits; for "[::1]" the last colon is at 2, so there is no
  // port.
  if (addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    j = 1, k = end + 1;
  } else if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    // A second colon without brackets means a bare IPv6 literal: in "::1" the last colon belongs
    // to the address and is not a port separator.
    return false;
  }
  // Stray brackets disqualify the address. j and k step over the one legitimate pair, so only
  // further brackets are found.
  return addr.find('[', j) == std::string_view::npos && addr.find(']', k) == std::string_view::npos;
}

// Leaves an address that already splits into host and port untouched, even if the port is empty:
// "h:" stays "h:". Otherwise "db1" becomes "db1:3306", and both "::1" and "[::1]" become
// "[::1]:3306".
std::string withDefaultPort(const std::string& addr) {
  if (hasPort(addr)) return addr;
  // A bracketed literal only lacks its port; a bare one with ":" is an IPv6
  // literal that needs brackets before the port.
  if (addr.size() > 1 && addr.front() == '[' && addr.back() == ']' &&
      addr.find(']') == addr.size() - 1) {
    return addr + ":3306";
  }
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:3306";
  return addr + ":3306";
}

// Shared by the three timeout options; key only serves to name the option in the message. Zero
// passes, while a negative duration is refused here because ParseDuration itself accepts a sign.
Result<nanoseconds> parseTimeout(std::string_view key, std::string_view value) {
  auto d = ParseDuration(value);
  if (!d) return invalid("invalid " + std::string(key) + " value: " + d.error().message());
  if (d->count() < 0) return invalid("invalid " + std::string(key) + " value: negative duration " + Quote(value));
  return *d;
}

// The field is written only after the value was read successfully, so a bad value leaves it as it
// was.
Result<void> setBool(bool& field, std::string_view value) {
  auto b = readBool(value);
  if (!b) return invalid("invalid bool value: " + std::string(value));
  field = *b;
  return {};
}

// Stores one option in cfg. Keys are matched exactly, with case, and are not percent-decoded; a
// key that matches no known name falls through to Params. Of a repeated option the last value
// wins, but an earlier bad value still fails the parse, because each one is checked as it is met.
Result<void> parseParam(MySQLConfig& cfg, std::string_view key, std::string_view value) {
  if (key == "allowAllFiles") return setBool(cfg.AllowAllFiles, value);
  if (key == "allowCleartextPasswords") return setBool(cfg.AllowCleartextPasswords, value);
  if (key == "allowFallbackToPlaintext") return setBool(cfg.AllowFallbackToPlaintext, value);
  if (key == "allowNativePasswords") return setBool(cfg.AllowNativePasswords, value);
  if (key == "allowOldPasswords") return setBool(cfg.AllowOldPasswords, value);
  if (key == "checkConnLiveness") return setBool(cfg.CheckConnLiveness, value);
  if (key == "clientFoundRows") return setBool(cfg.ClientFoundRows, value);
  if (key == "columnsWithAlias") return setBool(cfg.ColumnsWithAlias, value);
  if (key == "compress") return setBool(cfg.Compress, value);
  if (key == "interpolateParams") return setBool(cfg.InterpolateParams, value);
  if (key == "multiStatements") return setBool(cfg.MultiStatements, value);
  if (key == "parseTime") return setBool(cfg.ParseTime, value);
  if (key == "rejectReadOnly") return setBool(cfg.RejectReadOnly, value);
  if (key == "charset") {
    // Cleared first so that a repeated charset replaces the earlier list instead of extending it.
    cfg.Charsets.clear();
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // At the last name comma is npos, and substr cuts the huge count down to the end of the
      // text. An empty value therefore yields a list with one empty name, not an empty list.
      cfg.Charsets.emplace_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  }
  if (key == "collation") {
    cfg.Collation = value;
    return {};
  }
  if (key == "connectionAttributes") {
    auto v = PercentDecode(value, kQueryComponent);
    if (!v) return invalid("invalid connectionAttributes value: " + v.error().message());
    cfg.ConnectionAttributes = std::move(*v);
    return {};
  }
  if (key == "loc") {
    auto v = PercentDecode(value, kQueryComponent);
    if (!v) return v.error();
    // An empty name means UTC. The substitution also ensures that front() below has a character to
    // read.
    if (v->empty()) *v = "UTC";
    // No zone name holds "..", and none begins with a slash.
    if (v->find("..") != std::string::npos || v->front() == '/' || v->front() == '\\') {
      return invalid("invalid location name " + Quote(*v));
    }
    // Only the form of the name is checked here; whether such a zone exists is not looked up.
    cfg.Loc = std::move(*v);
    return {};
  }
  if (key == "timeTruncate") {
    auto d = ParseDuration(value);
    if (!d) return invalid("invalid timeTruncate value: " + std::string(value) + ", error: " + d.error().message());
    if (d->count() < 0) {
      return invalid("invalid timeTruncate value: " + std::string(value) + ", error: negative duration");
    }
    cfg.TimeTruncate = *d;
    return {};
  }
  if (key == "readTimeout" || key == "writeTimeout" || key == "timeout") {
    auto d = parseTimeout(key, value);
    if (!d) return d.error();
    (key == "readTimeout" ? cfg.ReadTimeout : key == "writeTimeout" ? cfg.WriteTimeout : cfg.Timeout) = *d;
    return {};
  }
  if (key == "serverPubKey") {
    auto v = PercentDecode(value, kQueryComponent);
    if (!v) return invalid("invalid value for server pub key name: " + v.error().message());
    cfg.ServerPubKey = std::move(*v);
    return {};
  }
  // Refused whatever its value; without this line it would land in Params like an unknown key.
  if (key == "strict") return invalid(std::string(kErrStrict));
  if (key == "tls") {
    // Boolean spellings are folded to "true" or "false", so tls=1 and tls=T are stored alike and
    // the later comparisons need to know only the two words.
    if (auto b = readBool(value)) {
      cfg.TLS = *b ? "true" : "false";
      return {};
    }
    std::string lower = AsciiLower(value);
    if (lower == "skip-verify" || lower == "preferred") {
      cfg.TLS = lower;
      return {};
    }
    // Other text is taken as the name of a configuration and kept with its case. It is not refused
    // here but in normalize, so an error in a later option is reported first.
    auto v = PercentDecode(value, kQueryComponent);
    if (!v) return invalid("invalid value for TLS config name: " + v.error().message());
    cfg.TLS = std::move(*v);
    return {};
  }
  if (key == "maxAllowedPacket") {
    int64_t n = 0;
    std::string_view digits = value;
    // from_chars does not accept a leading "+", so one is removed by hand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops quietly at the first character that is no digit, hence the comparison of
    // end: "10k" would otherwise read as 10. A number too large for int64_t is reported through
    // ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
      return invalid("invalid maxAllowedPacket value: " + Quote(value));
    }
    cfg.MaxAllowedPacket = n;
    return {};
  }
  auto v = PercentDecode(value, kQueryComponent);
  if (!v) return v.error();
  // A linear search in a vector rather than a map, because Params has to keep the order in which
  // keys were first given.
  auto it = std::find_if(cfg.Params.begin(), cfg.Params.end(), [&](const auto& p) { return p.first == key; });
  if (it != cfg.Params.end()) {
    it->second = std::move(*v);
  } else {
    cfg.Params.emplace_back(std::string(key), std::move(*v));
  }
  return {};
}

Result<void> parseParams(MySQLConfig& cfg, std::string_view params) {
  size_t start = 0;
  for (;;) {
    size_t amp = params.find('&', start);
    // As with the charset list, an npos in amp makes substr run to the end of the text.
    std::string_view piece = params.substr(start, amp - start);
    size_t eq = piece.find('=');
    // A piece without "=" is skipped without an error, which also covers the empty pieces of
    // "a=1&&b=2" and a bare "?". Only the first "=" splits, so "a=b=c" gives key "a" and value
    // "b=c".
    if (eq != std::string_view::npos) {
      if (auto r = parseParam(cfg, piece.substr(0, eq), piece.substr(eq + 1)); !r) return r;
    }
    if (amp == std::string_view::npos) return {};
    start = amp + 1;
  }
}

// Fills in the defaults and checks the settings that depend on each other.
Result<void> normalize(MySQLConfig& cfg) {
  // Checked after the whole list was read, since either option may come first. The comparison is
  // exact, and without an explicit collation the check does not apply.
  if (cfg.InterpolateParams && !cfg.Collation.empty() &&
      std::find(kUnsafeCollations.begin(), kUnsafeCollations.end(), cfg.Collation) != kUnsafeCollations.end()) {
    return invalid(std::string(kErrUnsafeCollation));
  }
  // The network has to be settled before the address, whose default depends on it.
  if (cfg.Net.empty()) cfg.Net = "tcp";
  if (cfg.Addr.empty()) {
    if (cfg.Net == "tcp") {
      cfg.Addr = "127.0.0.1:3306";
    } else if (cfg.Net == "unix") {
      cfg.Addr = "/tmp/mysql.sock";
    } else {
      return invalid("default addr for network '" + cfg.Net + "' unknown");
    }
  } else if (cfg.Net == "tcp") {
    // Only plain "tcp" gets a port added; for another network, such as "tcp6" or "unix", a given
    // address is kept as written.
    cfg.Addr = withDefaultPort(cfg.Addr);
  }
  // No TLS configuration is registered under a name.
  if (!cfg.TLS.empty() && cfg.TLS != "true" && cfg.TLS != "false" && cfg.TLS != "skip-verify" &&
      cfg.TLS != "preferred") {
    return invalid("invalid value / unknown config name: " + cfg.TLS);
  }
  // No server public key is registered either.
  if (!cfg.ServerPubKey.empty()) {
    return invalid("invalid value / unknown server pub key name: " + cfg.ServerPubKey);
  }
  return {};
}

// Appends one option as given; escaping is left to the caller. has_param is shared by all calls
// for one output, so the first option is introduced by "?" and later ones by "&".
void appendParam(std::string& out, bool& has_param, std::string_view key, std::string_view value) {
  out += has_param ? '&' : '?';
  has_param = true;
  out += key;
  out += '=';
  out += value;
}

}  // namespace

Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // The last "/" separates the connection part from the database part.
  size_t slash = dsn.rfind('/');
  // The empty text is let through to normalize and yields the defaults. Other text needs a slash,
  // even if it names no database.
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return invalid(std::string(kErrNoSlash));
  } else {
    std::string_view conn = dsn.substr(0, slash);
    // Credentials end at the last "@"; the user at the first ":" before it.
    size_t net_start = 0;
    // Taking the last "@" and the first ":" lets a password contain both: "u:p@a:ss@tcp(h:1)"
    // gives user "u" and password "p@a:ss". Credentials are not percent-decoded.
    if (size_t at = conn.rfind('@'); at != std::string_view::npos) {
      std::string_view cred = conn.substr(0, at);
      size_t colon = cred.find(':');
      cfg.User = cred.substr(0, colon);
      if (colon != std::string_view::npos) cfg.Passwd = cred.substr(colon + 1);
      net_start = at + 1;
    }
    // The network, then an optional "(address)" that must end just before the slash.
    std::string_view rest = conn.substr(net_start);
    size_t paren = rest.find('(');
    cfg.Net = rest.substr(0, paren);
    if (paren != std::string_view::npos) {
      // A ")" that is not at the end suggests that the slash found was not the separator. In
      // "u@tcp(h)/db?path=/tmp" the last slash lies in the option value, so rest is
      // "tcp(h)/db?path=" and the message points to escaping. With no ")" at all the address is
      // simply unterminated.
      if (rest.back() != ')') {
        if (rest.find(')', paren + 1) != std::string_view::npos) return invalid(std::string(kErrUnescaped));
        return invalid(std::string(kErrAddr));
      }
      // The 2 accounts for both parentheses: "tcp(h:1)" has size 8 and paren 3, so 3 characters
      // from index 4 are taken. "tcp()" gives an empty address, which normalize fills in.
      cfg.Addr = rest.substr(paren + 1, rest.size() - paren - 2);
    }
    // The database name runs to the first "?"; the options follow it.
    std::string_view tail = dsn.substr(slash + 1);
    size_t question = tail.find('?');
    std::string_view dbname = tail.substr(0, question);
    if (question != std::string_view::npos) {
      if (auto r = parseParams(cfg, tail.substr(question + 1)); !r) return r.error();
    }
    // Decoded after the options, so an error in an option is reported before one in the name. The
    // default decoding applies here, under which "+" remains a plus.
    auto name = PercentDecode(dbname);
    if (!name) return invalid("invalid dbname " + Quote(dbname) + ": " + name.error().message());
    cfg.DBName = std::move(*name);
  }
  if (auto r = normalize(cfg); !r) return r.error();
  return cfg;
}

// Writes the parts in the order in which ParseMySQLDSN splits them. User, password, network and
// address go out unescaped because parsing does not decode them either. The result contains the
// password in plain text.
std::string FormatMySQLDSN(const MySQLConfig& cfg) {
  std::string out;
  if (!cfg.User.empty()) {
    out += cfg.User;
    if (!cfg.Passwd.empty()) {
      out += ':';
      out += cfg.Passwd;
    }
    out += '@';
  }
  if (!cfg.Net.empty()) {
    out += cfg.Net;
    if (!cfg.Addr.empty()) out += "(" + cfg.Addr + ")";
  }
  out += '/';
  // The slash in a name must be escaped, or parsing would split at it; likewise "?" would start
  // the options.
  out += escape(cfg.DBName, EscapeMode::kPathSegment);

  bool has = false;
  // Each def has to repeat the member's initialiser in MySQLConfig; if they differ, an omitted
  // option comes back with the wrong value.
  auto flag = [&](std::string_view key, bool value, bool def) {
    if (value != def) appendParam(out, has, key, value ? "true" : "false");
  };
  // Zero is the default of the duration options and is left out.
  auto duration = [&](std::string_view key, nanoseconds d) {
    if (d.count() > 0) appendParam(out, has, key, FormatDuration(d));
  };
  auto query = [](std::string_view v) { return escape(v, EscapeMode::kQueryComponent); };

  flag("allowAllFiles", cfg.AllowAllFiles, false);
  flag("allowCleartextPasswords", cfg.AllowCleartextPasswords, false);
  flag("allowFallbackToPlaintext", cfg.AllowFallbackToPlaintext, false);
  flag("allowNativePasswords", cfg.AllowNativePasswords, true);
  flag("allowOldPasswords", cfg.AllowOldPasswords, false);
  flag("checkConnLiveness", cfg.CheckConnLiveness, true);
  flag("clientFoundRows", cfg.ClientFoundRows, false);
  if (!cfg.Charsets.empty()) {
    std::string joined;
    for (const auto& cs : cfg.Charsets) {
      // Compares addresses, not texts, so that a name equal to the first one still gets its comma.
      if (&cs != &cfg.Charsets.front()) joined += ',';
      joined += cs;
    }
    appendParam(out, has, "charset", joined);
  }
  if (!cfg.Collation.empty()) appendParam(out, has, "collation", cfg.Collation);
  flag("columnsWithAlias", cfg.ColumnsWithAlias, false);
  if (!cfg.ConnectionAttributes.empty()) appendParam(out, has, "connectionAttributes", query(cfg.ConnectionAttributes));
  flag("compress", cfg.Compress, false);
  flag("interpolateParams", cfg.InterpolateParams, false);
  if (cfg.Loc != "UTC" && !cfg.Loc.empty()) appendParam(out, has, "loc", query(cfg.Loc));
  flag("multiStatements", cfg.MultiStatements, false);
  flag("parseTime", cfg.ParseTime, false);
  duration("timeTruncate", cfg.TimeTruncate);
  duration("readTimeout", cfg.ReadTimeout);
  flag("rejectReadOnly", cfg.RejectReadOnly, false);
  if (!cfg.ServerPubKey.empty()) appendParam(out, has, "serverPubKey", query(cfg.ServerPubKey));
  duration("timeout", cfg.Timeout);
  if (!cfg.TLS.empty()) appendParam(out, has, "tls", query(cfg.TLS));
  duration("writeTimeout", cfg.WriteTimeout);
  // Zero is printed here, unlike for durations, because the default of this option is not zero.
  if (cfg.MaxAllowedPacket != kDefaultMaxAllowedPacket) {
    appendParam(out, has, "maxAllowedPacket", std::to_string(cfg.MaxAllowedPacket));
  }

  // Sorted in a copy, as cfg is const and its own order is significant. Pairs compare by key
  // first, so the output does not depend on the order in which the keys were given.
  auto params = cfg.Params;
  std::sort(params.begin(), params.end());
  for (const auto& [key, value] : params) appendParam(out, has, key, query(value));
  return out;
}

}  // namespace tarnwick::db
