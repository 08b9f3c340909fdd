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
  // An error carrying platform::pageShutOut: installed and running, the page's port held.
  std::function<Error(bool noStart, Writer& err)> install;
  std::function<Result<bool>()> uninstall;  // whether anything was installed
  std::function<std::string()> installedVersion;
  std::function<platform::serviceRun()> serviceState;
  std::function<Error()> startService;
  std::function<platform::pageAnswer(std::chrono::seconds limit)> waitForPage;
  std::function<void(const std::string& address)> openBrowser;
  std::function<void(std::chrono::seconds)> pause;  // keeps a message readable before the window closes
  std::function<void()> pauseForEnter;
  std::string dataDir;  // named by the uninstall: the records stay there
  std::string logFile;  // named when the service's page isn't there
  Writer* out = nullptr;
  Writer* err = nullptr;
};

// The system's own: the platform's calls, standard output and error, the page on port 8760.
installSystem systemInstaller();

// Asks the page on `port` every `pollEvery` until it answers for `dataDir` (the same folder,
// however spelled) or `limit` has passed. Another server's page answering is no success; and once
// the folder's server runs (holds its lock) while something else answers on the port, its page
// can't start there, so the wait ends at once.
// `serverRuns` answers that question where the lock can't be read (an account without rights to
// the data folder asks the service manager instead); without it, the lock alone is asked.
platform::pageAnswer waitForPage(const std::string& dataDir, int port, std::chrono::seconds limit,
                                 std::chrono::milliseconds pollEvery = std::chrono::milliseconds(500),
                                 const std::function<bool()>& serverRuns = {});

// Whether version `a` ("1.0.10") is newer than `b` ("1.0.4"), number by number; a text that
// isn't dotted numbers is newer than none.
bool newerVersion(const std::string& a, const std::string& b);

int cmdInstall(installSystem& sys, const std::vector<std::string>& args);
int cmdUninstall(installSystem& sys, const std::vector<std::string>& args);
int noArgs(installSystem& sys);

// The same over the system's own, or "not available" where the build can't install.
int cmdInstall(const std::vector<std::string>& args);
int cmdUninstall(const std::vector<std::string>& args);
int noArgs();

}  // namespace velnor::cli
