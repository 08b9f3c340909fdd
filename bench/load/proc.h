// The server under test as a child process, and what Linux tells about a process in /proc:
// CPU time (utime + stime), resident memory now and at its peak, and the reset of that peak.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor::load {

class Child {
 public:
  // Starts `exe` with `args`; standard output and error go to the file `logPath`.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool running();
  // SIGINT, then SIGKILL when it hasn't ended within `limit`; the exit status or -1.
  int stop(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// CPU seconds (user + system) of a process; `pid` 0 means this process.
double cpuSeconds(int pid);
// VmRSS and VmHWM in bytes; 0 when unknown.
std::int64_t rssBytes(int pid);
std::int64_t peakRssBytes(int pid);
// Context switches (voluntary + involuntary) summed over the threads alive now.
std::int64_t contextSwitches(int pid);
// Resets the peak (VmHWM) to the present resident size; false when the kernel refused.
bool resetPeak(int pid);

}  // namespace velnor::load
