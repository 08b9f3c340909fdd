#include "platform/install.h"

#include "platform/paths.h"

namespace velnor::platform {

namespace {

Error notAvailable() { return Error("installing as a service is not available in this build"); }

}  // namespace

// There is no service manager here: the commands say so before calling anything below.
bool canInstall() { return false; }
std::string installDir() { return {}; }
std::string installedExe() { return {}; }
std::string dataLogFile() { return defaultDataDir() + "/velnor-server.log"; }
std::string installedVersion() { return {}; }
std::string selfPath() { return {}; }
bool samePath(const std::string& a, const std::string& b) { return a == b; }
bool isElevated() { return false; }
Result<int> runElevated(const std::string&, const std::vector<std::string>&) { return notAvailable(); }
Error installService(bool, const std::function<bool()>&, Writer&) { return notAvailable(); }
Error uninstallService() { return notAvailable(); }
void openBrowser(const std::string&) {}

}  // namespace velnor::platform
