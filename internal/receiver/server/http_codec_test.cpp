/*
 * Checks the codec's free functions with no socket and no RequestParser: text or header fields go
 * in, and a status, a length or exact bytes come out. The reading side comes first, from splitting
 * a target to judging unparsed chunk data, and the writing side follows with whole responses,
 * stream heads and chunks. Table rows are named through SCOPED_TRACE, so a failure tells which row
 * broke. The Date header changes with the clock, so the writing tests compare the bytes before and
 * after it rather than the whole text. The tests share no state and can run in any order.
 */
#include "internal/receiver/server/http_codec.hpp"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

TEST(HttpCodecTest, SplitTarget) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_query;
  };
  // The path is percent-decoded but the query stays as sent: "/a%2Fb?x=%41&y" gives "/a/b" and
  // "x=%41&y". The split falls at the first '?', so a later one belongs to the query, and '+' is
  // not turned into a space. The "/%00" row needs an explicit length of 2, or the string would end
  // at its NUL. An absolute target without a path gets "/", but one whose host runs straight into
  // a query is refused.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/a%2Fb?x=%41&y", true, "/a/b", "x=%41&y"},
      {"/a+b", true, "/a+b", ""},
      {"/%00", true, std::string("/\0", 2), ""},
      {"/a?", true, "/a", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"http://host/p?q=1", true, "/p", "q=1"},
      {"https://host", true, "/", ""},
      {"http://host?q", false, "", ""},
      {"*", false, "", ""},
      {"a/b", false, "", ""},
      {"/%zz", false, "", ""},
      {"/a%4", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    ASSERT_EQ(SplitTarget(c.target, r), c.ok);
    // The empty path and query in the refused rows are fillers and are not compared.
    if (c.ok) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.raw_query, c.raw_query);
    }
  }
}

TEST(HttpCodecTest, FramingRefusal) {
  struct Case {
    std::string name;
    // Coded as in RequestParser::version: 10 for HTTP/1.0 and 11 for HTTP/1.1.
    int version;
    Fields fields;
    int status;
  };
  // Rows that test Transfer-Encoding in HTTP/1.1 carry a good Host, so that a 400 can't come from
  // a missing one; the HTTP/1.0 row needs none. Repeated Transfer-Encoding fields count as one
  // list, so gzip and chunked in two fields give 501 just like "gzip, chunked". Chunked must come
  // last and once: a list ending in anything else is 400, not 501, because the end of the body
  // could not be found. An empty list element, as in " Chunked ,", is ignored.
  const Case cases[] = {
      {"plain", 11, {{"Host", "x"}}, 0},
      {"chunked", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, 0},
      {"chunked in any case and spacing", 11, {{"Host", "x"}, {"transfer-encoding", " Chunked ,"}}, 0},
      {"identity", 11, {{"Host", "x"}, {"Transfer-Encoding", "identity"}}, 400},
      {"gzip", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, 400},
      {"chunked then identity", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked, identity"}}, 400},
      {"xchunked", 11, {{"Host", "x"}, {"Transfer-Encoding", "xchunked"}}, 400},
      {"chunked with a parameter", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked;q=1"}}, 400},
      {"chunked twice", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}}, 400},
      {"not a token", 11, {{"Host", "x"}, {"Transfer-Encoding", "identity chunked"}}, 400},
      {"empty", 11, {{"Host", "x"}, {"Transfer-Encoding", ""}}, 400},
      {"gzip beside Content-Length", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "3"}}, 400},
      {"gzip then chunked", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"gzip then chunked in two fields", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 501},
      {"chunked in HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, 400},
      {"no Host", 11, {}, 400},
      {"no Host in HTTP/1.0", 10, {}, 0},
      {"two Hosts", 11, {{"Host", "x"}, {"host", "x"}}, 400},
      {"empty Host", 11, {{"Host", ""}}, 0},
      {"Host with port", 11, {{"Host", "example.com:8080"}}, 0},
      {"IPv6 Host", 11, {{"Host", "[::1]:80"}}, 0},
      {"Host with a space", 11, {{"Host", "a b"}}, 400},
      {"Host with a path", 11, {{"Host", "x/y"}}, 400},
      {"Host with user info", 11, {{"Host", "u@x"}}, 400},
      {"Host with a bad port", 11, {{"Host", "x:http"}}, 400},
      {"Host with an open bracket", 11, {{"Host", "[::1"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FramingRefusal(c.version, c.fields), c.status);
  }
}

TEST(HttpCodecTest, NewerMajorVersion) {
  struct Case {
    std::string line;
    bool newer;
  };
  // The answer does not wait for the line end, as the "HTTP/3.1" row shows, but it does need a
  // full major.minor version: "HTTP/2" is not reported as newer. Older versions and a non-digit
  // major are also false, which leaves them to the parser's ordinary refusal.
  const Case cases[] = {
      {"GET / HTTP/2.0\r\nHost: x\r\n", true},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true},
      {"GET / HTTP/3.1", true},
      {"GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/0.9\r\n", false},
      {"GET / HTTP/2\r\n", false},
      {"GET / HTTP/x.0\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NewerMajorVersion(c.line), c.newer);
  }
}

TEST(HttpCodecTest, HeadBlockScanning) {
  struct Case {
    std::string data;
    // Counted in bytes, not lines: two CRLFs give 4, and a bare LF followed by CRLF gives 3. For
    // "\r\n\r" the result is 2, since the last CR may still be half of a line end.
    size_t empty_lines;
    // A fold is a line that begins with a space or a tab; both are covered.
    bool folded;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
      {"\r\n\r\nGET / HTTP/1.1\r\n", 4, false},
      {"\n\r\nGET", 3, false},
      {"\r\n\r", 2, false},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", 0, true},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(LeadingEmptyLines(c.data), c.empty_lines);
    EXPECT_EQ(HasObsFold(c.data), c.folded);
  }
}

TEST(HttpCodecTest, PendingChunkRefusal) {
  struct Case {
    std::string name;
    std::string pending;
    int status;
  };
  // Four bytes of "5;x=" and 4096 of padding make 4100, so this line is past the limit whether or
  // not its CRLF has arrived.
  const std::string long_ext = "5;x=" + std::string(kMaxChunkLineBytes, 'a');
  // Some rows start with CRLF, the end of the previous chunk's data, which may still be unparsed
  // when the next size line comes in. The row at the limit is exactly 4096 digits long and passes,
  // so the limit is inclusive. A "0" line switches the measure from the chunk-line limit to the
  // far larger trailer limit, and the status from 400 to 431.
  const Case cases[] = {
      {"nothing", "", 0},
      {"a short unfinished line", "\r\n5;x=aaa", 0},
      {"an unfinished line at the limit", std::string(kMaxChunkLineBytes, '5'), 0},
      {"an unfinished line past the limit", long_ext, 400},
      {"a finished line past the limit", long_ext + "\r\n", 400},
      {"trailers within the limit", "0\r\nX-T: " + std::string(1000, 't') + "\r\n", 0},
      {"trailers past the limit", "\r\n0\r\nX-T: " + std::string(kMaxHeaderBytes, 't'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PendingChunkRefusal(c.pending), c.status);
  }
}

TEST(HttpCodecTest, SerializeFraming) {
  Response ok;
  ok.Set("Content-Type", "text/plain");
  ok.body = "hello";
  Response no_content;
  no_content.status = 204;
  // A 204 has no body, so this text must vanish and no Content-Length may be written either; the
  // expected tail is just the blank line.
  no_content.body = "dropped";
  Response own_connection;
  // Set by the response itself, so it must survive even when closing is true, with no second
  // Connection header.
  own_connection.Set("Connection", "keep-alive");
  struct Case {
    std::string name;
    // A reference, so the responses above must outlive the table.
    const Response& w;
    bool head_only, closing;
    std::string head;  // up to the Date header
    std::string tail;  // after the Date header
  };
  const Case cases[] = {
      {"body", ok, false, false, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "Content-Length: 5\r\n\r\nhello"},
      {"head", ok, true, false, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "Content-Length: 5\r\n\r\n"},
      {"closing", ok, false, true, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n",
       "Content-Length: 5\r\n\r\nhello"},
      {"no content", no_content, false, false, "HTTP/1.1 204 No Content\r\n", "\r\n"},
      {"own connection header", own_connection, false, true, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n",
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Serialize(c.w, c.head_only, c.closing);
    // The offsets below count from the end of the head, so a mismatch here has to stop the test.
    ASSERT_TRUE(bytes.starts_with(c.head + "Date: ")) << bytes;
    auto date_end = bytes.find("\r\n", c.head.size());
    ASSERT_NE(date_end, std::string::npos);
    // An HTTP date in its fixed form is 29 characters long, so the line is 6 + 29 = 35 characters
    // at any time of day.
    EXPECT_EQ(bytes.substr(c.head.size(), date_end - c.head.size()).size(), std::string("Date: ").size() + 29);
    EXPECT_EQ(bytes.substr(date_end + 2), c.tail);
  }
}

TEST(HttpCodecTest, StreamHeadAndChunks) {
  Response w;
  w.Set("Content-Type", "text/csv");
  // A stream head must show neither this text nor a Content-Length for it.
  w.body = "dropped from the head";
  struct Case {
    std::string name;
    bool closing, chunked;
    std::string head, tail;  // before and after the Date header
  };
  const Case cases[] = {
      {"chunked", false, true, "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n", "Transfer-Encoding: chunked\r\n\r\n"},
      {"unframed", true, false, "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nConnection: close\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = SerializeStreamHead(w, c.closing, c.chunked);
    ASSERT_TRUE(bytes.starts_with(c.head + "Date: ")) << bytes;
    EXPECT_EQ(bytes.substr(bytes.find("\r\n", c.head.size()) + 2), c.tail);
  }
  EXPECT_EQ(ChunkFrame("hello"), "5\r\nhello\r\n");
  // 0x1a2b is 6699 bytes; the size line is lower-case hex without leading zeros.
  EXPECT_EQ(ChunkFrame(std::string(0x1a2b, 'x')), "1a2b\r\n" + std::string(0x1a2b, 'x') + "\r\n");
  // A zero-size chunk ends the body, so an empty piece must not be framed before the stream is
  // done.
  EXPECT_EQ(ChunkFrame(""), "0\r\n\r\n");
}

TEST(HttpCodecTest, PlainErrorClosesTheConnection) {
  Response w = PlainError(431);
  EXPECT_EQ(w.status, 431);
  EXPECT_EQ(w.body, "431 Request Header Fields Too Large");
  // HTTP field names compare without regard to case, hence the lower-case and upper-case names in
  // these two checks.
  EXPECT_EQ(FieldValue(w.headers, "connection"), "close");
  EXPECT_EQ(FieldValue(w.headers, "CONTENT-TYPE"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tarnwick::server
