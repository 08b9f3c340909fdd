// The install and uninstall commands and the start without arguments: their order, messages,
// pauses and exit codes. The system work sits behind `installSystem`: the real one calls
// platform/install.h, tests put their own in its place. Where the build can't install (no
// service manager), the commands say so and end with 1.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logfile.h"
#include "platform/install.h"

namespace velnor::cli {

struct installSystem {
  std::function<bool()> elevated;
  // Runs this program elevated with `args`, waits, and gives its exit code.
  std::function<Result<int>(const std::vector<std::string>& args)> runElevated;
  std::function<Error(bool noStart, Writer& err)> install;
  std::function<Error()> uninstall;
  std::function<std::string()> installedVersion;
  std::function<bool(std::chrono::seconds limit)> waitForPage;
  std::function<void(const std::string& address)> openBrowser;
  std::function<void(std::chrono::seconds)> pause;  // keeps a message readable before the window closes
  std::function<void()> pauseForEnter;
  std::string dataDir;  // named by the uninstall: the records stay there
  Writer* out = nullptr;
  Writer* err = nullptr;
};

// The system's own: the platform's calls, standard output and error, the page on port 8760.
installSystem systemInstaller();

// Asks the page on `port` every `pollEvery` until it answers for `dataDir` (the same folder,
// however spelled) or `limit` has passed. Another server's page answering is no success.
platform::pageAnswer waitForPage(const std::string& dataDir, int port, std::chrono::seconds limit,
                                 std::chrono::milliseconds pollEvery = std::chrono::milliseconds(500));

int cmdInstall(installSystem& sys, const std::vector<std::string>& args);
int cmdUninstall(installSystem& sys, const std::vector<std::string>& args);
int noArgs(installSystem& sys);

// The same over the system's own, or "not available" where the build can't install.
int cmdInstall(const std::vector<std::string>& args);
int cmdUninstall(const std::vector<std::string>& args);
int noArgs();

}  // namespace velnor::cli
