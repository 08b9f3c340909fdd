// Local time: the computer's time zone, from the platform.
#pragma once

#include <chrono>

namespace velnor::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;     // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;                      // 0 = Sunday
  int yearDay = 0;                      // 0..365
};

LocalTime toLocal(std::chrono::system_clock::time_point t);

// The instant of a local wall-clock time (normalising out-of-range fields as mktime does).
std::chrono::system_clock::time_point fromLocal(const LocalTime& lt);

}  // namespace velnor::platform
