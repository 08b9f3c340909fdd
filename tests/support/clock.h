// Local wall-clock times for tests of dates in file names and schedules.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace velnor::test {

// The instant of a local date and time.
inline std::chrono::system_clock::time_point localAt(int y, int mo, int d, int h, int mi, int s) {
  platform::LocalTime lt;
  lt.year = y;
  lt.month = mo;
  lt.day = d;
  lt.hour = h;
  lt.minute = mi;
  lt.second = s;
  return platform::fromLocal(lt);
}

}  // namespace velnor::test
