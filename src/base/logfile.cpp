#include "base/logfile.h"

#include <fmt/format.h>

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

namespace {

Error closedError() { return Error::of(std::make_error_code(std::errc::bad_file_descriptor), "the log file is closed"); }

}  // namespace

Error rotatingFile::open() {
  auto opened = open_(path_);
  if (!opened) return opened.error();
  std::error_code ec;
  const auto size = std::filesystem::file_size(u8Path(path_), ec);
  if (ec) {
    (void)(*opened)->Close();  // the size is what went wrong, and what is reported
    return Error::of(ec, fmt::format("stat {}: {}", path_, ec.message()));
  }
  f = std::move(opened).value();
  size_ = static_cast<std::int64_t>(size);
  if (size_ == 0) torn_ = false;
  return {};
}

Error rotatingFile::rotate() {
  (void)f->Close();  // the rotation goes on whatever the old file's close says
  f.reset();
  std::error_code ec;
  std::filesystem::remove(u8Path(fmt::format("{}.{}", path_, keep_)), ec);
  for (int n = keep_ - 1; n >= 1; --n) {
    std::filesystem::rename(u8Path(fmt::format("{}.{}", path_, n)),
                            u8Path(fmt::format("{}.{}", path_, n + 1)), ec);
  }
  std::filesystem::rename(u8Path(path_), u8Path(path_ + ".1"), ec);
  return open();
}

Result<std::size_t> rotatingFile::Write(std::string_view bytes) {
  std::lock_guard lk(mu);
  if (closed_) return closedError();
  // A full disk can refuse the new file of a rotation: each later line tries again.
  if (!f) {
    if (auto err = open()) return err;
  }
  const std::int64_t length = static_cast<std::int64_t>(bytes.size()) + (torn_ ? 1 : 0);
  if (size_ > 0 && size_ + length > max_) {
    if (auto err = rotate()) return err;
  }
  // A fragment that a failed write left at the end gets a line break of its own, so that this
  // line starts whole.
  std::string joined;
  std::string_view text = bytes;
  if (torn_) {
    joined.reserve(bytes.size() + 1);
    joined.push_back('\n');
    joined.append(bytes);
    text = joined;
  }
  auto written = f->Write(text);
  if (written) {
    size_ += static_cast<std::int64_t>(text.size());
    torn_ = false;
    return bytes.size();
  }
  // Only the file can tell how much of a failed write reached it; what didn't never counts.
  std::error_code ec;
  const auto now = static_cast<std::int64_t>(std::filesystem::file_size(u8Path(path_), ec));
  if (!ec && now > size_) {
    const auto landed = static_cast<std::size_t>(now - size_);
    if (landed <= text.size()) torn_ = text[landed - 1] != '\n';
    size_ = now;
  }
  return written.error();
}

Error rotatingFile::Close() {
  std::lock_guard lk(mu);
  closed_ = true;
  if (!f) return {};
  auto err = f->Close();
  f.reset();
  return err;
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
