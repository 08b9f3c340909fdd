// The console: standard output as a Writer, and the console events that end a foreground run.
#pragma once

#include <memory>

#include "base/logfile.h"
#include "base/stop.h"

namespace velnor::platform {

// Standard output and standard error as Writers (writes are whole and unbuffered).
Writer& stdoutWriter();
Writer& stderrWriter();

// While alive, the first console event (Ctrl+C, Ctrl+Break, the terminal closing, log-off or
// shut-down: SIGINT, SIGQUIT, SIGHUP, SIGTERM here) fires `cancel`; later ones are absorbed.
// Destroying it stops the cancellation; the events stay absorbed until the process ends.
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

}  // namespace velnor::platform
