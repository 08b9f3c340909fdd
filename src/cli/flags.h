// The flags shared by run, status and link: --data DIR, --port N, --server URL, each with one or
// two dashes and its value after a space or "=". Parsing stops at the first non-flag or after a
// lone "--"; anything left over is an error. Errors are written to standard error here.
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
Result<commonFlags> parseFlags(const std::string& command, const std::vector<std::string>& args);

}  // namespace velnor::cli
