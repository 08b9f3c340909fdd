// Runs a program on a pseudo-terminal, as a person at a console would: its standard input, output
// and error are the terminal, so prompts, echo and hidden input behave as they do for people.
// What the terminal shows (the program's output and the echo of what was typed, with line breaks
// as the terminal writes them, "\r\n") is collected; tests type text and wait with an upper bound.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test {

class PtyProcess {
 public:
  PtyProcess(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~PtyProcess();  // kills the child if it is still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types `text` at the terminal ("\n" is the Enter key).
  void type(const std::string& text);
  // Waits until the screen holds `text` (after what it held when `from` bytes had been shown).
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::size_t from = 0);
  // The exit code, or nullopt when it hasn't ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string screen();
  // Whether the terminal echoes what is typed (its settings as the program left them).
  bool echoes() const;

 private:
  void pump(int waitMs);
  int pid_ = -1;
  int fd_ = -1;
  std::string screen_;
  std::optional<int> status_;
};

}  // namespace velnor::test
