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

Error writeFileDurable(const std::string& path, std::string_view bytes) {
  const std::wstring wpath = u8Path(path).wstring();
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError(GetLastError(), "open " + path);
  auto fail = [&](const char* what) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wpath.c_str());
    return windowsError(err, std::string(what) + " " + path);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return fail("write");
    done += n;
  }
  if (!FlushFileBuffers(h)) return fail("sync");
  CloseHandle(h);
  return {};
}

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
