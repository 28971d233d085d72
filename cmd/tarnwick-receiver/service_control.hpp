#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tarnwick {

// The numbers of the Windows service control manager's interface that the
// service uses, spelled out so that its state machine builds and is tested on
// every platform.
namespace scm {
inline constexpr uint32_t kStopped = 1;       // SERVICE_STOPPED
inline constexpr uint32_t kStartPending = 2;  // SERVICE_START_PENDING
inline constexpr uint32_t kStopPending = 3;   // SERVICE_STOP_PENDING
inline constexpr uint32_t kRunning = 4;       // SERVICE_RUNNING

inline constexpr uint32_t kControlStop = 0x1;          // SERVICE_CONTROL_STOP
inline constexpr uint32_t kControlInterrogate = 0x4;   // SERVICE_CONTROL_INTERROGATE
inline constexpr uint32_t kControlShutdown = 0x5;      // SERVICE_CONTROL_SHUTDOWN
inline constexpr uint32_t kControlPreshutdown = 0xF;   // SERVICE_CONTROL_PRESHUTDOWN

inline constexpr uint32_t kAcceptStop = 0x1;           // SERVICE_ACCEPT_STOP
inline constexpr uint32_t kAcceptShutdown = 0x4;       // SERVICE_ACCEPT_SHUTDOWN
inline constexpr uint32_t kAcceptPreshutdown = 0x100;  // SERVICE_ACCEPT_PRESHUTDOWN

inline constexpr uint32_t kNoError = 0;                   // NO_ERROR
inline constexpr uint32_t kCallNotImplemented = 120;      // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr uint32_t kServiceSpecificError = 1066;   // ERROR_SERVICE_SPECIFIC_ERROR
}  // namespace scm

// The fields of a SERVICE_STATUS that the service sets.
struct ServiceStatus {
  uint32_t state = scm::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = scm::kNoError;
  uint32_t service_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// Where status reports go: SetServiceStatus in the service, a recorder in tests.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  StatusReporter() = default;
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  virtual void Report(const ServiceStatus& status) = 0;
};

// The service's life as the service control manager sees it:
// START_PENDING -> RUNNING -> STOP_PENDING -> STOPPED, or START_PENDING ->
// STOPPED when the start fails. Every change is reported at once. The first
// STOP, SHUTDOWN or PRESHUTDOWN control calls request_stop, which starts the
// same graceful stop as the terminate signal; later ones only repeat the
// status. While a state is pending, Tick advances its checkpoint so that a
// long store opening or the drain of requests is not taken for a hang.
// Thread-safe: controls arrive on the dispatcher's thread, steps on the main
// thread, ticks from a timer; reports are made under one lock, in order.
class ServiceControl {
 public:
  // How long each pending state may go without a new checkpoint; Tick must
  // run well within them.
  static constexpr uint32_t kStartWaitHintMs = 30'000;
  static constexpr uint32_t kStopWaitHintMs = 30'000;

  ServiceControl(StatusReporter& reporter, std::function<void()> request_stop);

  // START_PENDING: the store is being opened.
  void Starting();
  // RUNNING, accepting the stop controls; STOP_PENDING instead when a stop
  // control came while starting.
  void Running();
  // STOP_PENDING: the graceful stop has begun (no change if it already had).
  void Stopping();
  // STOPPED with exit status 0 as NO_ERROR, any other as a service-specific
  // exit code.
  void Stopped(int exit_status);
  // Advances the checkpoint of a pending state and reports it; nothing otherwise.
  void Tick();

  // Handles one control and returns what the handler answers the manager:
  // NO_ERROR for the stop controls and INTERROGATE, ERROR_CALL_NOT_IMPLEMENTED
  // for any other.
  uint32_t Control(uint32_t control);

  // The state last reported.
  uint32_t State() const;

 private:
  // Sets and reports a new state; checkpoints count from 1 in pending states.
  void enter(uint32_t state, uint32_t accepted, uint32_t wait_hint_ms);

  StatusReporter& reporter_;
  std::function<void()> request_stop_;
  mutable std::mutex mu_;  // guards status_ and stop_requested_, and orders reports
  ServiceStatus status_;
  bool stop_requested_ = false;
};

}  // namespace tarnwick
