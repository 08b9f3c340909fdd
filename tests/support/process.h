// Runs a program as a child process for end-to-end tests: its standard output and error are
// collected, signals can be sent, and tests wait for output or the exit with an upper bound.
// On Windows, SIGINT and SIGTERM set the server's stop event (the child has no console to take
// Ctrl+C); other signals end the child at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test {

// A child's limit of open descriptors, set before it starts; zeros leave this process's. A POSIX
// limit, which Windows doesn't have: Process refuses any other value there.
struct OpenFiles {
  int soft = 0, hard = 0;
};

class Process {
 public:
  // Starts `exe` with `args`; `env` entries are added to (or replace) the environment.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& stdinText = "",
          OpenFiles openFiles = {});
  ~Process();  // kills the child if it is still running

  // Waits for the exit; the exit code, or nullopt when it hasn't ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void signal(int sig);
  int pid() const { return pid_; }
  // Closes this end of the child's standard output, as a reader that went away: the child's
  // writes there fail from then on, and out() holds only what came before.
  void closeOut();

  // What the child has written so far.
  std::string out();
  std::string err();
  // Waits until standard output holds `text`; false when it doesn't within `limit`.
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void pump(int waitMs);
  void drain();  // reads what is left in the pipes once the child has ended
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  void* handle_ = nullptr;  // the process handle, on Windows
  std::string out_, err_;
  std::optional<int> status_;
};

// The page's port that a server started with --port 0 logged; 0 when it logged none in time.
int pagePort(Process& server);

}  // namespace velnor::test
