/*
 * Takes each figure from text that Linux keeps under /proc, opened afresh per call, so nothing is
 * cached here; only the CPU time of the calling process comes from a clock instead. Memory and
 * thread figures share the line scanner statusField.
 */
#include "proc.h"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velnor::load {

double cpuSeconds(int pid) {
  if (pid == 0) {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first word read is field 3; hence k
  // starts at 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {
std::int64_t statusField(int pid, const std::string& key) {
  std::ifstream f("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The number parse stops at the unit: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  }
  return 0;
}
}  // namespace

std::int64_t rssBytes(int pid) { return statusField(pid, "VmRSS:"); }
std::int64_t peakRssBytes(int pid) { return statusField(pid, "VmHWM:"); }

std::int64_t contextSwitches(int pid) {
  std::int64_t n = 0;
  std::error_code ec;
  // With ec, a process already gone gives an empty loop instead of an exception.
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

bool resetPeak(int pid) {
  std::ofstream f("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/clear_refs");
  f << "5";
  // Pushes the byte to the kernel now, so a refusal shows in the stream's state.
  f.flush();
  return static_cast<bool>(f);
}

// Undoes statusField's scaling, as this line counts threads: 8 arrives as 8192.
int threadCount(int pid) { return static_cast<int>(statusField(pid, "Threads:") / 1024); }

}  // namespace velnor::load
