#include "bench/http_client.hpp"

#include "bench/common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarnwick::bench {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Decodes a chunked body; false when it is malformed or cut short.
bool dechunk(std::string_view in, std::string& out) {
  out.clear();
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t size = 0;
    size_t i = 0;
    for (; i < eol; ++i) {
      char c = in[i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) break;
      size = size * 16 + static_cast<size_t>(v);
    }
    if (i == 0) return false;
    in.remove_prefix(eol + 2);
    if (size == 0) return true;
    if (in.size() < size + 2) return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

HttpResponse HttpGet(const std::string& addr, const std::string& target, const std::string& authorization,
                     int timeout_sec) {
  HttpResponse res;
  const auto start = Clock::now();
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    res.error = "address " + addr + " has no port";
    return res;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    res.error = "address " + addr + " is not an IPv4 address";
    return res;
  }
  FdCloser sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    res.error = std::string("socket: ") + std::strerror(errno);
    return res;
  }
  timeval tv{timeout_sec, 0};
  setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    res.error = std::string("connect: ") + std::strerror(errno);
    return res;
  }

  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  req += "Connection: close\r\n\r\n";
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(sock.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      res.error = std::string("send: ") + std::strerror(errno);
      return res;
    }
    sent += static_cast<size_t>(n);
  }

  // The server closes after the response; read everything.
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      res.error = std::string("recv: ") + std::strerror(errno);
      return res;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  res.ms = MillisSince(start);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    res.error = "malformed response";
    return res;
  }
  std::string_view head(raw.data(), head_end);
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) {
    res.error = "malformed status line";
    return res;
  }
  res.status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
  std::string_view body(raw.data() + head_end + 4, raw.size() - head_end - 4);
  bool chunked = false;
  long long length = -1;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    if (iequalsPrefix(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) chunked = true;
    if (iequalsPrefix(line, "content-length:")) length = std::atoll(std::string(line.substr(15)).c_str());
    at = next;
  }
  if (chunked) {
    if (!dechunk(body, res.body)) res.error = "malformed chunked body";
  } else if (length >= 0) {
    if (static_cast<size_t>(length) > body.size()) res.error = "body cut short";
    res.body = std::string(body.substr(0, static_cast<size_t>(length)));
  } else {
    res.body = std::string(body);
  }
  return res;
}

}  // namespace tarnwick::bench
