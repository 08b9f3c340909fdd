// Text from outside with control characters in it, as a hostile or broken web application sends it,
// and how it must read wherever the program writes it: a log line, a console, the page. Every
// test of a place that writes such text runs the whole table.
#pragma once

#include <string>
#include <vector>

namespace velnor::test {

struct ControlCase {
  std::string raw;      // the bytes as they came
  std::string escaped;  // what a log line, console or page shows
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
      {"\xFF", "\\xff"},  // not UTF-8
      {"\xC3", "\\xc3"},  // a cut sequence
  };
  std::vector<ControlCase> out;
  for (const auto& c : inner) out.push_back({"Harbour" + c.raw + "Vets", "Harbour" + c.escaped + "Vets"});
  return out;
}

}  // namespace velnor::test
