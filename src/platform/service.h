// Running under the system's service manager.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/stop.h"
#include "platform/servicehost.h"

namespace velnor::platform {

struct ServiceOutcome {
  bool isService = false;  // false: nothing was started, run in the foreground
  Error err;               // the service dispatcher's error, when it was a service
};

// When the service manager started this process, runs `job` with the service's cancellation until
// the service stops; the service reports running once the job calls its `started`. A job that
// fails, before or after starting, leaves its text in the Application event log (eventlog.h).
// Where there is no service manager: always "not a service".
ServiceOutcome runAsService(const serviceJob& job);

}  // namespace velnor::platform
