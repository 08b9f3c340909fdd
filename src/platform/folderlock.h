// One server per data folder: an exclusive lock, taken without waiting and held for the
// FolderLock's life, on something no one can swap under it while it is held. On POSIX that is the
// folder itself (its own open descriptor); on Windows the file "velnor-server.lock" in it, open so
// that no one may delete or rename it meanwhile. The system lets go of it when the process ends,
// however it ends, and it holds whatever the folder's spelling or the server's port, and whatever
// becomes of the file. The file's only content is a note of its holder (its version) on the first
// line, a hint for the message of a server that finds the lock taken; nothing depends on it.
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
  // Takes the lock of `dir` and writes `note` into its lock file, made 0600 when missing and never
  // through a symbolic link. Held by another: an error carrying lockHeld.
  static Result<std::unique_ptr<FolderLock>> take(const std::string& dir, std::string_view note);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // what holds the lock: the folder's descriptor, or the file's HANDLE on Windows
};

// Whether a process holds the lock of `dir` now. It asks by taking a shared lock and letting go
// at once, and creates nothing: false when no one holds it, and when it can't be told (no folder,
// no lock file on Windows, no right to open it).
bool isFolderLocked(const std::string& dir);

}  // namespace velnor::platform
