// Text from outside with control characters in it, as a hostile or broken web application sends it,
// and how it must read wherever the program writes it: a log line, a console, the page. Every
// test of a place that writes such text runs the whole table.
#pragma once

#include <string>
#include <vector>

#include "base/utf8.h"

namespace velnor::test {

struct ControlCase {
  std::string raw;      // the bytes as they came
  std::string escaped;  // what a log line, console or page shows
  bool utf8 = true;     // valid UTF-8, so it can travel inside JSON text
};

// Each case is a name with the bytes in the middle: "Harbour" + bytes + "Vets".
inline std::vector<ControlCase> controlCases() {
  const std::vector<ControlCase> inner = {
      {"\n2026/01/01 00:00:00 unlinked by Velnor (wipe: true)\n",
       "\\n2026/01/01 00:00:00 unlinked by Velnor (wipe: true)\\n"},  // a forged log line
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\a"},  // clear the screen, set the title
      {std::string("\0", 1), "\\x00"},
      {"\x7f", "\\x7f"},
      {"\xC2\x85", "\\u0085"},  // NEL, a line break of its own in some viewers
      {"\xC2\x9B" "2J", "\\u009b2J"},  // the one-character CSI
      {"\xFF", "\\xff", false},  // not UTF-8
      {"\xC3", "\\xc3", false},  // a cut sequence
  };
  std::vector<ControlCase> out;
  for (const auto& c : inner) out.push_back({"Harbour" + c.raw + "Vets", "Harbour" + c.escaped + "Vets", c.utf8});
  return out;
}

// Whether `text` is UTF-8 with no control character but the line break that ends each line (no
// other C0 or C1 character, no DEL), so a terminal or log viewer shows it as the lines it is.
inline bool onlyWholeLines(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      if ((p[i] < 0x20 && p[i] != '\n') || p[i] == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int len = utf8Sequence(p + i, text.size() - i, cp);
    if (len == 0 || cp < 0xA0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace velnor::test
