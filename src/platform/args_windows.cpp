/*
 * Has the system split the UTF-16 command line, then converts the words after the program's name
 * to UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/args.h"
#include "platform/wintext.h"

namespace velnor::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  // If splitting fails, the narrow argv serves instead.
  if (!words) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(words[i]));
  LocalFree(words);
  return out;
}

}  // namespace velnor::platform
