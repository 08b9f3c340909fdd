#include "base/logfile.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/text.h"

namespace velnor {

std::string logFilePath(const std::string& dataDir) { return pathText(u8Path(dataDir) / "velnor-server.log"); }

Result<std::unique_ptr<rotatingFile>> rotatingFile::openLog(const std::string& path, OpenFn opener, std::int64_t max,
                                                            int keep) {
  std::unique_ptr<rotatingFile> f(new rotatingFile(path, opener, max, keep));
  if (auto err = f->open()) return err;
  return f;
}

// A destructor has no one to tell; the App closes the log itself and reports a failure.
rotatingFile::~rotatingFile() { (void)Close(); }

Error rotatingFile::open() {
  auto opened = open_(path_);
  if (!opened) return opened.error();
  std::error_code ec;
  const auto size = std::filesystem::file_size(u8Path(path_), ec);
  if (ec) {
    std::fclose(*opened);
    return Error::of(ec, fmt::format("stat {}: {}", path_, ec.message()));
  }
  f = *opened;
  size_ = static_cast<std::int64_t>(size);
  return {};
}

void rotatingFile::rotate() {
  std::fclose(f);
  f = nullptr;
  std::error_code ec;
  std::filesystem::remove(u8Path(fmt::format("{}.{}", path_, keep_)), ec);
  for (int n = keep_ - 1; n >= 1; --n) {
    std::filesystem::rename(u8Path(fmt::format("{}.{}", path_, n)),
                            u8Path(fmt::format("{}.{}", path_, n + 1)), ec);
  }
  std::filesystem::rename(u8Path(path_), u8Path(path_ + ".1"), ec);
  // A failed reopening leaves the file closed for good: later lines reach only the console.
  (void)open();
}

Result<std::size_t> rotatingFile::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (!f) return Error::of(std::make_error_code(std::errc::bad_file_descriptor), "the log file is closed");
  if (size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > max_) {
    rotate();
    if (!f) return Error::of(std::make_error_code(std::errc::bad_file_descriptor), "the log file is closed");
  }
  const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  const bool failed = n < bytes.size() || std::fflush(f) != 0;
  size_ += static_cast<std::int64_t>(n);
  if (failed) return errnoError(errno ? errno : EIO, "write " + path_);
  return n;
}

Error rotatingFile::Close() {
  std::lock_guard lk(mu);
  if (!f) return {};
  const int rc = std::fclose(f);
  f = nullptr;
  if (rc != 0) return errnoError(errno, "close " + path_);
  return {};
}

Result<std::size_t> fanout::Write(std::string_view bytes) {
  for (Writer* w : to_) {
    if (w) (void)w->Write(bytes);
  }
  return bytes.size();
}

void Logger::line(std::string_view message) {
  std::string text = logStamp(localTime_(Clock::now()));
  text.reserve(text.size() + message.size() + 2);
  text.push_back(' ');
  text.append(message);
  if (text.back() != '\n') text.push_back('\n');
  std::lock_guard lk(mu_);
  (void)out_->Write(text);  // the fanout reports success always; a failed log has no place to go
}

}  // namespace velnor
