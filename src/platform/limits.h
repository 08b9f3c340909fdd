// The process's limits on what it may hold open.
#pragma once

namespace velnor::platform {

// Raises the soft limit of open descriptors to the hard one, so that connections to the page can
// never take the descriptors the database needs. A limit that can't be raised stays as it was;
// nothing to do on Windows, which has no such per-process limit on sockets and files.
void raiseOpenFileLimit();

}  // namespace velnor::platform
