#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/wintext.h"

namespace velnor::platform {

namespace {

bool isDirectory(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The volume and the file's index on it: the same pair means the same file.
bool fileIdentity(HANDLE h, std::uint64_t id[2], DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  id[0] = info.dwVolumeSerialNumber;
  id[1] = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  *attributes = info.dwFileAttributes;
  return true;
}

}  // namespace

// New folders inherit the access list of the folder they are made in; the installer sets the data
// folder's own.
Error makeDirs(const std::string& path) {
  const std::filesystem::path p = u8Path(path);
  if (isDirectory(p.wstring())) return {};
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    // A drive ("C:") or root on its own is not made.
    if (cur == cur.root_path() || cur == cur.root_name() || isDirectory(cur.wstring())) continue;
    if (!CreateDirectoryW(cur.wstring().c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return windowsError(err, "mkdir " + pathText(cur));
    }
  }
  // Something of that name that is not a folder (a file, or one made by a racing process) is no success.
  if (!isDirectory(p.wstring())) return windowsError(ERROR_DIRECTORY, "mkdir " + path);
  return {};
}

Result<OwnFile> OwnFile::create(const std::string& path) {
  const std::wstring wpath = u8Path(path).wstring();
  DeleteFileW(wpath.c_str());  // removes a link itself, never what it names; a failure shows in the create
  // No FILE_SHARE_DELETE: while it is open nobody can swap another file in under its name.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "create " + path);
  OwnFile f;
  f.path_ = path;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  DWORD attributes = 0;
  DWORD err = fileIdentity(h, f.id_, &attributes) ? ERROR_SUCCESS : GetLastError();
  if (!err && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) err = ERROR_REPARSE_ATTRIBUTE_CONFLICT;
  if (err) {
    f.close();
    DeleteFileW(wpath.c_str());
    return windowsError(err, "create " + path);
  }
  return f;
}

Error OwnFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handleOf(handle_), bytes.data() + done, chunk, &n, nullptr)) {
      return windowsError(GetLastError(), "write " + path_);
    }
    done += n;
  }
  return {};
}

Error OwnFile::flush() {
  if (!FlushFileBuffers(handleOf(handle_))) return windowsError(GetLastError(), "sync " + path_);
  return {};
}

void OwnFile::close() {
  if (handle_ != -1) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

bool OwnFile::isAt(const std::string& path) const {
  // Attributes only: such an open is never refused for sharing, and it opens a link itself.
  HANDLE h = CreateFileW(u8Path(path).wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::uint64_t id[2] = {};
  DWORD attributes = 0;
  const bool known = fileIdentity(h, id, &attributes);
  CloseHandle(h);
  return known && !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) && id[0] == id_[0] &&
         id[1] == id_[1];
}

// Written through: the rename is on the disk when this returns, which is why syncFolder has
// nothing to do here.
Error replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(u8Path(from).wstring().c_str(), u8Path(to).wstring().c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return windowsError(GetLastError(), fmt::format("rename {} to {}", from, to));
}

namespace {

class handleAppendFile : public appendFile {
 public:
  handleAppendFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~handleAppendFile() override { (void)Close(); }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (h_ == INVALID_HANDLE_VALUE) return windowsError(ERROR_INVALID_HANDLE, "write " + path_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_, bytes.data() + done, chunk, &n, nullptr)) return windowsError(GetLastError(), "write " + path_);
      done += n;
    }
    return done;
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    if (!CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE))) return windowsError(GetLastError(), "close " + path_);
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Error detail::flushFolder(const std::string&) { return {}; }

// Shared for deleting too, so that the log can be rotated (renamed) while a reader has it open.
Result<std::unique_ptr<appendFile>> openAppend(const std::string& path) {
  HANDLE h = CreateFileW(u8Path(path).wstring().c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "open " + path);
  return std::unique_ptr<appendFile>(std::make_unique<handleAppendFile>(h, path));
}

std::int64_t freeBytes(const std::string& path) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(u8Path(path).wstring().c_str(), &avail, nullptr, nullptr)) return 0;
  return static_cast<std::int64_t>(avail.QuadPart);
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

}  // namespace velnor::platform
