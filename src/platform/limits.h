// The process's limits on what it may hold open.
#pragma once

#include <cstdint>
#include <optional>

namespace velnor::platform {

// Raises the soft limit of open descriptors to the hard one, so that connections to the page can
// never take the descriptors the database needs. A limit that can't be raised stays as it was;
// nothing to do on Windows, which has no such per-process limit on sockets and files.
void raiseOpenFileLimit();

// How many descriptors (files and sockets together) the process may have open now; none when
// there is no such limit: on Windows the engine's files and the sockets are handles, which have
// none that a program meets, and on POSIX an unlimited one.
std::optional<std::uint64_t> openFileLimit();

}  // namespace velnor::platform
