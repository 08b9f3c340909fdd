// What Linux tells about a process in /proc: CPU time (utime + stime), resident memory now and at
// its peak, the reset of that peak, and context switches. The server itself runs as a
// test::Process of the tests' support.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor::load {

// CPU seconds (user + system) of a process; `pid` 0 means this process.
double cpuSeconds(int pid);
// VmRSS and VmHWM in bytes; 0 when unknown.
std::int64_t rssBytes(int pid);
std::int64_t peakRssBytes(int pid);
// Context switches (voluntary + involuntary) summed over the threads alive now.
std::int64_t contextSwitches(int pid);
// Threads of a process now; 0 when unknown.
int threadCount(int pid);
// Resets the peak (VmHWM) to the present resident size; false when the kernel refused.
bool resetPeak(int pid);

}  // namespace velnor::load
