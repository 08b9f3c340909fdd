#include <windows.h>

#include "platform/folderlock.h"
#include "platform/fs.h"
#include "platform/wintext.h"

namespace velnor::platform {

namespace {

// Windows locks are mandatory for the bytes they cover: the locked byte lies far past the note,
// so the lock never stands in the way of reading it.
constexpr DWORD kLockedByte = 0x40000000;

std::wstring lockPath(const std::string& dir) { return (u8Path(dir) / u8Path(kFolderLockFile)).wstring(); }

OVERLAPPED at(DWORD offset) {
  OVERLAPPED o{};
  o.Offset = offset;
  return o;
}

// Read and write for the holder and for a server that finds it taken, read for a probe. No one
// may delete or rename the file while it is open, so no second file can take its place.
HANDLE openLockFile(const std::wstring& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The first line of the file, at most a note's worth of it.
std::string readNote(HANDLE h) {
  char buf[64];
  DWORD n = 0;
  OVERLAPPED start = at(0);
  if (!ReadFile(h, buf, sizeof buf, &n, &start) || n == 0) return {};
  const std::string_view text(buf, n);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& dir, std::string_view note) {
  const std::wstring path = lockPath(dir);
  HANDLE h = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "open " + narrow(path));
  OVERLAPPED byte = at(kLockedByte);
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte)) {
    const DWORD err = GetLastError();
    Error e = err == ERROR_LOCK_VIOLATION
                  ? Error::of(lockHeld{readNote(h)}, narrow(path) + " is locked by another process")
                  : windowsError(err, "lock " + narrow(path));
    CloseHandle(h);
    return e;
  }
  // Over the start of an earlier holder's note, never truncating: the line end ends ours. A note
  // that can't be written only leaves a second server's message without the version.
  const std::string line = std::string(note) + "\n";
  DWORD written = 0;
  OVERLAPPED start = at(0);
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, &start);
  return std::unique_ptr<FolderLock>(new FolderLock(reinterpret_cast<std::intptr_t>(h)));
}

FolderLock::~FolderLock() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED byte = at(kLockedByte);
  UnlockFileEx(h, 0, 1, 0, &byte);  // at once: the system frees a closed handle's locks in its own time
  CloseHandle(h);
}

bool isFolderLocked(const std::string& dir) {
  HANDLE h = openLockFile(lockPath(dir), GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED byte = at(kLockedByte);
  bool held = false;
  if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte)) {
    OVERLAPPED again = at(kLockedByte);
    UnlockFileEx(h, 0, 1, 0, &again);
  } else {
    held = GetLastError() == ERROR_LOCK_VIOLATION;
  }
  CloseHandle(h);
  return held;
}

}  // namespace velnor::platform
