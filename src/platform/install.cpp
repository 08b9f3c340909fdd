#include "platform/install.h"

#include <fmt/format.h>

#include "base/version.h"
#include "platform/servicesid.h"

namespace velnor::platform {

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only before a quotation mark.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');  // the closing quotation mark follows them
  out += '"';
  return out;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteArg(a);
  }
  return out;
}

std::string serviceCommandLine(std::string_view exe) {
  // Always in quotation marks: Program Files holds a space, and an unquoted path with spaces
  // would let the system try "C:\Program.exe" first.
  std::string q = quoteArg(exe);
  if (q.empty() || q.front() != '"') q = "\"" + q + "\"";
  return q + " run";
}

std::string serviceAccount() { return "NT SERVICE\\" + std::string(kServiceName); }

std::string dataFolderSDDL() {
  return "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + serviceSID(kServiceName) + ")";
}

namespace {

// The `index`th number of the version ("1.0.4": 1, 0, 4).
std::uint32_t versionPart(int index) {
  std::uint32_t n = 0;
  int at = 0;
  for (char c : kVersion) {
    if (c == '.') {
      if (at++ == index) return n;
      n = 0;
    } else {
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return at == index ? n : 0;
}

}  // namespace

std::vector<registryValue> uninstallEntry(std::string_view exe, std::string_view dir,
                                          std::optional<std::uint64_t> exeBytes, std::string_view installDate) {
  auto text = [](std::string name, std::string value) { return registryValue{std::move(name), false, std::move(value), 0}; };
  auto number = [](std::string name, std::uint32_t value) { return registryValue{std::move(name), true, {}, value}; };
  const std::uint64_t kb = exeBytes ? *exeBytes / 1024 : 0;
  return {
      text("DisplayName", std::string(kServiceDisplayName)),
      text("Publisher", std::string(kPublisher)),
      text("URLInfoAbout", std::string(kAboutURL)),
      text("DisplayVersion", std::string(kVersion)),
      text("DisplayIcon", std::string(exe)),
      text("InstallLocation", std::string(dir)),
      text("UninstallString", quoteArg(exe) + " uninstall"),
      // Run elevated, as the tools that use it do, the uninstall asks nothing and doesn't pause.
      text("QuietUninstallString", quoteArg(exe) + " uninstall"),
      text("InstallDate", std::string(installDate)),
      number("NoModify", 1),
      number("NoRepair", 1),
      number("VersionMajor", versionPart(0)),
      number("VersionMinor", versionPart(1)),
      number("EstimatedSize", kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(kb)),
  };
}

std::string pageHeldBy(const pageAnswer& page) {
  if (!page.otherDir.empty()) {
    return fmt::format("another Velnor Server (data folder {}) answers at {}", page.otherDir, kPageAddress);
  }
  if (page.otherProgram) return fmt::format("another program, not a Velnor Server, is using port {}", kPagePort);
  return {};
}

std::string pageFailure(const pageAnswer& page, std::string_view logFile) {
  // Any server's page is no sign of this one's; and a service whose server holds the folder's
  // lock runs even while another program keeps its page off the port.
  const std::string what = pageHeldBy(page);
  const bool shutOut = page.serverRuns && !what.empty();
  return (shutOut ? "the service is running, but its page couldn't start: "
                  : "the service started but its page isn't answering: ") +
         (what.empty() ? "" : what + "; ") + "see " + std::string(logFile);
}

std::string delayedRemovalCommandLine(std::string_view exe, std::string_view dir) {
  const std::string command =
      fmt::format("ping -n 13 127.0.0.1 >nul & del /f /q \"{}\" & rmdir \"{}\"", exe, dir);
  return "cmd.exe /s /c \"" + command + "\"";
}

}  // namespace velnor::platform
