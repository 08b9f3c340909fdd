// The parts of a test's child process that don't depend on the platform: its output so far and
// the wait for a text in it. Starting, signalling and reading the pipes are the platform files'.
#include "support/process.h"

#include <chrono>
#include <regex>
#include <string>

namespace velnor::test {

std::string Process::out() {
  pump(0);
  return out_;
}

std::string Process::err() {
  pump(0);
  return err_;
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pump(10);
  }
  return true;
}

int pagePort(Process& server) {
  if (!server.waitForOut(" page at http://127.0.0.1:")) return 0;
  std::smatch m;
  const std::string out = server.out();
  if (!std::regex_search(out, m, std::regex(R"( page at http://127\.0\.0\.1:(\d+)\n)"))) return 0;
  return std::stoi(m[1]);
}

void Process::drain() {
  for (int i = 0; i < 50; ++i) {
    const auto before = out_.size() + err_.size();
    pump(0);
    if (out_.size() + err_.size() == before) break;
  }
}

}  // namespace velnor::test
