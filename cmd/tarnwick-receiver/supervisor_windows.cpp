#ifdef _WIN32

#include "cmd/tarnwick-receiver/service_control.hpp"
#include "cmd/tarnwick-receiver/signals.hpp"
#include "cmd/tarnwick-receiver/supervisor.hpp"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick {
namespace {

constexpr int kTerminate = 15;
// How often a pending state gets a new checkpoint: well within its wait hint.
constexpr DWORD kTickMs = 5'000;
// The dispatcher's name for the service; an own-process service may use any.
wchar_t kServiceName[] = L"tarnwick-receiver";

// Passes status reports on to the service control manager.
class ScmReporter : public StatusReporter {
 public:
  void Attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  void Report(const ServiceStatus& s) override {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = s.state;
    status.dwControlsAccepted = s.controls_accepted;
    status.dwWin32ExitCode = s.win32_exit_code;
    status.dwServiceSpecificExitCode = s.service_exit_code;
    status.dwCheckPoint = s.checkpoint;
    status.dwWaitHint = s.wait_hint_ms;
    SetServiceStatus(handle_, &status);
  }

 private:
  SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// Everything the service mode needs; made once and never destroyed, since
// the dispatcher's thread and the timer use it until the process ends.
struct Service {
  ScmReporter reporter;
  ServiceControl control{reporter, [] { RaiseStopSignal(kTerminate); }};
  // Settled once: 0 when the service started, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
  // for a console, or the system error that stopped either.
  std::promise<DWORD> mode;
  std::once_flag mode_settled;
  bool running_as_service = false;
  // The name the manager started the service under.
  std::wstring name;

  void Settle(DWORD outcome) {
    std::call_once(mode_settled, [&] { mode.set_value(outcome); });
  }
};

Service& service() {
  static Service* s = new Service;
  return *s;
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) { return service().control.Control(control); }

VOID CALLBACK onTick(PVOID, BOOLEAN) { service().control.Tick(); }

// Runs on the dispatcher's thread when the manager starts the service.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Service& s = service();
  s.name = argc > 0 ? argv[0] : kServiceName;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), onControl, nullptr);
  if (handle == nullptr) {
    s.Settle(GetLastError());
    return;
  }
  s.reporter.Attach(handle);
  s.control.Starting();
  HANDLE timer = nullptr;
  CreateTimerQueueTimer(&timer, nullptr, onTick, nullptr, kTickMs, kTickMs, WT_EXECUTEDEFAULT);
  s.Settle(0);
}

Error systemError(const std::string& operation, DWORD code) {
  return Error(ErrorKind::kIo, operation + ": system error " + std::to_string(code), static_cast<int>(code));
}

// Makes the folder of the program the working directory.
Result<void> enterProgramFolder() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return systemError("find program folder", GetLastError());
  path.resize(n);
  path.resize(path.find_last_of(L"\\/") + 1);
  if (!SetCurrentDirectoryW(path.c_str())) return systemError("enter program folder", GetLastError());
  return {};
}

// Text in the code page of the C runtime's narrow environment.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Puts the NAME=value entries of the service's Environment registry value
// into the process environment. Windows' manager passes them already; Wine's
// does not, and setting them again changes nothing.
Result<void> applyServiceEnvironment(const std::wstring& name) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  DWORD bytes = 0;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                            &bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS) {
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, value.data(),
                      &bytes);
  }
  if (rc != ERROR_SUCCESS) return systemError("read the service's Environment value", static_cast<DWORD>(rc));
  // The entries follow each other, each ended by a NUL, the list by an empty one.
  for (const wchar_t* entry = value.c_str(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view e(entry);
    size_t eq = e.find(L'=');
    if (eq == 0 || eq == std::wstring_view::npos) continue;
    _putenv_s(narrow(e.substr(0, eq)).c_str(), narrow(e.substr(eq + 1)).c_str());
  }
  return {};
}

}  // namespace

Result<void> StartSupervision() {
  Service& s = service();
  std::future<DWORD> mode = s.mode.get_future();
  // The dispatcher's thread serves the manager's controls until the service stops.
  std::thread([&s] {
    SERVICE_TABLE_ENTRYW table[] = {{kServiceName, serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) s.Settle(GetLastError());
  }).detach();

  DWORD outcome = mode.get();
  if (outcome == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return {};
  if (outcome != 0) return systemError("start service", outcome);
  s.running_as_service = true;
  if (auto r = applyServiceEnvironment(s.name); !r) return r;
  return enterProgramFolder();
}

// Sockets on Windows are not counted against a per-process limit.
size_t RaiseOpenFileLimit() { return 0; }

std::string DefaultLogFile() { return service().running_as_service ? "tarnwick-receiver.log" : ""; }

void NotifyReady() {
  if (service().running_as_service) service().control.Running();
}

void NotifyStopping() {
  if (service().running_as_service) service().control.Stopping();
}

void NotifyExit(int exit_status) {
  if (service().running_as_service) service().control.Stopped(exit_status);
}

void EndProcess(int exit_status) {
  // Every thread of the process, the caller's too, ends here with this exit
  // code; nothing else of the process runs after it.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_status));
  // Not reached unless the system refused, which leaves the ordinary exit.
  std::_Exit(exit_status);
}

}  // namespace tarnwick

#endif
