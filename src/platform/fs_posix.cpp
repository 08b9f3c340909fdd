/*
 * Makes folders, writes and replaces files, syncs folders and answers questions about the host
 * through POSIX calls, turning a failed errno into an Error. An OwnFile is created under a fresh
 * name, written, flushed and closed, and the device and inode noted at creation let isAt recognise
 * it afterwards. Replacing a file takes two steps here: the rename, then flushFolder on the folder
 * that holds the name. Log appending goes through a separate class that owns its descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace velnor::platform {

// Walks the path from its root down: for "a/b/c" with only "a" there, it makes "a/b" and then
// "a/b/c". EEXIST is let pass because another process may have made the level first; the last
// check decides.
Error makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return {};
  // Create each missing level with 0700 ourselves: create_directories would use 0777 & ~umask.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno, "mkdir " + cur.string());
  }
  // Something of that name that is not a folder (a file, or one made by a racing process) is no success.
  if (!std::filesystem::is_directory(p, ec)) return errnoError(ENOTDIR, "mkdir " + path);
  return {};
}

Result<OwnFile> OwnFile::create(const std::string& path) {
  ::unlink(path.c_str());  // removes a link itself, never what it names; a failure shows in the open
  // O_EXCL makes the open fail if anything took the name again after the unlink, so an existing
  // file is never opened here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "create " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept now, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errnoError(err, "create " + path);
  }
  OwnFile f;
  f.path_ = path;
  f.handle_ = fd;
  f.id_[0] = static_cast<std::uint64_t>(st.st_dev);
  f.id_[1] = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at byte 4 with
// 6 left. An interrupted call is simply repeated.
Error OwnFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "write " + path_);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error OwnFile::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return errnoError(errno, "sync " + path_);
  return {};
}

void OwnFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

// lstat looks at the name itself, so a link to this very file doesn't count. The comparison needs
// only id_, not the descriptor.
bool OwnFile::isAt(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == id_[0] &&
         static_cast<std::uint64_t>(st.st_ino) == id_[1];
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno, "rename " + from + " to " + to);
  return {};
}

namespace {

// Owns the descriptor it is given and closes it at the latest on destruction, where a close error
// is dropped.
class fdAppendFile : public appendFile {
 public:
  fdAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdAppendFile() override { (void)Close(); }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (fd_ < 0) return errnoError(EBADF, "write " + path_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno, "write " + path_);
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Error Close() override {
    if (fd_ < 0) return {};
    // The field is -1 before the result is known, so even a failed close isn't tried again on a
    // number the system may have reused.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return errnoError(errno, "close " + path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// A read-only descriptor is enough to fsync a folder.
Error detail::flushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + folder);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errnoError(err, "sync " + folder);
  return {};
}

Result<std::unique_ptr<appendFile>> openAppend(const std::string& path) {
  // With O_APPEND each write lands at the file's current end, even when another descriptor has
  // made it longer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + path);
  return std::unique_ptr<appendFile>(std::make_unique<fdAppendFile>(fd, path));
}

std::int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string hostName() {
  // The zeroed last byte is never offered to gethostname, so a name cut short still ends properly.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace velnor::platform
