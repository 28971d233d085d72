#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick::server {

// How an I/O thread waits for its next piece of work. A thread that serves a
// single connection sleeps, by default, between every two requests of its
// client, and its next request then waits for the thread to be woken: on an
// idle machine that took about 30 us of the 55 us a request to /healthz took
// from one client. With a spin window, such a thread looks for new work
// without sleeping for that long after its last piece of work, while the
// machine has a CPU to spare; with several connections, or every CPU busy,
// it sleeps at once, as without one (spinning there only took CPU time from
// the clients and the other threads, and the slowest requests waited
// milliseconds for it).
struct IdleSpin {
  std::chrono::microseconds window{0};  // zero: never spin
};

// The connections now served by the calling I/O thread; the connection's
// coroutine, which never leaves its thread, counts itself in and out.
int& ThreadConnections();

// Runs ioc on the calling thread until it runs out of work or is stopped.
void RunIoContext(boost::asio::io_context& ioc, IdleSpin spin);

// Whether a spin may start now: a connection alone on its thread, within the
// window since the thread's last piece of work, and a spare CPU.
bool MaySpin(int connections, std::chrono::nanoseconds since_work, IdleSpin spin, bool spare_cpu);

// The number of tasks running or ready to run, from the text of
// /proc/loadavg ("0.20 0.18 0.12 3/245 1234": 3); nullopt when malformed.
std::optional<int> RunnableTasks(std::string_view loadavg);

// Whether fewer tasks than CPUs are running or ready to run, read from the
// system at most once a millisecond for the whole process. Always false
// where the system does not tell (not Linux).
bool SpareCpu();

}  // namespace tarnwick::server
