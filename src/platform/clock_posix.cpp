/*
 * Converts between instants and local calendar fields through the C library, shifting between tm's
 * counts (years from 1900, months from 0) and LocalTime's full year and 1-based month.
 */
#include "platform/clock.h"

#include <ctime>

namespace velnor::platform {

LocalTime toLocal(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; local fields want the floor for instants before 1970.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         tm.tm_wday,    tm.tm_yday};
}

std::chrono::system_clock::time_point fromLocal(const LocalTime& lt) {
  std::tm tm{};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  // With -1, mktime works out whether daylight saving applies; 0 would shift summer times.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace velnor::platform
