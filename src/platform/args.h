// The program's command-line words, as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace velnor::platform {

// The words after the program's name. On Windows they are read from the UTF-16 command line (the
// narrow argv is in the ANSI code page, which can't carry every letter of a folder's name).
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace velnor::platform
