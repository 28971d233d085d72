// The service against hostile clients: secrets never leave it, the admin
// area cannot be reached around its credentials, hostile values stay plain
// data, and credentials are compared in full.

#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/base/text.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kUser = "ops";
// The password and the token differ, so each can be offered in the place of the other and must be
// refused. Both are distinctive enough that finding one in a log or an answer is no coincidence.
constexpr const char* kPassword = "Pw-7fK2-admin-secret";
constexpr const char* kToken = "Tk-9qX4-ingest-secret";

// Port 0 lets the system pick a free port, which the tests read back through Port(). The caller
// names the store variable, so the same credentials serve a SQLite and a MySQL run.
std::map<std::string, std::string> env(const std::string& store_var, const std::string& store) {
  return {{"RECEIVER_ADDR", "127.0.0.1:0"},
          {"RECEIVER_ADMIN_USER", kUser},
          {"RECEIVER_ADMIN_PASSWORD", kPassword},
          {"RECEIVER_INGEST_TOKEN", kToken},
          {store_var, store}};
}

std::string authHeader() { return BasicAuth(kUser, kPassword); }

// An empty authorization leaves the header out altogether instead of sending it empty. Callers
// must check the optional before they read the response.
std::optional<HttpResponse> get(int port, const std::string& target, const std::string& authorization = "") {
  Headers h;
  if (!authorization.empty()) h.emplace_back("Authorization", authorization);
  return RoundTrip(port, Request("GET", target, "", h));
}

// Offers the secrets in wrong and right places and keeps every answer. Only after the service has
// stopped are the answers and its log searched for the password and the token.
TEST(SecurityTest, SecretsNeverReachTheLogTheStartLineOrAnAnswer) {
  TempDir dir;
  // A page limit that holds the schema and small rows, so that a large event fails to store.
  Receiver r(env("RECEIVER_SQLITE_PATH", (dir / "t.db").string() + "?_pragma=max_page_count(64)"));
  ASSERT_NE(r.Port(), 0);
  int port = r.Port();
  std::vector<std::pair<std::string, std::string>> sent;  // what was tried, and the answer
  // ASSERT_TRUE returns from this lambda only, so a lost answer fails the test while the remaining
  // cases still run.
  auto exchange = [&](const std::string& what, const std::string& raw, int want) {
    SCOPED_TRACE(what);
    auto resp = RoundTrip(port, raw);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, want);
    // Headers are joined to the body so that one search covers both, and a secret echoed in a
    // header is found as well.
    std::string whole = resp->body;
    for (const auto& [k, v] : resp->headers) whole += "\n" + k + ": " + v;
    sent.emplace_back(what, whole);
  };
  const std::string pw = kPassword, token = kToken;
  const std::string event = CompleteEvent("secret-test", 1);
  // The text alone is 614,400 bytes. With pages of 4096 bytes, the limit of 64 pages holds
  // 262,144, so the insert must fail inside the store and not in the parser.
  const std::string large = CompleteEvent("too-large", 1, JSONString(std::string(600 * 1024, 'x')));
  struct Case {
    std::string what;
    std::string authorization;
    std::string target;
    std::string body;
    int want;
  };
  // The case with days=x passes the credential check and fails on its parameter, so an answer from
  // behind the check is searched too. The small event follows the one that fails to store, so its
  // 204 also shows that the service can still store afterwards.
  const Case cases[] = {
      {"admin without credentials", "", "/admin/api/stats", "", 401},
      {"admin, password as the user", BasicAuth(pw, pw), "/admin/api/stats", "", 401},
      {"admin, password with a byte more", BasicAuth(kUser, pw + "x"), "/admin/api/stats", "", 401},
      {"admin, password with a byte less", BasicAuth(kUser, pw.substr(1)), "/admin", "", 401},
      {"admin, password as a bearer token", "Bearer " + pw, "/admin/api/traversals", "", 401},
      {"admin, the token as the password", BasicAuth(kUser, token), "/admin/api/stats", "", 401},
      {"admin, the right credentials", authHeader(), "/admin/api/stats?days=x", "", 400},
      {"webhook without a token", "", "/webhook", event, 401},
      {"webhook, token with a byte more", "Bearer " + token + "x", "/webhook", event, 401},
      {"webhook, lower-case scheme", "bearer " + token, "/webhook", event, 401},
      {"webhook, token as Basic credentials", BasicAuth(kUser, token), "/webhook", event, 401},
      {"webhook, the password as the token", "Bearer " + pw, "/webhook", event, 401},
      {"webhook, token in the query", "", "/webhook?token=" + token, event, 401},
      {"webhook, invalid body", "Bearer " + token, "/webhook", "{", 400},
      {"webhook, store failure", "Bearer " + token, "/webhook", large, 500},
      {"webhook, stored", "Bearer " + token, "/webhook", event, 204},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    // An empty body selects GET, so the webhook cases all carry a body, even the invalid one.
    exchange(c.what, Request(c.body.empty() ? "GET" : "POST", c.target, c.body, h), c.want);
  }
  // The log is read after the process has ended, so that lines written during the shutdown are
  // searched as well.
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);

  std::string log = r.Proc().Stderr();
  // The failed store must have left its line. This proves that the log was captured, since an
  // empty log would pass the searches below without showing anything.
  EXPECT_NE(log.find("receiver: store complete event: "), std::string::npos) << log;
  for (const std::string& secret : {pw, token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log:\n" << log;
    for (const auto& [what, answer] : sent) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << what << ":\n" << answer;
    }
  }

  // The MySQL start line shows the data source name with its password masked.
  if (auto dsn = MySQLDatabaseForTest()) {
    Receiver m(env("RECEIVER_MYSQL_DSN", *dsn));
    ASSERT_NE(m.Port(), 0);
    m.Proc().Signal(SIGTERM);
    EXPECT_EQ(m.Proc().Wait(), 0) << "signal " << m.Proc().EndingSignal() << "\n" << m.Proc().Stderr();
    std::string mlog = m.Proc().Stderr();
    EXPECT_NE(mlog.find("storing to mysql tarnwick:xxxxx@tcp(127.0.0.1:"), std::string::npos) << mlog;
    // The colon and the at sign tie the search to the password's place in a data source name, so
    // the bare word may stand elsewhere in the log. The s suffix gives all three entries the type
    // std::string, which the braced list needs.
    for (const std::string& secret : {":secret@"s, pw, token}) EXPECT_EQ(mlog.find(secret), std::string::npos) << mlog;
  }
}

// First shows that the right credentials open the area, then sends many spellings of its paths
// without credentials, and last sends credentials that are nearly right.
TEST(SecurityTest, EveryWayOfWritingAnAdminPathRedirectsOrAsksForCredentials) {
  TempDir dir;
  Receiver r(env("RECEIVER_SQLITE_PATH", (dir / "t.db").string()));
  ASSERT_NE(r.Port(), 0);
  int port = r.Port();
  // The admin area answers with credentials, so the refusals below are not vacuous.
  for (const char* target : {"/admin", "/admin/", "/admin/api/stats", "/admin/api/traversals"}) {
    auto ok = get(port, target, authHeader());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200) << target;
  }

  struct Case {
    std::string method;
    std::string target;
    int want;              // 301, 401, 404 or 400
    std::string location;  // for 301
  };
  // The expected results follow from decoding the path once and then cleaning it. /%2561dmin
  // decodes to /%61dmin, which is no admin path, hence 404, while /%2e%2e/admin becomes /../admin
  // and redirects to /admin. /admin%2f..%2f..%2fhealthz becomes /admin/../../healthz, where the
  // second pair of dots has nothing left to remove, so it leads to /healthz. Letter case counts in
  // the first segment: /ADMIN is simply unknown.
  const Case cases[] = {
      {"GET", "/admin", 401, ""},
      {"GET", "/admin/", 401, ""},
      {"GET", "/admin/api/stats?days=1", 401, ""},
      {"GET", "/admin/api/stats/", 401, ""},
      {"GET", "/admin/API/stats", 401, ""},
      {"GET", "/admin/no/such/page", 401, ""},
      {"GET", "/admin?x=../../", 401, ""},
      {"GET", "/%61dmin", 401, ""},
      {"GET", "/%61dmin/api/stats", 401, ""},
      {"GET", "/admin%2fapi%2fstats", 401, ""},
      {"GET", "/admin/api/stat%73", 401, ""},
      {"GET", "http://127.0.0.1/admin/api/stats", 401, ""},
      {"GET", "//admin", 301, "/admin"},
      {"GET", "/./admin", 301, "/admin"},
      {"GET", "/admin/./api/stats", 301, "/admin/api/stats"},
      {"GET", "/admin//api/stats", 301, "/admin/api/stats"},
      {"GET", "/admin/api/stats/.", 301, "/admin/api/stats"},
      {"GET", "/admin/api/./", 301, "/admin/api/"},
      {"GET", "/admin/../admin/api/stats?days=1", 301, "/admin/api/stats?days=1"},
      {"GET", "/healthz/../admin/api/stats", 301, "/admin/api/stats"},
      {"GET", "/%2e%2e/admin", 301, "/admin"},
      {"GET", "/admin/%2e%2e/admin/api/stats", 301, "/admin/api/stats"},
      {"GET", "/admin%2f..%2f..%2fhealthz", 301, "/healthz"},
      {"GET", "/ADMIN", 404, ""},
      {"GET", "/Admin/api/stats", 404, ""},
      {"GET", "/%2561dmin", 404, ""},
      {"GET", "/admin;x=1", 404, ""},
      {"GET", "/admin%00", 404, ""},
      {"GET", "/admin\\api\\stats", 404, ""},
      {"GET", "/admin/%zz", 400, ""},
      {"GET", "/admin/%", 400, ""},
      {"GET", "admin", 400, ""},
      {"GET", "*", 400, ""},
      {"HEAD", "/admin/api/stats", 401, ""},
      {"POST", "/admin/api/stats", 401, ""},
      {"PUT", "/admin", 401, ""},
      {"DELETE", "/admin/api/traversals", 401, ""},
      {"OPTIONS", "/admin/", 401, ""},
      {"TRACE", "/admin/api/stats", 401, ""},
      {"PATCH", "/admin/nothing", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The last argument marks a HEAD request, whose answer carries no body even when its headers
    // state a length.
    auto resp = RoundTrip(port, Request(c.method, c.target), c.method == "HEAD");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.want);
    // The status alone would not reveal content sent along with a refusal. The two markers stand
    // for an HTML page and for the list of traversals.
    EXPECT_EQ(resp->body.find("<!DOCTYPE"), std::string::npos);
    EXPECT_EQ(resp->body.find("\"items\""), std::string::npos);
    if (c.want == 401) {
      EXPECT_EQ(resp->Header("WWW-Authenticate"), "Basic realm=\"Tarnwick receiver admin\", charset=\"UTF-8\"");
    }
    if (c.want == 301) {
      EXPECT_EQ(resp->Header("Location"), c.location);
      // Where the redirect leads, the admin area still asks for credentials.
      auto next = get(port, c.location);
      ASSERT_TRUE(next.has_value());
      // /healthz is the one redirect target outside the admin area, so it is exempt from the
      // demand for credentials.
      if (c.location.starts_with("/admin")) {
        EXPECT_EQ(next->status, 401);
      }
    }
  }

  // Credentials that are almost right are refused the same way.
  const std::string pw = kPassword;
  // User, colon and password are 24 bytes, which Base64 turns into 32 characters without padding.
  // Dropping the first character leaves 31 and adding an equals sign makes 33, neither a multiple
  // of four. Other entries decode well but differ by a space, a newline, a NUL or a missing colon,
  // so they catch a comparison that trims or stops early.
  const std::string wrong[] = {
      BasicAuth(kUser, pw + " "),
      BasicAuth(kUser + " "s, pw),
      BasicAuth("OPS", pw),
      BasicAuth(kUser, ""),
      BasicAuth("", pw),
      "Basic " + Base64(kUser + ":"s + pw).substr(1),
      "Basic " + Base64(kUser + ":"s + pw) + "=",
      "Basic  " + Base64(kUser + ":"s + pw),
      "Basic " + Base64(kUser + ""s + pw),
      "Basic " + Base64(kUser + ":"s + pw + "\n"),
      "Basic " + Base64(kUser + ":"s + pw + std::string(1, '\0')),
      "Digest " + Base64(kUser + ":"s + pw),
  };
  for (const auto& a : wrong) {
    SCOPED_TRACE(a);
    auto resp = get(port, "/admin/api/stats", a);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 401);
  }
  // The counterpart to the refusals above: only the case of the scheme word differs. The webhook
  // is stricter, as the first test expects 401 for a lower-case bearer.
  auto lower = get(port, "/admin/api/stats", "basic " + Base64(kUser + ":"s + pw));
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->status, 200) << "the scheme word is matched without regard to case";
}

// The text as the service writes it back: each byte that is not part of a
// valid UTF-8 sequence becomes U+FFFD.
std::string asEchoed(std::string_view s) {
  std::string out;
  // The step is the size DecodeRune reports, so an invalid byte must count as at least 1 or the
  // loop would not end. The last entry of kHostile has three stray bytes, each replaced by the
  // three bytes of U+FFFD, so it grows from 6 bytes to 12.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendUTF8(out, r.value);
    i += r.size;
  }
  return out;
}

// A missing or non-string field gives a marker instead of an empty string, so that it cannot pass
// for an empty value. The length is passed on because a value may contain a NUL, as one of the
// hostile ones does.
std::string member(const rapidjson::Value& v, const char* name) {
  auto it = v.FindMember(name);
  if (it == v.MemberEnd() || !it->value.IsString()) return "<absent>";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Values of 16 characters at most, which every text column holds on either engine.
const std::vector<std::string> kHostile = {
    "' OR 1=1;--",
    "\";DELETE--",
    "\\\"'`",
    "<b>&amp;</b>",
    "%_\\%x",
    "%s%n%x",
    "${x}{{7*7}}",
    "\x01\t\r\n\x1b[0m\x7f",
    std::string("a\0b", 3),
    "\u2028\u00e9\u6f22\U0001F600",
    "a\xff\xfe" "b\xc3(",
};

// The current time as an RFC 3339 UTC date-time, for rows inside the statistics window.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // The format yields 20 characters and a NUL, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Needs a service with an empty store, because the total is compared with the number of rows sent
// here. It first stores every hostile value in every text field, then reads them back through the
// list, the filters, the statistics and the error messages.
void checkHostileValues(int port) {
  const std::string bearer = "Bearer "s + kToken;
  const std::string started = R"(,"started_at":")" + nowRFC3339() + "\"";
  auto send = [&](const std::string& body) {
    auto resp = RoundTrip(port, Request("POST", "/webhook", body, {{"Authorization", bearer}}));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 204) << resp->body;
  };
  std::map<std::string, std::string> domains;  // id as echoed -> domain as echoed
  for (size_t k = 0; k < kHostile.size(); ++k) {
    const std::string& h = kHostile[k];
    std::string v = JSONString(h);
    // The value also goes into the id, behind a prefix such as c3: here and s3: in the start
    // event. The prefix keeps the two events of one value apart as two rows.
    send(R"({"event":"complete","id":)" + JSONString("c" + std::to_string(k) + ":" + h) + R"(,"domain":)" + v +
         R"(,"query_type":)" + v + R"(,"client_ip":)" + v + R"(,"status":)" + v + R"(,"error":)" + v +
         R"(,"summary":{"v":)" + v + "}" + started + "}");
    send(R"({"event":"start","id":)" + JSONString("s" + std::to_string(k) + ":" + h) + R"(,"domain":)" + v +
         R"(,"query_type":)" + v + R"(,"client_ip":)" + v + started + "}");
    // The keys are the ids as the service returns them, not as they were sent, because the invalid
    // UTF-8 in one of them comes back repaired.
    domains[asEchoed("c" + std::to_string(k) + ":" + h)] = asEchoed(h);
    domains[asEchoed("s" + std::to_string(k) + ":" + h)] = asEchoed(h);
  }
  // An ordinary row that no filter below may return: its domain contains none of the filter texts,
  // but a percent sign acting as a wildcard would bring it in.
  send(StartEvent("plain"));
  domains["plain"] = "example.org";

  // Everything reads back literally.
  auto all = get(port, "/admin/api/traversals?limit=200", authHeader());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->status, 200);
  rapidjson::Document doc;
  doc.Parse(all->body.c_str(), all->body.size());
  ASSERT_FALSE(doc.HasParseError()) << all->body;
  // Eleven values sent as two events each, plus the plain row, make 23. That is below the limit of
  // 200, so one page holds them all.
  EXPECT_EQ(doc["total"].GetInt64(), static_cast<int64_t>(domains.size()));
  // The pointers lead into doc, which must therefore stay alive and unchanged while items is in
  // use.
  std::map<std::string, const rapidjson::Value*> items;
  for (const auto& item : doc["items"].GetArray()) items[member(item, "id")] = &item;
  for (size_t k = 0; k < kHostile.size(); ++k) {
    std::string want = asEchoed(kHostile[k]);
    SCOPED_TRACE(Quote(kHostile[k]));
    std::string c = asEchoed("c" + std::to_string(k) + ":" + kHostile[k]);
    std::string s = asEchoed("s" + std::to_string(k) + ":" + kHostile[k]);
    // The lookups below use operator[], which would insert a null pointer for a missing id, so the
    // test has to end here if either is absent.
    ASSERT_TRUE(items.contains(c) && items.contains(s));
    for (const char* field : {"domain", "query_type", "client_ip", "status", "error"}) {
      EXPECT_EQ(member(*items[c], field), want) << field;
    }
    // The summary must come back as a nested object and not as a string that holds JSON.
    const auto& summary = (*items[c])["summary"];
    ASSERT_TRUE(summary.IsObject());
    EXPECT_EQ(member(summary, "v"), want);
    for (const char* field : {"domain", "query_type", "client_ip"}) EXPECT_EQ(member(*items[s], field), want) << field;
    // The start event carries no status, so the value shown is the service's own.
    EXPECT_EQ(member(*items[s], "status"), "running");
  }

  // Filters match the values as plain text: no wildcard, quote or escape
  // acts. Invalid UTF-8 was stored repaired, and how a filter of raw invalid
  // bytes compares with that is the engine's affair.
  std::vector<std::string> filters;
  for (const auto& h : kHostile) {
    // This leaves out the entry with stray bytes, the only one that the repair changes.
    if (asEchoed(h) == h) filters.push_back(h);
  }
  for (const char* f : {"%", "_", "\\", "'", "\""}) filters.push_back(f);
  for (const auto& f : filters) {
    SCOPED_TRACE("domain filter " + Quote(f));
    // The expectation is a plain substring search over the echoed domains. For the filter % it
    // finds the two hostile values that contain a percent sign, each stored under two ids, so four
    // rows and no others.
    std::set<std::string> want;
    for (const auto& [id, domain] : domains) {
      if (domain.find(f) != std::string::npos) want.insert(id);
    }
    auto resp = get(port, "/admin/api/traversals?limit=200&domain=" + URLEncode(f), authHeader());
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->status, 200);
    rapidjson::Document d;
    d.Parse(resp->body.c_str(), resp->body.size());
    ASSERT_FALSE(d.HasParseError());
    std::set<std::string> got;
    for (const auto& item : d["items"].GetArray()) got.insert(member(item, "id"));
    EXPECT_EQ(got, want);
  }
  for (size_t k = 0; k < kHostile.size(); ++k) {
    if (asEchoed(kHostile[k]) != kHostile[k]) continue;
    SCOPED_TRACE("status filter " + Quote(kHostile[k]));
    auto resp = get(port, "/admin/api/traversals?status=" + URLEncode(kHostile[k]), authHeader());
    ASSERT_TRUE(resp.has_value());
    rapidjson::Document d;
    d.Parse(resp->body.c_str(), resp->body.size());
    ASSERT_FALSE(d.HasParseError());
    // Each value was the status of one complete event, while the start rows read running, so
    // exactly one row may match. The assertion also guards the access to element 0 below.
    ASSERT_EQ(d["items"].Size(), 1u) << resp->body;
    EXPECT_EQ(member(d["items"][0], "id"), asEchoed("c" + std::to_string(k) + ":" + kHostile[k]));
  }

  // Statistics list every hostile status and query type as it was sent.
  auto stats = get(port, "/admin/api/stats", authHeader());
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->status, 200);
  rapidjson::Document sd;
  sd.Parse(stats->body.c_str(), stats->body.size());
  ASSERT_FALSE(sd.HasParseError()) << stats->body;
  for (const char* list : {"statuses", "query_types"}) {
    // A set, because the order of the lists is not what is tested here.
    std::set<std::string> names;
    for (const auto& nc : sd[list].GetArray()) names.insert(member(nc, "name"));
    for (const auto& h : kHostile) EXPECT_TRUE(names.contains(asEchoed(h))) << list << " lacks " << Quote(h);
  }

  // Bad parameter values come back quoted, never evaluated.
  for (const auto& h : kHostile) {
    SCOPED_TRACE(Quote(h));
    for (const auto& [target, message] : std::vector<std::pair<std::string, std::string>>{
             {"/admin/api/traversals?limit=", "invalid limit " + Quote(h)},
             {"/admin/api/traversals?offset=", "invalid offset " + Quote(h)},
             {"/admin/api/stats?days=", "invalid days " + Quote(h)},
             {"/admin/api/traversals?from=", "invalid from: "},
             {"/admin/api/traversals?to=", "invalid to: "}}) {
      auto resp = get(port, target + URLEncode(h), authHeader());
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 400);
      rapidjson::Document d;
      d.Parse(resp->body.c_str(), resp->body.size());
      ASSERT_FALSE(d.HasParseError()) << resp->body;
      std::string got = member(d, "error");
      // A message ending in a colon and a space is compared as a prefix, since the detail after it
      // is left open for from and to. The other three must match in full, including the quoted
      // value.
      EXPECT_TRUE(message.ends_with(": ") ? got.starts_with(message) : got == message) << target << ": " << got;
    }
  }
}

// Each engine gets a service of its own. The inner block ends the SQLite run before the MySQL one
// starts, and since r is declared after dir, the directory outlives the service that uses it.
TEST(SecurityTest, HostileValuesAreStoredAndEchoedLiterally) {
  {
    SCOPED_TRACE("sqlite");
    TempDir dir;
    Receiver r(env("RECEIVER_SQLITE_PATH", (dir / "t.db").string()));
    ASSERT_NE(r.Port(), 0);
    checkHostileValues(r.Port());
    r.Proc().Signal(SIGTERM);
    EXPECT_EQ(r.Proc().Wait(), 0);
  }
  if (auto dsn = MySQLDatabaseForTest()) {
    SCOPED_TRACE("mysql");
    Receiver r(env("RECEIVER_MYSQL_DSN", *dsn));
    ASSERT_NE(r.Port(), 0);
    checkHostileValues(r.Port());
    r.Proc().Signal(SIGTERM);
    EXPECT_EQ(r.Proc().Wait(), 0);
  }
}

// The lengths of the inputs the service hashed, in the order it hashed them.
std::vector<size_t> digestInputs(const std::filesystem::path& log) {
  std::vector<size_t> out;
  std::ifstream in(log);
  // A log that does not exist gives an empty list, because the first read already fails. Text that
  // is not a number ends the list.
  for (size_t n; in >> n;) out.push_back(n);
  return out;
}

// Checks the comparison by what is hashed and not by timing. A preloaded probe logs the length of
// each digest input, so a check that gave up after a wrong user name would show up as a missing
// digest of the password.
TEST(SecurityTest, CredentialsAreComparedInFullWhateverTheFirstDifference) {
  TempDir dir;
  auto log = dir / "digests";
  auto e = env("RECEIVER_SQLITE_PATH", (dir / "t.db").string());
  e["LD_PRELOAD"] = TARNWICK_DIGEST_PROBE;
  e["TARNWICK_DIGEST_LOG"] = log.string();
  // The runtime of AddressSanitizer refuses to start when another library is loaded ahead of it,
  // as the preloaded probe is. This option turns that check off.
  e["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  Receiver r(e);
  ASSERT_NE(r.Port(), 0);
  const std::string user = kUser, pw = kPassword, token = kToken;
  const std::string long_text(5000, 'z');

  struct Case {
    std::string what;
    std::string target;
    std::string authorization;
    int want;
    std::vector<size_t> presented;  // lengths of the presented texts, each hashed in full
  };
  // Without usable Basic credentials two empty texts are still hashed, hence the lengths 0 and 0.
  // With the user x and the right password the lengths are 1 and 20: the password is hashed
  // although the user is already wrong.
  const Case cases[] = {
      {"no credentials", "/admin/api/stats", "", 401, {0, 0}},
      {"another scheme", "/admin/api/stats", "Bearer " + pw, 401, {0, 0}},
      {"wrong user, right password", "/admin/api/stats", BasicAuth("x", pw), 401, {1, pw.size()}},
      {"long wrong user", "/admin/api/stats", BasicAuth(long_text, "y"), 401, {5000, 1}},
      {"first byte of the password wrong", "/admin/api/stats", BasicAuth(user, "X" + pw.substr(1)), 401,
       {user.size(), pw.size()}},
      {"last byte of the password wrong", "/admin/api/stats", BasicAuth(user, pw.substr(0, pw.size() - 1) + "X"),
       401, {user.size(), pw.size()}},
      {"long password", "/admin/api/stats", BasicAuth(user, long_text), 401, {user.size(), 5000}},
      {"right credentials", "/admin/api/stats", BasicAuth(user, pw), 200, {user.size(), pw.size()}},
      {"token one byte short", "/webhook", "Bearer " + token.substr(1), 401, {token.size() - 1}},
      {"long token", "/webhook", "Bearer " + long_text, 401, {5000}},
      {"right token", "/webhook", "Bearer " + token, 204, {token.size()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting each case without a log leaves only the digests of its own request to be counted.
    std::filesystem::remove(log);
    Headers h;
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    bool hook = c.target == "/webhook";
    auto resp = RoundTrip(r.Port(), Request(hook ? "POST" : "GET", c.target, hook ? StartEvent("probe") : "", h));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.want);
    auto hashed = digestInputs(log);
    std::sort(hashed.begin(), hashed.end());
    // Each expected length uses up one logged entry, so the pair 0 and 0 needs two separate
    // digests of an empty text. Entries left over are accepted.
    for (size_t n : c.presented) {
      auto it = std::find(hashed.begin(), hashed.end(), n);
      EXPECT_NE(it, hashed.end()) << "no digest of a presented text of " << n << " bytes";
      if (it != hashed.end()) hashed.erase(it);
    }
  }
  r.Proc().Signal(SIGTERM);
  EXPECT_EQ(r.Proc().Wait(), 0);
}

}  // namespace
}  // namespace tarnwick::testing
