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
    if (c.ok) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.raw_query, c.raw_query);
    }
  }
}

TEST(HttpCodecTest, SerializeFraming) {
  Response ok;
  ok.Set("Content-Type", "text/plain");
  ok.body = "hello";
  Response no_content;
  no_content.status = 204;
  no_content.body = "dropped";
  Response own_connection;
  own_connection.Set("Connection", "keep-alive");
  struct Case {
    std::string name;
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
    ASSERT_TRUE(bytes.starts_with(c.head + "Date: ")) << bytes;
    auto date_end = bytes.find("\r\n", c.head.size());
    ASSERT_NE(date_end, std::string::npos);
    EXPECT_EQ(bytes.substr(c.head.size(), date_end - c.head.size()).size(), std::string("Date: ").size() + 29);
    EXPECT_EQ(bytes.substr(date_end + 2), c.tail);
  }
}

TEST(HttpCodecTest, PlainErrorClosesTheConnection) {
  Response w = PlainError(431);
  EXPECT_EQ(w.status, 431);
  EXPECT_EQ(w.body, "431 Request Header Fields Too Large");
  EXPECT_EQ(FieldValue(w.headers, "connection"), "close");
  EXPECT_EQ(FieldValue(w.headers, "CONTENT-TYPE"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tarnwick::server
