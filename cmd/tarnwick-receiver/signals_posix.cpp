#ifndef _WIN32

#include "cmd/tarnwick-receiver/signals.hpp"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace tarnwick {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void RegisterStopSignals() {
  // Blocked in this thread and, by inheritance, in every thread started
  // later, the two signals stay pending until sigwait takes them.
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void RaiseStopSignal(int signal) { kill(getpid(), signal); }

}  // namespace tarnwick

#endif
