// The status command: what the server on this computer reports through its page's status.json,
// or, when nothing answers there, what the data folder itself tells. Every line after the heading
// is a label padded to 14 characters and a value.
#pragma once

#include <string>
#include <vector>

#include "base/logfile.h"
#include "page/status.h"

namespace velnor::cli {

// The report for the server on `port` (exit code 0), or the offline report from `dataDir` (1).
// Without a status document the "Service:" line tells apart nothing on the port and another
// program on it, and, by the folder's lock, whether the folder's server runs all the same.
int printStatus(Writer& out, const std::string& dataDir, int port);

// The backup lines: the count and folder (or "none yet"), one line per listed backup, the failure
// and when it happened (a humanTime; empty when unknown).
void printBackups(Writer& out, std::int64_t count, const std::vector<page::pageBackup>& rows,
                  const std::string& error, const std::string& folder, const std::string& errorWhen);

}  // namespace velnor::cli
