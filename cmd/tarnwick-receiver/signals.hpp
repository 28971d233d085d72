#pragma once

namespace tarnwick {

// Takes the interrupt (2) and terminate (15) signals into a queue that holds
// one signal. Call once, before the threads that serve requests start; on
// Windows the console-control events raise the two signals.
void RegisterStopSignals();

// Blocks until the first stop signal and returns its number. Later signals
// change nothing: they stay queued and unread, and never end the process.
int WaitForStopSignal();

// Queues a stop signal as if it had come from outside the process.
// Thread-safe.
void RaiseStopSignal(int signal);

}  // namespace tarnwick
