#include "platform/service.h"

namespace velnor::platform {

ServiceOutcome runAsService(const std::function<Error(const std::shared_ptr<StopSignal>&)>&) {
  return ServiceOutcome{};  // the service host comes with the installer; until then the run stays in the foreground
}

}  // namespace velnor::platform
