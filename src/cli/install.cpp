#include "cli/install.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/link.h"
#include "base/version.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/console.h"
#include "platform/folderlock.h"
#include "platform/install.h"
#include "platform/paths.h"

namespace velnor::cli {

namespace {

void say(Writer* w, const std::string& s) { (void)w->Write(s); }

bool declined(const Error& e) {
  const auto* code = errorAs<std::error_code>(e);
  return code && code->value() == platform::kErrorCancelled;
}

// Not elevated: runs the elevated copy with the command, "--from-setup" (its own window gets the
// pauses) and the options given, and hands back its exit code. Elevated: not handled.
std::optional<int> elevate(installSystem& sys, const std::string& command, const std::vector<std::string>& args) {
  if (sys.elevated()) return std::nullopt;
  std::vector<std::string> all = {command, "--from-setup"};
  all.insert(all.end(), args.begin(), args.end());
  auto code = sys.runElevated(all);
  if (code) return *code;
  say(sys.err, declined(code.error()) ? "That needs an administrator's permission. Nothing was changed.\n"
                                      : code.error().text() + "\n");
  return 1;
}

// Where there is no service manager, install and uninstall say what applies instead.
int notAvailable(std::string_view command) {
  if (command == "uninstall") {
    std::fputs("This build installs no service, so there is nothing to uninstall: a server started with "
               "\"velnor-server run\" stops with Ctrl+C, and its data folder stays.\n",
               stderr);
  } else {
    std::fputs("Installing Velnor Server as a service is not available in this build: use \"velnor-server run\".\n",
               stderr);
  }
  return 1;
}

}  // namespace

platform::pageAnswer waitForPage(const std::string& dataDir, int port, std::chrono::seconds limit,
                                 std::chrono::milliseconds pollEvery) {
  net::IoRuntime io(1);
  platform::pageAnswer seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const page::portAnswer got = page::askPort(io, port);
    seen = {};
    if (got.kind == page::portAnswer::Kind::velnor) {
      seen.ours = platform::samePath(got.status.DataDir, dataDir);
      if (seen.ours) return seen;
      // A status without its data folder names no server: it is no Velnor Server's page.
      seen.otherDir = got.status.DataDir;
      seen.otherProgram = seen.otherDir.empty();
    } else {
      seen.otherProgram = got.kind == page::portAnswer::Kind::otherProgram;
    }
    if (std::chrono::steady_clock::now() + pollEvery >= deadline) break;
    std::this_thread::sleep_for(pollEvery);
  }
  // The lock says whether the folder's server runs though its page isn't there.
  seen.serverRuns = platform::isFolderLocked(dataDir);
  return seen;
}

installSystem systemInstaller() {
  installSystem s;
  s.elevated = [] { return platform::isElevated(); };
  s.runElevated = [](const std::vector<std::string>& args) { return platform::runElevated(platform::selfPath(), args); };
  s.install = [](bool noStart, Writer& err) {
    return platform::installService(
        noStart, [] { return waitForPage(platform::defaultDataDir(), platform::kPagePort, std::chrono::seconds(20)); },
        err);
  };
  s.uninstall = [] { return platform::uninstallService(); };
  s.installedVersion = [] { return platform::installedVersion(); };
  s.waitForPage = [](std::chrono::seconds limit) {
    return waitForPage(platform::defaultDataDir(), platform::kPagePort, limit).ours;
  };
  s.openBrowser = [](const std::string& address) { platform::openBrowser(address); };
  s.pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  s.pauseForEnter = [] { pauseForEnter(); };
  s.dataDir = platform::defaultDataDir();
  s.out = &platform::stdoutWriter();
  s.err = &platform::stderrWriter();
  return s;
}

int cmdInstall(installSystem& sys, const std::vector<std::string>& args) {
  auto flags = parseInstallFlags("install", args);
  if (!flags) return 2;
  if (auto handled = elevate(sys, "install", args)) return *handled;
  if (Error e = sys.install(flags->noStart, *sys.err)) {
    say(sys.err, "Couldn't install: " + e.text() + "\n");
    if (flags->fromSetup) sys.pauseForEnter();
    return 1;
  }
  if (flags->noStart) {
    // Saying "running" here would be untrue: the service was asked not to start.
    say(sys.out, fmt::format("Velnor Clinic Server {} is installed. Its service isn't started.\n", kVersion));
    return 0;
  }
  say(sys.out, fmt::format("Velnor Clinic Server {} is installed and running.\n", kVersion));
  if (!flags->fromSetup) say(sys.out, "Link it: open http://127.0.0.1:8760 on this computer.\n");
  return 0;
}

int cmdUninstall(installSystem& sys, const std::vector<std::string>& args) {
  auto flags = parseInstallFlags("uninstall", args);
  if (!flags) return 2;
  if (auto handled = elevate(sys, "uninstall", args)) return *handled;
  Error e = sys.uninstall();
  if (e) {
    say(sys.err, "Couldn't remove it: " + e.text() + "\n");
  } else {
    say(sys.out, fmt::format("Velnor Clinic Server is removed. The clinic's records and backups are still in {}.\n",
                             sys.dataDir));
  }
  if (flags->fromSetup) {
    if (e) {
      sys.pauseForEnter();
    } else {
      sys.pause(std::chrono::seconds(5));
    }
  }
  return e ? 1 : 0;
}

int noArgs(installSystem& sys) {
  say(sys.out, fmt::format("Velnor Clinic Server {}\n\n", kVersion));
  if (sys.installedVersion() != kVersion) {
    say(sys.out, "Installing...\n");
    auto code = sys.runElevated({"install", "--from-setup"});
    if (!code) {
      say(sys.out, declined(code.error()) ? "Installing needs an administrator's permission. Nothing was changed.\n"
                                          : "Couldn't install: " + code.error().text() + "\n");
      sys.pauseForEnter();
      return 1;
    }
    if (*code != 0) {
      say(sys.out, "The install didn't finish.\n");
      sys.pauseForEnter();
      return 1;
    }
  }
  say(sys.out, std::string("Opening ") + std::string(platform::kPageAddress) + " ...\n");
  (void)sys.waitForPage(std::chrono::seconds(20));
  sys.openBrowser(std::string(platform::kPageAddress));
  sys.pause(std::chrono::seconds(2));
  return 0;
}

int cmdInstall(const std::vector<std::string>& args) {
  if (!platform::canInstall()) return notAvailable("install");
  auto sys = systemInstaller();
  return cmdInstall(sys, args);
}

int cmdUninstall(const std::vector<std::string>& args) {
  if (!platform::canInstall()) return notAvailable("uninstall");
  auto sys = systemInstaller();
  return cmdUninstall(sys, args);
}

int noArgs() {
  // Started without a word where nothing installs by double-click: what it can be asked to do.
  if (!platform::canInstall()) {
    std::fputs(usageText().c_str(), stderr);
    return 2;
  }
  auto sys = systemInstaller();
  return noArgs(sys);
}

}  // namespace velnor::cli
