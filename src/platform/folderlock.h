// One server per data folder: an exclusive lock on the file "velnor-server.lock" in the folder,
// taken without waiting and held for the FolderLock's life. The system lets go of it when the
// process ends, however it ends, and it holds whatever the folder's spelling or the server's port.
// The file's only content is a note of its holder (its version) on the first line, a hint for the
// message of a server that finds the lock taken; nothing depends on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::platform {

inline constexpr std::string_view kFolderLockFile = "velnor-server.lock";

// What FolderLock::take fails with when another holds the lock: the holder's note, "" when it
// has written none yet.
struct lockHeld {
  std::string note;
};

class FolderLock {
 public:
  // Opens the lock file of `dir`, made 0600 when missing and never through a symbolic link, takes
  // the lock and writes `note`. Held by another: an error carrying lockHeld.
  static Result<std::unique_ptr<FolderLock>> take(const std::string& dir, std::string_view note);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the open file: a descriptor, or a HANDLE on Windows
};

// Whether a process holds the lock of `dir` now. It asks by taking a shared lock and letting go
// at once, and creates nothing: false when no one holds it, and when it can't be told (no lock
// file, no right to open it).
bool isFolderLocked(const std::string& dir);

}  // namespace velnor::platform
