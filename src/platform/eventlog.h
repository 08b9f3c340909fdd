// The Windows Application event log, where the service leaves what a console would have shown: a
// start-up that failed (the log file may be what couldn't be made) or a stop with an error. The
// install registers the source "Velnor Server", whose one message (the program's own message
// table, message 1, "%1") shows the text as it was written; the uninstall removes it. Where there
// is no such log (Linux), writing does nothing and reading finds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace velnor::platform {

inline constexpr char kEventSource[] = "Velnor Server";
inline constexpr char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Velnor Server";
inline constexpr std::uint16_t kEventTypeError = 1;   // EVENTLOG_ERROR_TYPE
inline constexpr std::uint32_t kEventServiceError = 1;  // the message table's message 1: "%1"

// One entry as this program writes it: the source, its type, its message and its one text.
struct eventEntry {
  std::string source;
  std::uint16_t type = 0;
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const eventEntry&) const = default;
};

// The entry of a service that couldn't start (`started` false), or that stopped with an error.
eventEntry serviceErrorEvent(bool started, const std::string& why);
// Writes the entry (RegisterEventSource, ReportEvent).
Error writeEvent(const eventEntry& e);
// The text of the newest entry of `source` written at `since` or later; none when there is none or
// the log can't be read.
std::optional<std::string> newestEventText(const std::string& source, std::chrono::system_clock::time_point since);

// Registers the source under HKLM\<kEventSourceKey> with `exePath`'s message table, for errors,
// warnings and information; removeEventSource deletes the key again (its absence is no failure).
Error registerEventSource(const std::string& exePath);
void removeEventSource();

}  // namespace velnor::platform
