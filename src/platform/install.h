// Installing and removing the server as a system service.
#pragma once

#include <string>
#include <vector>

namespace velnor::platform {

int cmdInstall(const std::vector<std::string>& args);
int cmdUninstall(const std::vector<std::string>& args);
// A start without arguments (the double-click install).
int noArgs();

}  // namespace velnor::platform
