// What the file calls of both platforms share: the one way to put a file in place whole.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crashpoint.h"
#include "platform/fs.h"

namespace velnor::platform {

namespace {

// A bare file name such as "config.json" has an empty parent, which can't be opened as a folder,
// so "." stands in for it; "data/config.json" gives "data".
std::filesystem::path folderOf(const std::string& path) {
  const auto parent = u8Path(path).parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Beside the target, so the rename stays within one folder. writeFileAtomic and removeUnfinished
// must agree on this name.
std::string unfinishedOf(const std::string& path) { return path + ".new"; }

std::atomic<bool> hooked{false};
std::mutex hookMu;
syncHook hook;  // under hookMu

// Copies the hook under the lock and calls it outside, so a hook may itself flush or replace the
// hook without deadlock. The copy can be empty when the hook was unset after the atomic load.
Error askHook(const std::string& path, bool folder) {
  if (!hooked.load(std::memory_order_acquire)) return {};
  syncHook h;
  {
    std::lock_guard lk(hookMu);
    h = hook;
  }
  return h ? h(syncAsked{path, folder}) : Error();
}

}  // namespace

void setSyncHookForTests(syncHook h) {
  std::lock_guard lk(hookMu);
  hooked.store(static_cast<bool>(h), std::memory_order_release);
  hook = std::move(h);
}

Error OwnFile::sync() {
  if (auto err = askHook(path_, false)) return err;
  return flush();
}

Error syncFolder(const std::string& folder) {
  if (auto err = askHook(folder, true)) return err;
  return detail::flushFolder(folder);
}

OwnFile::OwnFile(OwnFile&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_), id_{o.id_[0], o.id_[1]} {
  o.handle_ = -1;
}

// Closes the file held so far before taking over the other's handle; without the self-check, a
// self-move would close its own file.
OwnFile& OwnFile::operator=(OwnFile&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    handle_ = o.handle_;
    id_[0] = o.id_[0];
    id_[1] = o.id_[1];
    o.handle_ = -1;
  }
  return *this;
}

OwnFile::~OwnFile() { close(); }

// The content is synced before the rename, so the final name can't come to stand for data still
// unwritten after a power cut. Closing comes before the rename because Windows refuses to rename a
// file opened without delete sharing.
Error writeFileAtomic(const std::string& path, const std::function<Error(OwnFile&)>& fill, Retry retry) {
  const std::string temp = unfinishedOf(path);
  auto file = OwnFile::create(temp);
  if (!file) return file.error();
  Error err = fill(*file);
  if (!err) err = file->sync();
  file->close();
  // Whoever can write the folder could have put something else under the name since.
  if (!err && !file->isAt(temp)) err = errorf("{} was replaced while it was written", temp);
  if (err) {
    removeName(temp);
    return err;
  }
  crashPoint("new-file-written");
  crashPoint("new-file-written:" + pathText(u8Path(path).filename()));  // one file's own step
  if (err = replaceFile(temp, path, retry); !err) return syncFolder(pathText(folderOf(path)));
  removeName(temp);
  return err;
}

// Sleeps only between tries: 3 attempts with a 50 ms pause wait 100 ms at most. Needs at least one
// attempt, since an empty loop returns the empty error, which reads as success.
Error replaceFile(const std::string& from, const std::string& to, Retry retry) {
  Error err;
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(retry.pause);
    err = replaceFile(from, to);
    if (!err) return err;
  }
  return err;
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, Retry retry) {
  return writeFileAtomic(path, [&](OwnFile& f) { return f.write(bytes); }, retry);
}

void removeName(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(u8Path(path), ignored);  // the name itself, never what a link names
}

void removeUnfinished(const std::string& path) { removeName(unfinishedOf(path)); }

}  // namespace velnor::platform
