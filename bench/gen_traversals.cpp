// Generates a realistic traversals database for the query benchmarks: rows
// through the store's own schema (so the indexes are the service's), written
// in one transaction through one prepared insert.
//
// Usage: tarnwick-bench-gen --out PATH [--rows N] [--seed S] [--days D]
//        tarnwick-bench-gen --schema-id
//
// The shape: thousands of domains with a Zipf-like skew, a few hundred
// clients, a handful of query types, statuses about 85/10/5 per cent
// complete/error/running, start times spread over the D days before now and
// inserted in time order, durations 1-5,000 ms (log-uniform). The same seed
// gives the same rows relative to the generation time. --schema-id prints a
// digest of the schema and of this generator, to name cached databases by.

#include "bench/common.hpp"
#include "internal/receiver/store/store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;

// Raised whenever the rows this program writes change.
constexpr int kGeneratorVersion = 1;

constexpr int kDomains = 5000;
constexpr double kDomainSkew = 1.05;
constexpr int kClients = 300;
constexpr double kClientSkew = 0.8;

constexpr std::string_view kInsert =
    "INSERT INTO traversals (id, domain, query_type, all_roots, client_ip, started_at, done_at, duration_ms,"
    " status, error, result_count, summary, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Weighted {
  const char* value;
  double weight;
};
constexpr Weighted kQueryTypes[] = {{"A", 50},  {"AAAA", 25}, {"MX", 8},   {"NS", 7},
                                    {"TXT", 5}, {"CNAME", 3}, {"SOA", 2}};
constexpr const char* kErrors[] = {
    "SERVFAIL from all authoritative servers", "timeout after 3 attempts", "lame delegation",
    "NXDOMAIN at parent", "DNSSEC validation failed",
};
constexpr const char* kTLDs[] = {"com", "net", "org", "de", "io", "co.uk", "nl", "fr"};

// A sampler of indices 0..n-1 with probability proportional to 1/(i+1)^s.
class Zipf {
 public:
  Zipf(int n, double s) : cdf_(static_cast<size_t>(n)) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cdf_[static_cast<size_t>(i)] = sum += 1.0 / std::pow(i + 1, s);
    for (auto& c : cdf_) c /= sum;
  }
  template <class R>
  int operator()(R& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// A pronounceable label that differs for every n.
std::string word(int n) {
  static constexpr char kConsonants[] = "bdfgklmnprstvz";
  static constexpr char kVowels[] = "aeiou";
  std::string w;
  do {
    w += kConsonants[n % 14];
    n /= 14;
    w += kVowels[n % 5];
    n /= 5;
  } while (n > 0);
  return w;
}

std::vector<std::string> domainNames() {
  static constexpr const char* kPrefixes[] = {"", "www.", "api.", "mail.", "cdn."};
  std::vector<std::string> out;
  for (int i = 0; i < kDomains; ++i) {
    out.push_back(std::string(kPrefixes[i % 5]) + word(i + 100) + "." + kTLDs[(i / 5) % std::size(kTLDs)]);
  }
  return out;
}

std::vector<std::string> clientAddresses() {
  std::vector<std::string> out;
  for (int i = 0; i < kClients; ++i) {
    out.push_back("10." + std::to_string(20 + i / 250) + "." + std::to_string((i * 7) % 256) + "." +
                  std::to_string(1 + i % 250));
  }
  return out;
}

template <class R>
std::string uuid(R& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t a = rng(), b = rng();
  std::string s(36, '-');
  int bit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    uint64_t& src = bit < 64 ? a : b;
    s[i] = kHex[(src >> (bit % 64)) & 15];
    bit += 4;
  }
  s[14] = '4';
  return s;
}

struct Options {
  std::string out;
  int64_t rows = 1'000'000;
  uint64_t seed = 20240501;
  int64_t days = 90;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--schema-id") {
      std::printf("g%d-%s\n", kGeneratorVersion, SchemaFingerprint().c_str());
      std::exit(0);
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--rows") {
      o.rows = std::stoll(value());
    } else if (a == "--seed") {
      o.seed = std::stoull(value());
    } else if (a == "--days") {
      o.days = std::stoll(value());
    } else {
      Die("unknown argument " + a +
          "\nusage: tarnwick-bench-gen --out PATH [--rows N] [--seed S] [--days D] | --schema-id");
    }
  }
  if (o.out.empty() || o.rows < 1 || o.days < 1) Die("usage: tarnwick-bench-gen --out PATH [--rows N] [--seed S] [--days D]");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const auto t0 = Clock::now();
  const std::string tmp = o.out + ".tmp";
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(tmp + suffix);

  // The schema exactly as the service creates it.
  {
    auto st = store::Store::OpenSQLite(tmp);
    if (!st) Die(st.error().message());
    (void)(*st)->Close();
  }

  auto db = OpenSQLiteFile(tmp);
  ExecOrDie(db.get(), "PRAGMA journal_mode=OFF");
  ExecOrDie(db.get(), "PRAGMA synchronous=OFF");
  ExecOrDie(db.get(), "PRAGMA cache_size=-262144");
  // The statistics counters are built in one pass once the rows are in, as
  // the service builds them for a database that lacks them, rather than row
  // by row.
  ExecOrDie(db.get(), "DROP TRIGGER traversals_count_insert");
  auto ins = PrepareOrDie(db.get(), kInsert);

  std::mt19937_64 rng(o.seed);
  const auto domains = domainNames();
  const auto clients = clientAddresses();
  Zipf pick_domain(kDomains, kDomainSkew);
  Zipf pick_client(kClients, kClientSkew);
  std::vector<double> type_weights;
  for (const auto& t : kQueryTypes) type_weights.push_back(t.weight);
  std::discrete_distribution<int> pick_type(type_weights.begin(), type_weights.end());
  std::uniform_real_distribution<double> unit(0, 1);

  // Start times in time order, as the webhook would deliver them.
  const Time end = Time::Now().UTC();
  const int64_t span_us = o.days * 86400LL * 1'000'000LL;
  std::vector<int64_t> offsets(static_cast<size_t>(o.rows));
  std::uniform_int_distribution<int64_t> pick_offset(0, span_us - 1);
  for (auto& v : offsets) v = pick_offset(rng);
  std::sort(offsets.begin(), offsets.end());
  const Time begin = end.AddNanos(-span_us * 1000);

  ExecOrDie(db.get(), "BEGIN");
  std::vector<db::Value> args(14);
  for (int64_t i = 0; i < o.rows; ++i) {
    const Time started = begin.AddNanos(offsets[static_cast<size_t>(i)] * 1000);
    const Time first_seen = started.AddNanos(static_cast<int64_t>(unit(rng) * 50e6));
    const double r = unit(rng);
    const char* status = r < 0.85 ? "complete" : r < 0.95 ? "error" : "running";
    const bool running = status[0] == 'r';
    const auto duration = static_cast<int64_t>(std::llround(std::exp(unit(rng) * std::log(5000.0))));

    args[0] = uuid(rng);
    args[1] = domains[static_cast<size_t>(pick_domain(rng))];
    args[2] = std::string(kQueryTypes[pick_type(rng)].value);
    args[3] = int64_t{unit(rng) < 0.1 ? 1 : 0};
    args[4] = clients[static_cast<size_t>(pick_client(rng))];
    args[5] = store::fmtTime(started);
    args[8] = std::string(status);
    args[12] = store::fmtTime(first_seen);
    if (running) {
      args[6] = args[7] = args[9] = args[10] = args[11] = db::Null();
      args[13] = args[12];
    } else {
      const Time done = started.AddNanos(duration * 1'000'000);
      const int64_t results = status[0] == 'e' ? 0 : 1 + static_cast<int64_t>(unit(rng) * 12);
      args[6] = store::fmtTime(done);
      args[7] = duration;
      args[9] = status[0] == 'e' ? db::Value(std::string(kErrors[rng() % std::size(kErrors)])) : db::Null();
      args[10] = results;
      args[11] = "{\"queries\":" + std::to_string(3 + rng() % 40) + ",\"servers\":" + std::to_string(2 + rng() % 12) +
                 ",\"results\":" + std::to_string(results) + "}";
      args[13] = store::fmtTime(done.AddNanos(static_cast<int64_t>(unit(rng) * 20e6)));
    }
    BindOrDie(db.get(), ins.get(), args);
    if (sqlite3_step(ins.get()) != SQLITE_DONE) Die(std::string("insert: ") + sqlite3_errmsg(db.get()));
  }
  ExecOrDie(db.get(), "COMMIT");
  ins.reset();
  db.reset();
  {
    auto st = store::Store::OpenSQLite(tmp);
    if (!st) Die(st.error().message());
    (void)(*st)->Close();
  }

  std::filesystem::rename(tmp, o.out);
  std::printf("generated %lld rows in %s in %.1f s (start times %s .. %s)\n", static_cast<long long>(o.rows),
              o.out.c_str(), MillisSince(t0) / 1000, store::fmtTime(begin).c_str(), store::fmtTime(end).c_str());
  return 0;
}
