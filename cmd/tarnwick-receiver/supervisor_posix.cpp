#ifndef _WIN32

#include "cmd/tarnwick-receiver/supervisor.hpp"
#include "internal/receiver/base/log.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// Sends one state datagram to systemd's notification socket, a path or, with
// a leading '@', an abstract name. Without NOTIFY_SOCKET nothing is sent; a
// failure is logged and otherwise changes nothing.
void notifySystemd(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return;
  std::string_view name(socket_name);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) {
    Log("notify " + std::string(name) + ": socket name too long");
    return;
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ssize_t sent = -1;
  if (fd >= 0) {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  }
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (sent < 0) Log("notify " + std::string(name) + ": " + std::strerror(err));
}

}  // namespace

Result<void> StartSupervision() { return {}; }

std::string DefaultLogFile() { return {}; }

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(rl.rlim_cur);
}

void NotifyReady() { notifySystemd("READY=1"); }

void NotifyStopping() { notifySystemd("STOPPING=1"); }

void NotifyExit(int) {}

// Stop signals are taken by sigwait only, so nothing runs on their arrival
// while the process ends.
void EndProcess(int exit_status) { std::_Exit(exit_status); }

}  // namespace tarnwick

#endif
