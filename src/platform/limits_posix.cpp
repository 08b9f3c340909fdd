#include <sys/resource.h>

#include "platform/limits.h"

namespace velnor::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // An unlimited hard limit can be above what the kernel allows a process; the soft one then stays.
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace velnor::platform

namespace velnor::platform {

std::optional<std::uint64_t> openFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace velnor::platform
