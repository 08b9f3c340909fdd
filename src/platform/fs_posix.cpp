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

Error writeFileDurable(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + path);
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errnoError(err, std::string(what) + " " + path);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  ::close(fd);
  return {};
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno, "rename " + from + " to " + to);
  return {};
}

namespace {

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
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return errnoError(errno, "close " + path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<appendFile>> openAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + path);
  return std::unique_ptr<appendFile>(std::make_unique<fdAppendFile>(fd, path));
}

std::int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace velnor::platform
