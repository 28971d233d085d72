#include "internal/receiver/base/metrics.hpp"

#if TARNWICK_METRICS
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstring>
#else
#include <unistd.h>
#endif
#endif

namespace tarnwick {

#if TARNWICK_METRICS
namespace {

// The route label values; a path outside them counts as the last one.
constexpr std::array<std::string_view, 12> kRoutes = {
    "/webhook",           "/healthz",          "/readyz", "/metrics", "/admin", "/admin/", "/admin/assets/chart.umd.min.js",
    "/admin/api/traversals", "/admin/api/stats", "/admin/api/export", "/admin/api/backup", "other"};
// statusClassIndex computes positions here, so the classes must stay in ascending order from 1xx.
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<std::string_view, 3> kEvents = {"start", "complete", "other"};
// CountEvent casts an EventOutcome to an index here; a swapped pair would count under the wrong
// label without any error.
constexpr std::array<std::string_view, 5> kOutcomes = {"stored", "invalid", "unauthorised", "too_large",
                                                       "store_failure"};
// Follows the order of StoreOp in the same way: kTotals is 3 and counts as "totals".
constexpr std::array<std::string_view, 8> kStoreOps = {"record_start", "record_complete", "list_traversals",
                                                       "totals",       "stats_per_day",   "count_by",
                                                       "durations",    "ping"};

// The match is exact: "/admin" and "/admin/" are separate series, and "/admin/x" gets index 11,
// "other".
size_t routeIndex(std::string_view path) {
  for (size_t i = 0; i + 1 < kRoutes.size(); ++i) {
    if (kRoutes[i] == path) return i;
  }
  return kRoutes.size() - 1;
}

// 404 / 100 - 1 gives 3, the "4xx" entry. Codes outside 100 to 599 go to the first or last class,
// so the result is always a valid index.
size_t statusClassIndex(int status) {
  if (status < 100) return 0;
  if (status >= 600) return kStatusClasses.size() - 1;
  return static_cast<size_t>(status / 100 - 1);
}

// An empty or unknown name gets 2, which keeps posted text out of the labels.
size_t eventIndex(std::string_view event) {
  if (event == "start") return 0;
  if (event == "complete") return 1;
  return 2;
}

// The figures of this process that the system reports; each stays 0 when
// the system does not give it.
struct ProcessFigures {
  double resident_bytes = 0;
  double open_fds = 0;  // handles on Windows
  // Counted from the Unix epoch.
  double start_time_seconds = 0;
  double cpu_seconds = 0;
};

#ifdef _WIN32

constexpr const char* kOpenFdsHelp = "Number of open handles";

// A FILETIME in seconds (it counts 100 ns intervals).
double fileTimeSeconds(const FILETIME& t) {
  // Widened before the shift, because shifting a 32-bit DWORD by 32 is undefined. 10,000,000 ticks
  // make 1 second.
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

// Seconds from 1601-01-01, where FILETIME dates start, to the Unix epoch.
constexpr double kFileTimeEpochSeconds = 11644473600.0;

// The handles of this process in the system's handle table
// (SystemExtendedHandleInformation); 0 when the table cannot be read.
double countOwnHandles() {
  // Mirrors one table entry as the system lays it out, so field order and widths must stay; only
  // process_id is used.
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
  };
  constexpr auto kExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  constexpr size_t kHeader = 2 * sizeof(ULONG_PTR);  // the entry count and a reserved word
  std::vector<char> table(1 << 16);
  // The table may grow between the size query and the copy: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(kExtendedHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status == kInfoLengthMismatch) {
      // Doubling leaves room for handles opened before the next try: 100,000 bytes needed gives a
      // table of 200,000. Taking the larger value makes the table grow even if needed comes back
      // small.
      table.resize(std::max<size_t>(needed, table.size()) * 2);
      continue;
    }
    // Negative NTSTATUS values are errors.
    if (status < 0) return 0;
    ULONG_PTR count = 0;
    std::memcpy(&count, table.data(), sizeof count);
    // Caps the count at the entries that fit, so the loop cannot read past the buffer. On 64-bit
    // Windows, 65,536 bytes less the 16-byte header hold 1,638 entries of 40 bytes.
    count = std::min<ULONG_PTR>(count, (table.size() - kHeader) / sizeof(Entry));
    const ULONG_PTR self = GetCurrentProcessId();
    double own = 0;
    for (ULONG_PTR i = 0; i < count; ++i) {
      Entry e;
      std::memcpy(&e, table.data() + kHeader + i * sizeof(Entry), sizeof e);
      if (e.process_id == self) own += 1;
    }
    return own;
  }
  return 0;
}

// Working set, handle count and times of the process, from its own handle.
ProcessFigures readProcessFigures() {
  ProcessFigures f;
  // A pseudo handle, which needs no closing.
  const HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(self, &memory, sizeof memory)) f.resident_bytes = static_cast<double>(memory.WorkingSetSize);
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) f.open_fds = handles;
  // A running process always holds handles; a count of none comes from a
  // system that does not keep it per process (Wine), whose handle table
  // still lists them.
  if (f.open_fds == 0) f.open_fds = countOwnHandles();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // Creation is a date and needs the epoch shift; kernel and user times are durations and do
    // not.
    f.start_time_seconds = fileTimeSeconds(created) - kFileTimeEpochSeconds;
    f.cpu_seconds = fileTimeSeconds(kernel) + fileTimeSeconds(user);
  }
  return f;
}

#else

constexpr const char* kOpenFdsHelp = "Number of open file descriptors";

// The figures Linux reports in /proc.
ProcessFigures readProcessFigures() {
  ProcessFigures f;
  // /proc gives CPU and start times in clock ticks and resident memory in pages.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name, which may hold blanks, start at field 3.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    // Cutting at the last ')' keeps a name such as "a) b" from shifting the fields.
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // 21 is the highest index used; a shorter or unreadable line leaves these figures at 0.
    if (fields.size() > 21) {
      // fields[0] is field 3, so 11 and 12 are fields 14 and 15, user and system time. At 100
      // ticks a second, 250 and 50 make 3 seconds.
      f.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
      double boot = 0;
      std::ifstream proc_stat("/proc/stat");
      // Reads word by word up to btime, the boot time in Unix seconds.
      for (std::string key; proc_stat >> key;) {
        if (key == "btime") {
          proc_stat >> boot;
          break;
        }
      }
      // Field 22 counts ticks since boot: with boot at 1,000 and 500 ticks at 100 a second, the
      // start is 1,005.
      f.start_time_seconds = boot + std::stod(fields[19]) / ticks;
      f.resident_bytes = std::stod(fields[21]) * page;
    }
  }
  std::error_code ec;
  // The error_code forms keep an unreadable directory from throwing; an error just ends the count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    f.open_fds += 1;
  }
  return f;
}

#endif

// Registers a family of the builder's type under name and help.
template <class Builder>
auto& family(Builder builder, prometheus::Registry& registry, const char* name, const char* help) {
  // The registry owns the family, so the reference is valid as long as the registry lives.
  return builder.Name(name).Help(help).Register(registry);
}

// The upper bounds of the request latency buckets, in seconds.
constexpr std::array<double, 14> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   30};

// What threads sharing one shard have recorded of the answered requests:
// counts by route and status class, and by route the latencies' bucket counts
// (one per bound, then the rest) and their sum in nanoseconds. Only the
// threads that record and the scrape that reads touch it, and a shard fills
// its own cache lines.
struct alignas(64) RequestShard {
  std::array<std::array<std::atomic<uint64_t>, kStatusClasses.size()>, kRoutes.size()> answered{};
  std::array<std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1>, kRoutes.size()> buckets{};
  std::array<std::atomic<uint64_t>, kRoutes.size()> nanos{};
};

// Enough shards that the I/O threads of a machine of a few dozen cores rarely
// share one.
constexpr size_t kRequestShards = 32;

// The shard of the calling thread: threads take them in turn as they first record.
size_t ownShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kRequestShards;
  return shard;
}

size_t latencyBucket(double seconds) {
  size_t b = 0;
  while (b < kLatencyBounds.size() && seconds > kLatencyBounds[b]) ++b;
  return b;
}

}  // namespace

struct Metrics::Impl {
  prometheus::Registry registry;

  using Counters = prometheus::Family<prometheus::Counter>;
  using Gauges = prometheus::Family<prometheus::Gauge>;
  using Histograms = prometheus::Family<prometheus::Histogram>;

  // Has no series until SetVersion adds one.
  Gauges& build_info =
      family(prometheus::BuildGauge(), registry, "tarnwick_build_info", "The receiver's version; always 1");
  Counters& requests = family(prometheus::BuildCounter(), registry, "tarnwick_http_requests_total",
                              "HTTP requests answered, by route and status class");
  Histograms& latency = family(prometheus::BuildHistogram(), registry, "tarnwick_http_request_duration_seconds",
                               "Time from a request's head read to its answer, by route");
  Counters& events = family(prometheus::BuildCounter(), registry, "tarnwick_webhook_events_total",
                            "Webhook requests by event name and outcome");
  Counters& store_failures = family(prometheus::BuildCounter(), registry, "tarnwick_store_failures_total",
                                    "Failed store operations, by operation");
  // Add({}) creates the one unlabelled series at once, so it is exposed as 0 before anything is
  // counted.
  prometheus::Counter& rows_written = family(prometheus::BuildCounter(), registry,
                                             "tarnwick_store_rows_written_total",
                                             "Traversal rows inserted or updated by recorded events")
                                          .Add({});
  prometheus::Counter& rows_deleted = family(prometheus::BuildCounter(), registry,
                                             "tarnwick_store_rows_deleted_total",
                                             "Traversal rows deleted by the retention")
                                          .Add({});
  // Bounds are inclusive upper limits: a batch of 3 lands in the bucket for 4, one above 128 only
  // in +Inf.
  prometheus::Histogram& write_batch =
      family(prometheus::BuildHistogram(), registry, "tarnwick_sqlite_write_batch_size",
             "Writes the SQLite writer applied together in one batch")
          .Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64, 128});
  // Gets its series only when Scrape is given a size, so a server database shows none.
  Gauges& database_bytes = family(prometheus::BuildGauge(), registry, "tarnwick_database_size_bytes",
                                  "Size on disk of the SQLite database file and its write-ahead log");
  prometheus::Gauge& resident =
      family(prometheus::BuildGauge(), registry, "process_resident_memory_bytes", "Resident memory size in bytes")
          .Add({});
  prometheus::Gauge& open_fds =
      family(prometheus::BuildGauge(), registry, "process_open_fds", kOpenFdsHelp).Add({});
  prometheus::Gauge& start_time = family(prometheus::BuildGauge(), registry, "process_start_time_seconds",
                                         "Start time of the process since the Unix epoch in seconds")
                                      .Add({});
  prometheus::Counter& cpu = family(prometheus::BuildCounter(), registry, "process_cpu_seconds_total",
                                    "User and system CPU time spent in seconds")
                                 .Add({});

  // Every labelled series is made once here, so that recording only follows pointers.
  std::array<std::array<prometheus::Counter*, kStatusClasses.size()>, kRoutes.size()> request_counters{};
  std::array<prometheus::Histogram*, kRoutes.size()> latency_histograms{};
  std::array<std::array<prometheus::Counter*, kOutcomes.size()>, kEvents.size()> event_counters{};
  std::array<prometheus::Counter*, kStoreOps.size()> store_failure_counters{};

  std::atomic<double> cpu_reported{0};  // the CPU seconds the counter holds

  // Every request is recorded in its thread's shard, and the shards are added
  // into the series above when scraped: one series that every I/O thread
  // writes (a histogram takes a mutex) made them wait on each other, a lock
  // taken at every request of every connection.
  std::array<RequestShard, kRequestShards> shards{};
  std::mutex fold_mutex;  // one scrape at a time adds the shards into the series
  // What the series hold of the shards' totals; under fold_mutex.
  std::array<std::array<uint64_t, kStatusClasses.size()>, kRoutes.size()> answered_folded{};
  std::array<std::array<uint64_t, kLatencyBounds.size() + 1>, kRoutes.size()> buckets_folded{};
  std::array<uint64_t, kRoutes.size()> nanos_folded{};

  // Adds what the shards recorded since the last scrape into the series.
  void foldRequests() {
    std::lock_guard lock(fold_mutex);
    std::vector<double> grown(kLatencyBounds.size() + 1);
    for (size_t r = 0; r < kRoutes.size(); ++r) {
      for (size_t c = 0; c < kStatusClasses.size(); ++c) {
        uint64_t total = 0;
        for (const auto& s : shards) total += s.answered[r][c].load(std::memory_order_relaxed);
        if (total > answered_folded[r][c]) request_counters[r][c]->Increment(double(total - answered_folded[r][c]));
        answered_folded[r][c] = total;
      }
      bool any = false;
      for (size_t b = 0; b < grown.size(); ++b) {
        uint64_t total = 0;
        for (const auto& s : shards) total += s.buckets[r][b].load(std::memory_order_relaxed);
        grown[b] = double(total - buckets_folded[r][b]);
        any = any || total > buckets_folded[r][b];
        buckets_folded[r][b] = total;
      }
      uint64_t nanos = 0;
      for (const auto& s : shards) nanos += s.nanos[r].load(std::memory_order_relaxed);
      if (any) latency_histograms[r]->ObserveMultiple(grown, double(nanos - nanos_folded[r]) / 1e9);
      nanos_folded[r] = nanos;
    }
  }

  Impl() {
    const prometheus::Histogram::BucketBoundaries seconds(kLatencyBounds.begin(), kLatencyBounds.end());
    for (size_t r = 0; r < kRoutes.size(); ++r) {
      const std::string route(kRoutes[r]);
      for (size_t c = 0; c < kStatusClasses.size(); ++c) {
        request_counters[r][c] = &requests.Add({{"route", route}, {"status_class", std::string(kStatusClasses[c])}});
      }
      latency_histograms[r] = &latency.Add({{"route", route}}, seconds);
    }
    for (size_t e = 0; e < kEvents.size(); ++e) {
      for (size_t o = 0; o < kOutcomes.size(); ++o) {
        event_counters[e][o] =
            &events.Add({{"event", std::string(kEvents[e])}, {"outcome", std::string(kOutcomes[o])}});
      }
    }
    for (size_t s = 0; s < kStoreOps.size(); ++s) {
      store_failure_counters[s] = &store_failures.Add({{"operation", std::string(kStoreOps[s])}});
    }
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where its type is complete.
Metrics::~Metrics() = default;

// A different version adds another series and leaves the earlier one at 1, so a process should
// pass just one.
void Metrics::SetVersion(std::string_view version) {
  impl_->build_info.Add({{"version", std::string(version)}}).Set(1);
}

void Metrics::ObserveRequest(std::string_view path, int status, std::chrono::steady_clock::duration took) {
  const size_t route = routeIndex(path);
  RequestShard& s = impl_->shards[ownShard()];
  const int64_t nanos = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), 0);
  s.answered[route][statusClassIndex(status)].fetch_add(1, std::memory_order_relaxed);
  s.buckets[route][latencyBucket(static_cast<double>(nanos) / 1e9)].fetch_add(1, std::memory_order_relaxed);
  s.nanos[route].fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

// outcome becomes an index unchecked and must be one of the enumerators.
void Metrics::CountEvent(std::string_view event, EventOutcome outcome) {
  impl_->event_counters[eventIndex(event)][static_cast<size_t>(outcome)]->Increment();
}

void Metrics::CountStoreFailure(StoreOp op) { impl_->store_failure_counters[static_cast<size_t>(op)]->Increment(); }

void Metrics::CountRowsWritten(int64_t rows) {
  // Zero and negative counts are ignored, so the counter cannot fall.
  if (rows > 0) impl_->rows_written.Increment(static_cast<double>(rows));
}

void Metrics::CountRowsDeleted(int64_t rows) {
  if (rows > 0) impl_->rows_deleted.Increment(static_cast<double>(rows));
}

void Metrics::ObserveWriteBatch(size_t writes) { impl_->write_batch.Observe(static_cast<double>(writes)); }

std::string Metrics::Scrape(std::optional<int64_t> database_bytes) {
  const ProcessFigures f = readProcessFigures();
  impl_->resident.Set(f.resident_bytes);
  impl_->open_fds.Set(f.open_fds);
  impl_->start_time.Set(f.start_time_seconds);
  // The counter takes the growth since the figure it holds, claimed by one
  // scrape alone when several run at once, so it never goes down.
  double held = impl_->cpu_reported.load();
  while (f.cpu_seconds > held && !impl_->cpu_reported.compare_exchange_weak(held, f.cpu_seconds)) {
  }
  if (f.cpu_seconds > held) impl_->cpu.Increment(f.cpu_seconds - held);
  if (database_bytes) impl_->database_bytes.Add({}).Set(static_cast<double>(*database_bytes));
  impl_->foldRequests();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, impl_->registry.Collect());
  return out.str();
}

#else

// The destructor of impl_ still needs a complete type; the pointer stays null in this build.
struct Metrics::Impl {};

Metrics::Metrics() = default;
Metrics::~Metrics() = default;
void Metrics::SetVersion(std::string_view) {}
void Metrics::ObserveRequest(std::string_view, int, std::chrono::steady_clock::duration) {}
void Metrics::CountEvent(std::string_view, EventOutcome) {}
void Metrics::CountStoreFailure(StoreOp) {}
void Metrics::CountRowsWritten(int64_t) {}
void Metrics::CountRowsDeleted(int64_t) {}
void Metrics::ObserveWriteBatch(size_t) {}
std::string Metrics::Scrape(std::optional<int64_t>) { return {}; }

#endif

// The first call builds the object, and C++ runs that initialisation once even when threads race
// to it.
Metrics& ProcessMetrics() {
  // Leaked on purpose: worker threads may still record while the process exits.
  static Metrics* metrics = new Metrics();
  return *metrics;
}

}  // namespace tarnwick
