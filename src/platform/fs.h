// File-system calls that std::filesystem lacks: creation with the program's permission bits,
// files made exclusively, flushing files and folders to stable storage, replacing a file, free
// space, the host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logfile.h"
#include "base/path.h"

namespace velnor::platform {

// Creates the folder and missing parents, new ones with permission bits 0700.
Error makeDirs(const std::string& path);

// A file this process made and nobody planted: a stale file or link of the name is removed, then
// the file is created new (0600), never through a link and never as a reparse point. On Windows
// nobody may delete or rename it while it is open; others may open it for reading and writing.
class OwnFile {
 public:
  static Result<OwnFile> create(const std::string& path);
  OwnFile(OwnFile&& o) noexcept;
  OwnFile& operator=(OwnFile&& o) noexcept;
  ~OwnFile();  // closes

  Error write(std::string_view bytes);
  Error sync();  // flushes what was written to stable storage (asks the sync hook first)
  void close();  // harmless twice
  // Whether `path` names this very file, a regular one and not a link; also after close().
  bool isAt(const std::string& path) const;

 private:
  OwnFile() = default;
  Error flush();  // the platform's part of sync()
  std::string path_;
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1 once closed
  std::uint64_t id_[2] = {};   // what tells the file from any other on its volume
};

// How often a rename that fails is tried, and how long apart.
struct Retry {
  int attempts = 1;
  std::chrono::milliseconds pause{0};
};

// Puts `path` in place whole or not at all: `fill` writes "<path>.new", made as an OwnFile, which
// is flushed, closed, renamed over `path` (tried as `retry` says, while a reader holds `path`) and
// the rename synced (syncFolder). On failure `path` is unchanged and "<path>.new" is removed.
Error writeFileAtomic(const std::string& path, const std::function<Error(OwnFile&)>& fill, Retry retry = {});
Error writeFileAtomic(const std::string& path, std::string_view bytes, Retry retry = {});
// Removes "<path>.new", what a writeFileAtomic of `path` cut short by a crash leaves (the name
// itself, never what a link names). For a start, once nothing else can be writing it.
void removeUnfinished(const std::string& path);
// Removes the name `path` itself, never what a link there names; one that isn't there is no error.
void removeName(const std::string& path);

// Renames `from` to `to`, replacing `to`. A reader holding `to` open can make it fail for a
// moment: callers retry. Only syncFolder makes the rename itself survive a power cut.
Error replaceFile(const std::string& from, const std::string& to);
// The same, tried as `retry` says: on Windows a reader holding either name (the configuration
// watcher reading config.json, a scanner) makes the rename fail for a moment.
Error replaceFile(const std::string& from, const std::string& to, Retry retry);
// Puts the entries of `folder` (renames into or out of it) on stable storage. POSIX syncs the
// folder; on Windows replaceFile writes its rename through already, so there is nothing to do
// beyond asking the sync hook.
Error syncFolder(const std::string& folder);

// For tests of what must reach stable storage, and when: while a hook is set, every flush
// (OwnFile::sync, syncFolder) first calls it with what it flushes, a file's path or a folder, and
// an error it returns is the flush's, which then isn't done. Process-wide, set by tests only; while
// none is set, a flush pays one atomic load for it.
struct syncAsked {
  std::string path;
  bool folder = false;
};
using syncHook = std::function<Error(const syncAsked&)>;
void setSyncHookForTests(syncHook hook);  // an empty hook unsets it

// Opens `path` for appending (created 0600 when missing), unbuffered (base/logfile.h).
Result<std::unique_ptr<appendFile>> openAppend(const std::string& path);
// Free bytes of the volume holding `path` available to this account; 0 when unknown.
std::int64_t freeBytes(const std::string& path);
// This computer's host name; empty when it can't be read.
std::string hostName();
namespace detail {
Error flushFolder(const std::string& folder);  // the platform's part of syncFolder
}  // namespace detail

// An error from an errno value (base/error.h), named here too for the platform code.
using velnor::errnoError;

// Paths from and to UTF-8 text (base/path.h), named here too for the platform code.
using velnor::pathText;
using velnor::u8Path;

}  // namespace velnor::platform
