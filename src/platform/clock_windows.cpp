/*
 * Converts between instants and local fields through the Windows time zone calls. Both directions
 * pass through 100 ns ticks and SYSTEMTIME, and work in whole seconds. What Windows doesn't supply
 * is computed here: the day of the year, and the carrying of out-of-range fields.
 */
#include <windows.h>

#include <cstdint>

#include "platform/clock.h"

namespace velnor::platform {

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// Days from 1970-01-01 in the Gregorian calendar. Years start in March, so a leap day falls last:
// 1 January 1970 becomes year 1969, era 4, day 135080 of the era, and 584388 + 135080 - 719468 =
// 0.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

LocalTime toLocal(std::chrono::system_clock::time_point t) {
  // Floor, not truncation, keeps instants before 1970 in the right second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::int64_t ticks = secs * kTicksPerSecond + kTicksTo1970;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  // Returning here also keeps a zero month from indexing the table below.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
  LocalTime lt{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wDayOfWeek, 0};
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counted from 0: 1 March 2024 gives 59 + 0 + 1 = 60.
  lt.yearDay = kBefore[lt.month - 1] + lt.day - 1 + (lt.month > 2 && isLeap(lt.year) ? 1 : 0);
  return lt;
}

// The fields are first normalised (a 32nd day is the next month's first, as with mktime), then
// the zone's rules for that local time give the instant.
std::chrono::system_clock::time_point fromLocal(const LocalTime& lt) {
  std::int64_t months = static_cast<std::int64_t>(lt.year) * 12 + (lt.month - 1);
  // Floors for negative totals too. Month 14 of 2024 is total 24301, giving year 2025, month 2.
  const std::int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  const int m = static_cast<int>(months - y * 12) + 1;
  // The local fields counted as if they were UTC; surplus days, hours, minutes and seconds carry
  // over through the sum.
  const std::int64_t naive = (daysFromCivil(y, m, 1) + lt.day - 1) * 86400 + std::int64_t{lt.hour} * 3600 +
                             std::int64_t{lt.minute} * 60 + lt.second;
  const std::int64_t ticks = naive * kTicksPerSecond + kTicksTo1970;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME local{}, utc{};
  if (!FileTimeToSystemTime(&ft, &local) || !TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) {
    // Without a zone conversion, the local reading stands as UTC.
    return std::chrono::system_clock::time_point(std::chrono::seconds(naive));
  }
  FILETIME out{};
  SystemTimeToFileTime(&utc, &out);
  const std::int64_t outTicks =
      (static_cast<std::int64_t>(out.dwHighDateTime) << 32 | out.dwLowDateTime) - kTicksTo1970;
  return std::chrono::system_clock::time_point(std::chrono::seconds(outTicks / kTicksPerSecond));
}

}  // namespace velnor::platform
