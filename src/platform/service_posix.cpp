#include "platform/service.h"

namespace velnor::platform {

ServiceOutcome runAsService(const std::function<Error(const std::shared_ptr<StopSignal>&)>&) {
  return ServiceOutcome{};  // no service manager on this platform: the run stays in the foreground
}

}  // namespace velnor::platform
