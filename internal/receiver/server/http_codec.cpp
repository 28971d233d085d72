#include "internal/receiver/server/http_codec.hpp"

#include "internal/receiver/base/text.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tarnwick::server {
namespace {

namespace http = boost::beast::http;

// The Date header's value. Each thread formats it once a second.
std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[40];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                          kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    size = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
    formatted = now;
  }
  return {text, size};
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status for the codings of every Transfer-Encoding field, in order.
int transferCodingRefusal(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  for (auto value : values) {
    // The "<=" gives an empty value, or the end after a trailing comma, one last pass with an
    // empty element, which is skipped. When no comma is left, start becomes size + 1 and the loop
    // ends.
    for (size_t start = 0; start <= value.size();) {
      size_t comma = std::min(value.find(',', start), value.size());
      auto element = trimOWS(value.substr(start, comma - start));
      start = comma + 1;
      if (element.empty()) continue;
      auto name = trimOWS(element.substr(0, element.find(';')));
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
      // chunked takes no parameters: "chunked;x" is some other coding.
      codings.push_back(name.size() == element.size() ? name : element);
    }
  }
  // chunked has to come last, since it alone marks where the body ends. "chunked, gzip" is refused
  // here.
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (auto c : codings) {
    if (boost::beast::iequals(c, "chunked")) return 400;
  }
  // Any coding left over is valid but not supported: "chunked" gives 0, "gzip, chunked" gives 501.
  return codings.empty() ? 0 : 501;
}

// A Host value: a registered name, IPv4 address or bracketed IP literal, and
// an optional port.
bool validHost(std::string_view host) {
  std::string_view port;
  // For "[::1]:8080" the bracket closes at index 4, the literal is "::1" and the port "8080". The
  // brackets keep the address's own colons apart from the one before the port.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto literal = host.substr(1, close - 1);
    auto ok = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; };
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), ok)) return false;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splits at the first colon, so a bare "::1" leaves ":1" as its port and fails the digit test
    // below. An empty name or an empty port passes, because all_of is true for an empty range.
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    auto ok = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    };
    if (!std::all_of(host.begin(), host.end(), ok)) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view reasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

}  // namespace

RequestParser::RequestParser(size_t max_body) : max_body_(max_body) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 64 * 1024));
  // Switches off the library's own body limit; max_body_ is enforced by the callbacks below, which
  // also record why they stopped.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view method_str, string_view target_str, int http_version,
                                    error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = http_version;
}

// The subtraction cannot wrap, because append never lets the body grow past max_body_, and it
// avoids adding to a 64-bit size chosen by the client. With a limit of 1000 and 900 bytes held, a
// chunk of 100 is accepted and one of 101 refused.
void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  if (extensions.size() > kMaxChunkLineBytes) {
    chunk_line_overflow = true;
    ec = http::error::bad_chunk_extension;
  } else if (size > max_body_ - body.size()) {
    // Refused as announced, before any of its bytes arrive.
    body_overflow = true;
    ec = http::error::body_limit;
  }
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  // Order and duplicates are kept, which lets FramingRefusal notice a second Host.
  fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

std::size_t RequestParser::append(string_view data, error_code& ec) {
  // A piece that does not fit is refused whole, so the body never holds a part of it.
  if (body.size() + data.size() > max_body_) {
    body_overflow = true;
    ec = http::error::body_limit;
    return 0;
  }
  body.append(data.data(), data.size());
  return data.size();
}

// Works on raw bytes, before parsing. "GET / HTTP/2.0" gives true and "GET / HTTP/1.1" false; a
// first line without a space gives false.
bool NewerMajorVersion(std::string_view data) {
  auto line = data.substr(0, data.find("\r\n"));
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  auto version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is tested first, which makes the indexes 5 to 7 valid.
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && version[5] >= '2';
}

int FramingRefusal(int version, const Fields& fields) {
  std::vector<std::string_view> codings, hosts;
  bool content_length = false;
  for (const auto& [name, value] : fields) {
    if (boost::beast::iequals(name, "Transfer-Encoding")) codings.push_back(value);
    if (boost::beast::iequals(name, "Host")) hosts.push_back(value);
    if (boost::beast::iequals(name, "Content-Length")) content_length = true;
  }
  if (!codings.empty()) {
    // Version 11 stands for HTTP/1.1. A request with both Transfer-Encoding and Content-Length is
    // refused, since two readers could disagree on where its body ends.
    if (version < 11 || content_length) return 400;
    if (int status = transferCodingRefusal(codings)) return status;
  }
  // More than one Host is refused in every version, a missing one only from HTTP/1.1 on.
  if (hosts.size() > 1 || (hosts.empty() && version >= 11)) return 400;
  if (!hosts.empty() && !validHost(hosts.front())) return 400;
  return 0;
}

// A line that begins with a space or tab continues the field before it, an old form of folding.
bool HasObsFold(std::string_view header_block) {
  return header_block.find("\r\n ") != std::string_view::npos ||
         header_block.find("\r\n\t") != std::string_view::npos;
}

// Returns a number of bytes, not of lines: "\r\n\nGET" gives 3. A lone "\r" is not skipped.
size_t LeadingEmptyLines(std::string_view data) {
  size_t n = 0;
  for (;;) {
    if (data.substr(n).starts_with("\r\n")) {
      n += 2;
    } else if (data.substr(n).starts_with('\n')) {
      n += 1;
    } else {
      return n;
    }
  }
}

int PendingChunkRefusal(std::string_view pending) {
  // The CRLF that ends the previous chunk's data stays pending with the next line.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  auto eol = pending.find("\r\n");
  // A line with no end yet is refused as soon as it is too long, so the buffer does not grow while
  // waiting for one.
  if (eol == std::string_view::npos) return pending.size() > kMaxChunkLineBytes ? 400 : 0;
  if (eol > kMaxChunkLineBytes) return 400;
  // A whole line left pending is the last chunk's, waiting for the end of its trailers.
  return pending.size() > kMaxHeaderBytes ? 431 : 0;
}

// Returns false before r is touched, so a refused target leaves the request unchanged.
bool SplitTarget(std::string_view target, Request& r) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop scheme and authority.
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.starts_with('?')) return false;
  }
  if (!target.starts_with('/')) return false;
  auto q = target.find('?');
  // The query is split off before decoding, so "%3F" ends up as a question mark in the path and
  // does not start a query.
  auto path = PercentDecode(target.substr(0, q));
  if (!path) return false;
  r.path = std::move(*path);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

namespace {

// The status line and headers up to the framing header, which the caller
// adds; the text has room reserved for extra more bytes.
std::string serializeHead(const Response& w, bool closing, size_t extra) {
  // The status line, Connection and Date, and the framing header with the blank line after it.
  size_t need = 128 + extra;
  for (const auto& [k, v] : w.headers) need += k.size() + v.size() + 4;
  std::string out;
  out.reserve(need);
  out += "HTTP/1.1 ";
  out += std::to_string(w.status);
  out += ' ';
  out += reasonPhrase(w.status);
  out += "\r\n";
  for (const auto& [k, v] : w.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (closing && !FieldValue(w.headers, "Connection")) out += "Connection: close\r\n";
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  return out;
}

bool bodiless(const Response& w) { return w.status == 204 || w.status == 304 || w.status < 200; }

// The head with Content-Length and the blank line after it; the text has
// room reserved for extra more bytes.
std::string framedHead(const Response& w, bool closing, size_t extra) {
  std::string out = serializeHead(w, closing, extra);
  if (!bodiless(w)) {
    out += "Content-Length: ";
    out += std::to_string(w.Body().size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string_view SentBody(const Response& w, bool head_only) {
  return head_only || bodiless(w) ? std::string_view() : w.Body();
}

std::string SerializeHead(const Response& w, bool closing) { return framedHead(w, closing, 0); }

std::string Serialize(const Response& w, bool head_only, bool closing) {
  std::string_view body = SentBody(w, head_only);
  std::string out = framedHead(w, closing, body.size());
  out += body;
  return out;
}

std::string SerializeStreamHead(const Response& w, bool closing, bool chunked) {
  std::string out = serializeHead(w, closing, 0);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

std::string ChunkFrame(std::string_view piece) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  // Builds the hexadecimal size from its last digit forward: 26 gives "a", then "1a". The
  // size.empty() test forces one pass for an empty piece, which yields "0", the chunk that ends
  // the body. An empty piece must therefore come only at the end.
  for (size_t n = piece.size(); n > 0 || size.empty(); n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string out;
  out.reserve(size.size() + piece.size() + 6);
  out += size;
  out += "\r\n";
  out += piece;
  // After the last chunk, this line ends the (empty) trailer section.
  out += "\r\n";
  return out;
}

// The body repeats the status in words, such as "400 Bad Request", and the header announces that
// the connection will close.
Response PlainError(int status) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Connection", "close");
  w.body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  return w;
}

}  // namespace tarnwick::server
