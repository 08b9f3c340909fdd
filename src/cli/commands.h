// The process entry's command dispatch and the commands of the command line.
#pragma once

#include <string>
#include <vector>

namespace velnor::cli {

// Dispatches the first argument as a command word; returns the exit code (0, 1 or 2).
int mainCode(const std::vector<std::string>& args);

// The usage text for `version`.
std::string usageText();

int cmdRun(const std::vector<std::string>& args);
int cmdStatus(const std::vector<std::string>& args);
int cmdLink(const std::vector<std::string>& args);
int cmdUnlink(const std::vector<std::string>& args);
int cmdRestore(const std::vector<std::string>& args);
int cmdBackup(const std::vector<std::string>& args);
int cmdBackupCopy(const std::vector<std::string>& args);

}  // namespace velnor::cli
