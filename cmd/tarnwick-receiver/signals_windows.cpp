#ifdef _WIN32

#include "cmd/tarnwick-receiver/signals.hpp"
#include "internal/receiver/base/log.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace tarnwick {
namespace {

constexpr int kInterrupt = 2;
constexpr int kTerminate = 15;

// The queue that holds one signal: the first stop signal is kept, later ones
// are dropped.
struct StopQueue {
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;
};

StopQueue& stopQueue() {
  static StopQueue q;
  return q;
}

void pushStopSignal(int signal) {
  StopQueue& q = stopQueue();
  std::lock_guard lock(q.mu);
  if (q.signal != 0) return;
  q.signal = signal;
  q.cv.notify_all();
}

// Runs on a thread that the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      pushStopSignal(kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      pushStopSignal(kTerminate);
      // Returning would let the system end the process now; blocking here lets
      // the shutdown run to its end, when the process exits past this thread.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void RegisterStopSignals() {
  // A process started in a new process group inherits Ctrl+C as ignored:
  // take it back, since Ctrl+C is how an operator stops the service.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    Log("register console handler: system error " + std::to_string(GetLastError()));
  }
}

int WaitForStopSignal() {
  StopQueue& q = stopQueue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return q.signal != 0; });
  return q.signal;
}

}  // namespace tarnwick

#endif
