#include "platform/service.h"

namespace velnor::platform {

ServiceOutcome runAsService(const serviceJob&) {
  return ServiceOutcome{};  // no service manager on this platform: the run stays in the foreground
}

}  // namespace velnor::platform
