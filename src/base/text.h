// Small text formats shared by every log line and file: %q quoting and escaping, compact durations,
// RFC 3339 UTC times and the log line's local time stamp. Each exists here once. Local time is a
// platform fact: callers pass in the fields (LocalTime) or the function that gives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

using Clock = std::chrono::system_clock;

// A local wall-clock time in the computer's time zone (the platform converts).
struct LocalTime {
  int year = 0, month = 0, day = 0;     // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;                      // 0 = Sunday
  int yearDay = 0;                      // 0..365
};
// The local time of an instant (platform::toLocal in the program).
using LocalTimeFn = LocalTime (*)(Clock::time_point);

// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and invalid UTF-8 (\xNN); printable Unicode is kept as it is.
std::string quote(std::string_view s);

// Text from outside (the web application, a file, a peer) made safe for a log line, a console or
// the page: quote's escapes for control characters (C0, DEL and C1: "\n", "\r", "\t", "\x1b",
// "\u0085") and invalid UTF-8 ("\xff"), without the quotes and leaving '"' and '\' as they are,
// so it reads as the text itself and escaping twice changes nothing more.
std::string escapeControls(std::string_view s);

// The first `chars` characters of `s`: whole UTF-8 sequences, a byte that isn't valid UTF-8
// counting as one.
std::string_view firstChars(std::string_view s, std::size_t chars);

// Compact duration: "0s", "15ms", "1.234s", "32s", "1m0s", "1m1.002s", "1h0m0s"; below a
// millisecond "µs"/"ns" units. The value is printed exactly; callers round first where a
// line wants whole milliseconds (roundMs) or seconds.
std::string formatDuration(std::chrono::nanoseconds d);
std::chrono::nanoseconds roundMs(std::chrono::nanoseconds d);

// UTC in RFC 3339 with whole seconds and "Z": 2026-03-04T05:06:07Z.
std::string rfc3339UTC(Clock::time_point t);
// The instant of a text in exactly that form; none for anything else.
std::optional<Clock::time_point> parseRFC3339UTC(std::string_view s);

// The log line's prefix: local "YYYY/MM/DD HH:MM:SS".
std::string logStamp(const LocalTime& lt);

// Lower-case ASCII copy.
std::string lowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// `s` without white space at both ends: ASCII's, the rest of Unicode's (no-break spaces, the
// typographic spaces, line and paragraph separators, ideographic space, U+0085) and the byte-order
// mark. Bytes that aren't valid UTF-8 are never white space.
std::string trimSpace(std::string_view s);

}  // namespace velnor
