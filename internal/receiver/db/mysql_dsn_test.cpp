/*
 * Checks the parser and printer of data source names purely through text and MySQLConfig values,
 * without a server. Most tests run a table of inputs through ParseMySQLDSN and compare the error
 * message, the split fields or the printed form. The last test joins both directions by parsing,
 * printing and parsing again. SCOPED_TRACE names the input in a failure, since the loops share
 * their assertion lines.
 */
#include "internal/receiver/db/mysql_dsn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;

// Messages are compared whole, so the table fixes their wording as well as which check reports
// first when several could.
TEST(MySQLDSNTest, RejectsMalformedNamesWithTheirMessages) {
  struct Case {
    std::string dsn;
    // An empty message marks an input that must parse.
    std::string message;
  };
  // The rows cover syntax errors first, then single options, then settings that fail only in
  // combination. Both orders of interpolateParams and collation appear, since the check must not
  // depend on which comes first.
  const std::vector<Case> cases = {
      {"user:pass@tcp(h:3306)", "invalid DSN: missing the slash separating the database name"},
      {"db", "invalid DSN: missing the slash separating the database name"},
      {"tcp(127.0.0.1:3306/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u@tcp(h/db?x=1", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u@tcp(h)/db?path=/tmp", "invalid DSN: did you forget to escape a param value?"},
      {"/db%zz", "invalid dbname \"db%zz\": invalid URL escape \"%zz\""},
      {"/db%4", "invalid dbname \"db%4\": invalid URL escape \"%4\""},
      {"udp(h:1)/db", ""},  // an address is given, so no default is needed
      {"udp/db", "default addr for network 'udp' unknown"},
      {"/db?allowAllFiles=yes", "invalid bool value: yes"},
      {"/db?compress=", "invalid bool value: "},
      {"/db?clientFoundRows=2", "invalid bool value: 2"},
      {"/db?connectionAttributes=a:%zz", "invalid connectionAttributes value: invalid URL escape \"%zz\""},
      {"/db?interpolateParams=true&collation=sjis_bin",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/db?collation=gb18030_unicode_520_ci&interpolateParams=1",
       "invalid DSN: interpolateParams can not be used with unsafe collations"},
      {"/db?serverPubKey=key1", "invalid value / unknown server pub key name: key1"},
      {"/db?timeTruncate=1x", "invalid timeTruncate value: 1x, error: unknown unit \"x\" in duration \"1x\""},
      {"/db?timeTruncate=-1s", "invalid timeTruncate value: -1s, error: negative duration"},
      {"/db?tls=custom", "invalid value / unknown config name: custom"},
      {"/db?tls=my%20conf", "invalid value / unknown config name: my conf"},
      {"/db?strict=true", "invalid DSN: the option strict is not supported; remove it and set sql_mode instead"},
      {"/db?timeout=30", "invalid timeout value: missing unit in duration \"30\""},
      {"/db?readTimeout=abc", "invalid readTimeout value: invalid duration \"abc\""},
      {"/db?writeTimeout=-5s", "invalid writeTimeout value: negative duration \"-5s\""},
      {"/db?maxAllowedPacket=big", "invalid maxAllowedPacket value: \"big\""},
      {"/db?loc=..%2Fetc", "invalid location name \"../etc\""},
      {"/db?sql_mode=%zz", "invalid URL escape \"%zz\""},
      // Options are checked before the database name, in the order given.
      {"/%zz?compress=x&tls=bad", "invalid bool value: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMySQLDSN(c.dsn);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
      continue;
    }
    // ASSERT leaves the whole test at once, because the lines below read an error that would not
    // exist. The remaining rows are then not run.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.message);
    EXPECT_EQ(cfg.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(MySQLDSNTest, AppliesDefaults) {
  // Four ways to give no address: the empty text, a lone slash, empty parentheses and a network
  // without parentheses. They must all lead to the same config.
  for (std::string_view dsn : {"", "/", "tcp()/", "tcp/"}) {
    SCOPED_TRACE(dsn);
    auto cfg = ParseMySQLDSN(dsn);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // Only Net and Addr are set by hand; the other members rely on the struct's own initialisers.
    MySQLConfig want;
    want.Net = "tcp";
    want.Addr = "127.0.0.1:3306";
    EXPECT_EQ(*cfg, want);
    // want takes its values from the same initialisers, so a changed default would pass the
    // equality above. These lines pin the defaults to literal values.
    EXPECT_TRUE(cfg->AllowNativePasswords);
    EXPECT_TRUE(cfg->CheckConnLiveness);
    EXPECT_EQ(cfg->MaxAllowedPacket, 67108864);
    EXPECT_EQ(cfg->Loc, "UTC");
  }
}

TEST(MySQLDSNTest, SplitsConnectionPart) {
  struct Case {
    std::string dsn, user, passwd, net, addr, dbname;
  };
  // The rows with "@", ":" and "/" inside the password show why the credentials end at the last
  // "@" and the connection part at the last slash. The IPv6 rows cover a bare literal, a bracketed
  // one, and one with zone and port; tcp6 shows that only "tcp" gets a default port. In the
  // database name "%2F" decodes to a slash while "+" stays a plus.
  const std::vector<Case> cases = {
      {"u:p@tcp(db1)/events", "u", "p", "tcp", "db1:3306", "events"},
      {"u:p@a:ss@tcp(h:1)/d", "u", "p@a:ss", "tcp", "h:1", "d"},
      {"u:p/w@tcp(h:1)/d", "u", "p/w", "tcp", "h:1", "d"},
      {"user@/d", "user", "", "tcp", "127.0.0.1:3306", "d"},
      {":only@/d", "", "only", "tcp", "127.0.0.1:3306", "d"},
      {"u:@unix/d", "u", "", "unix", "/tmp/mysql.sock", "d"},
      {"u@unix(/run/mysqld/mysqld.sock)/d", "u", "", "unix", "/run/mysqld/mysqld.sock", "d"},
      {"tcp(::1)/d", "", "", "tcp", "[::1]:3306", "d"},
      {"tcp([::1])/d", "", "", "tcp", "[::1]:3306", "d"},
      {"tcp([fe80::1%eth0]:3307)/d", "", "", "tcp", "[fe80::1%eth0]:3307", "d"},
      {"tcp(localhost:3307)/d", "", "", "tcp", "localhost:3307", "d"},
      {"tcp6(::1)/d", "", "", "tcp6", "::1", "d"},
      {"/my%20db+x%2Fy", "", "", "tcp", "127.0.0.1:3306", "my db+x/y"},
      {"/d?", "", "", "tcp", "127.0.0.1:3306", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMySQLDSN(c.dsn);
    // Stops here on failure, as the lines below dereference cfg.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->User, c.user);
    EXPECT_EQ(cfg->Passwd, c.passwd);
    EXPECT_EQ(cfg->Net, c.net);
    EXPECT_EQ(cfg->Addr, c.addr);
    EXPECT_EQ(cfg->DBName, c.dbname);
  }
}

// One long name sets every known option but strict and serverPubKey to a value other than its
// default, so an option wired to the wrong member shows up. The empty piece in "&&" and the piece
// "noequals" must be skipped without an error.
TEST(MySQLDSNTest, ReadsOptions) {
  auto cfg = ParseMySQLDSN(
      "/d?allowAllFiles=1&allowCleartextPasswords=t&allowFallbackToPlaintext=TRUE&allowNativePasswords=F"
      "&allowOldPasswords=True&checkConnLiveness=0&clientFoundRows=true&charset=latin1,utf8mb4"
      "&collation=utf8mb4_bin&columnsWithAlias=T&connectionAttributes=app%3Arecv%2Cv%3A1&compress=1"
      "&interpolateParams=1&loc=Europe%2FBerlin&multiStatements=1&parseTime=1&timeTruncate=1ms"
      "&readTimeout=1m30s&rejectReadOnly=1&timeout=500ms&tls=Skip-Verify&writeTimeout=1.5s"
      "&maxAllowedPacket=1024&sql_mode=%27ANSI_QUOTES%27&autocommit=1&time_zone=%27%2B00:00%27"
      "&&noequals&sql_mode=%27TRADITIONAL%27&greeting=a+b");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(cfg->AllowAllFiles);
  EXPECT_TRUE(cfg->AllowCleartextPasswords);
  EXPECT_TRUE(cfg->AllowFallbackToPlaintext);
  EXPECT_FALSE(cfg->AllowNativePasswords);
  EXPECT_TRUE(cfg->AllowOldPasswords);
  EXPECT_FALSE(cfg->CheckConnLiveness);
  EXPECT_TRUE(cfg->ClientFoundRows);
  EXPECT_EQ(cfg->Charsets, (std::vector<std::string>{"latin1", "utf8mb4"}));
  EXPECT_EQ(cfg->Collation, "utf8mb4_bin");
  EXPECT_TRUE(cfg->ColumnsWithAlias);
  // "%3A" and "%2C" decode to the colon and the comma; the list itself is stored as one text and
  // not split.
  EXPECT_EQ(cfg->ConnectionAttributes, "app:recv,v:1");
  EXPECT_TRUE(cfg->Compress);
  EXPECT_TRUE(cfg->InterpolateParams);
  EXPECT_EQ(cfg->Loc, "Europe/Berlin");
  EXPECT_TRUE(cfg->MultiStatements);
  EXPECT_TRUE(cfg->ParseTime);
  EXPECT_EQ(cfg->TimeTruncate, 1ms);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(cfg->ReadTimeout, 90s);
  EXPECT_TRUE(cfg->RejectReadOnly);
  EXPECT_EQ(cfg->Timeout, 500ms);
  // Given as "Skip-Verify": the fixed words are matched without regard to case and stored in lower
  // case.
  EXPECT_EQ(cfg->TLS, "skip-verify");
  EXPECT_EQ(cfg->WriteTimeout, 1500ms);
  EXPECT_EQ(cfg->MaxAllowedPacket, 1024);
  // Other keys keep the order first given; a repeated key takes the last value.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"sql_mode", "'TRADITIONAL'"}, {"autocommit", "1"}, {"time_zone", "'+00:00'"}, {"greeting", "a b"}};
  // The vectors are compared in order, so sql_mode has to stay first although its final value
  // comes near the end. time_zone shows that "%2B" gives a plus, greeting that a bare "+" gives a
  // blank.
  EXPECT_EQ(cfg->Params, params);
}

TEST(MySQLDSNTest, ReadsTLSValues) {
  // The empty value is no boolean and decodes to the empty text, which counts as not given and
  // therefore passes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "true"},  {"true", "true"},   {"F", "false"},   {"false", "false"}, {"skip-verify", "skip-verify"},
      {"SKIP-VERIFY", "skip-verify"},     {"Preferred", "preferred"},           {"", ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto cfg = ParseMySQLDSN("/d?tls=" + value);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->TLS, want);
  }
}

TEST(MySQLDSNTest, PrintsCanonicalForm) {
  // Each pair is an input and its printed form. A password without a user is dropped, missing
  // address parts are filled in, and durations are rewritten, as 90s to 1m30s. Options equal to
  // their defaults vanish, but tls=false stays because the default of TLS is the empty text. In
  // the database name the comma becomes "%2C" while ":" and "@" stay, and options move into the
  // printer's fixed order with the other keys sorted behind them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:secret@tcp(db1)/events", "u:secret@tcp(db1:3306)/events"},
      {"u@tcp(h)/db", "u@tcp(h:3306)/db"},
      {":pw@tcp(h)/db", "tcp(h:3306)/db"},
      {"", "tcp(127.0.0.1:3306)/"},
      {"unix/d", "unix(/tmp/mysql.sock)/d"},
      {"/my%20db%3Bx,y:z@w", "tcp(127.0.0.1:3306)/my%20db%3Bx%2Cy:z@w"},
      {"/d?timeout=90s&readTimeout=1h&writeTimeout=500ms&timeTruncate=1500ms",
       "tcp(127.0.0.1:3306)/d?timeTruncate=1.5s&readTimeout=1h0m0s&timeout=1m30s&writeTimeout=500ms"},
      {"/d?tls=false&allowNativePasswords=true&checkConnLiveness=1&maxAllowedPacket=67108864&loc=UTC",
       "tcp(127.0.0.1:3306)/d?tls=false"},
      {"/d?maxAllowedPacket=0&allowNativePasswords=0&checkConnLiveness=f&allowAllFiles=1",
       "tcp(127.0.0.1:3306)/d?allowAllFiles=true&allowNativePasswords=false&checkConnLiveness=false"
       "&maxAllowedPacket=0"},
      {"/d?zeta=1&alpha=x%26y&charset=utf8mb4,latin1&collation=utf8mb4_bin&loc=America%2FNew_York"
       "&connectionAttributes=a%3Ab+c",
       "tcp(127.0.0.1:3306)/d?charset=utf8mb4,latin1&collation=utf8mb4_bin&connectionAttributes=a%3Ab+c"
       "&loc=America%2FNew_York&alpha=x%26y&zeta=1"},
      {"/d?sql_mode=%27ANSI_QUOTES%27", "tcp(127.0.0.1:3306)/d?sql_mode=%27ANSI_QUOTES%27"},
      {"/d?tls=preferred&compress=1&parseTime=true&multiStatements=1",
       "tcp(127.0.0.1:3306)/d?compress=true&multiStatements=true&parseTime=true&tls=preferred"},
  };
  for (const auto& [dsn, want] : cases) {
    SCOPED_TRACE(dsn);
    auto cfg = ParseMySQLDSN(dsn);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(FormatMySQLDSN(*cfg), want);
  }
}

TEST(MySQLDSNTest, PrintedFormParsesToTheSameConfig) {
  // Chosen for text that breaks if escaping and splitting disagree: a password with "@" and ":", a
  // database name holding "/" and "?", and values made of "&", "=", "?", "/", a blank and a
  // two-byte character.
  const std::vector<std::string> cases = {
      "u:p@ss:w0rd@tcp(db.example:3307)/events",
      "u@unix(/var/run/mysqld/mysqld.sock)/a%2Fb%3Fc",
      "tcp([::1]:3306)/d?charset=utf8mb4&collation=utf8mb4_unicode_ci&timeout=2s&readTimeout=250ms",
      "/d?allowCleartextPasswords=1&allowFallbackToPlaintext=1&allowOldPasswords=1&clientFoundRows=1"
      "&columnsWithAlias=1&interpolateParams=1&rejectReadOnly=1&tls=skip-verify&maxAllowedPacket=4096",
      "/d?a=%26%3D%3F%2F+x&b=%C3%A9&loc=Local&timeTruncate=1us&writeTimeout=2h3m4.5s",
      "/d?connectionAttributes=k%3Av%2Ck2%3Av+2",
  };
  for (const auto& dsn : cases) {
    SCOPED_TRACE(dsn);
    auto cfg = ParseMySQLDSN(dsn);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    std::string printed = FormatMySQLDSN(*cfg);
    // Adds the printed text to the trace, so a failure below shows both the input and what was
    // parsed the second time.
    SCOPED_TRACE(printed);
    auto again = ParseMySQLDSN(printed);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto want = *cfg;
    // The printer sorts the other keys, so the second parse meets them in ascending order; the
    // expected config has to be sorted the same way before the comparison.
    std::sort(want.Params.begin(), want.Params.end());
    EXPECT_EQ(*again, want);
    // Printing must be stable: a name that is already canonical comes out unchanged.
    EXPECT_EQ(FormatMySQLDSN(*again), printed);
  }
}

}  // namespace
}  // namespace tarnwick::db
