#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/owneronly.h"

namespace velnor::platform {

namespace {

constexpr mode_t kGroupAndOthers = 077;

// One walk: the counts, and the first failure kept for the caller.
class walk {
 public:
  madeOwnerOnly made;

  void fail(int err, const std::string& what) {
    if (!made.failure) made.failure = errnoError(err, what);
  }

  // Sets `mode` on the open entry if it grants group or others anything; true when it changed.
  bool tighten(int fd, const struct stat& st, mode_t mode, const std::string& path) {
    if ((st.st_mode & kGroupAndOthers) == 0) return false;
    if (::fchmod(fd, mode) != 0) {
      fail(errno, "chmod " + path);
      return false;
    }
    return true;
  }

  // The regular file `name` in the folder `dir` to 0600. The entry is looked at without following
  // a link, then opened with O_NOFOLLOW and checked to be the same file, so a link put in its
  // place meanwhile isn't followed either. O_NONBLOCK: opening a FIFO of that name never waits.
  void file(int dir, const char* name, const std::string& path) {
    struct stat seen {};
    if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail(errno, "stat " + path);
      return;
    }
    if (!S_ISREG(seen.st_mode) || (seen.st_mode & kGroupAndOthers) == 0) return;
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP) fail(errno, "open " + path);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino) {
      if (tighten(fd, st, 0600, path)) ++made.files;
    }
    ::close(fd);
  }

  // The folder `name` in `dir` to 0700, and every file directly inside it to 0600.
  void folder(int dir, const char* name, const std::string& path) {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Missing, a link (ELOOP), or something that isn't a folder: none of it is ours to change.
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) fail(errno, "open " + path);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && tighten(fd, st, 0700, path)) ++made.folders;
    // The listing gets a descriptor of its own; `fd` stays for the entries' *at calls.
    const int listed = ::dup(fd);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!d) {
      fail(errno, "list " + path);
      if (listed >= 0) ::close(listed);
    } else {
      while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        file(fd, e->d_name, path + "/" + entry);
      }
      ::closedir(d);
    }
    ::close(fd);
  }
};

}  // namespace

madeOwnerOnly makeOwnerOnly(const std::string& folder, const std::vector<std::string>& files,
                            const std::vector<std::string>& folders) {
  walk w;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    w.fail(errno, "open " + folder);
    return w.made;
  }
  struct stat st {};
  if (::fstat(dir, &st) == 0 && w.tighten(dir, st, 0700, folder)) ++w.made.folders;
  for (const auto& name : files) w.file(dir, name.c_str(), folder + "/" + name);
  for (const auto& name : folders) w.folder(dir, name.c_str(), folder + "/" + name);
  ::close(dir);
  return w.made;
}

}  // namespace velnor::platform
