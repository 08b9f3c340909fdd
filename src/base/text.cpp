/*
 * Turns text and times into forms fit for logs and messages, and reads one time format back. The
 * functions are independent and keep no state between calls. Those that look at whole characters
 * step through the bytes with utf8Sequence, where a length of 0 means that no valid character
 * starts there. Case folding and time parsing work on single ASCII bytes instead.
 */
#include "base/text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace velnor {

namespace {

// Appends `s` with every control character (C0, DEL, C1) and every byte that isn't valid UTF-8
// written as a backslash escape. `quoted` also escapes the quote and the backslash, and the
// invisible line and paragraph separators and byte-order mark, for text inside double quotes.
void escapeInto(std::string& out, std::string_view s, bool quoted) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp = 0;
      const int len = utf8Sequence(p + i, n - i, cp);
      // Only the offending byte is escaped, 0xFF as \xff, and the scan resumes at the next one, so
      // valid text after it survives.
      if (len == 0) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        ++i;
      } else if (cp < 0xA0 || (quoted && (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF))) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        i += len;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      // Without `quoted` these two stay as they are, so a backslash already in the text looks the
      // same as one that starts an escape.
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The control characters with no short form above: 0x1B becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  out.push_back('"');
  escapeInto(out, s, true);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeInto(out, s, false);
  return out;
}

// Counts characters, not bytes, and never cuts a valid one in half: 2 characters of "aéb" are 3
// bytes. An invalid byte counts as one character. The result is a view into `s` and lasts only as
// long as those bytes do.
std::string_view firstChars(std::string_view s, std::size_t chars) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < chars && at < s.size(); ++kept) {
    char32_t cp = 0;
    const int len = p[at] < 0x80 ? 1 : utf8Sequence(p + at, s.size() - at, cp);
    at += len == 0 ? 1 : static_cast<std::size_t>(len);
  }
  return s.substr(0, at);
}

namespace {

// Writes v's last `prec` decimal digits as a fraction (trailing zeros dropped, no point when
// they are all zero) in front of `tail`, and returns v / 10^prec.
std::uint64_t fraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come from the right, so zeros are skipped until the first other digit and kept from
    // then on: 1050 with `prec` 3 puts ".05" before the tail and returns 1.
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const auto count = d.count();
  if (count == 0) return "0s";
  const bool neg = count < 0;
  // Negated as unsigned, because the smallest 64-bit count has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out;
  // Below one second a single unit is used, with its fraction: 1500 ns gives "1.5µs".
  if (u < 1'000'000'000ULL) {
    std::string unit;
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      unit = "µs";
      u = fraction(unit, u, 3);
      out = std::to_string(u) + unit;
    } else {
      unit = "ms";
      u = fraction(unit, u, 6);
      out = std::to_string(u) + unit;
    }
  } else {
    // The text is built from the right: 90.5 s leaves ".5s" and 90, then "30.5s", then "1m30.5s".
    // Once hours appear, zero minutes and seconds are written too, so an hour is "1h0m0s".
    std::string secs = "s";
    u = fraction(secs, u, 9);
    out = std::to_string(u % 60) + secs;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds roundMs(std::chrono::nanoseconds d) {
  // A tie goes to the even millisecond: 2.5 ms becomes 2 ms, and 3.5 ms becomes 4 ms.
  return std::chrono::round<std::chrono::milliseconds>(d);
}

std::string rfc3339UTC(Clock::time_point t) {
  // Floor rather than a cast, which would round toward zero: half a second before 1970 must be
  // 23:59:59 of the day before. The fraction of a second is dropped.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<Clock::time_point> parseRFC3339UTC(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ, as rfc3339UTC writes it.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // With the length settled first, the indexing below stays in range, and the shape check makes
  // sure that num() meets nothing but digits.
  if (s.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // ok() refuses dates that don't exist, such as February 30. A second of 60 is refused as well,
  // so a leap second doesn't parse.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

std::string logStamp(const LocalTime& lt) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                     lt.second);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Compared by range and not through the locale; bytes of multi-byte characters lie outside it,
    // so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII never changes the length, so texts of different sizes can't match. Other letters
  // compare byte by byte: "K" equals "k", but "É" differs from "é".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Unicode's white space, and the byte-order mark, which pasted text can carry as well.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default:
      // Tab to carriage return, and the run of spaces from U+2000. The zero-width space U+200B
      // lies just past it and isn't trimmed.
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

// The length of the white space character that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // The first byte is read unchecked, so `i` must be less than s.size(); both loops in trimSpace
  // see to that.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) return isSpace(*p) ? 1 : 0;
  char32_t c = 0;
  const int n = utf8Sequence(p, s.size() - i, c);
  return n > 0 && isSpace(c) ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // For text that is all white space `begin` is already here, so the loop below doesn't run and
  // the result is empty.
  std::size_t end = s.size();
  while (end > begin) {
    // The last character starts at the nearest byte before `end` that isn't a continuation byte.
    std::size_t last = end - 1;
    while (last > begin && end - last < 4 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    // The space must fill everything from `last` to `end`: after "a", the bytes C2 A0 make one
    // space of length 2 and both go. A stray continuation byte doesn't fit this and ends the
    // trimming. Cutting the view at `end` keeps bytes already trimmed out of the decoding.
    if (spaceAt(s.substr(0, end), last) != end - last) break;
    end = last;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace velnor
