#include "internal/receiver/db/mysql_pool.hpp"

#include "internal/receiver/db/mysql_conn.hpp"

#include <mysqld_error.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a killed statement may take to return before its socket is cut.
constexpr auto kKillGrace = 2s;
// The connect, read and write timeouts of the connection that sends KILLs.
constexpr auto kKillTimeout = 2s;
// ER_LOCK_DEADLOCK, and how often a statement that meets it is tried in all.
constexpr int kDeadlock = 1213;
constexpr int kDeadlockAttempts = 5;
// After a KILL could not be sent, sockets are cut without trying again for a while.
constexpr auto kKillBackoff = 5s;

class MySQLPool final : public Pool {
 public:
  explicit MySQLPool(MySQLConfig cfg) : cfg_(std::move(cfg)), kill_cfg_(cfg_) {
    kill_cfg_.Timeout = kill_cfg_.Timeout.count() > 0 ? std::min<std::chrono::nanoseconds>(kill_cfg_.Timeout, kKillTimeout)
                                                      : kKillTimeout;
    kill_cfg_.ReadTimeout = kill_cfg_.WriteTimeout = kKillTimeout;
    kill_cfg_.DBName.clear();  // KILL needs no database, and one may have been dropped
  }
  ~MySQLPool() override { (void)Close(); }

  Result<void> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    // A statement chosen as a deadlock's victim was rolled back whole; each
    // pooled statement is a transaction of its own, so it runs again.
    for (int attempt = 1;; ++attempt) {
      auto r = run(ctx, [&](MySQLConn& c) { return c.Exec(ctx, sql, args); });
      if (r || r.error().code() != kDeadlock || attempt == kDeadlockAttempts) return r;
    }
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
  enum class CallState { kRunning, kKilling, kKilled, kCut };
  struct Call {
    Context ctx;
    MySQLConn* conn;
    CallState state = CallState::kRunning;
    Clock::time_point killed_at{};
  };

  // A connection handed to one call. When the lease goes the connection is
  // kept for reuse, unless an error showed it dead or the call ended by an
  // exception (which may leave a result half read): then it is closed.
  class MySQLLease {
   public:
    MySQLLease(MySQLPool* pool, std::unique_ptr<MySQLConn> conn)
        : pool_(pool), conn_(std::move(conn)), exceptions_(std::uncaught_exceptions()) {}
    MySQLLease(const MySQLLease&) = delete;
    MySQLLease& operator=(const MySQLLease&) = delete;
    ~MySQLLease() {
      if (std::uncaught_exceptions() > exceptions_) return;
      pool_->release(std::move(conn_));
    }

    MySQLConn& operator*() const { return *conn_; }
    MySQLConn* operator->() const { return conn_.get(); }

   private:
    MySQLPool* pool_;
    std::unique_ptr<MySQLConn> conn_;
    int exceptions_;  // in flight when the lease began
  };

  // Counts a call as running from its start to its end, so that Close waits for it.
  class BusyGuard {
   public:
    explicit BusyGuard(MySQLPool& pool) : pool_(pool) {}
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() {
      {
        std::lock_guard lk(pool_.mu_);
        --pool_.busy_;
      }
      pool_.changed_.notify_all();
    }

   private:
    MySQLPool& pool_;
  };

  // Shows a running statement to the watchdog, and wakes it when the
  // statement's context is cancelled, until the statement ends.
  class Watch {
   public:
    Watch(MySQLPool& pool, const Context& ctx, MySQLConn& conn) : pool_(pool) {
      bool wake;
      {
        std::lock_guard lk(pool_.mu_);
        if (!pool_.watchdog_.joinable()) pool_.watchdog_ = std::thread([p = &pool_] { p->watch(); });
        call_ = pool_.calls_.insert(pool_.calls_.end(), Call{ctx, &conn});
        // Only a deadline before the watchdog's next look needs it sooner:
        // waking it for every statement cost a thread switch each, and its
        // look at all the calls held mu_ against the next statements.
        auto deadline = ctx.Deadline();
        wake = deadline && *deadline < pool_.watch_until_;
      }
      if (wake) pool_.wake_.notify_one();
      // Registered outside mu_: it runs at once when ctx is already cancelled.
      on_cancel_.emplace(ctx.StopToken(), WakeWatchdog{&pool_});
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { (void)End(); }

    // Takes the statement off the watch once no KILL for it is in flight;
    // true when it was killed or its socket cut. Only the first call counts.
    bool End() {
      if (ended_) return false;
      ended_ = true;
      on_cancel_.reset();  // outside mu_: a running callback takes it
      std::unique_lock lk(pool_.mu_);
      // A KILL in flight must land before the connection runs anything else.
      pool_.changed_.wait(lk, [&] { return call_->state != CallState::kKilling; });
      bool killed = call_->state != CallState::kRunning;
      pool_.calls_.erase(call_);
      return killed;
    }

   private:
    struct WakeWatchdog {
      MySQLPool* pool;
      void operator()() noexcept {
        std::lock_guard lk(pool->mu_);
        pool->wake_.notify_one();
      }
    };

    MySQLPool& pool_;
    std::list<Call>::iterator call_;
    std::optional<std::stop_callback<WakeWatchdog>> on_cancel_;
    bool ended_ = false;
  };

  template <class F>
  Result<void> run(const Context& ctx, F&& f) {
    if (auto e = ctx.Err()) return *e;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ClosedError();
      ++busy_;
    }
    BusyGuard busy(*this);
    return runOnConn(ctx, f);
  }

  template <class F>
  Result<void> runOnConn(const Context& ctx, F& f) {
    auto acquired = acquire(ctx);
    if (!acquired) return acquired.error();
    MySQLLease conn(this, std::move(*acquired));
    if (auto e = ctx.Err()) return *e;
    // Declared after the lease: the watch ends before the connection goes back.
    Watch watch(*this, ctx, *conn);
    Result<void> r = f(*conn);
    if (watch.End()) {
      // The connection stays only if it still answers after the KILL.
      conn->Ping();
      // A statement that failed was stopped for the context; one that
      // succeeded (and committed) had finished before the KILL landed.
      if (!r) r = *ctx.Err();
    }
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

  // Kills c's statement, or cuts its socket when no KILL can be sent. Called
  // by the watchdog under mu_ (held by lk), which it lets go meanwhile.
  void kill(Call& c, std::unique_lock<std::mutex>& lk) {
    c.state = CallState::kKilling;
    unsigned long id = c.conn->ThreadID();
    lk.unlock();
    bool sent = killQuery(id);
    lk.lock();
    if (sent) {
      c.state = CallState::kKilled;
      c.killed_at = Clock::now();
    } else {
      c.conn->ShutdownSocket();
      c.state = CallState::kCut;
    }
    changed_.notify_all();
  }

  // The watchdog: kills statements whose context has ended, and cuts the
  // socket of those that do not return after the kill. It sleeps until the
  // next deadline or kill grace runs out, a statement starts, or a context
  // is cancelled.
  void watch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto now = Clock::now();
      Call* target = nullptr;
      std::optional<Clock::time_point> next;
      auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
      for (Call& c : calls_) {
        if (c.state == CallState::kRunning && c.ctx.Done()) {
          target = &c;
          break;
        }
        if (c.state == CallState::kKilled && now - c.killed_at > kKillGrace) {
          c.conn->ShutdownSocket();
          c.state = CallState::kCut;
        }
        if (c.state == CallState::kRunning) {
          if (auto d = c.ctx.Deadline()) consider(*d);
        }
        if (c.state == CallState::kKilled) consider(c.killed_at + kKillGrace + 1ms);
      }
      if (target != nullptr) {
        kill(*target, lk);
        continue;
      }
      watch_until_ = next.value_or(Clock::time_point::max());
      if (next) {
        wake_.wait_until(lk, *next);
      } else {
        wake_.wait(lk);
      }
      watch_until_ = Clock::time_point::min();
    }
  }

  const MySQLConfig cfg_;
  MySQLConfig kill_cfg_;
  // Owned by the watchdog while it runs.
  std::unique_ptr<MySQLConn> kill_conn_;
  Clock::time_point kill_failed_at_{};
  std::mutex mu_;
  std::condition_variable changed_;  // busy_ or a call's state changed
  std::condition_variable wake_;     // a call is due sooner or was cancelled, or the pool stops
  std::vector<std::unique_ptr<MySQLConn>> idle_;
  std::list<Call> calls_;
  // When the waiting watchdog looks at the calls again; min() while it is
  // looking (a call added meanwhile is seen before it waits).
  Clock::time_point watch_until_ = Clock::time_point::min();
  int busy_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace

Result<std::unique_ptr<Pool>> OpenMySQLPool(const MySQLConfig& cfg) {
  if (auto r = CheckMySQLAddress(cfg); !r) return r.error();
  InitMySQLLibrary();
  return std::unique_ptr<Pool>(new MySQLPool(cfg));
}

}  // namespace tarnwick::db
