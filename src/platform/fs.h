// File-system calls that std::filesystem lacks: creation with the program's permission bits,
// flushing to stable storage, replacing a file, free space, the host name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logfile.h"
#include "base/path.h"

namespace velnor::platform {

// Creates the folder and missing parents, new ones with permission bits 0700.
Error makeDirs(const std::string& path);
// Creates or truncates `path` (0600), writes `bytes`, flushes to stable storage, closes.
// On a failure after creating it, the file is removed. Errors carry their std::error_code.
Error writeFileDurable(const std::string& path, std::string_view bytes);
// Renames `from` to `to`, replacing `to`; on Windows the move is written through to the disk
// before it returns. A reader holding `to` open can make it fail for a moment: callers retry.
Error replaceFile(const std::string& from, const std::string& to);
// Opens `path` for appending (created 0600 when missing), unbuffered (base/logfile.h).
Result<std::unique_ptr<appendFile>> openAppend(const std::string& path);
// Free bytes of the volume holding `path` available to this account; 0 when unknown.
std::int64_t freeBytes(const std::string& path);
// This computer's host name; empty when it can't be read.
std::string hostName();
// An error from an errno value (base/error.h), named here too for the platform code.
using velnor::errnoError;

// Paths from and to UTF-8 text (base/path.h), named here too for the platform code.
using velnor::pathText;
using velnor::u8Path;

}  // namespace velnor::platform
