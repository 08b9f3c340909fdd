// The command line's flag sets: the flags shared by run, status and link (--data DIR, --port N,
// --server URL) and the options of install and uninstall. Each flag takes one or two dashes and
// its value after a space or "=". Parsing stops at the first non-flag or after a lone "--";
// anything left over is an error. Errors are written to standard error here.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velnor::cli {

struct commonFlags {
  std::string data;    // absolute and cleaned
  int port = 8760;
  std::string server;  // every trailing "/" removed; empty when not given
};

// `command` names the flag set in the messages. -h, -help and --help print the summary and fail.
// With `words`, the words among and after the flags are collected there instead of ending them.
Result<commonFlags> parseFlags(const std::string& command, const std::vector<std::string>& args,
                               std::vector<std::string>* words = nullptr);

// The options of install and uninstall, booleans written -name, --name or -name=false.
struct installFlags {
  bool fromSetup = false;  // started by the setup program: its own console window, which closes at the end
  bool noStart = false;    // install, but don't start the service (uninstall ignores it)
  bool downgrade = false;  // install over a newer version (uninstall ignores it)
};

// Errors (an unknown option, a bad value, a word left over, a request for help) are written to
// standard error with the option list; the command then ends with exit code 2.
Result<installFlags> parseInstallFlags(const std::string& command, const std::vector<std::string>& args);

}  // namespace velnor::cli
