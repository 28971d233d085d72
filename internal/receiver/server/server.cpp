#include "internal/receiver/server/server.hpp"

#include "internal/receiver/base/log.hpp"
#include "internal/receiver/base/metrics.hpp"
#include "internal/receiver/server/buffer_budget.hpp"
#include "internal/receiver/server/handler.hpp"
#include "internal/receiver/server/http_codec.hpp"
#include "internal/receiver/server/listener.hpp"
#include "internal/receiver/server/pool_call.hpp"
#include "internal/receiver/server/shared_reads.hpp"
#include "internal/receiver/server/slow_lane.hpp"
#include "internal/receiver/server/tls.hpp"
#include "internal/receiver/server/wait_deadlines.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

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

// How long a connection that is being closed may keep sending before it is cut.
constexpr auto kLingerTime = std::chrono::seconds(2);

// The most one read asks for; a read buffer up to this size costs no budget.
constexpr size_t kReadChunk = 16 * 1024;
// The most a connection's first read asks for, and the size of head past
// which reading on takes turns with the other large heads (SlowLane).
constexpr size_t kFirstRead = 4 * 1024;

struct Connection {
  Connection(tcp::socket s, BufferBudget& b, WaitDeadlines& d) : stream(std::move(s)), budget(b), deadlines(d) {
    waiter.socket = &stream.socket();
  }
  ~Connection() {
    size_t capacity = buffer.capacity();
    buffer.clear();
    buffer.shrink_to_fit();
    budget.Release(charged);
    budget.NoteFreed(capacity);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream stream;
  // The TLS layer over stream when the server speaks HTTPS, and the context
  // it was made with (the one in use when the connection came).
  std::shared_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> tls;
  beast::flat_buffer buffer;
  BufferBudget& budget;
  size_t charged = 0;  // what buffer holds of the budget
  int inline_run = 0;  // reads and writes completed at once since the last wait
  // The last read took less than it had room for: the socket held no more
  // then, and a read at once before the next wait would most likely find nothing.
  bool drained = false;
  bool idle = true;    // touched only on the connection's I/O thread
  // No request is under way: the connection waits for one or reads its head.
  // Written only on the connection's I/O thread.
  std::atomic<bool> between_requests{true};
  std::string remote_addr;  // the client's IP address; set before serving
  // The deadlines of the connection's I/O thread, and its place among them
  // while it waits for a request (readWhenReady).
  WaitDeadlines& deadlines;
  WaitDeadlines::Waiter waiter;
};

// From this size on, a plain connection's response body is written beside
// its head, from where it is, instead of copied behind it; a smaller one is
// copied, which costs little.
constexpr size_t kGatheredBody = 4 * 1024;

// How many reads and writes in a row a plain connection may complete at once,
// without waiting, before it lets the I/O thread serve the others.
constexpr int kInlineRun = 16;

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// On a plain connection, reads the bytes that have already come, unless
// the connection has taken its turn (kInlineRun) or its last read drained
// the socket: a client that waits for each response has sent nothing more
// then. Nothing when the read would wait.
std::optional<std::tuple<error_code, size_t>> readNow(Connection& c, asio::mutable_buffer b) {
  if (c.inline_run < kInlineRun && !c.drained) {
    error_code ec;
    size_t n = c.stream.socket().read_some(b, ec);
    if (!wouldBlock(ec)) {
      ++c.inline_run;
      c.drained = n < b.size();
      return std::tuple{ec, n};
    }
  }
  c.inline_run = 0;
  return std::nullopt;
}

// Reads what the connection has into b, through TLS when it speaks it. A
// peer that closes without TLS's close_notify ends the stream as one that
// sends it does. On a plain connection, bytes that have already come are
// taken at once (readNow): waiting for them would cost the request a turn
// of the I/O threads' queue, behind every other connection's. After a read
// that drained the socket that try is skipped (the wait's own first try
// remains).
awaitable<std::tuple<error_code, size_t>> readSome(Connection& c, asio::mutable_buffer b) {
  if (!c.tls) {
    if (auto now = readNow(c, b)) co_return *now;
    auto [ec, n] = co_await c.stream.async_read_some(b, kAsTuple);
    c.drained = n < b.size();
    co_return std::tuple{ec, n};
  }
  auto [ec, n] = co_await c.tls->async_read_some(b, kAsTuple);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::tuple{ec, n};
}

// Writes all of b (a buffer or a sequence of them), through TLS when the
// connection speaks it. On a plain connection, what the socket takes at once
// is written without waiting.
template <class Buffers>
awaitable<std::tuple<error_code, size_t>> writeAll(Connection& c, Buffers b) {
  if (c.tls) co_return co_await asio::async_write(*c.tls, b, kAsTuple);
  size_t done = 0;
  if (c.inline_run < kInlineRun) {
    error_code ec;
    done = c.stream.socket().write_some(b, ec);
    if (ec && !wouldBlock(ec)) co_return std::tuple{ec, done};
    if (done == asio::buffer_size(b)) {
      ++c.inline_run;
      co_return std::tuple{ec, done};
    }
  }
  c.inline_run = 0;
  beast::buffers_suffix<Buffers> rest(b);
  rest.consume(done);
  auto [ec, n] = co_await asio::async_write(c.stream, rest, kAsTuple);
  co_return std::tuple{ec, done + n};
}

// Reads into b once the connection has bytes, waiting no later than
// deadline (then beast::error::timeout, with the socket closed). A plain
// connection's deadline is kept by its thread's WaitDeadlines: the stream's
// own time-out arms a timer for each wait and cancels it when the bytes
// come, and between kept-alive requests that was a turn of the thread's
// queue in every request. A TLS connection reads through its stream, as
// readSome does.
awaitable<std::tuple<error_code, size_t>> readWhenReady(Connection& c, asio::mutable_buffer b,
                                                          Clock::time_point deadline) {
  if (c.tls) {
    c.stream.expires_at(deadline);
    co_return co_await readSome(c, b);
  }
  if (auto now = readNow(c, b)) co_return *now;
  c.waiter.deadline = deadline;
  c.deadlines.Add(c.waiter);
  // However the wait ends, the thread's list lets go of it.
  struct Leave {
    WaitDeadlines::Waiter& w;
    ~Leave() { WaitDeadlines::Remove(w); }
  } leave{c.waiter};
  auto [ec, n] = co_await c.stream.socket().async_read_some(b, kAsTuple);
  if (c.waiter.expired) co_return std::tuple{make_error_code(beast::error::timeout), size_t{0}};
  c.drained = n < b.size();
  co_return std::tuple{ec, n};
}

std::string_view bufferText(const Connection& c) {
  return {static_cast<const char*>(c.buffer.data().data()), c.buffer.size()};
}

// Makes room in c.buffer for one more read, charging what the buffer grows
// past kReadChunk to the budget; false when the budget cannot cover it.
bool makeRoom(Connection& c) {
  size_t capacity = c.buffer.capacity();
  size_t size = c.buffer.size();
  // What flat_buffer::prepare(kReadChunk) leaves: the same buffer, or one of
  // twice the content or the content plus the read, whichever is larger.
  size_t next = capacity - size >= kReadChunk ? capacity : std::max(2 * size, size + kReadChunk);
  size_t due = next > kReadChunk ? next - kReadChunk : 0;
  if (due > c.charged) {
    if (!c.budget.TryCharge(due - c.charged)) return false;
    c.charged = due;
  }
  return true;
}

// Shrinks c.buffer to what it still holds once a large head or trailer section
// has been parsed, and gives the difference back to the budget.
void shrinkBuffer(Connection& c) {
  size_t capacity = c.buffer.capacity();
  if (capacity <= kReadChunk) return;
  c.buffer.shrink_to_fit();
  size_t due = c.buffer.capacity() > kReadChunk ? c.buffer.capacity() - kReadChunk : 0;
  if (due < c.charged) {
    c.budget.Release(c.charged - due);
    c.charged = due;
  }
  c.budget.NoteFreed(capacity);
}

// A watch over a client while an operation runs for it; touched only on the
// connection's I/O thread.
struct PeerWatch {
  explicit PeerWatch(const asio::any_io_executor& ex) : ended_signal(ex, Clock::time_point::max()) {}
  void end() {
    ended = true;
    ended_signal.cancel();
  }
  bool watching = true;              // false once the operation has ended
  bool ended = false;                // the watcher has returned
  asio::steady_timer ended_signal;  // never expires; cancelled when the watcher returns
};

// What becomes of a connection after one step of serving it.
enum class Next {
  kGoOn,    // the step is done and the connection goes on
  kClose,   // shut the connection down and close it
  kClosed,  // the step has already closed the connection
};

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::connection_aborted || ec == asio::error::no_memory;
}

// A header block that is not HTTP, as opposed to a connection that ended.
bool isMalformedHeader(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// The HTTP server instance: the listener and its thread, the I/O threads, the
// worker pools on which store-bound operations run, and the registry of open
// connections.
class HttpServer {
 public:
  HttpServer(std::unique_ptr<const Handler> handler, Timeouts timeouts, size_t buffer_budget,
             size_t max_connections, std::shared_ptr<TlsCredentials> tls, Clock::duration tls_check, IdleSpin spin)
      : tls_(std::move(tls)),
        tls_check_(tls_check),
        spin_(spin),
        budget_(buffer_budget),
        max_connections_(std::max<size_t>(1, max_connections)),
        acceptor_(accept_ioc_),
        workers_(kWorkers),
        readers_(kReaders),
        handler_(std::move(handler)),
        timeouts_(timeouts) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    open_ = std::vector<std::atomic<size_t>>(n);
    for (unsigned i = 0; i < n; ++i) {
      iocs_.push_back(std::make_unique<asio::io_context>(1));
      deadlines_.push_back(std::make_unique<WaitDeadlines>(*iocs_.back()));
      work_.push_back(asio::make_work_guard(*iocs_.back()));
    }
  }

  ~HttpServer() {
    closing_ = true;
    work_.clear();
    accept_ioc_.stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& th : threads_) th.join();
    workers_.join();
    readers_.join();
    slow_lane_.Clear();
    shared_reads_.Clear();
  }

  // Opens the listener on addr; the address actually bound.
  Result<std::string> Listen(const std::string& addr) { return OpenListener(acceptor_, addr); }

  // Accepts connections on the listener's thread and serves them on the I/O
  // threads until Shutdown.
  void Serve() {
    {
      std::lock_guard lock(mu_);
      accepting_ = true;
    }
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [this](std::exception_ptr e) {
      if (e) Log("receiver server: accept loop ended unexpectedly");
      std::lock_guard lock(mu_);
      accepting_ = false;
      drained_.notify_all();
    });
    accept_thread_ = std::thread(runContext, std::ref(accept_ioc_), IdleSpin{});
    if (tls_) asio::co_spawn(*iocs_.front(), watchTlsFiles(), asio::detached);
    for (auto& ioc : iocs_) threads_.emplace_back(runContext, std::ref(*ioc), spin_);
  }

  // Stops accepting, closes idle connections and waits until every
  // connection has ended or the timeout has passed.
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
        if (!c->idle) return;
        // A TLS connection ends its wait and then sends close_notify.
        error_code ignored;
        if (c->tls) {
          c->stream.socket().cancel(ignored);
        } else {
          c->stream.socket().close(ignored);
        }
      });
    }
    std::unique_lock lock(mu_);
    if (!drained_.wait_until(lock, deadline, [this] { return conns_.empty() && !accepting_; })) {
      return DeadlineExceededError();
    }
    return {};
  }

  // Reads the certificate and key again, even when their files look unchanged.
  void ReloadTls() {
    if (tls_) reloadTls(true);
  }

 private:
  // The webhook's events wait on these threads for the store. At 64
  // connections 64 rather than 32 took 30 % more events/s on SQLite in the
  // default journal (more writes in each group commit) and 13 % more on
  // MariaDB (more events in each multi-row statement); in WAL the same.
  static constexpr size_t kWorkers = 64;
  static constexpr size_t kConnectionsPerContext = 4;
  // The admin APIs' reads at once. Each one the store runs beside the
  // webhook's writes slows them: on SQLite in WAL, 40 looping statistics
  // clients took 16-connection ingest to 0.16 of its rate with 8 of these,
  // 0.21 with 4 and 0.48 with 2 (which still answered 370 statistics/s),
  // measured while the process kept only two malloc arenas.
  static constexpr size_t kReaders = 2;
  static constexpr size_t kMaxAdminReads = 64;
  // Heads past kFirstRead that may read at once.
  static constexpr size_t kSlowLaneTurns = 2;

  // Runs ioc until it runs out of work or is stopped, spinning before it
  // sleeps as spin says; an exception that escapes a handler is logged and
  // the context runs on.
  static void runContext(asio::io_context& ioc, IdleSpin spin) {
    for (;;) {
      try {
        RunIoContext(ioc, spin);
        return;
      } catch (const std::exception& e) {
        Log(std::string("receiver server: ") + e.what());
      }
    }
  }

  // The index of the next connection's I/O context (PickContext); called
  // on the listener's thread only. Plain connections share a context in
  // groups of kConnectionsPerContext: a thread that serves several busy
  // connections mostly finds the next request already waiting, where a
  // thread with one of them sleeps and is woken for each. Larger groups
  // use fewer threads: in groups of 16, a 16-connection client of 4 threads
  // got half of what it got in groups of 4 (and of nginx). Groups of 4
  // served at least as much as a connection per thread with every client
  // measured. The context is picked before the listener waits, so the first
  // connection of a wake-up may find the counts changed (the others are
  // placed as they come). TLS connections go to the contexts in turn:
  // grouped, the handshakes of new connections queued on one thread and
  // halved the handshakes per second.
  size_t nextContext() {
    if (tls_) return next_context_++ % iocs_.size();
    return PickContext(open_, kConnectionsPerContext);
  }

  void reloadTls(bool force) {
    auto r = tls_->Reload(force);
    if (!r) {
      Log("receiver server: TLS: keeping the certificate and key in use: " + r.error().message());
    } else if (*r) {
      Log("receiver server: TLS: new connections use the certificate and key read again from " + tls_->CertPath());
    }
  }

  // Reads the certificate and key again whenever their files change, checked
  // every tls_check_.
  awaitable<void> watchTlsFiles() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!closing_) {
      timer.expires_after(tls_check_);
      auto [ec] = co_await timer.async_wait(kAsTuple);
      if (ec || closing_) break;
      reloadTls(false);
    }
  }

  std::vector<std::shared_ptr<Connection>> snapshot() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [seq, entry] : conns_) {
      if (auto c = entry.conn.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    // Accepts beyond the first of each wake-up must not block.
    error_code nb;
    acceptor_.non_blocking(true, nb);
    for (;;) {
      size_t context = nextContext();
      auto [ec, sock] = co_await acceptor_.async_accept(iocs_[context]->get_executor(), kAsTuple);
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
      startConnection(std::move(sock), context);
      acceptWaiting();
    }
  }

  // Takes every connection already waiting as well: one wake-up of the
  // listener for each would cost a flood of them a turn each.
  void acceptWaiting() {
    for (error_code ec; !closing_;) {
      size_t context = nextContext();
      tcp::socket sock(iocs_[context]->get_executor());
      acceptor_.accept(sock, ec);
      if (ec) return;
      startConnection(std::move(sock), context);
    }
  }

  // Registers a connection and serves it on its I/O thread; at the
  // connection limit, makes room first or refuses it.
  void startConnection(tcp::socket sock, size_t context) {
    auto c = std::make_shared<Connection>(std::move(sock), budget_, *deadlines_[context]);
    if (tls_) {
      // The handshake's last messages, the response and close_notify are
      // small writes one after another: none may wait for the client's
      // delayed acknowledgement of the one before.
      error_code nodelay_ec;
      c->stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
      c->tls_context = tls_->Current();
      c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(c->stream, *c->tls_context);
    }
    error_code ec;
    auto remote = c->stream.socket().remote_endpoint(ec);
    if (!ec) c->remote_addr = remote.address().to_string();
    uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (conns_.size() - evicting_ >= max_connections_ && !evictOldestWaiting()) {
        noteLimitReached();
        refuse(*c);
        return;
      }
      seq = next_seq_++;
      conns_.emplace(seq, ConnEntry{c});
    }
    open_[context].fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(c->stream.get_executor(), serveConn(c), [this, seq, context](std::exception_ptr e) {
      open_[context].fetch_sub(1, std::memory_order_relaxed);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          Log(std::string("receiver server: connection: ") + ex.what());
        }
      }
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(seq); it != conns_.end()) {
        if (it->second.evicted) --evicting_;
        conns_.erase(it);
      }
      drained_.notify_all();
    });
  }

  // Closes the oldest connection that has no request under way, checked
  // again on its thread (a request may have begun meanwhile); false when
  // there is none. Called with mu_ held.
  bool evictOldestWaiting() {
    for (auto& [seq, entry] : conns_) {
      auto c = entry.conn.lock();
      if (!c || entry.evicted || !c->between_requests.load(std::memory_order_relaxed)) continue;
      entry.evicted = true;
      ++evicting_;
      noteLimitReached();
      asio::post(c->stream.get_executor(), [this, c, seq = seq] {
        if (c->between_requests.load(std::memory_order_relaxed)) {
          error_code ignored;
          c->stream.socket().close(ignored);
          return;
        }
        std::lock_guard lock(mu_);
        if (auto it = conns_.find(seq); it != conns_.end() && it->second.evicted) {
          it->second.evicted = false;
          --evicting_;
        }
      });
      return true;
    }
    return false;
  }

  // Answers a connection beyond the limit 503 when its send buffer takes it
  // at once, and closes it.
  static void refuse(Connection& c) {
    error_code ignored;
    // Over TLS the answer would need a handshake first: the connection only closes.
    if (!c.tls) {
      std::string bytes = Serialize(PlainError(503), false, true);
      c.stream.socket().send(asio::buffer(bytes), 0, ignored);
    }
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.socket().close(ignored);
  }

  // Logs that the connection limit was reached, at most once a minute.
  // Called with mu_ held.
  void noteLimitReached() {
    auto now = Clock::now();
    if (limit_logged_ && now - *limit_logged_ < std::chrono::minutes(1)) return;
    limit_logged_ = now;
    Log("receiver server: " + std::to_string(max_connections_) +
        " connections open (RECEIVER_MAX_CONNECTIONS): closing the oldest idle ones, or refusing new ones");
  }

  // Sends a last response, then closes: the sending side first, and the rest
  // of what the client still sends is read and dropped for a short while, so
  // that the response is not lost to a reset. Without linger the connection
  // closes at once, for a client that reading from would cost too much.
  awaitable<void> finalResponse(Connection& c, const Response& w, bool head_only, bool linger = true) {
    std::string bytes = Serialize(w, head_only, true);
    c.stream.expires_after(timeouts_.write);
    auto [ec, n] = co_await writeAll(c, asio::buffer(bytes));
    if (!ec && linger) co_await lingerClose(c);
    c.stream.close();
  }

  static awaitable<void> lingerClose(Connection& c) {
    co_await sendCloseNotify(c);
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(kLingerTime);
    char scratch[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kAsTuple);
      if (ec) break;
    }
  }

  // Ends TLS on the connection, if it speaks it: sends close_notify and waits
  // a short while for the client's.
  static awaitable<void> sendCloseNotify(Connection& c) {
    if (!c.tls) co_return;
    c.stream.expires_after(kLingerTime);
    co_await c.tls->async_shutdown(kAsTuple);
  }

  // Starts watching for the client's going away while an operation runs:
  // its end of stream or a reset cancels ctx. Pipelined bytes of a next
  // request are left alone. End the watch with endWatch.
  static std::shared_ptr<PeerWatch> startWatch(std::shared_ptr<Connection> c, Context ctx) {
    auto w = std::make_shared<PeerWatch>(c->stream.get_executor());
    asio::co_spawn(c->stream.get_executor(), c->tls ? watchTlsPeer(c, std::move(ctx), w) : watchPeer(c, std::move(ctx), w),
                   asio::detached);
    return w;
  }

  // Ends a watch; once it returns, the connection can be read again.
  static awaitable<void> endWatch(Connection& c, PeerWatch& w) {
    w.watching = false;
    if (w.ended) co_return;
    error_code ignored;
    c.stream.socket().cancel(ignored);
    // A TLS watcher reads through the stream: wait until its read has ended.
    if (c.tls) co_await w.ended_signal.async_wait(kAsTuple);
  }

  // Plain connections: the socket's readiness, then a peek.
  static awaitable<void> watchPeer(std::shared_ptr<Connection> c, Context ctx, std::shared_ptr<PeerWatch> w) {
    for (;;) {
      auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kAsTuple);
      if (!w->watching || ec) break;
      // Readiness may be stale (the bytes that raised it were already read):
      // peek without blocking and wait again when there is nothing yet.
      char b;
      error_code pec;
      c->stream.socket().receive(asio::buffer(&b, 1), tcp::socket::message_peek, pec);
      if (pec == asio::error::would_block || pec == asio::error::try_again) continue;
      if (pec) ctx.Cancel();  // end of stream or a reset: the client is gone
      break;
    }
    w->end();
  }

  // TLS connections: the records hide an end of stream behind close_notify,
  // so the watcher reads through TLS. What it reads is the start of a next
  // request and stays in the buffer.
  static awaitable<void> watchTlsPeer(std::shared_ptr<Connection> c, Context ctx, std::shared_ptr<PeerWatch> w) {
    if (w->watching && makeRoom(*c)) {
      // No time-out of a request's own may cut the connection under the watch.
      c->stream.expires_never();
      auto [ec, n] = co_await c->tls->async_read_some(c->buffer.prepare(kReadChunk), kAsTuple);
      c->buffer.commit(n);
      if (ec && ec != asio::error::operation_aborted && w->watching) ctx.Cancel();
    }
    w->end();
  }

  // Serves the requests of one connection, one after another, until it closes.
  awaitable<void> serveConn(std::shared_ptr<Connection> c) {
    auto read_start = Clock::now();
    // Counted on its I/O thread while it is served (a thread alone with one
    // connection may spin before it sleeps).
    struct Counted {
      Counted() { ++ThreadConnections(); }
      ~Counted() { --ThreadConnections(); }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;
    } counted;
    // Only the peer watcher reads synchronously (a peek), and it must never block.
    error_code nb;
    c->stream.socket().non_blocking(true, nb);
    if (c->tls) {
      // The handshake counts toward the first request's header time-out.
      c->stream.expires_at(read_start + timeouts_.header);
      auto [ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, kAsTuple);
      if (ec) {
        // Not TLS (plain HTTP, say), a client that gave up, or the time-out:
        // close without a reset, whatever the client still sends.
        c->tls.reset();
        co_await lingerClose(*c);
        c->stream.close();
        co_return;
      }
    }
    Next next = Next::kGoOn;
    for (bool first = true; next == Next::kGoOn; first = false) {
      if (!co_await awaitRequest(*c, first, read_start)) break;
      next = co_await serveRequest(c, read_start);
    }
    if (next == Next::kClosed) co_return;
    co_await sendCloseNotify(*c);
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.close();
  }

  // Waits, as an idle connection, until the first bytes of a request are in
  // the buffer; read_start becomes the time they came (the connection's start
  // for its first request). False when the connection is to close instead.
  awaitable<bool> awaitRequest(Connection& c, bool first, Clock::time_point& read_start) {
    c.between_requests.store(true, std::memory_order_relaxed);
    if (c.buffer.size() == 0) {
      c.idle = true;
      if (closing_ || !makeRoom(c)) co_return false;
      // A connection's first read takes no more than an ordinary head needs:
      // a larger one reads on in turns of the slow lane.
      auto [ec, n] = co_await readWhenReady(c, asio::buffer(c.buffer.prepare(kReadChunk), first ? kFirstRead : kReadChunk),
                                            first ? read_start + timeouts_.header : Clock::now() + timeouts_.idle);
      if (ec) co_return false;
      c.buffer.commit(n);
      if (!first) read_start = Clock::now();
    } else if (!first) {
      read_start = Clock::now();
    }
    c.idle = false;
    co_return true;
  }

  // One request: its head, routing, its body when the operation reads it,
  // the operation, and the response.
  awaitable<Next> serveRequest(std::shared_ptr<Connection> c, Clock::time_point read_start) {
    RequestParser p(kMaxBodyBytes);
    Request req;
    Clock::time_point header_end;
    if (Next n = co_await readHead(*c, p, read_start, req, header_end); n != Next::kGoOn) co_return n;
    bool head_only = req.method == "HEAD";
    bool keep_alive = p.keep_alive();
    Dispatch d = handler_->Route(req);
    bool body_unread = !p.is_done();
    Response w;
    if (d.response) {
      w = std::move(*d.response);
    } else {
      if (body_unread && d.reads_body) {
        if (auto refusal = co_await readBody(*c, p, req, read_start, header_end)) {
          ProcessMetrics().ObserveRequest(req.path, refusal->status, Clock::now() - header_end);
          co_await finalResponse(*c, *refusal, head_only);
          co_return Next::kClosed;
        }
        body_unread = !p.is_done();
      }
      w = co_await runOperation(c, d, req, header_end, body_unread);
    }
    ProcessMetrics().ObserveRequest(req.path, w.status, Clock::now() - header_end);
    if (w.stream) {
      co_return co_await writeStream(c, w, head_only, keep_alive && !w.close && !body_unread, p.version >= 11);
    }
    if (w.close || body_unread) {
      co_await finalResponse(*c, w, head_only);
      co_return Next::kClosed;
    }
    co_return co_await writeResponse(*c, w, head_only, keep_alive, header_end);
  }

  // Reads the request line and headers into req. A block over the limit or
  // the buffer budget is answered 431, a malformed or folded one 400, and a
  // version or framing that cannot be served as FramingRefusal says; each of
  // them closes the connection.
  awaitable<Next> readHead(Connection& c, RequestParser& p, Clock::time_point read_start, Request& req,
                           Clock::time_point& header_end) {
    auto deadline = read_start + timeouts_.header;
    c.stream.expires_at(deadline);
    size_t header_bytes = 0;
    bool folded = false;
    error_code ec = co_await readHeader(c, p, deadline, header_bytes, folded);
    shrinkBuffer(c);
    // Over the shared budget, the rest of the block is not read at all.
    if (ec == http::error::buffer_overflow) {
      co_await finalResponse(c, PlainError(431), false, false);
      co_return Next::kClosed;
    }
    if (ec == http::error::header_limit || (!ec && header_bytes > kMaxHeaderBytes)) {
      co_await finalResponse(c, PlainError(431), false);
      co_return Next::kClosed;
    }
    if (ec == http::error::bad_version && NewerMajorVersion(bufferText(c))) {
      co_await finalResponse(c, PlainError(505), false);
      co_return Next::kClosed;
    }
    if (ec) {
      if (isMalformedHeader(ec)) co_await finalResponse(c, PlainError(400), false);
      co_return Next::kClose;
    }
    if (int status = folded ? 400 : FramingRefusal(p.version, p.fields)) {
      co_await finalResponse(c, PlainError(status), false);
      co_return Next::kClosed;
    }
    header_end = Clock::now();
    c.between_requests.store(false, std::memory_order_relaxed);
    req.method = p.method;
    req.target = p.target;
    req.remote_addr = c.remote_addr;
    req.headers = std::move(p.fields);
    if (!SplitTarget(req.target, req)) {
      co_await finalResponse(c, PlainError(400), false);
      co_return Next::kClosed;
    }
    co_return Next::kGoOn;
  }

  // Feeds the parser from the connection until the request line and headers
  // are complete; empty lines before the request line are skipped.
  // header_bytes counts the block, folded tells whether it folds a line;
  // buffer_overflow when the buffer budget cannot hold more of it. A head
  // past kFirstRead reads on in turns of the slow lane; timeout when the
  // deadline passes while it waits for one.
  awaitable<error_code> readHeader(Connection& c, RequestParser& p, Clock::time_point deadline, size_t& header_bytes,
                                   bool& folded) {
    for (;;) {
      if (!p.got_some()) c.buffer.consume(LeadingEmptyLines(bufferText(c)));
      std::string_view pending = bufferText(c);
      // A lone CR before any request line waits for its LF.
      if (!pending.empty() && !(pending == "\r" && !p.got_some())) {
        error_code ec;
        size_t n = p.put(c.buffer.data(), ec);
        if (p.is_header_done()) folded = HasObsFold(pending.substr(0, n));
        c.buffer.consume(n);
        header_bytes += n;
        if (p.is_header_done()) co_return error_code();
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && n > 0) continue;
      }
      SlowLane::Turn turn;
      if (c.buffer.size() >= kFirstRead) {
        if (!co_await slow_lane_.Enter(c.stream.get_executor(), deadline)) co_return beast::error::timeout;
        turn = SlowLane::Turn(slow_lane_);
        // A slow sender waits for its next bytes without holding the turn.
        error_code ignored;
        if (c.stream.socket().available(ignored) == 0) turn = {};
      }
      if (!makeRoom(c)) co_return http::error::buffer_overflow;
      auto [ec, n] = co_await readSome(c, c.buffer.prepare(kReadChunk));
      turn = {};
      if (ec == asio::error::eof) {
        if (!p.got_some()) co_return http::error::end_of_stream;
        p.put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
      c.buffer.commit(n);
    }
  }

  // Feeds the parser from the connection until the body is complete or the
  // read fails (ec); the status that refuses the body's chunk framing or
  // trailers, or 0.
  static awaitable<int> readBodyBytes(Connection& c, RequestParser& p, error_code& ec) {
    p.eager(true);
    for (;;) {
      if (c.buffer.size() > 0) {
        size_t n = p.put(c.buffer.data(), ec);
        c.buffer.consume(n);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec || p.is_done()) {
          co_return 0;
        } else if (n > 0) {
          continue;
        }
        // What the parser left is an unfinished chunk line or trailer section.
        if (p.chunked()) {
          if (int status = PendingChunkRefusal(bufferText(c))) co_return status;
        }
      }
      if (!makeRoom(c)) co_return 431;
      auto [read_ec, n] = co_await readSome(c, c.buffer.prepare(kReadChunk));
      if (read_ec == asio::error::eof) {
        p.put_eof(ec);
        co_return 0;
      }
      if (read_ec) {
        ec = read_ec;
        co_return 0;
      }
      c.buffer.commit(n);
    }
  }

  // Reads the body into req, or marks it too large without reading when its
  // announced length (or that of a chunk) is over the limit; answers
  // "Expect: 100-continue" first. The answer that refuses the body instead
  // when its chunk lines or trailers break their limits.
  awaitable<std::optional<Response>> readBody(Connection& c, RequestParser& p, Request& req,
                                              Clock::time_point read_start, Clock::time_point header_end) {
    auto length = p.content_length();
    if (length && *length > kMaxBodyBytes) {
      req.body_too_large = true;
      co_return std::nullopt;
    }
    if (auto expect = FieldValue(req.headers, "Expect"); expect && beast::iequals(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.stream.expires_at(header_end + timeouts_.write);
      co_await writeAll(c, asio::buffer(kContinue));
    }
    c.stream.expires_at(read_start + timeouts_.read);
    error_code ec;
    int refusal = co_await readBodyBytes(c, p, ec);
    shrinkBuffer(c);
    if (refusal || p.chunk_line_overflow) co_return PlainError(refusal ? refusal : 400);
    if (p.body_overflow) {
      req.body_too_large = true;
    } else if (ec) {
      req.body_error = Error(ErrorKind::kIo, ec == beast::error::timeout ? "i/o timeout" : ec.message());
    } else {
      req.body = std::move(p.body);
    }
    co_return std::nullopt;
  }

  // Runs the operation on a worker thread under a context that ends at the
  // write deadline. The admin APIs' reads run on threads of their own, so
  // that however many dashboards ask at once, the webhook never waits for a
  // thread behind them; past kMaxAdminReads running or waiting at once, a
  // read is answered 503 with Retry-After at once. Requests for the same
  // statistics at the same time share one computation. A read (d.abandon_on_hangup) is also cancelled when its
  // client's end of stream or a reset arrives meanwhile, watched only when
  // nothing of a next request is waiting: a half-closed GET cannot be told
  // from a closed browser tab, and dropping its statements frees the
  // database. A write is never cancelled by its client: one that only
  // half-closed still reads its answer, and a stored event is answered 204.
  awaitable<Response> runOperation(std::shared_ptr<Connection> c, const Dispatch& d, Request& req,
                                   Clock::time_point header_end, bool body_unread) {
    req.ctx = Context::Background().WithDeadline(header_end + timeouts_.write).WithCancel();
    std::shared_ptr<PeerWatch> watch;
    if (d.abandon_on_hangup && c->buffer.size() == 0 && !body_unread) watch = startWatch(c, req.ctx);
    Op op = d.op;
    const Handler* h = handler_.get();
    auto run = [&] {
      Response out;
      h->Run(op, out, req);
      return out;
    };
    Response w;
    if (!d.admin_read && h->RunNow(op, w, req)) {
      // Answered on this thread: the store took the event at once.
    } else if (!d.admin_read) {
      w = co_await CallOn(workers_.get_executor(), run);
    } else if (admin_reads_.fetch_add(1, std::memory_order_relaxed) >= kMaxAdminReads) {
      admin_reads_.fetch_sub(1, std::memory_order_relaxed);
      w.Set("Retry-After", "1");
      writeError(w, 503, "too many admin requests at once");
    } else if (!d.shared_key.empty()) {
      auto own = std::make_shared<Request>(req);
      auto compute = [h, op, own](const Context& ctx) {
        own->ctx = ctx;
        Response out;
        h->Run(op, out, *own);
        return out;
      };
      w = co_await shared_reads_.Get(co_await asio::this_coro::executor, d.shared_key, compute, req.ctx);
      admin_reads_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      w = co_await CallOn(readers_.get_executor(), run);
      admin_reads_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (watch) co_await endWatch(*c, *watch);
    co_return w;
  }

  // Writes a response the connection survives unless the request or the
  // shutdown asks to close it.
  awaitable<Next> writeResponse(Connection& c, const Response& w, bool head_only, bool keep_alive,
                                Clock::time_point header_end) {
    bool closing = !keep_alive || closing_;
    c.stream.expires_at(header_end + timeouts_.write);
    std::string_view body = SentBody(w, head_only);
    error_code ec;
    if (c.tls || body.size() < kGatheredBody) {
      std::string bytes = Serialize(w, head_only, closing);
      std::tie(ec, std::ignore) = co_await writeAll(c, asio::buffer(bytes));
    } else {
      // The head and the body go out together, the body from where it is.
      std::string head = SerializeHead(w, closing);
      const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body)};
      std::tie(ec, std::ignore) = co_await writeAll(c, both);
    }
    co_return ec || closing ? Next::kClose : Next::kGoOn;
  }

  // Writes a streamed response: the head, the first piece, then each next
  // piece as the stream gives it on a worker thread, each write and each piece
  // under the write timeout of its own. A client of HTTP/1.0 gets the body
  // unframed and the connection closes at its end. The response ends
  // unfinished, the connection closed, when the stream fails, the client goes
  // away (its end of stream or a reset cancels the piece being made) or the
  // server shuts down.
  awaitable<Next> writeStream(std::shared_ptr<Connection> c, Response& w, bool head_only, bool keep_alive,
                              bool chunked) {
    bool closing = !keep_alive || closing_ || !chunked;
    std::string bytes = SerializeStreamHead(w, closing, chunked);
    if (head_only) {
      c->stream.expires_after(timeouts_.write);
      auto [ec, n] = co_await writeAll(*c, asio::buffer(bytes));
      co_return ec || closing ? Next::kClose : Next::kGoOn;
    }
    Context ctx = Context::Background().WithCancel();
    std::shared_ptr<PeerWatch> watch;
    if (c->buffer.size() == 0) watch = startWatch(c, ctx);
    std::string piece = std::move(w.body);
    bool more = true;
    bool finished = false;
    for (;;) {
      if (!piece.empty()) bytes += chunked ? ChunkFrame(piece) : piece;
      if (!more && chunked) bytes += ChunkFrame({});
      c->stream.expires_after(timeouts_.write);
      auto [ec, n] = co_await writeAll(*c, asio::buffer(bytes));
      if (ec) break;
      if (!more) {
        finished = true;
        break;
      }
      if (closing_ || ctx.Done()) break;
      bytes.clear();
      piece.clear();
      const Context piece_ctx = ctx.WithTimeout(timeouts_.write);
      Result<bool> next = false;
      co_await CallOn(readers_.get_executor(), [&] { next = w.stream(piece_ctx, piece); });
      if (!next) break;
      more = *next;
    }
    if (watch) co_await endWatch(*c, *watch);
    if (!finished) {
      c->stream.close();
      co_return Next::kClosed;
    }
    co_return closing ? Next::kClose : Next::kGoOn;
  }

  // A registered connection; evicted while its close is on the way.
  struct ConnEntry {
    std::weak_ptr<Connection> conn;
    bool evicted = false;
  };

  // The certificate and key when serving HTTPS; they outlive every connection.
  const std::shared_ptr<TlsCredentials> tls_;
  const Clock::duration tls_check_;
  const IdleSpin spin_;
  BufferBudget budget_;  // outlives every connection, which the I/O context may hold
  // Outlives the I/O context too: the connections it destroys give their turns back.
  SlowLane slow_lane_{kSlowLaneTurns};
  const size_t max_connections_;
  // One I/O context per I/O thread; each connection lives on one of them
  // (nextContext), so that its steps never need a strand nor wake another
  // thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  // The deadlines of the connections waiting on each context, by the same
  // index. Destroyed before the contexts, whose timers they hold; the
  // connections' waits they leave unlinked.
  std::vector<std::unique_ptr<WaitDeadlines>> deadlines_;
  // The connections each context serves, by the same index: counted in on
  // the listener's thread, out on the context's.
  std::vector<std::atomic<size_t>> open_;
  size_t next_context_ = 0;  // TLS connections' turn; touched on the listener's thread only
  // The listener has a thread of its own: under a flood of connections,
  // taking the next one from the kernel's queue never waits behind the work
  // of those already taken.
  asio::io_context accept_ioc_{1};
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  asio::thread_pool workers_;  // the webhook, readiness
  asio::thread_pool readers_;  // the admin APIs, and the pieces of exports and backups
  SharedReads shared_reads_{readers_.get_executor()};
  std::atomic<size_t> admin_reads_{0};  // admin reads running or waiting for a reader
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<const Handler> handler_;
  Timeouts timeouts_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards conns_, evicting_, next_seq_, limit_logged_ and accepting_
  std::condition_variable drained_;  // signalled when a connection or the accept loop ends
  std::map<uint64_t, ConnEntry> conns_;  // by order of acceptance, the oldest first
  size_t evicting_ = 0;                   // entries of conns_ marked evicted
  uint64_t next_seq_ = 0;
  std::optional<Clock::time_point> limit_logged_;
  bool accepting_ = false;
};

Server::Server(std::string addr, store::Store* store) : addr_(std::move(addr)), store_(store) {}

Server::~Server() = default;

void Server::SetVersion(std::string_view text) {
  if (!text.empty()) version_ = text;
}

void Server::SetIngestToken(std::string_view token) { token_ = token; }

void Server::SetAdminAuth(std::string_view user, std::string_view password) {
  admin_user_ = user;
  admin_pass_ = password;
}

Result<void> Server::Start() {
  if (admin_pass_.empty()) {
    return Error(ErrorKind::kInvalidArgument,
                 "admin password not set (RECEIVER_ADMIN_PASSWORD): refusing to expose /admin unprotected");
  }
  srv_ = std::make_unique<HttpServer>(newHandler(store_, version_, token_, admin_user_, admin_pass_, metrics_token_),
                                      timeouts_, buffer_budget_, max_connections_, tls_, tls_check_, idle_spin_);
  auto bound = srv_->Listen(addr_);
  if (!bound) return Wrap(bound.error(), "listen " + addr_);
  addr_ = *bound;
  srv_->Serve();
  return {};
}

void Server::ReloadTls() {
  if (srv_) srv_->ReloadTls();
}

Result<void> Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  if (!srv_) return {};
  return srv_->Shutdown(timeout);
}

}  // namespace tarnwick::server
