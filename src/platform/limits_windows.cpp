#include "platform/limits.h"

namespace velnor::platform {

// Sockets and file handles have no per-process limit to raise.
void raiseOpenFileLimit() {}

}  // namespace velnor::platform

namespace velnor::platform {

// The C runtime's descriptors are the only numbered ones, and nothing that grows with the logical
// connections uses them.
std::optional<std::uint64_t> openFileLimit() { return std::nullopt; }

}  // namespace velnor::platform
