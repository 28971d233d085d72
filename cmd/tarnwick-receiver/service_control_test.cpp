/*
 * Drives the service's state machine without a service control manager and compares the exact
 * series of reports it makes. Each test hands the object a recorder and a callback that counts
 * stop requests, calls the steps and controls in a chosen order, and then checks both.
 */
#include "cmd/tarnwick-receiver/service_control.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace tarnwick {

// GoogleTest finds this function through the namespace of its argument, so it must stay outside
// the unnamed namespace below. Without it a failed comparison would print raw bytes.
void PrintTo(const ServiceStatus& s, std::ostream* os) {
  *os << "{state " << s.state << ", accepted 0x" << std::hex << s.controls_accepted << std::dec << ", exit "
      << s.win32_exit_code << "/" << s.service_exit_code << ", checkpoint " << s.checkpoint << ", hint "
      << s.wait_hint_ms << "}";
}

namespace {

// The manager's side: every status the service reports, in order.
class RecordingReporter : public StatusReporter {
 public:
  // Stores a copy, because the service passes the same status object each time and goes on
  // changing it.
  void Report(const ServiceStatus& status) override { reports.push_back(status); }

  std::vector<ServiceStatus> reports;
};

constexpr uint32_t kAccepted = scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptPreshutdown;
constexpr uint32_t kStart = ServiceControl::kStartWaitHintMs;
constexpr uint32_t kStop = ServiceControl::kStopWaitHintMs;

ServiceStatus status(uint32_t state, uint32_t accepted, uint32_t checkpoint, uint32_t hint, uint32_t win32 = 0,
                     uint32_t service = 0) {
  return {.state = state,
          .controls_accepted = accepted,
          .win32_exit_code = win32,
          .service_exit_code = service,
          .checkpoint = checkpoint,
          .wait_hint_ms = hint};
}

TEST(ServiceControlTest, EachStopControlStopsOnceThroughTheStates) {
  for (uint32_t control : {scm::kControlStop, scm::kControlShutdown, scm::kControlPreshutdown}) {
    SCOPED_TRACE(control);
    RecordingReporter scm_side;
    int stops = 0;
    ServiceControl svc(scm_side, [&] { ++stops; });

    svc.Starting();
    svc.Tick();
    svc.Running();
    svc.Tick();
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(svc.Control(control), scm::kNoError);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(svc.Control(scm::kControlStop), scm::kNoError);
    svc.Stopping();
    svc.Tick();
    svc.Stopped(0);
    svc.Tick();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(svc.State(), scm::kStopped);

    // Ten calls yield seven reports. The ticks while running and after the stop add none, nor does
    // Stopping, since the control has already made the stop pending.
    const std::vector<ServiceStatus> want = {
        status(scm::kStartPending, 0, 1, kStart),
        status(scm::kStartPending, 0, 2, kStart),
        status(scm::kRunning, kAccepted, 0, 0),
        status(scm::kStopPending, 0, 1, kStop),
        status(scm::kStopPending, 0, 1, kStop),  // the repeated control repeats the status
        status(scm::kStopPending, 0, 2, kStop),
        status(scm::kStopped, 0, 0, 0),
    };
    EXPECT_EQ(scm_side.reports, want);
  }
}

TEST(ServiceControlTest, AFailedStartEndsStoppedWithItsExitStatus) {
  RecordingReporter scm_side;
  int stops = 0;
  ServiceControl svc(scm_side, [&] { ++stops; });
  svc.Starting();
  svc.Stopped(1);
  // Exit status 1 appears as the service's own code, with the Win32 code saying that it is to be
  // read there.
  const std::vector<ServiceStatus> want = {
      status(scm::kStartPending, 0, 1, kStart),
      status(scm::kStopped, 0, 0, 0, scm::kServiceSpecificError, 1),
  };
  EXPECT_EQ(scm_side.reports, want);
  EXPECT_EQ(stops, 0);
}

TEST(ServiceControlTest, AStopDuringTheStartTakesEffectOnceItEnds) {
  RecordingReporter scm_side;
  int stops = 0;
  ServiceControl svc(scm_side, [&] { ++stops; });
  svc.Starting();
  EXPECT_EQ(svc.Control(scm::kControlShutdown), scm::kNoError);
  // The callback runs at once, although the reported state stays at the pending start.
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(svc.State(), scm::kStartPending);
  // Moves straight to the pending stop, so RUNNING is never reported and Stopping then adds
  // nothing.
  svc.Running();
  svc.Stopping();
  svc.Stopped(0);
  const std::vector<ServiceStatus> want = {
      status(scm::kStartPending, 0, 1, kStart),
      status(scm::kStartPending, 0, 1, kStart),
      status(scm::kStopPending, 0, 1, kStop),
      status(scm::kStopped, 0, 0, 0),
  };
  EXPECT_EQ(scm_side.reports, want);
}

TEST(ServiceControlTest, OtherControlsChangeNothing) {
  struct Case {
    uint32_t control;
    uint32_t want;
  };
  const Case cases[] = {
      {scm::kControlInterrogate, scm::kNoError},
      {0x2, scm::kCallNotImplemented},   // PAUSE
      {0x3, scm::kCallNotImplemented},   // CONTINUE
      {0x6, scm::kCallNotImplemented},   // PARAMCHANGE
      {0x20, scm::kCallNotImplemented},  // SESSIONCHANGE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    RecordingReporter scm_side;
    int stops = 0;
    ServiceControl svc(scm_side, [&] { ++stops; });
    svc.Starting();
    svc.Running();
    EXPECT_EQ(svc.Control(c.control), c.want);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(svc.State(), scm::kRunning);
    // The two reports are those of Starting and Running. Even INTERROGATE is answered by its
    // return value alone.
    EXPECT_EQ(scm_side.reports.size(), 2u);
  }
}

}  // namespace
}  // namespace tarnwick
