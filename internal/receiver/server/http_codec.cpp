#include "internal/receiver/server/http_codec.hpp"

#include "internal/receiver/base/text.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <ctime>

namespace tarnwick::server {
namespace {

namespace http = boost::beast::http;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

std::string_view reasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

}  // namespace

RequestParser::RequestParser(size_t max_body) : max_body_(max_body) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 64 * 1024));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view method_str, string_view target_str, int,
                                    error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

std::size_t RequestParser::append(string_view data, error_code& ec) {
  if (body.size() + data.size() > max_body_) {
    body_overflow = true;
    ec = http::error::body_limit;
    return 0;
  }
  body.append(data.data(), data.size());
  return data.size();
}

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
  auto path = PercentDecode(target.substr(0, q));
  if (!path) return false;
  r.path = std::move(*path);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::string Serialize(const Response& w, bool head_only, bool closing) {
  std::string out = "HTTP/1.1 " + std::to_string(w.status) + " ";
  out += reasonPhrase(w.status);
  out += "\r\n";
  for (const auto& [k, v] : w.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool bodiless = w.status == 204 || w.status == 304 || w.status < 200;
  if (closing && !FieldValue(w.headers, "Connection")) out += "Connection: close\r\n";
  out += "Date: " + httpDate() + "\r\n";
  if (!bodiless) out += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
  out += "\r\n";
  if (!head_only && !bodiless) out += w.body;
  return out;
}

Response PlainError(int status) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Connection", "close");
  w.body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  return w;
}

}  // namespace tarnwick::server
