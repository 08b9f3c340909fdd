// The log: "velnor-server.log" in the data folder, rotated by size (5242880 bytes, keeping .1 to
// .3), and a Logger that writes each message as one line "YYYY/MM/DD HH:MM:SS message" to a fanout
// of the console (in the foreground) and the file, one Write per line under its own lock, so lines
// of different threads never interleave. The platform parts come in as arguments: how the file is
// opened (its permission bits) and how an instant becomes local time.
//
// A full disk costs the lines written while it lasts and nothing more: only bytes that reached the
// file count toward the limit, a line cut short is ended before the next one, and a file that
// can't be reopened after a rotation is tried again with each later line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace velnor {

// The log file's path in a data folder.
std::string logFilePath(const std::string& dataDir);

// A byte-stream destination.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// A file opened for appending. Each Write goes straight to the operating system, with no buffer in
// between that could hold on to (or quietly drop) a failed write; it writes all the bytes or fails,
// and a failure may leave the first part of them written.
class appendFile : public Writer {
 public:
  virtual Error Close() = 0;
};

class rotatingFile : public Writer {
 public:
  static constexpr std::int64_t kMax = 5242880;
  static constexpr int kKeep = 3;

  // Opens `path` for appending, creating it when missing (the program passes
  // platform::openAppend, which creates it 0600).
  using OpenFn = std::function<Result<std::unique_ptr<appendFile>>(const std::string& path)>;

  // Opens with `opener` for appending; the file's current size counts toward the limit. Rotation
  // reopens with the same function.
  static Result<std::unique_ptr<rotatingFile>> openLog(const std::string& path, OpenFn opener, std::int64_t max = kMax,
                                                      int keep = kKeep);
  ~rotatingFile() override;

  // Fails while the file can't be written or reopened; the next Write tries again. After Close,
  // every Write fails.
  Result<std::size_t> Write(std::string_view bytes) override;
  Error Close();

 private:
  rotatingFile(std::string path, OpenFn opener, std::int64_t max, int keep)
      : path_(std::move(path)), open_(std::move(opener)), max_(max), keep_(keep) {}
  Error open();
  Error rotate();

  std::mutex mu;
  std::string path_;
  OpenFn open_;
  std::int64_t max_;
  int keep_;
  std::unique_ptr<appendFile> f;
  bool closed_ = false;
  std::int64_t size_ = 0;  // what the file holds: its size when opened plus every byte that reached it
  bool torn_ = false;      // the file ends inside a line that a failed write cut short
};

// Hands every write to each destination in turn, ignoring their results; always reports success.
class fanout : public Writer {
 public:
  explicit fanout(std::vector<Writer*> to) : to_(std::move(to)) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::vector<Writer*> to_;
};

class Logger {
 public:
  // `localTime` turns the moment of each line into local time (platform::toLocal in the program).
  Logger(Writer* out, LocalTimeFn localTime) : out_(out), localTime_(localTime) {}
  // One line: local date and time, a space, the message, and a line break unless it ends in one.
  void line(std::string_view message);

 private:
  std::mutex mu_;
  Writer* out_;
  LocalTimeFn localTime_;
};

}  // namespace velnor
