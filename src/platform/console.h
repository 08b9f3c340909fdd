// The console: standard output as a Writer, and the console events that end a foreground run.
#pragma once

#include <memory>
#include <string>

#include "core/logfile.h"
#include "core/stop.h"

namespace velnor::platform {

// Standard output and standard error as Writers (writes are whole and unbuffered).
Writer& stdoutWriter();
Writer& stderrWriter();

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
