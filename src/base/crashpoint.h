// Named steps of the work that must survive a crash at any point, so that tests can cut the real
// process short at each of them. When the environment variable VELNOR_TEST_CRASH_AT names the step,
// crashPoint ends the process at once with kCrashPointExit, the way a kill would: nothing is
// unwound, flushed or removed. Nothing else reads the variable, and a step it doesn't name costs a
// look-up. A step of a file's writing may be named for every file ("new-file-written") or for one
// ("new-file-written:backup-state.json").
#pragma once

#include <string_view>

namespace velnor {

inline constexpr int kCrashPointExit = 86;

void crashPoint(std::string_view step);

}  // namespace velnor
