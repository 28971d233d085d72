#include "internal/receiver/db/mysql_pool.hpp"

#include "internal/receiver/db/mysql_conn.hpp"

#include <mysqld_error.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often running statements are checked for an ended context.
constexpr auto kWatchInterval = 20ms;
// How long a killed statement may take to return before its socket is cut.
constexpr auto kKillGrace = 2s;
// The connect, read and write timeouts of the connection that sends KILLs.
constexpr auto kKillTimeout = 2s;
// After a KILL could not be sent, sockets are cut without trying again for a while.
constexpr auto kKillBackoff = 5s;

// Wakes a thread blocked on the socket; the connection fails and is dropped.
void cutSocket(my_socket s) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
#else
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
#endif
}

class mysqlPool final : public Pool {
 public:
  explicit mysqlPool(MySQLConfig cfg) : cfg_(std::move(cfg)), kill_cfg_(cfg_) {
    kill_cfg_.Timeout = kill_cfg_.Timeout.count() > 0 ? std::min<std::chrono::nanoseconds>(kill_cfg_.Timeout, kKillTimeout)
                                                      : kKillTimeout;
    kill_cfg_.ReadTimeout = kill_cfg_.WriteTimeout = kKillTimeout;
    kill_cfg_.DBName.clear();  // KILL needs no database, and one may have been dropped
  }
  ~mysqlPool() override { (void)Close(); }

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    return run(ctx, [&](MySQLConn& c) { return c.Exec(ctx, sql, args); });
  }

  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                     const RowFunc& on_row) override {
    return run(ctx, [&](MySQLConn& c) { return c.Query(ctx, sql, args, on_row); });
  }

  Result<void> Close() override {
    std::thread watchdog;
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      // The watchdog keeps cancelling statements while they finish.
      changed_.wait(lk, [&] { return busy_ == 0; });
      stop_ = true;
      wake_.notify_all();
      watchdog = std::move(watchdog_);
    }
    if (watchdog.joinable()) watchdog.join();
    kill_conn_.reset();
    std::vector<std::unique_ptr<MySQLConn>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    return {};
  }

 private:
  // A statement in progress, as the watchdog sees it.
  enum class callState { kRunning, kKilling, kKilled, kCut };
  struct call {
    Context ctx;
    unsigned long thread_id;
    my_socket socket;
    callState state = callState::kRunning;
    Clock::time_point killed_at{};
  };

  template <class F>
  Result<void> run(const Context& ctx, F&& f) {
    if (auto e = ctx.Err()) return *e;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ClosedError();
      ++busy_;
    }
    Result<void> r = runOnConn(ctx, f);
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    changed_.notify_all();
    return r;
  }

  template <class F>
  Result<void> runOnConn(const Context& ctx, F& f) {
    auto conn = acquire(ctx);
    if (!conn) return conn.error();
    if (auto e = ctx.Err()) {
      release(std::move(*conn));
      return *e;
    }
    call c{ctx, (*conn)->ThreadID(), (*conn)->Socket()};
    {
      std::lock_guard lk(mu_);
      calls_.push_back(&c);
      if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    }
    wake_.notify_one();

    Result<void> r = f(**conn);

    bool killed;
    {
      std::unique_lock lk(mu_);
      // A KILL in flight must land before the connection runs anything else.
      changed_.wait(lk, [&] { return c.state != callState::kKilling; });
      calls_.remove(&c);
      killed = c.state != callState::kRunning;
    }
    if (killed) {
      // The statement was stopped for the context; the connection stays
      // only if it still answers.
      (*conn)->Ping();
      r = *ctx.Err();
    }
    release(std::move(*conn));
    return r;
  }

  // The most recently used idle connection that is still alive, or a new one.
  Result<std::unique_ptr<MySQLConn>> acquire(const Context& ctx) {
    for (;;) {
      std::unique_ptr<MySQLConn> c;
      {
        std::lock_guard lk(mu_);
        if (idle_.empty()) break;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      if (!cfg_.CheckConnLiveness || c->LooksAlive()) return c;
    }
    return MySQLConn::Open(cfg_, ctx);
  }

  // Keeps a usable connection for reuse; closes any other.
  void release(std::unique_ptr<MySQLConn> c) {
    if (!c->Usable()) return;
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(c));
  }

  // Sends KILL QUERY for a server thread over a connection of its own with
  // short timeouts, so that a hung server cannot hold up the watchdog; false
  // when it could not be sent. Called by the watchdog only.
  bool killQuery(unsigned long thread_id) {
    if (Clock::now() - kill_failed_at_ < kKillBackoff) return false;
    if (kill_conn_ && !kill_conn_->LooksAlive()) kill_conn_.reset();
    if (!kill_conn_) {
      auto conn = MySQLConn::Open(kill_cfg_, Context::Background());
      if (!conn) {
        kill_failed_at_ = Clock::now();
        return false;
      }
      kill_conn_ = std::move(*conn);
    }
    auto r = kill_conn_->Run("KILL QUERY " + std::to_string(thread_id));
    if (!kill_conn_->Usable()) {
      kill_conn_.reset();
      kill_failed_at_ = Clock::now();
    }
    // No such thread: the connection is gone and its call fails on its own.
    return r || r.error().code() == ER_NO_SUCH_THREAD;
  }

  // The watchdog: kills statements whose context has ended, and cuts the
  // socket of those that do not return after the kill.
  void watch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto now = Clock::now();
      call* target = nullptr;
      for (call* c : calls_) {
        if (c->state == callState::kRunning && c->ctx.Done()) {
          target = c;
          break;
        }
        if (c->state == callState::kKilled && now - c->killed_at > kKillGrace) {
          cutSocket(c->socket);
          c->state = callState::kCut;
        }
      }
      if (target != nullptr) {
        target->state = callState::kKilling;
        unsigned long id = target->thread_id;
        lk.unlock();
        bool sent = killQuery(id);
        lk.lock();
        if (sent) {
          target->state = callState::kKilled;
          target->killed_at = Clock::now();
        } else {
          cutSocket(target->socket);
          target->state = callState::kCut;
        }
        changed_.notify_all();
        continue;
      }
      if (calls_.empty()) {
        wake_.wait(lk);
      } else {
        wake_.wait_for(lk, kWatchInterval);
      }
    }
  }

  const MySQLConfig cfg_;
  MySQLConfig kill_cfg_;
  // Owned by the watchdog while it runs.
  std::unique_ptr<MySQLConn> kill_conn_;
  Clock::time_point kill_failed_at_{};
  std::mutex mu_;
  std::condition_variable changed_;  // busy_ or a call's state changed
  std::condition_variable wake_;     // a call started or the pool stops
  std::vector<std::unique_ptr<MySQLConn>> idle_;
  std::list<call*> calls_;
  int busy_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace

Result<std::unique_ptr<Pool>> OpenMySQLPool(const MySQLConfig& cfg) {
  if (auto r = CheckMySQLAddress(cfg); !r) return r.error();
  InitMySQLLibrary();
  return std::unique_ptr<Pool>(new mysqlPool(cfg));
}

}  // namespace tarnwick::db
