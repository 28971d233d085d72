#pragma once

// A small blocking HTTP/1.1 client for tests: sends raw bytes and reads
// responses with Beast's parser, so that tests can speak malformed,
// pipelined or oversized requests to a real server.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>

namespace tarnwick::server::testing {

struct ClientResponse {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// A request's bytes: the request line, Host, the extra header lines, and for
// a body (or any POST) its Content-Length.
inline std::string RequestBytes(const std::string& method, const std::string& target, const std::string& headers,
                                const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

// Reads one response from stream; head_only for the answer to a HEAD request.
template <class Stream>
ClientResponse ReadResponse(Stream& stream, boost::beast::flat_buffer& buf, bool head_only) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  p.skip(head_only);
  http::read(stream, buf, p);
  ClientResponse r;
  r.status = p.get().result_int();
  r.headers = p.get().base();
  r.body = p.get().body();
  return r;
}

// The request line and header block of a GET /healthz padded to exactly n bytes.
inline std::string PaddedRequest(size_t n) {
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

class Conn {
 public:
  // Connects to the port of addr on 127.0.0.1, from the loopback address
  // from when one is given.
  explicit Conn(const std::string& addr, const std::string& from = "") : sock_(ioc_) {
    auto colon = addr.rfind(':');
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    if (!from.empty()) {
      sock_.open(boost::asio::ip::tcp::v4());
      sock_.bind({boost::asio::ip::make_address(from), 0});
    }
    sock_.connect(ep);
  }

  void Send(const std::string& bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }

  // Reads one response; head_only for the answer to a HEAD request.
  ClientResponse Read(bool head_only = false) { return ReadResponse(sock_, buf_, head_only); }

  // True when the server closes the connection (EOF or reset) within the time.
  bool ClosedWithin(std::chrono::milliseconds limit, std::string* received = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    sock_.non_blocking(true);
    char tmp[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(boost::asio::buffer(tmp), ec);
      if (ec == boost::asio::error::would_block) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) return true;
      if (received) received->append(tmp, n);
    }
  }

  ClientResponse Request(const std::string& method, const std::string& target, const std::string& headers = "",
                         const std::string& body = "") {
    Send(RequestBytes(method, target, headers, body));
    return Read(method == "HEAD");
  }

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// One request on a fresh connection.
inline ClientResponse Do(const std::string& addr, const std::string& method, const std::string& target,
                         const std::string& headers = "", const std::string& body = "") {
  Conn c(addr);
  return c.Request(method, target, headers, body);
}

inline std::string BasicAuth(const std::string& user, const std::string& pass) {
  std::string in = user + ":" + pass;
  std::string out;
  out.resize(boost::beast::detail::base64::encoded_size(in.size()));
  out.resize(boost::beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return "Authorization: Basic " + out + "\r\n";
}

}  // namespace tarnwick::server::testing
