#include "platform/limits.h"

namespace velnor::platform {

// Sockets and file handles have no per-process limit to raise.
void raiseOpenFileLimit() {}

}  // namespace velnor::platform
