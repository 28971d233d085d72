#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Whether this build carries the metrics (prometheus-cpp); without them every
// recording call does nothing and Scrape returns an empty text.
#if TARNWICK_METRICS
inline constexpr bool kMetricsBuilt = true;
#else
inline constexpr bool kMetricsBuilt = false;
#endif

// What became of an event posted to the webhook.
enum class EventOutcome { kStored, kInvalid, kUnauthorised, kTooLarge, kStoreFailure };

// The store operations whose failures are counted.
enum class StoreOp { kRecordStart, kRecordComplete, kListTraversals, kTotals, kStatsPerDay, kCountBy, kDurations, kPing };

// The process-wide counters, gauges and histograms, in the Prometheus text
// format. Every label takes values from a fixed set, so the series are
// bounded: the route is one of the service's paths or "other", the event
// name "start", "complete" or "other". Counters only go up from the start of
// the process. Thread-safe: every call may run on any number of threads at
// once. Answered requests are recorded without a lock, in counters of the
// calling thread's own, and reach the series when scraped; the other figures
// go to prometheus-cpp's series at once (it locks inside its histograms and
// while collecting).
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Sets tarnwick_build_info{version} to 1.
  void SetVersion(std::string_view version);
  // One answered request: its path (after cleaning), status and time taken.
  void ObserveRequest(std::string_view path, int status, std::chrono::steady_clock::duration took);
  // One webhook request; event is the posted event name, empty when unknown.
  void CountEvent(std::string_view event, EventOutcome outcome);
  // One store operation that failed.
  void CountStoreFailure(StoreOp op);
  // Rows inserted or updated by recording.
  void CountRowsWritten(int64_t rows);
  // Rows deleted by the retention.
  void CountRowsDeleted(int64_t rows);
  // The number of writes the SQLite writer applied together in one batch.
  void ObserveWriteBatch(size_t writes);

  // The exposition text, with the process figures read now and the database
  // size given (absent for a server database).
  std::string Scrape(std::optional<int64_t> database_bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The metrics of this process; never destroyed.
Metrics& ProcessMetrics();

// The Content-Type of Scrape's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarnwick
