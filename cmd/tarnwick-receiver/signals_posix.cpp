#ifndef _WIN32

#include "cmd/tarnwick-receiver/signals.hpp"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace tarnwick {
namespace {

bool reloadRegistered = false;

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (reloadRegistered) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void RegisterStopSignals() {
  // Blocked in this thread and, by inheritance, in every thread started
  // later, the two signals stay pending until sigwait takes them.
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RegisterReloadSignal() {
  reloadRegistered = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal(const std::function<void()>& on_reload) {
  sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    if (on_reload) on_reload();
  }
}

void RaiseStopSignal(int signal) { kill(getpid(), signal); }

}  // namespace tarnwick

#endif
