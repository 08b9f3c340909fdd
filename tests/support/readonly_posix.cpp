/*
 * Takes write access to a file away by one of two means, chosen by the effective user id, then
 * tries to open the file for writing to learn whether that worked. makeWritable chooses by the
 * same test, so it undoes the right means only while the process keeps its user id.
 */
#include "support/readonly.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velnor::test {

namespace {

namespace fs = std::filesystem;

bool setImmutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The set call below replaces the whole flag word, so the file's other flags are read first
    // and go back unchanged.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool makeReadOnly(const fs::path& file) {
  if (::geteuid() == 0) {
    if (!setImmutable(file, true)) return false;
  } else {
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    if (ec) return false;
  }
  // Held to it? A file system may take the flag and write all the same.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    makeWritable(file);
    return false;
  }
  return true;
}

void makeWritable(const fs::path& file) {
  if (::geteuid() == 0) {
    (void)setImmutable(file, false);
    return;
  }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
}

}  // namespace velnor::test
