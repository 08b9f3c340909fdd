#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folderlock.h"
#include "platform/fs.h"

namespace velnor::platform {

namespace {

std::string lockPath(const std::string& dir) { return pathText(u8Path(dir) / u8Path(kFolderLockFile)); }

// The first line of the file, at most a note's worth of it.
std::string readNote(int fd) {
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  const std::string_view text(buf, static_cast<std::size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

// flock, not fcntl: its lock belongs to this open file alone, so another descriptor of the same
// file closing in this process (a probe, a test) can't end it.
Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::string& dir, std::string_view note) {
  const std::string path = lockPath(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Error e = err == EWOULDBLOCK ? Error::of(lockHeld{readNote(fd)}, path + " is locked by another process")
                                 : errnoError(err, "lock " + path);
    ::close(fd);
    return e;
  }
  // Over the start of an earlier holder's note, never truncating: the line end ends ours. A note
  // that can't be written only leaves a second server's message without the version.
  const std::string line = std::string(note) + "\n";
  const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
  (void)written;
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() { ::close(static_cast<int>(handle_)); }

bool isFolderLocked(const std::string& dir) {
  const int fd = ::open(lockPath(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the shared lock when it was had
  return held;
}

}  // namespace velnor::platform
