// A Writer that keeps what was written, for tests that read log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/logfile.h"
#include "support/process.h"

namespace velnor::test {

class CaptureWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Waits until the text holds `s`.
  bool waitFor(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return has(s); }, limit);
  }
  // The messages of the log lines (without their date and time).
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline std::vector<std::string> CaptureWriter::messages() const {
  std::vector<std::string> out;
  const std::string t = text();
  std::size_t pos = 0;
  while (pos < t.size()) {
    auto nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size();
    const std::string line = t.substr(pos, nl - pos);
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    pos = nl + 1;
  }
  return out;
}

}  // namespace velnor::test
