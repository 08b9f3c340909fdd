// Installing and removing the server as the system service VelnorServer. The first half is what
// the install writes, the same in every build so that it is checked anywhere: command-line
// quoting, the service's settings, the data folder's access list, the uninstall entry. The second
// half does it on the system: the Windows build calls the real facilities; other builds have no
// service manager, `canInstall` is false there and the rest fails with "not available".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logfile.h"

namespace velnor::platform {

inline constexpr std::string_view kServiceName = "VelnorServer";
inline constexpr std::string_view kServiceDisplayName = "Velnor Clinic Server";
inline constexpr std::string_view kServiceDescription = "Keeps your clinic's Velnor records on this computer.";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelnorServer";
inline constexpr std::string_view kPublisher = "Velnor Limited";
inline constexpr std::string_view kAboutURL = "https://velnor.example";
// The installer and the double-click start always use the service's default page port.
inline constexpr int kPagePort = 8760;
inline constexpr std::string_view kPageAddress = "http://127.0.0.1:8760";
// The system's "operation cancelled" error: the user declined the elevation prompt.
inline constexpr int kErrorCancelled = 1223;

// One argument quoted so that the system's command-line splitting gives it back unchanged: an
// argument that is empty or holds a space, tab or quotation mark is put in quotation marks, with
// each quotation mark inside escaped by a backslash and the backslashes before it (or before the
// closing mark) doubled. Other arguments are returned as they are.
std::string quoteArg(std::string_view arg);
// The arguments quoted and joined with single spaces.
std::string joinArgs(const std::vector<std::string>& args);

// The service's command line: the installed program, quoted, and "run".
std::string serviceCommandLine(std::string_view exe);
// "NT SERVICE\VelnorServer": the service's virtual account.
std::string serviceAccount();
// Restart after 5 s, 15 s and 60 s on the first three failures; the count resets after a day.
inline constexpr std::chrono::seconds kRestartDelays[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                          std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kFailureReset{86400};

// The data folder's access list: full access for the system and administrators, read, write,
// execute and delete for the service's own SID, nothing for anyone else, inherited by everything
// inside and protected from the parent's entries.
std::string dataFolderSDDL();

// One value of the uninstall entry: a string (REG_SZ) or a 32-bit number (REG_DWORD).
struct registryValue {
  std::string name;
  bool isNumber = false;
  std::string text;
  std::uint32_t number = 0;
};
// The uninstall entry's values: the strings first (with "InstallDate", the local date of the
// install as YYYYMMDD, and "QuietUninstallString", the uninstall that asks nothing), then
// "NoModify", "NoRepair", "VersionMajor", "VersionMinor" and "EstimatedSize" (the program's size
// in whole KB, 0 when it can't be read).
std::vector<registryValue> uninstallEntry(std::string_view exe, std::string_view dir,
                                          std::optional<std::uint64_t> exeBytes, std::string_view installDate);

// The hidden command that removes the installed program after it has ended: about 12 s of
// pings, then the file, then the folder if empty. The whole command line for cmd.exe.
std::string delayedRemovalCommandLine(std::string_view exe, std::string_view dir);

// ---- On the system (Windows). ----

bool canInstall();
// Program Files\Velnor Server, the program in it, the data folder's log file.
std::string installDir();
std::string installedExe();
std::string dataLogFile();
// "DisplayVersion" of the uninstall entry; empty when not installed or the program is missing.
std::string installedVersion();
// The running program's path, links resolved.
std::string selfPath();
// Whether two paths name the same file or folder, however spelled: when both exist, by what they
// resolve to (on Windows the final paths compared ignoring case, elsewhere the file's identity);
// otherwise the paths cleaned of "." and ".." and doubled separators, compared as they are.
bool samePath(const std::string& a, const std::string& b);
// Whether this process's token is elevated (elsewhere: whether it runs as root).
bool isElevated();
// The sentence that tells a person without those rights how to run a command with them.
std::string elevationHint();
// Runs `program` with `args` through the "runas" verb and waits for it: its exit code. A declined
// prompt is the error carrying std::error_code 1223.
Result<int> runElevated(const std::string& program, const std::vector<std::string>& args);
// What answered on the page's port while the install waited for the service's page.
struct pageAnswer {
  bool ours = false;          // the page of the data folder the install is for
  std::string otherDir;       // else the data folder of another server whose page answered last
  bool otherProgram = false;  // else something that is no Velnor Server's page held the port
  bool serverRuns = false;    // not ours: the folder's server runs all the same (it holds the lock)
};
// What holds the page's port instead of the folder's server ("another program, not a Velnor
// Server, is using port 8760"); empty when nothing else answered there.
std::string pageHeldBy(const pageAnswer& page);
// Why the page of a started service isn't there, after "Couldn't install: ".
std::string pageFailure(const pageAnswer& page, std::string_view logFile);
// The install's error when the service runs but something else holds its page's port: the
// install itself is done.
struct pageShutOut {
  std::string heldBy;  // pageHeldBy
};
// Installs or upgrades in place and (unless `noStart`) starts the service and waits for its page
// with `waitForPage`. A shortcut failure is written to `err` and the install goes on.
Error installService(bool noStart, const std::function<pageAnswer()>& waitForPage, Writer& err);
// Stops and deletes the service, the uninstall entry, the shortcuts and the program; never the
// data folder. Run from the installed program, the file goes about 12 s after the process ends.
// True when any of them was there to remove.
Result<bool> uninstallService();
// The installed service's state, as any account may ask it.
enum class serviceRun { absent, stopped, starting, running, stopping };
serviceRun serviceState();
// Starts the installed service (one already running counts as started); it needs the right to.
Error startService();
// The pieces of the install that tests check one by one: the data folder's access list
// (dataFolderSDDL), the uninstall entry for `exe`, the shortcuts and their icon.
Error restrictDataFolder(const std::string& folder);
Error writeUninstallEntry(const std::string& exe);
std::vector<std::string> shortcutPaths();
std::string shortcutIconPath();
Error writeShortcuts();
void removeShortcuts();
// Opens the address in the default browser; a failure is ignored.
void openBrowser(const std::string& address);

}  // namespace velnor::platform
