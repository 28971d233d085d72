// The ceiling of webhook ingest: the store's own start and complete upserts,
// alternating, each traversal with a unique id, in autocommit, in a tight loop
// straight through the database's C API, for a fixed time.
//
// Usage:
//   tarnwick-bench-upserts sqlite --path PATH [--seconds S] [--tag T] [--drop-index NAME]...
//   tarnwick-bench-upserts mysql --dsn DSN [--threads N] [--seconds S] [--tag T]
//
// PATH is a configured SQLite path as the service takes it (options such as
// ?_pragma=journal_mode(WAL) apply the same way); DSN a data source name of an
// existing database. The schema is created by the store first; each
// --drop-index then removes one of its indexes, to weigh what that index costs
// the upserts. Prints one line:
//   events=N seconds=S eps=E p50_ms=P p99_ms=Q rows=R

#include "bench/common.hpp"
#include "internal/receiver/db/mysql_dsn.hpp"
#include "internal/receiver/store/store.hpp"

#include <mysql.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;

// Settings for both engines in one place. The SQLite run reads path and drop_indexes, the MySQL
// run reads dsn and threads, and seconds and tag serve both.
struct Options {
  std::string engine;
  std::string path;
  std::string dsn;
  int threads = 1;
  double seconds = 5;
  std::string tag = "ceiling";
  std::vector<std::string> drop_indexes;
};

// The values of one event, laid out in the binding order of the store's upserts.
struct EventValues {
  // Both engines bind pointers into these members instead of handing over copies, so an
  // EventValues must stay alive and unchanged from binding until the statement has run.
  std::string id, domain, query_type = "A", client_ip, started_at, done_at, now, summary;
  int64_t all_roots = 0, duration_ms = 0, result_count = 0;

  // Traversal k of worker w; the same shape as the webhook load's bodies.
  void fill(const std::string& tag, int w, int64_t k) {
    // Tag, worker and k together make the id: tag "ceiling", worker 2 and k 7 give "ceiling-2-7".
    // Running again with the same tag on the same database produces the same ids, so new ids need
    // a new tag.
    id = tag + "-" + std::to_string(w) + "-" + std::to_string(k);
    // Domains repeat after 500 traversals: k = 3 and k = 503 both give host3.example.com.
    domain = "host" + std::to_string(k % 500) + ".example.com";
    client_ip = "10.9." + std::to_string(w % 256) + "." + std::to_string(k % 250);
    now = store::fmtTime(Time::Now());
    started_at = now;
    done_at = now;
    all_roots = k % 10 == 0 ? 1 : 0;
    duration_ms = 1 + k % 5000;
    result_count = k % 7;
    summary = "{\"queries\":12,\"servers\":4}";
  }
};

// One event is one upsert, so a full traversal counts as two events and leaves two latency
// samples.
struct Outcome {
  int64_t events = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// The rate divides by measured time: 1000 events in 5 seconds print eps=200.0. The rows value is
// the count of the whole table, including what earlier runs left there.
void report(Outcome& o, int64_t rows) {
  const double p50 = Percentile(o.latencies_ms, 0.5);
  const double p99 = Percentile(o.latencies_ms, 0.99);
  std::printf("events=%lld seconds=%.3f eps=%.1f p50_ms=%.3f p99_ms=%.3f rows=%lld\n",
              static_cast<long long>(o.events), o.seconds, static_cast<double>(o.events) / o.seconds, p50, p99,
              static_cast<long long>(rows));
}

// SQLite: one connection, as the service's pool has.
void runSQLite(const Options& o) {
  {
    // The upserts can only be prepared once their table exists, so the store is opened for its
    // schema and closed before the raw connection takes over.
    auto st = store::Store::OpenSQLite(o.path);
    if (!st) Die(st.error().message());
    (void)(*st)->Close();
  }
  const UpsertTexts sql = Upserts("sqlite");
  auto db = OpenSQLiteFile(o.path);
  for (const auto& name : o.drop_indexes) {
    // An identifier can't be a bound parameter in SQL, so the name is concatenated. Dropping comes
    // before the upserts are prepared, so they are compiled against the final set of indexes.
    auto drop = PrepareOrDie(db.get(), "DROP INDEX " + name);
    if (sqlite3_step(drop.get()) != SQLITE_DONE) Die("drop index " + name + ": " + sqlite3_errmsg(db.get()));
  }
  auto start = PrepareOrDie(db.get(), sql.start);
  auto complete = PrepareOrDie(db.get(), sql.complete);

  Outcome out;
  // Room for 1,048,576 samples up front keeps the vector from reallocating inside the timed loop
  // until that many have been taken.
  out.latencies_ms.reserve(1 << 20);
  EventValues v;
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Even n starts traversal n / 2 and the following odd n completes it from the values still held
  // in v: n = 6 starts traversal 3, n = 7 completes it.
  for (int64_t n = 0;; ++n) {
    const auto begin = Clock::now();
    // The deadline is checked only between upserts, so one already begun is finished and counted.
    // If the last one was a start, its traversal stays "running". The latency taken from begin
    // also covers filling and binding the values.
    if (begin >= deadline) break;
    if (n % 2 == 0) v.fill(o.tag, 0, n / 2);
    sqlite3_stmt* s = n % 2 == 0 ? start.get() : complete.get();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(s);
    auto text = [&](int at, const std::string& t) {
      // SQLITE_STATIC means SQLite keeps the pointer without copying, which holds because v
      // outlives the step and isn't modified between binding and stepping.
      sqlite3_bind_text(s, at, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    };
    if (n % 2 == 0) {
      text(1, v.id), text(2, v.domain), text(3, v.query_type);
      sqlite3_bind_int64(s, 4, v.all_roots);
      text(5, v.client_ip), text(6, v.started_at);
      sqlite3_bind_text(s, 7, "running", 7, SQLITE_STATIC);
      text(8, v.now), text(9, v.now);
    } else {
      // Only the completion times are refreshed; started_at keeps the value set when the traversal
      // was filled. This must precede the binding, which takes the strings' addresses.
      v.now = store::fmtTime(Time::Now());
      v.done_at = v.now;
      text(1, v.id), text(2, v.domain), text(3, v.query_type), text(4, v.client_ip);
      text(5, v.started_at), text(6, v.done_at);
      sqlite3_bind_int64(s, 7, v.duration_ms);
      sqlite3_bind_text(s, 8, "complete", 8, SQLITE_STATIC);
      sqlite3_bind_null(s, 9);
      sqlite3_bind_int64(s, 10, v.result_count);
      text(11, v.summary), text(12, v.now), text(13, v.now);
    }
    if (sqlite3_step(s) != SQLITE_DONE) Die(std::string("upsert: ") + sqlite3_errmsg(db.get()));
    out.latencies_ms.push_back(MillisSince(begin));
    ++out.events;
  }
  // Time actually spent, which can run slightly past the requested seconds because of the last
  // upsert.
  out.seconds = MillisSince(t0) / 1000;
  start.reset();
  complete.reset();

  auto count = PrepareOrDie(db.get(), "SELECT COUNT(*) FROM traversals");
  if (sqlite3_step(count.get()) != SQLITE_ROW) Die("count rows failed");
  report(out, sqlite3_column_int64(count.get(), 0));
}

struct MySQLCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct MySQLStmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MySQLPtr = std::unique_ptr<MYSQL, MySQLCloser>;
using MySQLStmtPtr = std::unique_ptr<MYSQL_STMT, MySQLStmtCloser>;

// Opens a connection from the network, address, user, password and database name in cfg, and ends
// the program on failure. A TCP address is split at its last colon: "db:3307" gives host "db" and
// port 3307.
MySQLPtr connectMySQL(const db::MySQLConfig& cfg) {
  MySQLPtr m(mysql_init(nullptr));
  if (!m) Die("mysql_init failed");
  std::string host = "127.0.0.1", socket;
  unsigned port = 3306;
  if (cfg.Net == "unix") {
    socket = cfg.Addr;
    host = "localhost";
  } else {
    size_t colon = cfg.Addr.rfind(':');
    host = cfg.Addr.substr(0, colon);
    port = static_cast<unsigned>(std::stoul(cfg.Addr.substr(colon + 1)));
  }
  if (!mysql_real_connect(m.get(), host.c_str(), cfg.User.c_str(), cfg.Passwd.c_str(), cfg.DBName.c_str(), port,
                          socket.empty() ? nullptr : socket.c_str(), 0)) {
    Die(std::string("mysql connect: ") + mysql_error(m.get()));
  }
  return m;
}

MySQLStmtPtr prepareMySQL(MYSQL* m, const std::string& sql) {
  MySQLStmtPtr s(mysql_stmt_init(m));
  if (!s || mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) {
    // When the statement handle couldn't be created there is none to ask for an error, so the
    // message comes from the connection.
    Die("mysql prepare: " + std::string(s ? mysql_stmt_error(s.get()) : mysql_error(m)));
  }
  return s;
}

// One MYSQL_BIND array under construction.
class Binder {
 public:
  // Both vectors get their final size here and never grow, because the binds hold pointers into
  // lengths_.
  explicit Binder(size_t n) : b_(n), lengths_(n) {}
  // Stores the address of the caller's string, not its content, so the string must stay alive and
  // unmodified until the statement is executed.
  void text(size_t i, const std::string& t) {
    b_[i] = MYSQL_BIND{};
    b_[i].buffer_type = MYSQL_TYPE_STRING;
    b_[i].buffer = const_cast<char*>(t.data());
    b_[i].buffer_length = t.size();
    lengths_[i] = t.size();
    b_[i].length = &lengths_[i];
  }
  // Takes a reference because the bind keeps the address of v; a temporary would be gone by the
  // time the statement is executed.
  void integer(size_t i, const int64_t& v) {
    b_[i] = MYSQL_BIND{};
    b_[i].buffer_type = MYSQL_TYPE_LONGLONG;
    b_[i].buffer = const_cast<int64_t*>(&v);
  }
  void null(size_t i) {
    b_[i] = MYSQL_BIND{};
    b_[i].buffer_type = MYSQL_TYPE_NULL;
  }
  MYSQL_BIND* data() { return b_.data(); }

 private:
  std::vector<MYSQL_BIND> b_;
  std::vector<unsigned long> lengths_;
};

// MySQL: one connection per thread, each in its own loop.
void runMySQL(const Options& o) {
  auto cfg = db::ParseMySQLDSN(o.dsn);
  if (!cfg) Die("dsn: " + cfg.error().message());
  // The store stays open through the loop: its thread folds the counters'
  // pending changes as the service's does.
  auto st = store::Store::OpenMySQL(o.dsn);
  if (!st) Die(st.error().message());
  const UpsertTexts sql = Upserts("mysql");
  mysql_library_init(0, nullptr, nullptr);

  std::vector<Outcome> outs(static_cast<size_t>(o.threads));
  std::barrier sync(o.threads);
  std::atomic<Clock::rep> t0{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < o.threads; ++w) {
    workers.emplace_back([&, w] {
      mysql_thread_init();
      {
        auto m = connectMySQL(*cfg);
        auto start = prepareMySQL(m.get(), sql.start);
        auto complete = prepareMySQL(m.get(), sql.complete);
        Outcome& out = outs[static_cast<size_t>(w)];
        out.latencies_ms.reserve(1 << 16);
        EventValues v;
        const std::string running = "running", completed = "complete";
        sync.arrive_and_wait();
        Clock::rep expected = 0;
        t0.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
        const auto begun = Clock::time_point(Clock::duration(t0.load()));
        const auto deadline =
            begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        for (int64_t n = 0;; ++n) {
          const auto begin = Clock::now();
          if (begin >= deadline) break;
          MYSQL_STMT* s = nullptr;
          Binder b(n % 2 == 0 ? 9 : 13);
          if (n % 2 == 0) {
            v.fill(o.tag, w, n / 2);
            b.text(0, v.id), b.text(1, v.domain), b.text(2, v.query_type), b.integer(3, v.all_roots);
            b.text(4, v.client_ip), b.text(5, v.started_at), b.text(6, running), b.text(7, v.now), b.text(8, v.now);
            s = start.get();
          } else {
            v.now = store::fmtTime(Time::Now());
            v.done_at = v.now;
            b.text(0, v.id), b.text(1, v.domain), b.text(2, v.query_type), b.text(3, v.client_ip);
            b.text(4, v.started_at), b.text(5, v.done_at), b.integer(6, v.duration_ms), b.text(7, completed);
            b.null(8), b.integer(9, v.result_count), b.text(10, v.summary), b.text(11, v.now), b.text(12, v.now);
            s = complete.get();
          }
          // A deadlock's victim runs again, as the store's pool does.
          for (int attempt = 1;; ++attempt) {
            if (mysql_stmt_bind_param(s, b.data()) == 0 && mysql_stmt_execute(s) == 0) break;
            if (mysql_stmt_errno(s) != 1213 || attempt == 5) Die(std::string("mysql upsert: ") + mysql_stmt_error(s));
          }
          out.latencies_ms.push_back(MillisSince(begin));
          ++out.events;
        }
        out.seconds = MillisSince(begun) / 1000;
      }
      mysql_thread_end();
    });
  }
  for (auto& t : workers) t.join();
  (void)(*st)->Close();

  Outcome all;
  for (auto& out : outs) {
    all.events += out.events;
    all.seconds = std::max(all.seconds, out.seconds);
    all.latencies_ms.insert(all.latencies_ms.end(), out.latencies_ms.begin(), out.latencies_ms.end());
  }
  auto m = connectMySQL(*cfg);
  if (mysql_query(m.get(), "SELECT COUNT(*) FROM traversals") != 0) Die(std::string("count: ") + mysql_error(m.get()));
  MYSQL_RES* res = mysql_store_result(m.get());
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  int64_t rows = row && row[0] ? std::stoll(row[0]) : -1;
  if (res) mysql_free_result(res);
  m.reset();
  report(all, rows);
  mysql_library_end();
}

Options parseArgs(int argc, char** argv) {
  const char* usage =
      "usage: tarnwick-bench-upserts sqlite --path PATH [--seconds S] [--tag T] [--drop-index NAME]...\n"
      "       tarnwick-bench-upserts mysql --dsn DSN [--threads N] [--seconds S] [--tag T]";
  Options o;
  if (argc < 2) Die(usage);
  o.engine = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value isn't then parsed as a flag. A flag at the very end
    // of the line stops the program with a message.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--path") {
      o.path = value();
    } else if (a == "--dsn") {
      o.dsn = value();
    } else if (a == "--threads") {
      o.threads = std::stoi(value());
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--tag") {
      o.tag = value();
    } else if (a == "--drop-index") {
      o.drop_indexes.push_back(value());
    } else {
      Die("unknown argument " + a + "\n" + usage);
    }
  }
  // Past this check the engine is one of the two known names, its path or dsn is non-empty, and
  // there is at least one thread, so main can treat anything but sqlite as MySQL.
  if ((o.engine == "sqlite" && o.path.empty()) || (o.engine == "mysql" && o.dsn.empty()) ||
      (o.engine != "sqlite" && o.engine != "mysql") || o.threads < 1 || o.seconds <= 0) {
    Die(usage);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  if (o.engine == "sqlite") {
    runSQLite(o);
  } else {
    runMySQL(o);
  }
  return 0;
}
