#pragma once

#include "internal/receiver/server/http.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server {

// The request line and header block may hold this many bytes; more is 431.
// The trailer section of a chunked body has the same limit.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// A chunk-size line, extensions included, may hold this many bytes; more is 400.
inline constexpr size_t kMaxChunkLineBytes = 4096;

// A request parser that keeps its fields in a vector and its body in a text,
// so that no single header, however long, can overflow a fixed-width offset.
// The header block may run a little past kMaxHeaderBytes, so that the reader
// can tell an exact fit from an overflow; a body past max_body, or a chunk
// announced past it, stops the read with body_overflow set, and chunk
// extensions past kMaxChunkLineBytes stop it with chunk_line_overflow set.
// One parser per request; not thread-safe.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_body);

  std::string method;
  std::string target;
  Fields fields;
  std::string body;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool body_overflow = false;
  bool chunk_line_overflow = false;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str, int,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code& ec) override { return append(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(string_view data, error_code& ec);

  size_t max_body_;
};

// True when data starts with a request line of HTTP/2.0 or above, which the
// parser refuses as a bad version and the server answers 505.
bool NewerMajorVersion(std::string_view data);

// The status that refuses a request for its framing, or 0 when it may be
// served: for Transfer-Encoding, 400 in HTTP/1.0, beside Content-Length, or
// when its last coding is not a bare "chunked", and 501 for any other coding
// before it; 400 for a Host that is missing (HTTP/1.1), repeated or not a
// host with an optional port.
int FramingRefusal(int version, const Fields& fields);

// True when a header block continues a line on the next (obsolete line
// folding), which a request may not do here.
bool HasObsFold(std::string_view header_block);

// How many bytes at the start of data are empty lines to skip before a
// request line; a lone CR at the end is kept until its LF arrives.
size_t LeadingEmptyLines(std::string_view data);

// The status that refuses a chunked body whose unparsed rest is pending, or 0
// while it may still grow: 400 for a chunk-size line longer than
// kMaxChunkLineBytes, 431 for a trailer section longer than kMaxHeaderBytes.
int PendingChunkRefusal(std::string_view pending);

// Splits a request-target (origin or absolute form) into r.path, percent-
// decoded, and r.raw_query, as sent; false when the target is neither form or
// its path holds a malformed escape.
bool SplitTarget(std::string_view target, Request& r);

// The bytes of a response: status line, headers, "Connection: close" when
// closing and the response sets no Connection itself, Date, Content-Length
// unless the status has no body, and the body unless head_only.
std::string Serialize(const Response& w, bool head_only, bool closing);

// What Serialize writes before the body: the head and the blank line after
// it, the same for HEAD as for GET.
std::string SerializeHead(const Response& w, bool closing);

// The body Serialize writes after the head: none for head_only or a status
// without body.
std::string_view SentBody(const Response& w, bool head_only);

// The head of a streamed response (w.stream set) as Serialize writes a head,
// framed with "Transfer-Encoding: chunked" when chunked and not at all when
// not (the end of the connection ends the body), without its body.
std::string SerializeStreamHead(const Response& w, bool closing, bool chunked);

// One piece of a body in chunked transfer coding; the last chunk for an empty piece.
std::string ChunkFrame(std::string_view piece);

// The plain-text answer to a request that cannot be read ("400 Bad Request"),
// which closes the connection.
Response PlainError(int status);

}  // namespace tarnwick::server
