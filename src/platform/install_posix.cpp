/*
 * Answers the install interface where there is no service manager: paths and the version come back
 * empty, the service counts as absent, and each call that would install, remove, start or elevate
 * returns the same "not available" error. The path comparison, the root check and the log file's
 * path still give real answers.
 */
#include "platform/install.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace velnor::platform {

namespace {

Error notAvailable() { return Error("installing as a service is not available in this build"); }

}  // namespace

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(u8Path(a), u8Path(b), ec);  // by device and inode
  if (!ec) return same;
  // Reached when the system couldn't compare the files, as when neither exists; then "/a/./b" and
  // "/a/b" still match by their cleaned text.
  return u8Path(a).lexically_normal() == u8Path(b).lexically_normal();
}

// There is no service manager here: the commands say so before calling anything below.
bool canInstall() { return false; }
std::string installDir() { return {}; }
std::string installedExe() { return {}; }
std::string dataLogFile() { return defaultDataDir() + "/velnor-server.log"; }
std::string installedVersion() { return {}; }
std::string selfPath() { return {}; }
// The effective user counts, so a program started through sudo is elevated.
bool isElevated() { return ::geteuid() == 0; }
std::string elevationHint() { return "Run it with sudo, or as the account the server runs as."; }
Result<int> runElevated(const std::string&, const std::vector<std::string>&) { return notAvailable(); }
Error installService(bool, const std::function<pageAnswer()>&, Writer&) { return notAvailable(); }
Result<bool> uninstallService() { return notAvailable(); }
serviceRun serviceState() { return serviceRun::absent; }
Error startService() { return notAvailable(); }
void openBrowser(const std::string&) {}

}  // namespace velnor::platform
