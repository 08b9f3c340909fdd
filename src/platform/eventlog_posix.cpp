#include "platform/eventlog.h"

namespace velnor::platform {

// There is no Application event log here: the foreground server's console and log file say it all.
Error writeEvent(const eventEntry&) { return {}; }

std::optional<std::string> newestEventText(const std::string&, std::chrono::system_clock::time_point) {
  return std::nullopt;
}

Error registerEventSource(const std::string&) { return {}; }

void removeEventSource() {}

}  // namespace velnor::platform
