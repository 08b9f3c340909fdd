// Local time: the computer's time zone, from the platform.
#pragma once

#include <chrono>

#include "base/text.h"

namespace velnor::platform {

using velnor::LocalTime;

LocalTime toLocal(std::chrono::system_clock::time_point t);

// The instant of a local wall-clock time (normalising out-of-range fields as mktime does).
std::chrono::system_clock::time_point fromLocal(const LocalTime& lt);

}  // namespace velnor::platform
