-- The end-of-run report shared by the wrk scripts of bench/run.sh: one line
-- that the runner parses, latencies in milliseconds from wrk's histogram.
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  local line = string.format(
    "BENCH requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f non2xx=%d socket_errors=%d",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    e.status, e.connect + e.read + e.write + e.timeout)
  if generated then
    line = line .. string.format(" generated=%d", generated())
  end
  io.write(line .. "\n")
end
