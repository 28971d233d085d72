#pragma once

#include <functional>

namespace tarnwick {

// Takes the interrupt (2) and terminate (15) signals into a queue that holds
// one signal. Call once, before the threads that serve requests start; on
// Windows the console-control events raise the two signals.
void RegisterStopSignals();

// Takes the hang-up signal (1) as a request to read files again, handed to
// WaitForStopSignal's on_reload; without it the signal keeps its default.
// Call before the threads that serve requests start. Nothing on Windows,
// which has no such signal.
void RegisterReloadSignal();

// Blocks until the first stop signal and returns its number, calling
// on_reload (when given) for each hang-up signal meanwhile. Later stop
// signals change nothing: they stay queued and unread, and never end the
// process.
int WaitForStopSignal(const std::function<void()>& on_reload = {});

// Queues a stop signal as if it had come from outside the process.
// Thread-safe.
void RaiseStopSignal(int signal);

}  // namespace tarnwick
