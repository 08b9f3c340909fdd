// Request counters per op and per error class, logged once an hour; failed and slow requests
// are logged one by one.
#include <numeric>

#include "core/app.h"

namespace velnor {

void App::noteRequest(const std::string& op, std::chrono::nanoseconds took, const std::string& errClass) {
  {
    std::lock_guard lk(statsMu);
    ++stats[op];
    if (!errClass.empty()) ++stats[op + " " + errClass];
  }
  // Put into words only when a line is written: most requests write none.
  auto d = [&] { return formatDuration(roundMs(took)); };
  if (errClass == "integrity") {
    debugf("{}: {} error ({})", op, errClass, d());
  } else if (!errClass.empty()) {
    logf("{}: {} error ({})", escapeControls(op), errClass, d());  // an unknown op is the web application's text
  } else if (took > std::chrono::seconds(2)) {
    logf("{} took {}", op, d());
  }
}

void App::statsLog() {
  while (!stop->waitFor(settings.statsEvery)) logStats();
}

void App::logStats() {
  std::map<std::string, std::int64_t> taken;
  {
    std::lock_guard lk(statsMu);
    taken.swap(stats);
  }
  if (taken.empty()) return;  // an hour without requests writes no line
  std::string joined;
  for (const auto& [key, count] : taken) {  // std::map keeps the keys in ascending byte order
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{} {}", escapeControls(key), count);
  }
  logf("requests in the last hour: {}", joined);
}

}  // namespace velnor
