/*
 * Gives one fixed absolute path, without checking that the folder exists.
 */
#include "platform/paths.h"

namespace velnor::platform {

std::string defaultDataDir() { return "/var/lib/Velnor Server"; }

}  // namespace velnor::platform
