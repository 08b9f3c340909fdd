// The service's side of a run under the service manager, apart from the system calls so that it
// is tested anywhere: the status reports, the stop and shut-down requests turned into the job's
// cancellation, the 25-second limit on the job's shut-down and the exit code. service_windows.cpp
// connects it to the real dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/stop.h"

namespace velnor::platform {

// The system's values of the service-status fields used here.
inline constexpr std::uint32_t kServiceStopped = 1, kServiceStartPending = 2, kServiceStopPending = 3,
                               kServiceRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1, kAcceptShutdown = 4;
inline constexpr std::uint32_t kControlStop = 1, kControlInterrogate = 4, kControlShutdown = 5;

struct serviceStatus {
  std::uint32_t state = 0;
  std::uint32_t accepted = 0;  // controls accepted
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // milliseconds
  bool operator==(const serviceStatus&) const = default;
};

// The control requests from the service manager, in arrival order; `current` is the status the
// manager holds when it sent the request (an interrogation is answered with it).
class serviceControls {
 public:
  void push(std::uint32_t control, serviceStatus current);

 private:
  friend struct serviceExecution;
  struct request {
    std::uint32_t control;
    serviceStatus current;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<request> queue_;
};

// (true, 1): the job failed and the service stops with service-specific exit code 1; `failure`
// says why, and `started` whether it had got as far as running.
struct serviceExit {
  bool specific = false;
  std::uint32_t code = 0;
  Error failure;
  bool started = false;
};

// The job calls `started` once it is up (the server's start-up has succeeded), from any thread.
using serviceJob = std::function<Error(const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started)>;

// The wait hint of the start-pending report: the longest a start-up may take (the check for
// another server alone may take 3 s).
inline constexpr std::uint32_t kStartWaitHint = 30000;

// Reports start pending (with a wait hint), starts `job` on its own thread, reports running
// (accepting stop and shut-down) once the job says it has started, and waits: an interrogation is
// answered with its status; a stop or shut-down reports stop pending with a 30 s hint, fires the
// cancellation and waits up to `stopLimit` for the job; a job that ends on its own, started or
// not, ends the service. A job still running when this returns is left to end with the process.
serviceExit executeService(const serviceJob& job, const std::shared_ptr<serviceControls>& controls,
                           const std::function<void(const serviceStatus&)>& report,
                           std::chrono::milliseconds stopLimit = std::chrono::seconds(25));

}  // namespace velnor::platform
