// The log: "velnor-server.log" in the data folder, rotated by size (5242880 bytes, keeping .1 to
// .3), and a Logger that writes each message as one line "YYYY/MM/DD HH:MM:SS message" to a fanout
// of the console (in the foreground) and the file, one Write per line under its own lock, so lines
// of different threads never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor {

// A byte-stream destination.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

class rotatingFile : public Writer {
 public:
  static constexpr std::int64_t kMax = 5242880;
  static constexpr int kKeep = 3;

  // Opens (creating, mode 0600) for appending; its current size counts toward the limit.
  static Result<std::unique_ptr<rotatingFile>> openLog(const std::string& path, std::int64_t max = kMax,
                                                      int keep = kKeep);
  ~rotatingFile() override;

  Result<std::size_t> Write(std::string_view bytes) override;
  Error Close();

 private:
  rotatingFile(std::string path, std::int64_t max, int keep) : path_(std::move(path)), max_(max), keep_(keep) {}
  Error open();
  void rotate();

  std::mutex mu;
  std::string path_;
  std::int64_t max_;
  int keep_;
  std::FILE* f = nullptr;
  std::int64_t size_ = 0;
};

// Hands every write to each destination in turn, ignoring their results; always reports success.
class fanout : public Writer {
 public:
  explicit fanout(std::vector<Writer*> to) : to_(std::move(to)) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::vector<Writer*> to_;
};

// Writes to a file descriptor (standard output in the foreground); platform code.
class fdWriter : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

class Logger {
 public:
  explicit Logger(Writer* out) : out_(out) {}
  // One line: local date and time, a space, the message, and a line break unless it ends in one.
  void line(std::string_view message);

 private:
  std::mutex mu_;
  Writer* out_;
};

}  // namespace velnor
