// The console: standard output as a Writer, standard input read line by line (also when answers are
// piped in), input typed without echo, and the console events that end a foreground run.
#pragma once

#include <memory>
#include <string>

#include "base/logfile.h"
#include "base/stop.h"

namespace velnor::platform {

// Called first in main, before anything opens a file. On POSIX, any of descriptors 0, 1 and 2
// that is closed is opened on /dev/null, so that no file opened later takes its number (a log on
// descriptor 1 would also get every console line), and SIGPIPE is ignored, so that a write to a
// pipe nobody reads fails with EPIPE instead of ending the process. Nothing to do on Windows.
void prepareStdio();

// Standard output and standard error as Writers (writes are whole and unbuffered).
Writer& stdoutWriter();
Writer& stderrWriter();

// One line of standard input, through one buffer that every reader of standard input shares.
// `text` is the line without its "\n" (a "\r" before it stays). `err` is set when the input ended
// (or failed) before a line break; whatever was read up to then is still in `text`.
struct stdinLine {
  std::string text;
  Error err;
};
stdinLine readStdinLine();

// Whether standard input is a console (a terminal) rather than a pipe or a file.
bool stdinIsConsole();

// While alive, what is typed at the console is not shown. Echo comes back when it is destroyed, and
// also when the process is interrupted meanwhile. Does nothing when standard input isn't a console.
class HiddenInput {
 public:
  HiddenInput();
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool active_ = false;
};

// While alive, the first console event (Ctrl+C, Ctrl+Break, the terminal closing, log-off or
// shut-down: SIGINT, SIGQUIT, SIGHUP, SIGTERM on POSIX) fires `cancel`; later ones are absorbed.
// Destroying it stops the cancellation; the events stay absorbed until the process ends.
// On Windows a run without a console (started by another program) is asked to stop the same way
// by setting the named event stopEventName(its process id): "Local\VelnorServer.Stop.<id>".
class ConsoleEvents {
 public:
  explicit ConsoleEvents(std::shared_ptr<StopSignal> cancel);
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#ifdef _WIN32
std::wstring stopEventName(unsigned long processId);
#endif

}  // namespace velnor::platform
