#ifdef _WIN32

#include "cmd/tarnwick-receiver/signals.hpp"
#include "internal/receiver/base/log.hpp"

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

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

// Raises the terminate signal and never returns: the system ends the process
// once it returns to it, so the shutdown runs to its end on the main thread,
// whose exit ends this thread too.
[[noreturn]] void terminateAndWait() {
  pushStopSignal(kTerminate);
  for (;;) Sleep(INFINITE);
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
      terminateAndWait();
    default:
      return FALSE;
  }
}

// A console program with user32.dll loaded (the system libraries of the MySQL
// client load it anyway) gets no log-off or shutdown console events: the
// system sends them to its top-level windows as WM_QUERYENDSESSION and
// WM_ENDSESSION instead. A hidden window takes them there.
LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam) terminateAndWait();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Creates the hidden window, fulfils ready (the last use of it) and serves
// the window's messages for the life of the process. Without a desktop to
// create it on there is nothing to watch.
void watchSession(std::promise<void>& ready) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = onSessionMessage;
  wc.hInstance = instance;
  wc.lpszClassName = L"TarnwickReceiverSession";
  HWND window = nullptr;
  if (RegisterClassW(&wc)) {
    window = CreateWindowExW(0, wc.lpszClassName, L"Tarnwick receiver", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, instance, nullptr);
  }
  ready.set_value();
  if (window == nullptr) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

void RegisterStopSignals() {
  // A process started in a new process group inherits Ctrl+C as ignored:
  // take it back, since Ctrl+C is how an operator stops the service.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    Log("register console handler: system error " + std::to_string(GetLastError()));
  }
  // Once this returns, a session end is watched for as well.
  std::promise<void> ready;
  std::future<void> watching = ready.get_future();
  std::thread(watchSession, std::ref(ready)).detach();
  watching.wait();
}

void RegisterReloadSignal() {}

int WaitForStopSignal(const std::function<void()>& /*on_reload*/) {
  StopQueue& q = stopQueue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return q.signal != 0; });
  return q.signal;
}

void RaiseStopSignal(int signal) { pushStopSignal(signal); }

}  // namespace tarnwick

#endif
