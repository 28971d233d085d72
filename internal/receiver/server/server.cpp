#include "internal/receiver/server/server.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/server/handler.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kAsTuple = asio::as_tuple(use_awaitable);

// The request line and header block may hold this many bytes; more is 431.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// How long a connection that is being closed may keep sending before it is cut.
constexpr auto kLingerTime = std::chrono::seconds(2);

// A request parser that keeps its fields in a vector and its body in a text,
// so that no single header, however long, can overflow a fixed-width offset.
class requestParser : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  Fields fields;
  std::string body;
  bool body_overflow = false;

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str, int,
                       error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override { return append(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view data, error_code& ec) {
    if (body.size() + data.size() > kMaxBodyBytes) {
      body_overflow = true;
      ec = http::error::body_limit;
      return 0;
    }
    body.append(data.data(), data.size());
    return data.size();
  }
};

struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool idle = true;  // touched only on the connection's strand
};

// Decodes %XX escapes of a request path; nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits a request-target into its decoded path and raw query.
bool splitTarget(std::string_view target, Request& r) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop scheme and authority.
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (target.starts_with('?')) return false;
  }
  if (!target.starts_with('/')) return false;
  auto q = target.find('?');
  auto path = unescapePath(target.substr(0, q));
  if (!path) return false;
  r.path = std::move(*path);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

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

// The bytes of a response: status line, headers, Date, framing, and the body
// unless the request was HEAD.
std::string serialize(const Response& w, bool head_only, bool closing) {
  std::string out = "HTTP/1.1 " + std::to_string(w.status) + " ";
  out += http::obsolete_reason(static_cast<http::status>(w.status));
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

Response plainError(int status) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Connection", "close");
  w.body = std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return w;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::no_memory;
}

}  // namespace

// The HTTP server instance: the listener, the I/O threads, the worker pool on
// which store-bound operations run, and the registry of open connections.
class httpServer {
 public:
  httpServer(std::unique_ptr<const handler> h, Timeouts t)
      : acceptor_(asio::make_strand(ioc_)),
        workers_(kWorkers),
        work_(asio::make_work_guard(ioc_)),
        h_(std::move(h)),
        t_(t) {}

  ~httpServer() {
    closing_ = true;
    work_.reset();
    ioc_.stop();
    for (auto& th : threads_) th.join();
    workers_.join();
  }

  Result<std::string> Listen(const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Error(ErrorKind::kInvalidArgument, "address " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      // All local addresses: IPv6 with IPv4 mapped where the system has it.
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (ec) results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
      if (ec) return Error(ErrorKind::kIo, "lookup " + addr + ": " + ec.message(), ec.value());
      ep = results.begin()->endpoint();
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
      if (ec) return Error(ErrorKind::kIo, "lookup " + host + ": " + ec.message(), ec.value());
      ep = results.begin()->endpoint();
    }
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let a second program take a port that is in use.
    if (!ec) acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (ec) return Error(ErrorKind::kIo, "socket: " + ec.message(), ec.value());
    acceptor_.bind(ep, ec);
    if (ec) return Error(ErrorKind::kIo, "bind: " + ec.message(), ec.value());
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ErrorKind::kIo, "listen: " + ec.message(), ec.value());
    auto local = acceptor_.local_endpoint();
    std::string a = local.address().to_string();
    if (local.address().is_v6()) a = "[" + a + "]";
    return a + ":" + std::to_string(local.port());
  }

  void Serve() {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr e) {
      if (e) Log("receiver server: accept loop ended unexpectedly");
    });
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            Log(std::string("receiver server: ") + e.what());
          }
        }
      });
    }
  }

  Result<void> Shutdown(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    closing_ = true;
    asio::post(acceptor_.get_executor(), [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    // Close the connections that wait for a request; busy ones close after
    // their current response.
    for (auto& c : snapshot()) {
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.socket().close();
      });
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (conns_.empty() && !accepting_) return {};
      }
      if (Clock::now() >= deadline) return DeadlineExceededError();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static constexpr size_t kWorkers = 32;

  std::vector<std::shared_ptr<connection>> snapshot() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<connection>> out;
    for (auto& [p, w] : conns_) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  awaitable<void> acceptLoop() {
    accepting_ = true;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kAsTuple);
      if (ec) {
        if (closing_) break;
        if (isTemporaryAcceptError(ec)) {
          // Out of descriptors or similar: wait and try again.
          asio::steady_timer timer(acceptor_.get_executor(), backoff);
          co_await timer.async_wait(kAsTuple);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        Log("receiver server: accept: " + ec.message());
        break;
      }
      backoff = std::chrono::milliseconds(5);
      auto c = std::make_shared<connection>(std::move(sock));
      {
        std::lock_guard lock(mu_);
        conns_.emplace(c.get(), c);
      }
      asio::co_spawn(c->stream.get_executor(), serveConn(c), [this, raw = c.get()](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            Log(std::string("receiver server: connection: ") + ex.what());
          }
        }
        std::lock_guard lock(mu_);
        conns_.erase(raw);
      });
    }
    std::lock_guard lock(mu_);
    accepting_ = false;
  }

  // Sends a last response, then closes: the sending side first, and the rest
  // of what the client still sends is read and dropped for a short while, so
  // that the response is not lost to a reset.
  awaitable<void> finalResponse(std::shared_ptr<connection> c, const Response& w, bool head_only) {
    std::string bytes = serialize(w, head_only, true);
    c->stream.expires_after(t_.write);
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(bytes), kAsTuple);
    if (!ec) co_await lingerClose(c);
    c->stream.close();
  }

  awaitable<void> lingerClose(std::shared_ptr<connection> c) {
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.expires_after(kLingerTime);
    char scratch[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kAsTuple);
      if (ec) break;
    }
  }

  // Cancels ctx when the client closes its side while an operation runs.
  // Pipelined bytes of a next request are left alone.
  static awaitable<void> watchPeer(std::shared_ptr<connection> c, Context ctx, std::shared_ptr<bool> watching) {
    for (;;) {
      auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kAsTuple);
      if (!*watching || ec) co_return;
      // Readiness may be stale (the bytes that raised it were already read):
      // peek without blocking and wait again when there is nothing yet.
      char b;
      error_code pec;
      c->stream.socket().receive(asio::buffer(&b, 1), tcp::socket::message_peek, pec);
      if (pec == asio::error::would_block || pec == asio::error::try_again) continue;
      if (pec) ctx.Cancel();  // end of stream or a reset: the client is gone
      co_return;
    }
  }

  awaitable<void> serveConn(std::shared_ptr<connection> c) {
    auto read_start = Clock::now();
    // Only the peer watcher reads synchronously (a peek), and it must never block.
    error_code nb;
    c->stream.socket().non_blocking(true, nb);
    bool first = true;
    for (;;) {
      if (c->buffer.size() == 0) {
        // Waiting for the next request to begin: an idle connection.
        c->idle = true;
        if (closing_) break;
        c->stream.expires_at(first ? read_start + t_.header : Clock::now() + t_.idle);
        auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(16 * 1024), kAsTuple);
        if (ec) break;
        c->buffer.commit(n);
        if (!first) read_start = Clock::now();
      } else if (!first) {
        read_start = Clock::now();
      }
      c->idle = false;
      first = false;

      requestParser p;
      p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 64 * 1024));
      p.body_limit(boost::none);
      c->stream.expires_at(read_start + t_.header);
      auto [hec, header_bytes] = co_await http::async_read_header(c->stream, c->buffer, p, kAsTuple);
      if (hec == http::error::header_limit || (!hec && header_bytes > kMaxHeaderBytes)) {
        co_await finalResponse(c, plainError(431), false);
        co_return;
      }
      if (hec) {
        if (hec.category() == http::make_error_code(http::error::bad_target).category() &&
            hec != http::error::end_of_stream && hec != http::error::partial_message) {
          co_await finalResponse(c, plainError(400), false);
        }
        break;
      }
      auto header_end = Clock::now();

      Request req;
      req.method = p.method;
      req.target = p.target;
      req.headers = std::move(p.fields);
      if (!splitTarget(req.target, req)) {
        co_await finalResponse(c, plainError(400), false);
        co_return;
      }
      bool head_only = req.method == "HEAD";
      bool keep_alive = p.keep_alive();
      Dispatch d = h_->Route(req);
      Response w;
      bool body_unread = !p.is_done();

      if (d.response) {
        w = std::move(*d.response);
      } else {
        if (!p.is_done() && d.reads_body) {
          auto length = p.content_length();
          if (length && *length > kMaxBodyBytes) {
            req.body_too_large = true;
          } else {
            if (auto expect = FieldValue(req.headers, "Expect");
                expect && beast::iequals(*expect, "100-continue")) {
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              c->stream.expires_at(header_end + t_.write);
              co_await asio::async_write(c->stream, asio::buffer(kContinue), kAsTuple);
            }
            c->stream.expires_at(read_start + t_.read);
            auto [bec, body_bytes] = co_await http::async_read(c->stream, c->buffer, p, kAsTuple);
            if (p.body_overflow) {
              req.body_too_large = true;
            } else if (bec) {
              req.body_error = Error(ErrorKind::kIo, bec == beast::error::timeout ? "i/o timeout" : bec.message());
            } else {
              req.body = std::move(p.body);
            }
          }
          body_unread = !p.is_done();
        }

        req.ctx = Context::Background().WithDeadline(header_end + t_.write).WithCancel();
        auto watching = std::make_shared<bool>(true);
        bool watch = c->buffer.size() == 0 && !body_unread;
        if (watch) asio::co_spawn(c->stream.get_executor(), watchPeer(c, req.ctx, watching), asio::detached);
        const handler* h = h_.get();
        Op op = d.op;
        w = co_await asio::co_spawn(
            workers_,
            [&]() -> awaitable<Response> {
              Response out;
              h->Run(op, out, req);
              co_return out;
            },
            use_awaitable);
        *watching = false;
        if (watch) {
          error_code ignored;
          c->stream.socket().cancel(ignored);
        }
      }

      if (w.close || body_unread) {
        co_await finalResponse(c, w, head_only);
        co_return;
      }
      bool closing = !keep_alive || closing_;
      std::string bytes = serialize(w, head_only, closing);
      c->stream.expires_at(header_end + t_.write);
      auto [wec, n] = co_await asio::async_write(c->stream, asio::buffer(bytes), kAsTuple);
      if (wec || closing) break;
    }
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.close();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::thread_pool workers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<const handler> h_;
  Timeouts t_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards conns_ and accepting_
  std::map<connection*, std::weak_ptr<connection>> conns_;
  bool accepting_ = false;
};

std::unique_ptr<Server> Server::New(std::string addr, store::Store* st) {
  return std::unique_ptr<Server>(new Server(std::move(addr), st));
}

Server::Server(std::string addr, store::Store* st) : addr(std::move(addr)), st(st) {}

Server::~Server() = default;

void Server::SetVersion(std::string_view text) {
  if (!text.empty()) version = text;
}

void Server::SetIngestToken(std::string_view t) { token = t; }

void Server::SetAdminAuth(std::string_view user, std::string_view password) {
  adminUser = user;
  adminPass = password;
}

Result<void> Server::Start() {
  if (adminPass.empty()) {
    return Error(ErrorKind::kInvalidArgument,
                 "admin password not set (RECEIVER_ADMIN_PASSWORD): refusing to expose /admin unprotected");
  }
  srv = std::make_unique<httpServer>(newHandler(st, version, token, adminUser, adminPass), timeouts_);
  auto bound = srv->Listen(addr);
  if (!bound) return Wrap(bound.error(), "listen " + addr);
  addr = *bound;
  srv->Serve();
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  if (!srv) return {};
  return srv->Shutdown(timeout);
}

}  // namespace tarnwick::server
