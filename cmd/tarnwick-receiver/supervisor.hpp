#pragma once

#include "internal/receiver/base/error.hpp"

#include <cstddef>
#include <string>

namespace tarnwick {

// Learns who runs the process. On Windows the service control manager does
// when StartServiceCtrlDispatcher connects (its "not started by the service
// control manager" answer means a console): the working directory then
// becomes the folder of the program, and a STOP, SHUTDOWN or PRESHUTDOWN
// control raises the terminate signal. Elsewhere the process stays as it is.
// Call once from main, after RegisterStopSignals.
Result<void> StartSupervision();

// The log file to use when RECEIVER_LOG_FILE is unset: tarnwick-receiver.log
// in the working directory for a Windows service, empty (standard error)
// otherwise.
std::string DefaultLogFile();

// Raises the soft limit of open descriptors to the hard one, as a server of
// many connections needs (systemd and most shells start services at 1024);
// the limit now in force, or 0 where the system sets none per process.
size_t RaiseOpenFileLimit();

// The service listens: RUNNING for the Windows service control manager,
// "READY=1" to the socket in NOTIFY_SOCKET when systemd set one.
void NotifyReady();

// The graceful stop has begun: STOP_PENDING, or "STOPPING=1".
void NotifyStopping();

// The process ends with exit_status next (0 after a stop, other after a
// failed start): a Windows service reports STOPPED with it.
void NotifyExit(int exit_status);

// Ends the process at once with exit_status, after the graceful stop: no
// destructor, exit handler or library teardown runs, since the I/O threads,
// the workers and, on Windows, the threads of late console events are still
// running. On Windows this is TerminateProcess: ExitProcess would first run
// every library's detach routine (and, under Wine, the C library's exit) while
// those threads go on, and a console event that arrives during that teardown
// runs its handler in a process half taken apart. Elsewhere it is _Exit.
[[noreturn]] void EndProcess(int exit_status);

}  // namespace tarnwick
