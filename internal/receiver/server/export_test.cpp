/*
 * Tests the export in two layers. The first compares single CSV rows with their exact bytes and
 * reads them back with a small strict parser. The second runs a service over a filled store and
 * holds the exported CSV and NDJSON against the listing, which serves as the reference for values,
 * order and error answers. The helper cells states the expected CSV values on its own, without
 * calling the export code, so that a mistake there is not repeated in the expectation.
 */
#include "internal/receiver/server/export.hpp"

#include "internal/receiver/server/testing/http_client.hpp"
#include "internal/receiver/server/testing/test_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

// Designated initializers leave the fields they omit at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing::BasicAuth;
using testing::Do;
using testing::TestService;

using Records = std::vector<std::vector<std::string>>;

const std::string kAuth = BasicAuth(testing::kAdminUser, testing::kAdminPass);

// Reads CSV by RFC 4180: records end in CRLF, a quoted field may hold commas,
// CR, LF and doubled quotes. Fails the test on anything else.
Records readCSV(std::string_view text) {
  Records out;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    // A field is quoted or plain as a whole. Both branches leave i just behind the field, where a
    // comma or CRLF must follow.
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          ADD_FAILURE() << "unterminated quoted field";
          return out;
        }
        if (text[i] == '"') {
          // Two quotes in a row stand for one: "a""b" between commas reads as a"b. A single quote
          // ends the field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += text[i];
      }
    } else {
      // Stops at a stray quote or a lone CR or LF as well, which then fails the CRLF check below.
      while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n' && text[i] != '"') {
        field += text[i++];
      }
    }
    record.push_back(std::move(field));
    // A moved-from string has no promised content, so it is cleared before the next field. The
    // same goes for record further down.
    field.clear();
    if (i < text.size() && text[i] == ',') {
      // The next turn reads the field after the comma even when it is empty, so "a,\r\n" gives two
      // cells, the second empty.
      ++i;
      continue;
    }
    // At the end of the text substr gives an empty string, so a record without its CRLF fails here
    // too.
    if (text.substr(i, 2) != "\r\n") {
      ADD_FAILURE() << "record not ended by CRLF at byte " << i;
      return out;
    }
    i += 2;
    out.push_back(std::move(record));
    record.clear();
  }
  return out;
}

// A summary as the listing shows it.
std::string listed(const std::string& summary) {
  // No summary is an empty cell, so it does not go through the JSON writer.
  if (summary.empty()) return summary;
  JSONWriter j;
  j.Raw(summary);
  return j.str();
}

// The cells of an item as a spreadsheet should read them back.
std::vector<std::string> cells(const TraversalItem& it) {
  // Expects the formula guard but no CSV quoting, which readCSV has already undone: "=1+1" is
  // expected as "'=1+1". The order of the cells must follow kCSVHeader.
  auto text = [](const std::string& v) {
    return !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos ? "'" + v : v;
  };
  // Numbers get no guard: -5 stays "-5", although it begins with a formula character.
  auto number = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  return {text(it.ID),         text(it.Domain),           text(it.QueryType),  it.AllRoots ? "true" : "false",
          text(it.ClientIP),   it.StartedAt,              it.DoneAt.value_or(""), number(it.DurationMS),
          text(it.Status),     text(it.Error),            number(it.ResultCount), text(listed(it.Summary)),
          it.ReceivedAt};
}

// Each row is checked twice: byte for byte, which pins quoting and line ends, and read back, which
// shows that the row is one record with the right cells. In the case with both a formula and a
// comma, the guard goes inside the double quotes.
TEST(ExportTest, CSVCells) {
  struct Case {
    std::string name;
    TraversalItem item;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"plain",
       {.ID = "a", .Domain = "example.com", .QueryType = "A", .AllRoots = true, .ClientIP = "192.0.2.1",
        .StartedAt = "2024-05-01T10:00:00Z", .DoneAt = "2024-05-01T10:00:01Z", .DurationMS = 0,
        .Status = "complete", .ResultCount = 3, .ReceivedAt = "2024-05-01T10:00:02Z"},
       "a,example.com,A,true,192.0.2.1,2024-05-01T10:00:00Z,2024-05-01T10:00:01Z,0,complete,,3,,"
       "2024-05-01T10:00:02Z\r\n"},
      {"absent values are empty", {.ID = "b", .Status = "running", .ReceivedAt = "t"},
       "b,,,false,,,,,running,,,,t\r\n"},
      {"comma, quote and line breaks are quoted",
       {.ID = "c", .Domain = "a,b", .Error = "say \"hi\"\r\nbye\n", .Summary = R"({"k":"v"})"},
       "c,\"a,b\",,false,,,,,,\"say \"\"hi\"\"\r\nbye\n\",,\"{\"\"k\"\":\"\"v\"\"}\",\r\n"},
      {"formula starts get a quote",
       {.ID = "=1+1", .Domain = "+x", .QueryType = "-y", .ClientIP = "@z", .Status = "\tt", .Error = "\rr"},
       "'=1+1,'+x,'-y,false,'@z,,,,'\tt,\"'\rr\",,,\r\n"},
      {"summary as the listing writes it", {.ID = "s", .Summary = "{ \"k\" : [1, \"<v>\"] }"},
       "s,,,false,,,,,,,,\"{\"\"k\"\":[1,\"\"\\u003cv\\u003e\"\"]}\",\r\n"},
      {"formula and comma", {.ID = "d", .Error = "=SUM(A1,A2)"}, "d,,,false,,,,,,\"'=SUM(A1,A2)\",,,\r\n"},
      {"numbers are not text", {.ID = "e", .DurationMS = -5, .ResultCount = -1}, "e,,,false,,,,-5,,,-1,,\r\n"},
      {"non-ASCII as is", {.ID = "f", .Domain = "b\xC3\xBC\x63her.example"}, "f,b\xC3\xBC\x63her.example,,false,,,,,,,,,\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendCSVRow(out, c.item);
    EXPECT_EQ(out, c.row);
    auto back = readCSV(out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], cells(c.item));
  }
}

// GoogleTest builds a new fixture for each test, so each has its own service and calls fill for
// the rows it needs.
class ExportServiceTest : public ::testing::Test {
 protected:
  ExportServiceTest() : svc_({.sqlite_options = "?_pragma=synchronous(OFF)"}) {}

  // Stores n plain traversals, some with equal start times, and the ones with awkward texts.
  void fill(int n) {
    // Rows 3 and 4 start at 00:00:01 and row 5 has no start, so the walk meets both ties and
    // missing times. The a.example rows are those with i divisible by 3, which all have a start.
    const Time base = ParseRFC3339("2024-05-01T00:00:00Z").value();
    for (int i = 0; i < n; ++i) {
      store::StartEvent e{.ID = "id-" + std::to_string(i), .Domain = i % 3 ? "b.example" : "a.example",
                          .QueryType = "A", .ClientIP = "192.0.2." + std::to_string(i % 7)};
      // Every third traversal has no start time, and the others share theirs in threes.
      if (i % 3 != 2) e.StartedAt = base.AddSeconds(i / 3);
      ASSERT_TRUE(svc_.Store().RecordStart(Context::Background(), e));
    }
    const std::vector<std::pair<std::string, std::string>> awkward = {
        {"comma", "a,b.example"},        {"quote", "say \"hi\".example"}, {"lines", "one\r\ntwo\nthree"},
        {"formula", "=HYPERLINK(\"x\")"}, {"plus", "+1.example"},          {"at", "@SUM(A1)"},
        {"tab", "\tx.example"},           {"unicode", "\xE6\x97\xA5\xE6\x9C\xAC.example \xF0\x9F\x99\x82"},
    };
    // These arrive as complete events with no start event before them. They share their start
    // second with id-15 and id-16. The error text repeats the domain and adds a comma and quotes,
    // so one cell can need the guard and quoting together.
    for (const auto& [id, domain] : awkward) {
      store::CompleteEvent e{.ID = id, .Domain = domain, .QueryType = "TXT", .ClientIP = "-1",
                             .StartedAt = base.AddSeconds(5), .DoneAt = base.AddSeconds(6), .DurationMS = 1000,
                             .Status = "error", .Error = domain + ",\"err\"", .ResultCount = 2,
                             .Summary = R"({"note":")" + id + R"(, \"q\"","n":[1,2]})"};
      ASSERT_TRUE(svc_.Store().RecordComplete(Context::Background(), e));
    }
  }

  // Every item of the listing for a filter, page after page.
  std::vector<TraversalItem> listing(const store::ListFilter& f) {
    std::vector<TraversalItem> out;
    // Goes on until a page comes back empty. A failed page fails the test and ends the loop, so it
    // cannot run forever.
    for (int64_t offset = 0;; offset += 200) {
      auto page = svc_.Store().ListTraversals(Context::Background(), 200, offset, f);
      EXPECT_TRUE(page);
      if (!page || page->Items.empty()) return out;
      for (const auto& t : page->Items) out.push_back(toItem(t));
    }
  }

  testing::ClientResponse get(const std::string& target) { return Do(svc_.Addr(), "GET", target, kAuth); }

  TestService svc_;
};

TEST_F(ExportServiceTest, CSVReadsBackAsTheListing) {
  // With the eight awkward rows this makes 1708, which the export reads in pieces of 500, 500, 500
  // and 208; the unfiltered case so crosses three piece boundaries.
  fill(1700);
  struct Case {
    std::string query;
    store::ListFilter filter;
  };
  // In the status case, the rows that fill gives the status "error" start exactly at the from
  // time, so the bound has to be inclusive.
  const std::vector<Case> cases = {
      {"", {}},
      {"&domain=a.example", {.Domain = "a.example"}},
      {"&status=error&from=2024-05-01T00:00:05Z", {.Status = "error", .From = ParseRFC3339("2024-05-01T00:00:05Z").value()}},
      {"&to=2024-05-01T00:00:10Z", {.To = ParseRFC3339("2024-05-01T00:00:10Z").value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/admin/api/export?format=csv" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.Header("Content-Length"), "");
    Records want = {readCSV(kCSVHeader)[0]};
    for (const auto& it : listing(c.filter)) want.push_back(cells(it));
    // Guards against a filter that matches nothing, where two bare headers would compare equal.
    EXPECT_GT(want.size(), 1u);
    EXPECT_EQ(readCSV(r.body), want);
  }
}

TEST_F(ExportServiceTest, NDJSONIsTheListingsItems) {
  // Gives 367 rows of a.example, enough to fill the listing's page of 200.
  fill(1100);
  auto listed = get("/admin/api/traversals?limit=200&domain=a.example");
  ASSERT_EQ(listed.status, 200);
  ASSERT_TRUE(listed.body.starts_with("{\"items\":["));
  // Searched from the end, so that the same text inside an item could not be taken for the end of
  // the array.
  const auto items_end = listed.body.rfind("],\"total\":");
  ASSERT_NE(items_end, std::string::npos);
  auto r = get("/admin/api/export?format=ndjson&domain=a.example");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  // The first 200 of the export are the first page of the listing, one item a line.
  std::string first_lines;
  size_t pos = 0;
  for (int i = 0; i < 200; ++i) {
    size_t eol = r.body.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    // Joining the lines with commas rebuilds the inside of the listing's array, so the two can be
    // compared byte for byte.
    if (i > 0) first_lines += ',';
    first_lines.append(r.body, pos, eol - pos);
    pos = eol + 1;
  }
  // The opening {"items":[ is 10 characters long, which is where the first item begins.
  EXPECT_EQ(first_lines, listed.body.substr(10, items_end - 10));
  size_t lines = 0;
  for (char ch : r.body) lines += ch == '\n';
  // The page covered 200 rows; the count checks that the rest were exported as well.
  EXPECT_EQ(lines, listing({.Domain = "a.example"}).size());
}

TEST_F(ExportServiceTest, BadParametersGetTheListingsAnswers) {
  struct Case {
    std::string query;
    std::string body_prefix;
  };
  // The from and to cases give a prefix, leaving the parser's own wording open. The last case has
  // two faults and shows that the format is checked first, and that its name is case-sensitive.
  const std::vector<Case> cases = {
      {"?from=2024-05-01", "{\"error\":\"invalid from: "},
      {"?to=nope", "{\"error\":\"invalid to: "},
      {"?format=xml", "{\"error\":\"invalid format \\\"xml\\\"\"}\n"},
      {"?format=CSV&from=x", "{\"error\":\"invalid format \\\"CSV\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/admin/api/export" + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
    // Without a format, the answer is the listing's own.
    if (c.query.find("format") == std::string::npos) {
      EXPECT_EQ(r.body, get("/admin/api/traversals" + c.query).body);
    }
  }
  EXPECT_EQ(Do(svc_.Addr(), "GET", "/admin/api/export").status, 401);
  // Nothing was stored in this test, so the default format, CSV, leaves just the header row.
  auto none = get("/admin/api/export");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, kCSVHeader);
}

TEST_F(ExportServiceTest, ConnectionGoesOnAfterTheLastChunk) {
  // 608 rows take two pieces, so the connection is reused after a response that was really
  // streamed.
  fill(600);
  testing::Conn c(svc_.Addr());
  auto exported = c.Request("GET", "/admin/api/export?format=ndjson", kAuth);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Transfer-Encoding"), "chunked");
  // If the server sent body bytes after this HEAD, or left the export's last chunk unfinished, the
  // next answer on the connection would be misread.
  auto head = c.Request("HEAD", "/admin/api/export", kAuth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/csv; charset=utf-8");
  auto health = c.Request("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
}

}  // namespace
}  // namespace tarnwick::server
