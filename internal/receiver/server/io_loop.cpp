#include "internal/receiver/server/io_loop.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace tarnwick::server {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__linux__)
constexpr bool kCanSpin = true;
// How long a reading of the system's runnable tasks stands for.
constexpr auto kSpareCpuAge = std::chrono::milliseconds(1);

// The CPUs this process may run on.
int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}
#else
constexpr bool kCanSpin = false;  // SpareCpu cannot tell
#endif

}  // namespace

int& ThreadConnections() {
  thread_local int n = 0;
  return n;
}

bool MaySpin(int connections, std::chrono::nanoseconds since_work, IdleSpin spin, bool (*spare_cpu)()) {
  return connections == 1 && since_work < spin.window && spare_cpu();
}

std::optional<int> RunnableTasks(std::string_view loadavg) {
  // The fourth field: running/total.
  size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    size_t space = loadavg.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    start = space + 1;
  }
  size_t slash = loadavg.find('/', start);
  if (slash == std::string_view::npos || slash == start) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(loadavg.data() + start, loadavg.data() + slash, n);
  if (ec != std::errc() || end != loadavg.data() + slash) return std::nullopt;
  return n;
}

bool SpareCpu() {
#if defined(__linux__)
  static const int cpus = allowedCpus();
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  static std::atomic<Clock::rep> next_reading{0};
  static std::atomic<bool> spare{false};
  if (fd < 0 || cpus <= 1) return false;
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep due = next_reading.load(std::memory_order_relaxed);
  // One thread reads; the others take the last reading.
  if (now >= due && next_reading.compare_exchange_strong(
                        due, now + std::chrono::duration_cast<Clock::duration>(kSpareCpuAge).count(),
                        std::memory_order_relaxed)) {
    char text[128];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    auto running = n > 0 ? RunnableTasks(std::string_view(text, static_cast<size_t>(n))) : std::nullopt;
    // The reading counts the reader itself.
    spare.store(running && *running < cpus, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

size_t PickContext(std::span<const std::atomic<size_t>> open, size_t group) {
  size_t fullest = open.size(), fullest_n = 0;  // the fullest under group
  size_t emptiest = 0, emptiest_n = SIZE_MAX;
  for (size_t i = 0; i < open.size(); ++i) {
    size_t n = open[i].load(std::memory_order_relaxed);
    if (n < group && (fullest == open.size() || n > fullest_n)) {
      fullest = i;
      fullest_n = n;
    }
    if (n < emptiest_n) {
      emptiest = i;
      emptiest_n = n;
    }
  }
  return fullest < open.size() ? fullest : emptiest;
}

void RunIoContext(boost::asio::io_context& ioc, IdleSpin spin, bool (*spare_cpu)()) {
  if (!kCanSpin || spin.window <= std::chrono::microseconds::zero()) {
    ioc.run();
    return;
  }
  const int& connections = ThreadConnections();
  auto last_work = Clock::now();
  for (;;) {
    if (connections != 1) {
      // The usual wait: asleep until the next piece of work.
      if (ioc.run_one() == 0) return;
      last_work = Clock::now();
      continue;
    }
    if (ioc.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (ioc.stopped()) return;
    if (MaySpin(connections, Clock::now() - last_work, spin, spare_cpu)) continue;
    if (ioc.run_one() == 0) return;
    last_work = Clock::now();
  }
}

}  // namespace tarnwick::server
