/*
 * Copies argv past the program's name, or nothing when argc is 0.
 */
#include "platform/args.h"

namespace velnor::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace velnor::platform
