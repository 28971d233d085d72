// Raw request bytes through the request parser and the framing checks the
// server applies to a parsed head. A request that passes them is framed one
// way only: with Transfer-Encoding it is read as chunked and has no
// Content-Length, and without it it is never read as chunked.

#include "fuzz/fuzz_support.hpp"
#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/http_codec.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace {

using tarnwick::server::RequestParser;

bool hasField(const tarnwick::server::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (boost::beast::iequals(n, name)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  text.remove_prefix(tarnwick::server::LeadingEmptyLines(text));
  RequestParser p(tarnwick::server::kMaxBodyBytes);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!p.is_header_done()) return 0;
  const std::string_view head = text.substr(0, used);
  // The parser takes HTTP/1.0 and 1.1 only; a newer version never reaches it.
  FUZZ_CHECK(!tarnwick::server::NewerMajorVersion(head), head);
  const int refusal = tarnwick::server::HasObsFold(head) ? 400 : tarnwick::server::FramingRefusal(p.version, p.fields);
  FUZZ_CHECK(refusal == 0 || refusal == 400 || refusal == 501, head);
  if (refusal == 0) {
    if (hasField(p.fields, "Transfer-Encoding")) {
      FUZZ_CHECK(p.chunked() && !hasField(p.fields, "Content-Length") && p.version == 11, head);
    } else {
      FUZZ_CHECK(!p.chunked(), head);
    }
  }
  tarnwick::server::Request r;
  (void)tarnwick::server::SplitTarget(p.target, r);
  // The body, as the server feeds it, with the chunk limits applied to what stays pending.
  p.eager(true);
  std::string_view rest = text.substr(used);
  while (!rest.empty() && !p.is_done()) {
    size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (ec && ec != boost::beast::http::error::need_more) break;
    if (ec || n == 0) {
      if (p.chunked()) (void)tarnwick::server::PendingChunkRefusal(rest);
      break;
    }
  }
  FUZZ_CHECK(p.body.size() <= tarnwick::server::kMaxBodyBytes, head);
  return 0;
}
