// A Writer that keeps what was written, for tests that read log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logfile.h"
#include "support/eventually.h"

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
  // How often the text holds `s`.
  int count(const std::string& s) const {
    const std::string t = text();
    int n = 0;
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  // Waits until the text holds `s` (`times` times).
  bool waitFor(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return has(s); }, limit);
  }
  bool waitFor(const std::string& s, int times) const {
    return eventually([&] { return count(s) >= times; });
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
