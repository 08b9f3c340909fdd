#include <cstdio>

#include "platform/install.h"

namespace velnor::platform {

namespace {

int notAvailable() {
  std::fputs("Installing Velnor Server as a service is not available in this build: use \"velnor-server run\".\n",
             stderr);
  return 1;
}

}  // namespace

int cmdInstall(const std::vector<std::string>&) { return notAvailable(); }
int cmdUninstall(const std::vector<std::string>&) { return notAvailable(); }
int noArgs() { return notAvailable(); }

}  // namespace velnor::platform
