#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::server {

// How an I/O thread waits for its next piece of work. Without a spin window
// a thread that serves a single connection sleeps between every two
// requests of its client, and its next request then waits for the thread to
// be woken: on an idle machine that took about 30 us of the 55 us a request
// to /healthz took from one client. With a spin window, such a thread looks
// for new work without sleeping for that long after its last piece of work,
// while the machine has a CPU to spare; with several connections, or every
// CPU busy, it sleeps at once, as without one (spinning there only took CPU
// time from the clients and the other threads, and the slowest requests
// waited milliseconds for it).
struct IdleSpin {
  std::chrono::microseconds window{0};  // zero: never spin
};

// The connections now served by the calling I/O thread; the connection's
// coroutine, which never leaves its thread, counts itself in and out. (One
// still suspended when its context is destroyed counts itself out on the
// destroying thread, whose count nobody reads.)
int& ThreadConnections();

// Whether a spin may start now: a connection alone on its thread, within the
// window since the thread's last piece of work, and a spare CPU (asked last).
bool MaySpin(int connections, std::chrono::nanoseconds since_work, IdleSpin spin, bool (*spare_cpu)());

// Whether fewer tasks than the CPUs this process may run on are running or
// ready to run, read from the system at most once a millisecond for the
// whole process. The count is the whole system's: under a CPU quota of a
// container it may say yes while the quota is spent. False where the system
// does not tell (not Linux, /proc/loadavg unreadable) and with one CPU.
bool SpareCpu();

// The I/O context for a new connection, given the connections each one
// serves now: the fullest context that serves fewer than `group`, so that
// connections share threads in groups of that size; once every context
// serves that many, the one that serves fewest. The first of equals wins.
// (Groups dealt out in turn instead left one thread of 15 with twice the
// connections of the others at 64 connections, and its clients waited.)
size_t PickContext(std::span<const std::atomic<size_t>> open, size_t group);

// Runs ioc on the calling thread until it runs out of work or is stopped;
// spare_cpu is asked before each spin.
void RunIoContext(boost::asio::io_context& ioc, IdleSpin spin, bool (*spare_cpu)() = SpareCpu);

// The number of tasks running or ready to run, from the text of
// /proc/loadavg ("0.20 0.18 0.12 3/245 1234": 3); nullopt when malformed.
std::optional<int> RunnableTasks(std::string_view loadavg);

}  // namespace tarnwick::server
