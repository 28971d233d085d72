// The webhook readers on arbitrary bodies. The first byte picks the shape:
// 'w' wraps the rest as the summary of a complete event (so any valid JSON
// value there must be taken whole), anything else is the body itself.
// An accepted event must re-encode through the JSON writer to a body that
// reads back to the same event, and its summary must be valid JSON.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/base/time.hpp"
#include "internal/receiver/server/json.hpp"
#include "internal/receiver/store/event.hpp"

#include <cstdio>

namespace {

using tarnwick::Time;
using tarnwick::server::JSONWriter;
using tarnwick::store::CompleteEvent;
using tarnwick::store::StartEvent;

// RFC 3339 with all nine fraction digits in the time's own offset.
std::string fullRFC3339(const Time& t) {
  tarnwick::Civil c = t.ToCivil();
  char buf[64];
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09d%c%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second, static_cast<int>(c.nanosecond), sign, off / 3600, off / 60 % 60);
  return buf;
}

void time(JSONWriter& j, std::string_view key, const Time& t) {
  j.Key(key);
  if (t.IsZero()) {
    j.Null();
  } else {
    j.String(fullRFC3339(t));
  }
}

// Same instant, and the same offset unless it is the zero time (written null).
bool sameTime(const Time& a, const Time& b) {
  if (a.IsZero() || b.IsZero()) return a.IsZero() && b.IsZero();
  return a == b && a.Offset() == b.Offset();
}

void checkTime(const Time& t, std::string_view body) {
  if (t.IsZero()) return;
  int year = t.UTC().ToCivil().year;
  FUZZ_CHECK(year >= 1 && year <= 9999, body);
}

void checkText(const std::string& s, std::string_view body) { FUZZ_CHECK(fuzz::validUTF8(s), body); }

std::string encode(const StartEvent& e) {
  JSONWriter j;
  j.BeginObject();
  j.Key("event");
  j.String(e.Event);
  j.Key("id");
  j.String(e.ID);
  j.Key("domain");
  j.String(e.Domain);
  j.Key("query_type");
  j.String(e.QueryType);
  j.Key("all_roots");
  j.Bool(e.AllRoots);
  j.Key("client_ip");
  j.String(e.ClientIP);
  time(j, "started_at", e.StartedAt);
  j.EndObject();
  FUZZ_CHECK(j.ok(), j.str());
  return j.str();
}

std::string encode(const CompleteEvent& e) {
  JSONWriter j;
  j.BeginObject();
  j.Key("event");
  j.String(e.Event);
  j.Key("id");
  j.String(e.ID);
  j.Key("domain");
  j.String(e.Domain);
  j.Key("query_type");
  j.String(e.QueryType);
  j.Key("client_ip");
  j.String(e.ClientIP);
  time(j, "started_at", e.StartedAt);
  time(j, "done_at", e.DoneAt);
  j.Key("duration_ms");
  j.Int(e.DurationMS);
  j.Key("status");
  j.String(e.Status);
  j.Key("error");
  j.String(e.Error);
  j.Key("result_count");
  j.Int(e.ResultCount);
  if (e.Summary) {
    j.Key("summary");
    j.Raw(*e.Summary);
  }
  j.EndObject();
  FUZZ_CHECK(j.ok(), j.str());
  return j.str();
}

void checkStart(const StartEvent& e, std::string_view body) {
  for (const std::string* s : {&e.Event, &e.ID, &e.Domain, &e.QueryType, &e.ClientIP}) checkText(*s, body);
  checkTime(e.StartedAt, body);

  const std::string again_body = encode(e);
  FUZZ_CHECK(fuzz::strictJSON(again_body), again_body);
  auto again = tarnwick::store::DecodeStartEvent(again_body);
  FUZZ_CHECK(again.has_value(), again_body);
  FUZZ_CHECK(again->Event == e.Event && again->ID == e.ID && again->Domain == e.Domain &&
                 again->QueryType == e.QueryType && again->AllRoots == e.AllRoots && again->ClientIP == e.ClientIP,
             again_body);
  FUZZ_CHECK(sameTime(again->StartedAt, e.StartedAt), again_body);
}

void checkComplete(const CompleteEvent& e, std::string_view body) {
  for (const std::string* s : {&e.Event, &e.ID, &e.Domain, &e.QueryType, &e.ClientIP, &e.Status, &e.Error}) {
    checkText(*s, body);
  }
  checkTime(e.StartedAt, body);
  checkTime(e.DoneAt, body);
  if (e.Summary) {
    // The exact text of one JSON value: valid on its own, no white space around it.
    FUZZ_CHECK(fuzz::strictJSON(*e.Summary), *e.Summary);
    FUZZ_CHECK(!e.Summary->empty() && e.Summary->front() > ' ' && e.Summary->back() > ' ', *e.Summary);
  }

  const std::string again_body = encode(e);
  FUZZ_CHECK(fuzz::strictJSON(again_body), again_body);
  auto again = tarnwick::store::DecodeCompleteEvent(again_body);
  FUZZ_CHECK(again.has_value(), again_body);
  FUZZ_CHECK(again->Event == e.Event && again->ID == e.ID && again->Domain == e.Domain &&
                 again->QueryType == e.QueryType && again->ClientIP == e.ClientIP && again->Status == e.Status &&
                 again->Error == e.Error && again->DurationMS == e.DurationMS && again->ResultCount == e.ResultCount,
             again_body);
  FUZZ_CHECK(sameTime(again->StartedAt, e.StartedAt) && sameTime(again->DoneAt, e.DoneAt), again_body);
  // The writer re-emits the summary compact; compacting is idempotent.
  FUZZ_CHECK(again->Summary.has_value() == e.Summary.has_value(), again_body);
  if (e.Summary) {
    std::string compact;
    FUZZ_CHECK(tarnwick::server::AppendCompactJSON(compact, *e.Summary), *e.Summary);
    FUZZ_CHECK(*again->Summary == compact, again_body);
  }
}

void checkBody(std::string_view body) {
  auto name = tarnwick::store::DecodeEventName(body);
  auto start = tarnwick::store::DecodeStartEvent(body);
  auto complete = tarnwick::store::DecodeCompleteEvent(body);
  // Whatever a full reader accepts, the envelope reader accepts with the same name.
  if (start) {
    FUZZ_CHECK(name.has_value() && *name == start->Event, body);
    checkStart(*start, body);
  }
  if (complete) {
    FUZZ_CHECK(name.has_value() && *name == complete->Event, body);
    checkComplete(*complete, body);
  }
  if (name) {
    FUZZ_CHECK(fuzz::grammarJSON(body), body);
  } else {
    FUZZ_CHECK(!name.error().message().empty(), body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  if (!in.empty() && in.front() == 'w') {
    // Any JSON value (nested no deeper than the readers allow) is a summary.
    std::string_view value = in.substr(1);
    std::string body = "{\"event\":\"complete\",\"summary\":" + std::string(value) + "}";
    auto e = tarnwick::store::DecodeCompleteEvent(body);
    if (fuzz::grammarJSON(value) && value.size() < 10000 && !fuzz::readerLimit(value)) {
      FUZZ_CHECK(e.has_value(), body);
      size_t a = value.find_first_not_of(" \t\r\n");
      size_t b = value.find_last_not_of(" \t\r\n");
      // Taken as sent, bytes that are not UTF-8 aside.
      FUZZ_CHECK(e->Summary && *e->Summary == fuzz::replaceInvalidUTF8(value.substr(a, b - a + 1)), body);
    }
    checkBody(body);
    return 0;
  }
  checkBody(in);
  return 0;
}
