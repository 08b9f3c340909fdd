/*
 * Reads the environment afresh on each call; nothing is cached here.
 */
#include "base/crashpoint.h"

#include <cstdlib>

namespace velnor {

void crashPoint(std::string_view step) {
  const char* at = std::getenv("VELNOR_TEST_CRASH_AT");
  if (at && step == at) std::_Exit(kCrashPointExit);
}

}  // namespace velnor
