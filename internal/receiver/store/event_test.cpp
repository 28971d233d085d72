/*
 * Checks how webhook bodies become event names, start events and complete events, by feeding
 * literal JSON to the three decoders and comparing the fields or the error text that comes back.
 * Larger sets of inputs sit in tables that one loop walks, with SCOPED_TRACE naming the row in any
 * failure. A failed ASSERT ends its whole test, so later rows do not run, while a failed EXPECT
 * lets the loop go on. The tests share no state and can run in any order. Expected instants come
 * from the same time parser that the decoders use.
 */
#include "internal/receiver/store/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::store {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns Time. Text that does not parse marks the test as failed and yields a default Time,
// so the caller's comparison still runs.
Time mustTime(std::string_view s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : Time();
}

// Covers bodies that decode, including those that validly yield an empty name. An empty result
// therefore does not tell a null body from a missing or null member.
TEST(DecodeEventNameTest, Table) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Null is an assignment like any other: "start" followed by null ends empty, and null followed
  // by "start" ends as "start". The "event" inside "x" is passed over because member names are
  // matched only at depth 1. The wrongly typed "id" and "all_roots" do no harm here, since this
  // decoder lists "event" as its sole field and treats the others as unknown.
  const std::vector<Case> cases = {
      {R"({"event":"start"})", "start"},
      {R"( {"event" : "complete"} )", "complete"},
      {R"({"EVENT":"complete"})", "complete"},
      {R"({"Event":"Start"})", "Start"},
      {"null", ""},
      {"{}", ""},
      {R"({"event":null})", ""},
      {R"({"event":"start","event":null})", ""},
      {R"({"event":null,"event":"start"})", "start"},
      {R"({"x":{"event":"start"}})", ""},
      {R"({"id":5,"all_roots":"yes","event":"complete"})", "complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeEventName(c.body);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Covers both kinds of fault: syntax errors from the reader, which mostly carry an offset, and
// type faults recorded by the handler, which carry none.
TEST(DecodeEventNameTest, Faults) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Offsets count bytes from zero. In {"event":"start"} x the object fills 0 to 16 and the space
  // is 17, so the x is at 18. In {"x":01} the 0 at offset 5 is already a complete number, so the 1
  // at offset 6 is reported as following a key:value pair. The NUL row is built as a std::string
  // because a plain literal would be cut at that byte; the reader stops there without an error,
  // and decode notices that input is left over.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {R"({"event":5})", "json: cannot unmarshal number into field event of type string"},
      {R"({"event":true})", "json: cannot unmarshal bool into field event of type string"},
      {R"({"event":["start"]})", "json: cannot unmarshal array into field event of type string"},
      {R"(["start"])", "json: cannot unmarshal array into an event object"},
      {R"("start")", "json: cannot unmarshal string into an event object"},
      {"5", "json: cannot unmarshal number into an event object"},
      {R"({"event":"start"} x)", "invalid character 'x' after top-level value at offset 18"},
      {R"({"event":"start"}{})", "invalid character '{' after top-level value at offset 17"},
      {std::string(R"({"event":"start"})") + '\0', "invalid character '\\x00' after top-level value at offset 17"},
      {R"({"event":"start")", "unexpected end of JSON input"},
      {R"({"event":"sta)", "unexpected end of JSON input"},
      {R"({"x":[1,],"event":"start"})", "invalid character ']' looking for beginning of value at offset 8"},
      {R"({"event" "start"})", "invalid character '\"' after object key at offset 9"},
      {R"({"event":"start",})", "invalid character '}' looking for beginning of object key string at offset 17"},
      {R"({event:"start"})", "invalid character 'e' looking for beginning of object key string at offset 1"},
      {R"({"event":"start" "id":1})", "invalid character '\"' after object key:value pair at offset 17"},
      {R"([1 2])", "invalid character '2' after array element at offset 3"},
      {R"({"event":"a\qb"})", "invalid character 'q' in string escape code at offset 11"},
      {"{\"event\":\"a\nb\"}", "invalid character '\\n' in string literal at offset 11"},
      {R"({"x":01})", "invalid character '1' after object key:value pair at offset 6"},
      {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {R"({"x":NaN})", "invalid character 'N' looking for beginning of value at offset 5"},
      {R"({"x":tru})", "invalid character '}' looking for beginning of value"},
      {R"({"x":1} // comment)", "invalid character '/' after top-level value at offset 8"},
      // A type fault is reported only when the body is valid JSON as a whole.
      {R"({"event":5,)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeEventName(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
    // Compares only as much of the message as the row gives, so a row may leave out the tail, as
    // the "tru" row does with its offset. A message shorter than expected compares unequal, since
    // substr clamps the length.
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
  }
}

// The limit is checked as each container opens, so input with no closing brackets must fail for
// its depth and not for its early end.
TEST(DecodeEventNameTest, NestingIsBounded) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The outer object takes one level, so depth - 1 arrays go inside it. For 10000 that is 9999
  // arrays, the last of which opens at depth 9999 and passes; for 10001 the last one would open at
  // depth 10000 and is refused. The argument must be at least 1, or the count turns negative and
  // converts to a huge size.
  auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The bodies that start with an array also record a type fault at their first bracket, yet the
  // depth error is the one expected, because decode returns reader errors before it looks at the
  // recorded fault.
  const std::vector<Case> cases = {
      {"deepest accepted", nested(10000), true},
      {"one level deeper", nested(10001), false},
      {"unclosed brackets", std::string(100000, '['), false},
      {"unclosed objects", repeat(R"({"a":)", 50000), false},
      {"deep array as the body", std::string(100000, '[') + std::string(100000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeEventName(c.body);
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().message());
    // The EXPECT above does not stop the test, so a body that decoded against expectation has to
    // be kept away from error() here.
    if (!c.ok && !got) {
      // 18 is the length of "exceeded max depth"; the offset that follows is not compared.
      EXPECT_EQ(got.error().message().substr(0, 18), "exceeded max depth");
    }
  }
}

// The unknown member holds a fraction with an exponent, which no int64 field would take; it passes
// because unknown members are checked for syntax alone.
TEST(DecodeStartEventTest, AllMembers) {
  auto got = DecodeStartEvent(R"({
    "event": "start", "id": "t-1", "domain": "example.com.", "query_type": "AAAA",
    "all_roots": true, "client_ip": "192.0.2.7", "started_at": "2024-05-01T12:00:00.123456789+02:00",
    "unknown": {"nested": [1, 2.5e-3, "x", null]}
  })");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Event, "start");
  EXPECT_EQ(got->ID, "t-1");
  EXPECT_EQ(got->Domain, "example.com.");
  EXPECT_EQ(got->QueryType, "AAAA");
  EXPECT_TRUE(got->AllRoots);
  EXPECT_EQ(got->ClientIP, "192.0.2.7");
  // The two sides carry different offsets, so this compares instants: 12:00 at +02:00 is 10:00
  // UTC. The offset itself is checked on the next line, as 2 * 3600 = 7200 seconds.
  EXPECT_EQ(got->StartedAt, mustTime("2024-05-01T10:00:00.123456789Z"));
  EXPECT_EQ(got->StartedAt.Offset(), 7200);
}

TEST(DecodeStartEventTest, MemberNames) {
  struct Case {
    std::string body;
    std::string id;
    bool all_roots;
  };
  // Duplicates of any spelling resolve to the same target and are assigned in input order, which
  // is why the last one stands. In the U+017F row the bytes C5 BF are one character that folds to
  // the final "s" of all_roots. The name "id " fails because it has a character left when the key
  // is used up.
  const std::vector<Case> cases = {
      {R"({"ID":"a","ALL_ROOTS":true})", "a", true},
      {R"({"Id":"a","All_Roots":true})", "a", true},
      {R"({"iD":"a"})", "a", false},
      // U+017F folds to "s".
      {"{\"id\":\"a\",\"all_root\xC5\xBF\":true}", "a", true},
      // Later duplicates win, whatever their spelling.
      {R"({"id":"a","id":"b"})", "b", false},
      {R"({"id":"a","ID":"b"})", "b", false},
      {R"({"ID":"a","id":"b"})", "b", false},
      {R"({"all_roots":true,"all_roots":false})", "", false},
      {R"({"id":"a","id":null})", "", false},
      // Close but different names are unknown members.
      {R"({"id ":"a","allroots":true,"all-roots":true})", "", false},
      // Escapes in names are decoded before matching.
      {R"({"\u0069d":"a"})", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeStartEvent(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->AllRoots, c.all_roots);
  }
}

TEST(DecodeStartEventTest, NullAndEmptyBodies) {
  // A null body touches no field, {} has no members to assign, and the third body assigns an empty
  // value to each field. All three must end in the same state.
  for (std::string body : {"null", "{}", R"({"event":null,"id":null,"domain":null,"query_type":null,
        "all_roots":null,"client_ip":null,"started_at":null})"}) {
    SCOPED_TRACE(body);
    auto got = DecodeStartEvent(body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Event, "");
    EXPECT_EQ(got->ID, "");
    EXPECT_EQ(got->Domain, "");
    EXPECT_FALSE(got->AllRoots);
    EXPECT_TRUE(got->StartedAt.IsZero());
  }
}

// A type fault fails the decode even though the reader goes on to the end of the body.
TEST(DecodeStartEventTest, TypeFaults) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Messages name the field as the decoder lists it, so a body with "ALL_ROOTS" is reported as
  // all_roots. For the year limits, 00:30 on 0001-01-01 at +01:00 is 23:30 of the day before in
  // UTC, which is year 0, and 23:30 on 9999-12-31 at -01:00 is 00:30 in year 10000. Both texts are
  // valid times until they are moved to UTC.
  const std::vector<Case> cases = {
      {R"({"all_roots":"yes"})", "json: cannot unmarshal string into field all_roots of type bool"},
      {R"({"all_roots":1})", "json: cannot unmarshal number into field all_roots of type bool"},
      {R"({"ALL_ROOTS":{}})", "json: cannot unmarshal object into field all_roots of type bool"},
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"domain":false})", "json: cannot unmarshal bool into field domain of type string"},
      {R"({"client_ip":["a"]})", "json: cannot unmarshal array into field client_ip of type string"},
      {R"({"started_at":5})", "json: cannot unmarshal number into field started_at of type time"},
      {R"({"started_at":"2024-05-01"})", "json: invalid time in field started_at: cannot parse \"2024-05-01\""},
      {R"({"started_at":"2024-05-01 12:00:00Z"})", "json: invalid time in field started_at"},
      {R"({"started_at":"2024-05-01T12:00:00+0200"})", "json: invalid time in field started_at"},
      // An offset that moves the instant out of the four-digit UTC years.
      {R"({"started_at":"0001-01-01T00:30:00+01:00"})", "json: time in field started_at is outside the years"},
      {R"({"started_at":"9999-12-31T23:30:00-01:00"})", "json: time in field started_at is outside the years"},
      // The first fault counts.
      {R"({"id":1,"all_roots":"x"})", "json: cannot unmarshal number into field id of type string"},
      // A valid later duplicate does not repair an earlier fault.
      {R"({"all_roots":"yes","all_roots":true})", "json: cannot unmarshal string into field all_roots of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeStartEvent(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST(DecodeStartEventTest, TimesKeepTheirOffset) {
  struct Case {
    std::string text;
    std::string utc;
    int32_t offset;
  };
  // A western offset is added to reach UTC: 01:30:00.5 at -05:30 is 07:00:00.5, and the offset is
  // -(5 * 3600 + 30 * 60) = -19800 seconds. An offset of -00:00 counts as 0.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", 0},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z", 7200},
      {"2024-05-01T01:30:00.5-05:30", "2024-05-01T07:00:00.5Z", -19800},
      {"2024-12-31T23:59:59.999999999-00:00", "2024-12-31T23:59:59.999999999Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is pasted between the quotes without escaping, so a row must not contain quotes or
    // backslashes.
    auto got = DecodeStartEvent(R"({"started_at":")" + c.text + R"("})");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->StartedAt, mustTime(c.utc));
    EXPECT_EQ(got->StartedAt.Offset(), c.offset);
  }
}

TEST(DecodeStartEventTest, StringsAreDecoded) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      // Each byte outside a valid UTF-8 sequence becomes U+FFFD.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row brings its own quotes, so it is inserted as a complete JSON value.
    auto got = DecodeStartEvent(R"({"domain":)" + c.json + "}");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Domain, c.want);
  }
}

// "all_roots" belongs to start events only, so its string value here is an unknown member and
// raises no type fault.
TEST(DecodeCompleteEventTest, AllMembers) {
  auto got = DecodeCompleteEvent(R"({"event":"complete","id":"t-1","domain":"example.com.",
    "query_type":"A","client_ip":"::1","started_at":"2024-05-01T12:00:00Z",
    "done_at":"2024-05-01T12:00:01.5Z","duration_ms":1500,"status":"error","error":"timeout",
    "result_count":3,"summary":{"a":1},"all_roots":"ignored"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Event, "complete");
  EXPECT_EQ(got->ID, "t-1");
  EXPECT_EQ(got->Domain, "example.com.");
  EXPECT_EQ(got->QueryType, "A");
  EXPECT_EQ(got->ClientIP, "::1");
  EXPECT_EQ(got->StartedAt, mustTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ(got->DoneAt, mustTime("2024-05-01T12:00:01.5Z"));
  EXPECT_EQ(got->DurationMS, 1500);
  EXPECT_EQ(got->Status, "error");
  EXPECT_EQ(got->Error, "timeout");
  EXPECT_EQ(got->ResultCount, 3);
  // Summary is an optional, so this fails both for a different text and for no value at all.
  EXPECT_EQ(got->Summary, R"({"a":1})");
}

TEST(DecodeCompleteEventTest, AbsentAndNullMembers) {
  auto absent = DecodeCompleteEvent("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->DurationMS, 0);
  EXPECT_EQ(absent->ResultCount, 0);
  EXPECT_TRUE(absent->DoneAt.IsZero());
  // Absent and null differ for this field alone: an absent summary leaves the optional empty,
  // while a null one is stored as the four characters of its text, as the last check below shows.
  EXPECT_FALSE(absent->Summary.has_value());

  auto nulls = DecodeCompleteEvent(R"({"done_at":null,"duration_ms":null,"status":null,"error":null,
    "result_count":null,"summary":null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->DurationMS, 0);
  EXPECT_EQ(nulls->ResultCount, 0);
  EXPECT_TRUE(nulls->DoneAt.IsZero());
  EXPECT_EQ(nulls->Summary, "null");
}

// Numbers reach the handler as text, so the limits are tested exactly, with no rounding through a
// double.
TEST(DecodeCompleteEventTest, Integers) {
  struct Case {
    std::string json;
    bool ok;
    int64_t want;
  };
  // The rows around the int64 limits differ by one: 9223372036854775807 fits and
  // 9223372036854775808 does not. 18446744073709551616 is 2^64 and must be refused, not wrap to 0.
  // In "1.0", "1e2" and "0e0" the conversion stops at the point or the exponent with text left
  // over, which is a mismatch even where the value is whole.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"-1500", true, -1500},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
      {"0e0", false, 0},
      {R"("5")", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Both int64 fields go through every row, so a field bound to the wrong target shows up as
    // well.
    for (std::string name : {"duration_ms", "result_count"}) {
      auto got = DecodeCompleteEvent("{\"" + name + "\":" + c.json + "}");
      ASSERT_EQ(bool(got), c.ok) << (got ? "" : got.error().message());
      if (c.ok) {
        EXPECT_EQ(name == "duration_ms" ? got->DurationMS : got->ResultCount, c.want);
      } else {
        // Searches inside the message because its start varies with the row: "number 1.5",
        // "string" or "bool" stands before this part.
        EXPECT_NE(got.error().message().find("into field " + name + " of type int64"), std::string::npos)
            << got.error().message();
      }
    }
  }
  // Compares the whole message once, to fix that a number which fails the integer rules is quoted
  // as sent, where a wrong JSON type is only named.
  auto fraction = DecodeCompleteEvent(R"({"duration_ms":1.0})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message(), "json: cannot unmarshal number 1.0 into field duration_ms of type int64");
}

TEST(DecodeCompleteEventTest, SummaryIsTheRawText) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The text runs from the first non-space byte after the colon to the end of the value. In
  // {"summary":false } that is offsets 11 to 15, without the space; in {"summary":[ ]} the closing
  // bracket at 13 is included, giving "[ ]". The end of a container comes from the reader's
  // nesting, so a bracket inside a string does not cut it short. Escapes stay as written, unlike
  // in the string fields.
  const std::vector<Case> cases = {
      {R"({"summary":{"a":1}})", R"({"a":1})"},
      {"{\"summary\" :\n\t{ \"a\" : [1, 2],\r\n  \"b\" : {} } \n}", "{ \"a\" : [1, 2],\r\n  \"b\" : {} }"},
      {R"({"summary":[ ]})", "[ ]"},
      {R"({"summary":"text"})", R"("text")"},
      {R"({"summary":"a\"}\u00e9"})", R"("a\"}\u00e9")"},
      {R"({"summary":-1.5e+3,"id":"x"})", "-1.5e+3"},
      {R"({"summary":0})", "0"},
      {R"({"summary":true})", "true"},
      {R"({"summary":false })", "false"},
      {R"({"summary":null})", "null"},
      {R"({"SUMMARY":[{"x":"]"}],"id":"x"})", R"([{"x":"]"}])"},
      {R"({"summary":1,"summary":{"b":2}})", R"({"b":2})"},
      {R"({"summary":{"b":2},"summary":1})", "1"},
      {R"({"summary":{"summary":"inner"}})", R"({"summary":"inner"})"},
      // Bytes that are not UTF-8 become U+FFFD; valid ones are kept as they came.
      {"{\"summary\":\"\xFF\"}", "\"\xEF\xBF\xBD\""},
      {"{\"summary\":[\"\xC3\xA9\xE2\x82\", \"\xF0\x9F\x98\x80\"]}",
       "[\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xF0\x9F\x98\x80\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeCompleteEvent(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Summary, c.want);
  }
}

// Ignoring a member must not mean skipping its syntax, at the top level or deeper.
TEST(DecodeCompleteEventTest, UnknownMembersAreValidated) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The first two rows differ by one letter, null against nul, three containers below the
  // top-level object.
  const std::vector<Case> cases = {
      {R"({"extra":{"deep":[1,{"x":null}]},"id":"a"})", true},
      {R"({"extra":{"deep":[1,{"x":nul}]},"id":"a"})", false},
      {R"({"extra":"\x"})", false},
      {R"({"extra":[1,]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only success or failure is compared, so a row does not say which error it expects.
    EXPECT_EQ(bool(DecodeCompleteEvent(c.body)), c.ok);
  }
}

}  // namespace
}  // namespace tarnwick::store
