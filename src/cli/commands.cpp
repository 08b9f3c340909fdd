/*
 * Turns the command line into one command and its exit code: the first argument picks a handler,
 * and the handler gets the arguments after it. Each handler parses its flags before it does
 * anything else and returns 2 when they are bad, parseFlags having already printed why. The work
 * itself is done by App, or by the link, restore, backup and status functions, which are handed
 * the console writers and the parsed settings. Errors that come back from running, linking or
 * unlinking are printed here and become exit code 1.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include <memory>

#include "cli/flags.h"
#include "cli/install.h"
#include "cli/link.h"
#include "cli/restore.h"
#include "cli/status.h"
#include "cli/unlink.h"
#include "core/app.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/console.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/service.h"

namespace velnor::cli {

namespace {

// A console that can't be written has no other place to report to.
void out(const std::string& s) { (void)platform::stdoutWriter().Write(s); }
void err(const std::string& s) { (void)platform::stderrWriter().Write(s); }

}  // namespace

// The text goes through fmt::format, so the first line's {} takes kVersion, and a literal brace
// added anywhere in it must be doubled. noArgs prints it too, where the platform can't install a
// service.
std::string usageText() {
  return fmt::format(
      "Velnor Clinic Server {}\n"
      "\n"
      "Keeps your clinic's Velnor records on this computer.\n"
      "\n"
      "  velnor-server install      install it as a service and start it (as an administrator)\n"
      "  velnor-server link         link this computer to your clinic (as an administrator)\n"
      "  velnor-server unlink       end this computer's link; its records stay (as an administrator)\n"
      "  velnor-server status       show whether it's linked and connected\n"
      "  velnor-server restore      list the backups (as an administrator)\n"
      "  velnor-server restore records-YYYY-MM-DD.db\n"
      "                             bring that backup back; the records in use are kept (as an administrator)\n"
      "  velnor-server restore --at \"YYYY-MM-DD HH:MM:SS\"\n"
      "                             bring the records back as they were then, from the continuous copy\n"
      "  velnor-server backup       make a backup now, and its copy (as an administrator)\n"
      "  velnor-server backup-copy FOLDER\n"
      "                             copy every backup to FOLDER too, another drive or a share (--create makes\n"
      "                             it); --off stops it\n"
      "  velnor-server uninstall    remove the service (your clinic's records stay)\n"
      "  velnor-server run          run in the foreground (the service does this)\n"
      "\n"
      "Once installed, its page is at http://127.0.0.1:8760 on this computer.\n"
      "\n"
      "Testing flags (run, link, unlink, status): --data DIR  --port N  --server URL\n",
      kVersion);
}

// `args` starts at the command word, without the program's own name. With no word at all, noArgs
// takes over, and its exit code is passed on.
int mainCode(const std::vector<std::string>& args) {
  if (args.empty()) return noArgs();
  const std::string& word = args[0];
  // The empty case has returned by now, so begin() + 1 is at most end(); a lone word gives an
  // empty `rest`.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "/?" || word == "help" || word == "-help" || word == "--help") {
    out(usageText());
    return 0;
  }
  if (word == "-v" || word == "version" || word == "-version" || word == "--version") {
    out(std::string(kVersion) + "\n");
    return 0;
  }
  if (word == "run") return cmdRun(rest);
  if (word == "status") return cmdStatus(rest);
  if (word == "link") return cmdLink(rest);
  if (word == "unlink") return cmdUnlink(rest);
  if (word == "restore") return cmdRestore(rest);
  if (word == "backup") return cmdBackup(rest);
  if (word == "backup-copy") return cmdBackupCopy(rest);
  if (word == "install") return cmdInstall(rest);
  if (word == "uninstall") return cmdUninstall(rest);
  // quote escapes control characters and invalid UTF-8, so a mistyped word can't break up the
  // message.
  err("Unknown command " + quote(word) + ".\n\n" + usageText());
  return 2;
}

int cmdRun(const std::vector<std::string>& args) {
  auto flags = parseFlags("run", args);
  if (!flags) return 2;
  platform::tuneAllocator();
  platform::raiseOpenFileLimit();

  // Tried first, since the same "run" serves the service and the foreground. The callback builds
  // the App without a console writer and passes `started` on to run; the foreground path below
  // gives it standard output instead.
  const auto service = platform::runAsService(
      [&](const std::shared_ptr<StopSignal>& cancel, const std::function<void()>& started) -> Error {
        auto app = App::newApp(flags->data, flags->port, flags->server, nullptr);
        if (!app) return app.error();
        return (*app)->run(*cancel, started);
      });
  // As a service, the outcome is told by the exit code alone; nothing is printed here. Returning
  // also keeps a second App from being built below.
  if (service.isService) return service.err ? 1 : 0;

  auto cancel = std::make_shared<StopSignal>();
  platform::ConsoleEvents events(cancel);  // before any other thread starts, so they inherit its mask
  auto app = App::newApp(flags->data, flags->port, flags->server, &platform::stdoutWriter());
  // A failed newApp and a failed run end in the same `failure`, so both are printed and return 1
  // in one place.
  Error failure = app ? (*app)->run(*cancel) : app.error();
  if (failure) {
    err(failure.text() + "\n");
    return 1;
  }
  return 0;
}

int cmdStatus(const std::vector<std::string>& args) {
  auto flags = parseFlags("status", args);
  if (!flags) return 2;
  return printStatus(platform::stdoutWriter(), flags->data, flags->port);
}

int cmdLink(const std::vector<std::string>& args) {
  auto flags = parseFlags("link", args);
  if (!flags) return 2;
  Writer& console = platform::stdoutWriter();
  // The prompts are passed in as functions, so linkInteractive asks without knowing the console; a
  // password has its own reader, apart from plain answers.
  const Error failure = linkInteractive([&](const std::string& prompt) { return readAnswer(console, prompt); }, console,
                                        [&](const std::string& prompt) { return readPassword(console, prompt); },
                                        flags->data, flags->port, flags->server);
  if (failure) {
    err(failure.text() + "\n");
    return 1;
  }
  return 0;
}

int cmdUnlink(const std::vector<std::string>& args) {
  auto flags = parseFlags("unlink", args);
  if (!flags) return 2;
  Writer& console = platform::stdoutWriter();
  const Error failure = unlinkInteractive([&](const std::string& prompt) { return readAnswer(console, prompt); },
                                          console, flags->data, flags->port);
  if (failure) {
    err(failure.text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace velnor::cli

namespace velnor::cli {

// Takes --at out first, because parseFlags refuses any flag it doesn't define. From `--port 9000
// --at "2026-03-04 05:06:07"`, `rest` keeps "--port" and "9000", and `at` holds the moment.
int cmdRestore(const std::vector<std::string>& args) {
  // "--at MOMENT" is the command's own option, not one of the shared flags.
  std::vector<std::string> rest;
  std::optional<std::string> at;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--at" || a == "-at") {
      if (i + 1 == args.size()) {
        err("Give the moment: velnor-server restore --at \"YYYY-MM-DD HH:MM:SS\"\n");
        return 2;
      }
      // The next argument is taken whatever it looks like, and ++i keeps it out of `rest`. When
      // --at is given twice, the last one counts.
      at = args[++i];
    } else if (a.starts_with("--at=") || a.starts_with("-at=")) {
      // Cuts after the first '=': in "--at=2026-03-04 05:06:07" that is index 4, so the moment
      // starts at 5.
      at = a.substr(a.find('=') + 1);
    } else {
      rest.push_back(a);
    }
  }
  std::vector<std::string> words;
  auto flags = parseFlags("restore", rest, &words);
  if (!flags) return 2;
  // Tests whether --at was given, not whether it has text: "--at=" still goes to restoreAtCommand,
  // with an empty moment.
  if (at) {
    if (!words.empty()) {
      err("Give either a backup's name or --at, not both.\n");
      return 2;
    }
    Writer& console = platform::stdoutWriter();
    return restoreAtCommand([&](const std::string& prompt) { return readAnswer(console, prompt); }, console,
                            platform::stderrWriter(), flags->data, flags->port, *at);
  }
  if (words.size() > 1) {
    err("Name one backup: velnor-server restore records-YYYY-MM-DD.db\n");
    return 2;
  }
  Writer& console = platform::stdoutWriter();
  // An empty name means none was given, the form that the usage text describes as listing the
  // backups.
  return restoreCommand([&](const std::string& prompt) { return readAnswer(console, prompt); }, console,
                        platform::stderrWriter(), flags->data, flags->port, words.empty() ? "" : words[0]);
}

int cmdBackup(const std::vector<std::string>& args) {
  auto flags = parseFlags("backup", args);
  if (!flags) return 2;
  return backupCommand(platform::stdoutWriter(), platform::stderrWriter(), flags->data, flags->port);
}

int cmdBackupCopy(const std::vector<std::string>& args) {
  // "--off" and "--create" are the command's own words, not shared flags.
  std::vector<std::string> rest;
  bool off = false;
  bool create = false;
  for (const auto& a : args) {
    // Only the bare words match. "--off=true" goes on to parseFlags, which refuses it as
    // undefined.
    if (a == "--off" || a == "-off") {
      off = true;
    } else if (a == "--create" || a == "-create") {
      create = true;
    } else {
      rest.push_back(a);
    }
  }
  std::vector<std::string> words;
  auto flags = parseFlags("backup-copy", rest, &words);
  if (!flags) return 2;
  if (words.size() > 1) {
    err("Name one folder: velnor-server backup-copy FOLDER\n");
    return 2;
  }
  // An empty folder means none was named, as with --off alone.
  return backupCopyCommand(platform::stdoutWriter(), platform::stderrWriter(), flags->data,
                           words.empty() ? "" : words[0], off, create);
}

}  // namespace velnor::cli
