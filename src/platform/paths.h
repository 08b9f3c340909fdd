// Where the program keeps its data by default.
#pragma once

#include <string>

namespace velnor::platform {

// The folder "Velnor Server" in the machine's common program-data folder.
std::string defaultDataDir();

}  // namespace velnor::platform
