#include "cli/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/link.h"
#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/folderlock.h"
#include "platform/install.h"
#include "platform/paths.h"

namespace velnor::cli {

namespace {

void say(Writer* w, const std::string& s) { (void)w->Write(s); }

// Looks for an error code inside the error and compares its value only, not its category. It
// separates a refused permission prompt from a failure, so the message can say that nothing was
// changed.
bool declined(const Error& e) {
  const auto* code = errorAs<std::error_code>(e);
  return code && code->value() == platform::kErrorCancelled;
}

// Not elevated: runs the elevated copy with the command, "--from-setup" (its own window gets the
// pauses) and the options given, and hands back its exit code. Elevated: not handled.
std::optional<int> elevate(installSystem& sys, const std::string& command, const std::vector<std::string>& args) {
  // No value tells the caller to go on in this process; a value is the finished command's exit
  // code.
  if (sys.elevated()) return std::nullopt;
  // "install --no-start" becomes "install --from-setup --no-start". The copy is already elevated,
  // so it passes the check above and does the work.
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
                                 std::chrono::milliseconds pollEvery, const std::function<bool()>& serverRuns) {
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
    // The lock says whether the folder's server runs though its page isn't there.
    seen.serverRuns = platform::isFolderLocked(dataDir) || (serverRuns && serverRuns());
    if (seen.serverRuns && !platform::pageHeldBy(seen).empty()) return seen;
    if (std::chrono::steady_clock::now() + pollEvery >= deadline) break;
    std::this_thread::sleep_for(pollEvery);
  }
  return seen;
}

bool newerVersion(const std::string& a, const std::string& b) {
  auto numbers = [](const std::string& v) {
    std::vector<long> out;
    std::size_t at = 0;
    while (at <= v.size()) {
      const std::size_t dot = std::min(v.find('.', at), v.size());
      const std::string part = v.substr(at, dot - at);
      if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
        return std::vector<long>{};
      }
      out.push_back(std::stol(part));
      at = dot + 1;
    }
    return out;
  };
  const auto x = numbers(a), y = numbers(b);
  if (x.empty() || y.empty()) return false;
  return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end());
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
  s.serviceState = [] { return platform::serviceState(); };
  s.startService = [] { return platform::startService(); };
  s.waitForPage = [](std::chrono::seconds limit) {
    // The service reports running only once its server has started, its page tried.
    return waitForPage(platform::defaultDataDir(), platform::kPagePort, limit, std::chrono::milliseconds(500),
                       [] { return platform::serviceState() == platform::serviceRun::running; });
  };
  s.openBrowser = [](const std::string& address) { platform::openBrowser(address); };
  s.pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  s.pauseForEnter = [] { pauseForEnter(); };
  s.dataDir = platform::defaultDataDir();
  s.logFile = platform::dataLogFile();
  s.out = &platform::stdoutWriter();
  s.err = &platform::stderrWriter();
  return s;
}

namespace {

// An older program never replaces a newer one unasked.
std::string downgradeRefusal(const std::string& installed) {
  return fmt::format("Velnor Clinic Server {} is installed on this computer, newer than this program ({}): nothing "
                     "was changed. To install {} over it all the same, run velnor-server install --downgrade.\n",
                     installed, kVersion, kVersion);
}

// The install is done and the service runs, but its page isn't there: what holds the port.
std::string shutOutText(const std::string& heldBy, const std::string& logFile) {
  return fmt::format("Velnor Clinic Server {} is installed and running, but its page couldn't start: {}. It tries "
                     "again every 30 s; see {}.\n",
                     kVersion, heldBy, logFile);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(velnor::u8Path(path), ec);
}

}  // namespace

int cmdInstall(installSystem& sys, const std::vector<std::string>& args) {
  auto flags = parseInstallFlags("install", args);
  if (!flags) return 2;
  // Asked before any elevation: the refusal changes nothing, so it needs no permission.
  if (const std::string installed = sys.installedVersion();
      !flags->downgrade && newerVersion(installed, std::string(kVersion))) {
    say(sys.err, downgradeRefusal(installed));
    if (flags->fromSetup) sys.pauseForEnter();
    return 1;
  }
  if (auto handled = elevate(sys, "install", args)) return *handled;
  if (Error e = sys.install(flags->noStart, *sys.err)) {
    if (const auto* shut = errorAs<platform::pageShutOut>(e)) {
      say(sys.out, shutOutText(shut->heldBy, sys.logFile));
      return 0;
    }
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
  auto found = sys.uninstall();
  if (!found) {
    say(sys.err, "Couldn't remove it: " + found.error().text() + "\n");
  } else {
    // Only a folder that is there is named; and a link that outlives the program is said.
    const bool kept = exists(sys.dataDir);
    std::string said = *found ? "Velnor Clinic Server is removed."
                              : "Velnor Clinic Server isn't installed on this computer: there was nothing to remove.";
    if (kept) {
      said += std::string(*found ? " The clinic's records and backups are still in "
                                 : " The clinic's records and backups are in ") +
              sys.dataDir + ".";
    }
    said += "\n";
    if (auto cfg = kept ? loadConfig(sys.dataDir) : Result<Config>(Config{}); cfg && cfg->linked()) {
      said += fmt::format("This computer is still linked to {}: installing it again takes the link up; to end the "
                          "link, run velnor-server unlink.\n",
                          cfg->ClinicName.empty() ? "its clinic" : escapeControls(cfg->ClinicName));
    }
    say(sys.out, said);
  }
  if (flags->fromSetup) {
    if (!found) {
      sys.pauseForEnter();
    } else {
      sys.pause(std::chrono::seconds(5));
    }
  }
  return found ? 0 : 1;
}

int noArgs(installSystem& sys) {
  say(sys.out, fmt::format("Velnor Clinic Server {}\n\n", kVersion));
  const std::string installed = sys.installedVersion();
  if (newerVersion(installed, std::string(kVersion))) {
    say(sys.out, downgradeRefusal(installed));
    sys.pauseForEnter();
    return 1;
  }
  bool install = installed != kVersion;
  if (!install && sys.serviceState() != platform::serviceRun::running) {
    // Installed but stopped: started again; where this account may not start it, an
    // administrator's install does, repairing whatever stopped it.
    say(sys.out, "Its service isn't running: starting it...\n");
    install = static_cast<bool>(sys.startService());
  }
  if (install) {
    say(sys.out, "Installing...\n");
    auto code = sys.runElevated({"install", "--from-setup"});
    if (!code) {
      say(sys.out, declined(code.error()) ? "Installing needs an administrator's permission. Nothing was changed.\n"
                                          : "Couldn't install: " + code.error().text() + "\n");
      sys.pauseForEnter();
      return 1;
    }
    // An install that ended badly may still have left this version installed and running.
    if (*code != 0 && (sys.installedVersion() != kVersion || sys.serviceState() != platform::serviceRun::running)) {
      say(sys.out, "The install didn't finish.\n");
      sys.pauseForEnter();
      return 1;
    }
  }
  say(sys.out, std::string("Opening ") + std::string(platform::kPageAddress) + " ...\n");
  const platform::pageAnswer page = sys.waitForPage(std::chrono::seconds(20));
  if (page.ours) {
    sys.openBrowser(std::string(platform::kPageAddress));
    sys.pause(std::chrono::seconds(2));
    return 0;
  }
  // Never the browser on a page that isn't this server's: what is true instead.
  const std::string heldBy = platform::pageHeldBy(page);
  if (sys.serviceState() == platform::serviceRun::running) {
    say(sys.out, heldBy.empty() ? fmt::format("Velnor Clinic Server {} is installed and running, but its page isn't "
                                              "answering yet; see {}.\n", kVersion, sys.logFile)
                                : shutOutText(heldBy, sys.logFile));
  } else {
    say(sys.out, fmt::format("Velnor Clinic Server {} is installed, but its service isn't running: see the "
                             "Application event log (source \"{}\") and {}.\n",
                             kVersion, platform::kEventSource, sys.logFile));
  }
  sys.pauseForEnter();
  return 1;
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
