// The nightly backup: a loop that checks every `check` whether the day's backup is due (at `hour`
// local time, by the store's clock) and, while `linked` holds, makes it; a failed attempt is not
// repeated within an hour. Its outcome goes to `log` as one line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/stop.h"
#include "store/store.h"

namespace velnor::store {

struct nightlyPlan {
  int hour = 2;
  std::chrono::nanoseconds check = std::chrono::seconds(30);
  std::function<bool()> linked;
  std::function<void(const std::string&)> log;
};

// Runs until `stop` fires.
void nightlyBackups(Store& st, const StopSignal& stop, const nightlyPlan& plan);

}  // namespace velnor::store
