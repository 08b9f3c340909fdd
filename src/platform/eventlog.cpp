/*
 * Builds the error entry for a failed service: `started` picks only the opening words, and `why`
 * follows unchanged.
 */
#include "platform/eventlog.h"

namespace velnor::platform {

eventEntry serviceErrorEvent(bool started, const std::string& why) {
  return {kEventSource, kEventTypeError, kEventServiceError,
          (started ? "The Velnor Clinic Server service stopped with an error: "
                   : "The Velnor Clinic Server service couldn't start: ") + why};
}

}  // namespace velnor::platform
