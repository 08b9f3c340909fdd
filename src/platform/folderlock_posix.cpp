#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folderlock.h"
#include "platform/fs.h"

namespace velnor::platform {

namespace {

std::string lockPath(const std::string& dir) { return pathText(u8Path(dir) / u8Path(kFolderLockFile)); }

int openFolder(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The first line of the lock file, at most a note's worth of it; "" without one.
std::string readNote(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  const std::string_view text(buf, static_cast<std::size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

// The lock is taken on the folder's own descriptor: whoever may write the folder can delete the
// lock file or rename another over it, and a lock on the file would then hold nothing anyone
// finds. flock, not fcntl: its lock belongs to this open folder alone, so another descriptor of it
// closing in this process (a probe, syncFolder) can't end it.
Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& dir, std::string_view note) {
  const int folder = openFolder(dir);
  if (folder < 0) return errnoError(errno, "open " + dir);
  const std::string path = lockPath(dir);
  if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Error e = err == EWOULDBLOCK ? Error::of(lockHeld{readNote(path)}, dir + " is locked by another process")
                                 : errnoError(err, "lock " + dir);
    ::close(folder);
    return e;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = errnoError(errno, "open " + path);
    ::close(folder);
    return e;
  }
  // Over the start of an earlier holder's note, never truncating: the line end ends ours. A note
  // that can't be written only leaves a second server's message without the version.
  const std::string line = std::string(note) + "\n";
  const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
  (void)written;
  ::close(fd);
  return std::unique_ptr<FolderLock>(new FolderLock(folder));
}

FolderLock::~FolderLock() { ::close(static_cast<int>(handle_)); }

bool isFolderLocked(const std::string& dir) {
  const int folder = openFolder(dir);
  if (folder < 0) return false;
  const bool held = ::flock(folder, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(folder);  // lets go of the shared lock when it was had
  return held;
}

}  // namespace velnor::platform
