// File-system calls that std::filesystem lacks: creation with the program's permission bits,
// flushing to stable storage, free space, the host name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::platform {

// Creates the folder and missing parents, new ones with permission bits 0700.
Error makeDirs(const std::string& path);
// Creates or truncates `path` (0600), writes `bytes`, flushes to stable storage, closes.
// On a failure after creating it, the file is removed. Errors carry their std::error_code.
Error writeFileDurable(const std::string& path, std::string_view bytes);
// Opens `path` for appending (created 0600 when missing); the FILE* is the caller's.
Result<std::FILE*> openAppend(const std::string& path);
// Free bytes of the volume holding `path` available to this account; 0 when unknown.
std::int64_t freeBytes(const std::string& path);
// This computer's host name; empty when it can't be read.
std::string hostName();
// An error from an errno value (base/error.h), named here too for the platform code.
using velnor::errnoError;

}  // namespace velnor::platform
