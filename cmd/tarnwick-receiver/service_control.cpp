/*
 * Turns the steps of a service's life and the controls sent to it into an ordered series of status
 * reports. Steps and stop controls change one shared status and report it under the same lock, so
 * reports go out in the order of the changes. A stop that arrives during the start is only
 * remembered, and Running then goes straight to the pending stop.
 */
#include "cmd/tarnwick-receiver/service_control.hpp"

#include <utility>

namespace tarnwick {
namespace {

constexpr uint32_t kStopControls = scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptPreshutdown;

}  // namespace

ServiceControl::ServiceControl(StatusReporter& reporter, std::function<void()> request_stop)
    : reporter_(reporter), request_stop_(std::move(request_stop)) {}

// The caller must hold mu_. The exit codes are left alone, so Stopped sets them before it comes
// here.
void ServiceControl::enter(uint32_t state, uint32_t accepted, uint32_t wait_hint_ms) {
  bool pending = state == scm::kStartPending || state == scm::kStopPending;
  status_.state = state;
  status_.controls_accepted = accepted;
  status_.checkpoint = pending ? 1 : 0;
  status_.wait_hint_ms = pending ? wait_hint_ms : 0;
  reporter_.Report(status_);
}

void ServiceControl::Starting() {
  std::lock_guard lock(mu_);
  enter(scm::kStartPending, 0, kStartWaitHintMs);
}

void ServiceControl::Running() {
  std::lock_guard lock(mu_);
  if (stop_requested_) {
    enter(scm::kStopPending, 0, kStopWaitHintMs);
  } else {
    enter(scm::kRunning, kStopControls, 0);
  }
}

void ServiceControl::Stopping() {
  std::lock_guard lock(mu_);
  // Entering the state again would put the checkpoint back to 1.
  if (status_.state != scm::kStopPending) enter(scm::kStopPending, 0, kStopWaitHintMs);
}

void ServiceControl::Stopped(int exit_status) {
  std::lock_guard lock(mu_);
  status_.win32_exit_code = exit_status == 0 ? scm::kNoError : scm::kServiceSpecificError;
  status_.service_exit_code = static_cast<uint32_t>(exit_status);
  enter(scm::kStopped, 0, 0);
}

void ServiceControl::Tick() {
  std::lock_guard lock(mu_);
  if (status_.state != scm::kStartPending && status_.state != scm::kStopPending) return;
  ++status_.checkpoint;
  reporter_.Report(status_);
}

uint32_t ServiceControl::Control(uint32_t control) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
    case scm::kControlPreshutdown:
      break;
    case scm::kControlInterrogate:
      return scm::kNoError;
    default:
      return scm::kCallNotImplemented;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // The exchange returns the old value, so first is true for one control only.
    first = !std::exchange(stop_requested_, true);
    // While starting the state stays until the start ends; a stopped service stays stopped.
    if (status_.state == scm::kRunning) {
      enter(scm::kStopPending, 0, kStopWaitHintMs);
    } else {
      reporter_.Report(status_);
    }
  }
  // Called without the lock, so that the callback may call back into this object without a
  // deadlock.
  if (first) request_stop_();
  return scm::kNoError;
}

uint32_t ServiceControl::State() const {
  std::lock_guard lock(mu_);
  return status_.state;
}

}  // namespace tarnwick
