#pragma once

// A small HTTP/1.1 client over plain POSIX sockets for tests of the service
// process: raw request bytes of any size or shape, every step under a time
// limit, and a view of how and when the server closes a connection.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// One client connection to 127.0.0.1:port. Each call gives up after the
// limit given at construction. Not for use by two threads at once.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) : limit_(limit) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      err_ = "socket: " + std::string(strerror(errno));
      return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      fail("connect");
      return;
    }
    if (!waitFor(POLLOUT, Clock::now() + limit_)) {
      if (err_.empty()) err_ = "connect: time-out";
      close();
      return;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      errno = soerr;
      fail("connect");
      return;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Err() const { return err_; }

  // Sends all bytes. Stops early and returns false when the server answers
  // or closes before everything is sent (Read then gets the answer), or on a
  // failure or time-out.
  bool Send(std::string_view bytes) {
    auto deadline = Clock::now() + limit_;
    while (!bytes.empty() && fd_ >= 0) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      int wait = remaining(deadline);
      if (wait <= 0) {
        err_ = "send: time-out";
        return false;
      }
      if (poll(&p, 1, wait) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        err_ = "send: the server answered or closed first";
        return false;
      }
      ssize_t n = ::send(fd_, bytes.data(), std::min<size_t>(bytes.size(), 256 * 1024), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        err_ = "send: " + std::string(strerror(errno));
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Reads one response (interim 1xx answers skipped); head for the answer to
  // a HEAD request. nullopt when the connection ends or the limit passes
  // before a whole response has arrived.
  std::optional<HttpResponse> Read(bool head = false) {
    auto deadline = Clock::now() + limit_;
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      HttpResponse r;
      std::string_view block(buf_.data(), end);
      auto line_end = block.find("\r\n");
      std::string_view status_line = block.substr(0, line_end);
      if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) {
        err_ = "read: malformed status line";
        return std::nullopt;
      }
      r.status = std::stoi(std::string(status_line.substr(9, 3)));
      for (size_t pos = line_end; pos != std::string_view::npos && pos < block.size();) {
        size_t start = pos + 2;
        size_t next = block.find("\r\n", start);
        std::string_view field = block.substr(start, next == std::string_view::npos ? block.npos : next - start);
        auto colon = field.find(':');
        if (colon != std::string_view::npos) {
          std::string_view value = field.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
        }
        pos = next;
      }
      buf_.erase(0, end + 4);
      if (r.status >= 100 && r.status < 200) continue;
      if (head || r.status == 204 || r.status == 304) return r;
      if (auto cl = r.Header("Content-Length")) {
        size_t want = std::stoul(*cl);
        while (buf_.size() < want) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body = buf_.substr(0, want);
        buf_.erase(0, want);
        return r;
      }
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
  }

  // Waits until the server closes the connection (end of stream or reset);
  // false when it is still open after the limit. Bytes that arrive meanwhile
  // are appended to received.
  bool WaitClosed(std::chrono::milliseconds limit, std::string* received = nullptr) {
    auto deadline = Clock::now() + limit;
    while (fill(deadline)) {
    }
    if (received) *received += buf_;
    buf_.clear();
    return eof_;
  }

  // Reads until marker has arrived and takes what came up to its end; false
  // when the connection ends or the limit passes first.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    size_t at;
    while ((at = buf_.find(marker)) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    buf_.erase(0, at + marker.size());
    return true;
  }

  // True when the connection is open and nothing has arrived on it.
  bool Quiet() {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void Close() { close(); }

 private:
  static int remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
  }

  bool waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      int wait = remaining(deadline);
      if (wait <= 0) return false;
      pollfd p{fd_, events, 0};
      int n = poll(&p, 1, wait);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        fail("poll");
        return false;
      }
    }
  }

  // Reads what has arrived into buf_; false at the end of the stream, on a
  // reset (both set eof_) or at the deadline.
  bool fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
      char tmp[64 * 1024];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (n < 0) err_ = "read: " + std::string(strerror(errno));
        eof_ = true;
        return false;
      }
      if (!waitFor(POLLIN, deadline)) {
        if (err_.empty()) err_ = "read: time-out";
        return false;
      }
    }
  }

  void fail(const char* what) {
    err_ = std::string(what) + ": " + strerror(errno);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string buf_;
  bool eof_ = false;
  std::string err_;
};

// A request's bytes: the request line, Host, the extra headers, and for a
// body (or any POST) its Content-Length.
inline std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                           const Headers& extra = {}) {
  std::string out;
  out.reserve(body.size() + 256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : extra) out.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() || method == "POST") out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  out.append("\r\n").append(body);
  return out;
}

// One request on a fresh connection; nullopt when no whole response came.
inline std::optional<HttpResponse> RoundTrip(int port, std::string_view raw, bool head = false,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Conn c(port, limit);
  if (!c.Ok()) return std::nullopt;
  c.Send(raw);
  return c.Read(head);
}

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// A JSON string literal of the bytes: quotation mark, backslash and control
// bytes escaped, every other byte (invalid UTF-8 included) copied raw.
inline std::string JSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Percent-encodes every byte outside the unreserved characters.
inline std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarnwick::testing
