/*
 * Puts the server on a Windows computer as a service and takes it off again, through the service
 * manager, the registry, the shell and the file system. An install stops the old service, replaces
 * the program, restricts the data folder, then writes the service's settings, the uninstall entry
 * and the shortcuts, and starts the service last, when everything it runs on is in place.
 * Uninstalling removes the service first and the program file last. A failed step is not rolled
 * back; running the install again finds what exists and brings it up to date. Paths and the
 * service's state are looked up afresh on each call.
 */
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/version.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "platform/install_windows.h"
#include "platform/paths.h"
#include "platform/servicehost.h"
#include "platform/shortcut.h"
#include "platform/wintext.h"

namespace velnor::platform {

namespace {

using namespace std::chrono_literals;

// A service manager or service handle, closed on every way out.
class scHandle {
 public:
  explicit scHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~scHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  // A copy would close the same handle a second time, so there is one owner for each handle.
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  // Takes ownership of `h`, closing the handle held before it.
  void reset(SC_HANDLE h) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// A known folder's path; empty when the system can't give it.
std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder)) && folder) path = narrow(folder);
  // The buffer is the caller's to free even when the call failed; a null pointer is accepted.
  CoTaskMemFree(folder);
  return path;
}

std::string join(const std::string& dir, std::string_view name) { return pathText(u8Path(dir) / u8Path(name)); }

Error lastError(std::string_view what) { return windowsError(GetLastError(), what); }
// The system's words alone, for a step whose caller already says what was being done.
Error lastError() { return windowsError(GetLastError()); }

// Tells "already gone" from a real failure to delete: either the file or a folder on its path
// doesn't exist.
bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// The final path of an existing file, links followed; empty when it can't be opened.
std::wstring resolved(const std::wstring& path) {
  // Asking for no access rights (0) and sharing everything lets this open a program that is
  // running; the backup flag is what allows a folder to be opened.
  const ownedHandle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {};
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  // A buffer that is too small makes the call return the size needed with the closing null, while
  // success returns the length without it. A path of 300 characters first gives 301, the buffer
  // grows to 302, and the second call gives 300.
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  // The system answers in its long form; callers compare and show the usual one.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  // "\\?\C:\Data" becomes "C:\Data". The network form has to be tested before this one, because it
  // begins with the same four characters: "\\?\UNC\srv\share" would end up as "UNC\srv\share"
  // instead of "\\srv\share".
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

// Creates or truncates `path` and writes `bytes`.
Error writeWhole(const std::string& path, std::string_view bytes) {
  const ownedHandle h(CreateFileW(u8Path(path).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("create " + path);
  DWORD written = 0;
  const BOOL ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  // Kept at once, since building the message text below could change the thread's last error. A
  // write that succeeds but comes up short sets no error, so it is reported as a write fault.
  const DWORD err = GetLastError();
  if (!ok || written != bytes.size()) return windowsError(ok ? ERROR_WRITE_FAULT : err, "write " + path);
  return {};
}

// Stops the service and waits up to 30 s for it; one that doesn't stop is left running.
void stopService(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
  // The answer is ignored: if the service is already stopping the request may be refused, and the
  // loop below watches the state either way.
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A service that can no longer be queried ends the wait too, as there is nothing left to
    // watch.
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    std::this_thread::sleep_for(300ms);
  }
}

// Copies through "<target>.new" (writeFileAtomic), the rename retried for about 15 s while a
// stopping service still holds the old file.
Error copyExe(const std::string& source, const std::string& target) {
  const ownedHandle in(CreateFileW(u8Path(source).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) return lastError("open " + source);
  if (Error e = makeDirs(pathText(u8Path(target).parent_path()))) return e;
  // Passes the file on in pieces of 64 KB (1 << 16 bytes); a successful read of 0 bytes is the end
  // of the file. An error from either side ends the copy and goes back through writeFileAtomic.
  auto copy = [&](OwnFile& out) -> Error {
    std::string buf(1 << 16, '\0');
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return lastError("read " + source);
      if (got == 0) return {};
      if (Error e = out.write(std::string_view(buf.data(), got))) return e;
    }
  };
  // 30 tries, 500 ms apart, make the 15 s.
  return writeFileAtomic(target, copy, {30, 500ms});
}

// The service's description and service-SID type, set after creating it and on every upgrade.
Error describeService(SC_HANDLE svc) {
  // The structure takes a pointer to writable text, so the text lives in a local string that
  // outlasts the call.
  std::wstring description = widen(kServiceDescription);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
  // Puts the service's own SID in its process's token, the identity to which the data folder's
  // access list gives its rights.
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  // Every Windows the program runs on knows this setting; a service manager that doesn't (Wine's)
  // has no service SIDs to give, so there is nothing to set.
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) && GetLastError() != ERROR_INVALID_LEVEL) {
    return lastError();
  }
  return {};
}

// Creates the service with every setting, or brings an existing one to them; its type, error
// control, load-order group and dependencies stay as they were (the start's delay is set after).
Error createOrUpdate(SC_HANDLE scm, scHandle& svc) {
  // An empty `svc` means the service doesn't exist yet. On success `svc` holds an open handle in
  // both cases, which the install goes on to use for the recovery settings and the start.
  const std::wstring name = widen(kServiceName), display = widen(kServiceDisplayName);
  const std::wstring command = widen(serviceCommandLine(installedExe())), account = widen(serviceAccount());
  if (!svc) {
    // Full access is asked for because this same handle later configures, starts and queries the
    // service. The last argument, the password, is null: a virtual account has none.
    SC_HANDLE made = CreateServiceW(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, account.c_str(), nullptr);
    if (!made) return wrap(lastError(), "creating the service");
    // Handed over before the description is set, so the handle is closed even if that fails. The
    // service itself then stays, and the next install finds it and takes the update path below.
    svc.reset(made);
    if (Error e = describeService(svc.get())) return wrap(e, "creating the service");
    return {};
  }
  // What isn't given stays as it is (SERVICE_NO_CHANGE, no value): nothing needs reading first.
  if (!ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, command.c_str(),
                            nullptr, nullptr, nullptr, account.c_str(), nullptr, display.c_str())) {
    return lastError();
  }
  return describeService(svc.get());
}

}  // namespace

// Hands over three settings, each as a level and a pointer to its structure. The structures are
// locals, so `change` must be done with them when it returns. Its results are not looked at: a
// refused setting doesn't stop the install.
void applyStartAndRecovery(const changeServiceConfig2& change) {
  // Said outright rather than left alone, so that a service once set to wait is brought back.
  SERVICE_DELAYED_AUTO_START_INFO delayed{FALSE};
  change(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  SC_ACTION actions[std::size(kRestartDelays)];
  for (std::size_t i = 0; i < std::size(kRestartDelays); ++i) {
    actions[i].Type = SC_ACTION_RESTART;
    // The service manager takes these delays in milliseconds: 5 s becomes 5000, then 15000 and
    // 60000. Failures after the third repeat the last action.
    actions[i].Delay = static_cast<DWORD>(std::chrono::milliseconds(kRestartDelays[i]).count());
  }
  SERVICE_FAILURE_ACTIONSW fa{};
  // Unlike the delays, this period is in seconds: 86400 is one day.
  fa.dwResetPeriod = static_cast<DWORD>(kFailureReset.count());
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  change(SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  // Without this flag the restarts apply only when the process dies without reporting that it
  // stopped; with it they also follow a stop reported with an error code.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  change(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

std::string shortcutIconPath() { return join(installDir(), kShortcutIconFile); }

std::vector<std::string> shortcutPaths() {
  std::vector<std::string> out;
  // The Start menu and the desktop shared by all users. A folder the system can't give is left
  // out, so the list may be shorter than two or even empty; writing and removing both go by it.
  for (const KNOWNFOLDERID* id : {&FOLDERID_CommonPrograms, &FOLDERID_PublicDesktop}) {
    if (std::string dir = knownFolder(*id); !dir.empty()) out.push_back(join(dir, kShortcutFile));
  }
  return out;
}

// The icon goes first, as each shortcut names its path. It lies in the program's folder, which
// must already exist. The first failure ends the work and leaves what was written before it.
Error writeShortcuts() {
  if (shortcutIcon().empty()) return Error("this build carries no shortcut icon");
  const std::string icon = shortcutIconPath();
  if (Error e = writeWhole(icon, shortcutIcon())) return e;
  const std::string text = shortcutText(kPagePort, icon);
  for (const auto& path : shortcutPaths()) {
    if (Error e = writeWhole(path, text)) return e;
  }
  return {};
}

void removeShortcuts() {
  // Deleting is best effort: a shortcut or icon that isn't there is no error.
  for (const auto& path : shortcutPaths()) DeleteFileW(u8Path(path).wstring().c_str());
  DeleteFileW(u8Path(shortcutIconPath()).wstring().c_str());
}

Error writeUninstallEntry(const std::string& exe) {
  HKEY key = nullptr;
  const std::wstring sub = widen(kUninstallKey);
  // Opens the key if it exists, so an upgrade writes over the values of the install before it.
  if (LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
      s != ERROR_SUCCESS) {
    return windowsError(static_cast<DWORD>(s));
  }
  std::optional<std::uint64_t> size;
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  if (GetFileAttributesExW(u8Path(exe).wstring().c_str(), GetFileExInfoStandard, &attrs)) {
    // The size comes in two 32-bit halves, and the high one must be widened before the shift: high
    // 1 and low 0 give 4294967296 bytes. If the file can't be read, `size` stays empty.
    size = (std::uint64_t(attrs.nFileSizeHigh) << 32) | attrs.nFileSizeLow;
  }
  Error failure;
  SYSTEMTIME today{};
  GetLocalTime(&today);
  // Padded with zeros to eight digits: 5 March 2031 gives "20310305".
  const std::string date = fmt::format("{:04}{:02}{:02}", today.wYear, today.wMonth, today.wDay);
  for (const auto& v : uninstallEntry(exe, installDir(), size, date)) {
    const std::wstring name = widen(v.name);
    if (v.isNumber) {  // best effort: the entry works without them
      const DWORD n = v.number;
      RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
      continue;
    }
    const std::wstring text = widen(v.text);
    // The length is in bytes and includes the closing null: "1.2" is stored as 4 characters, 8
    // bytes.
    const LSTATUS s = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // Leaves the loop rather than the function, so that the key is still closed below.
    if (s != ERROR_SUCCESS) {
      failure = windowsError(static_cast<DWORD>(s));
      break;
    }
  }
  RegCloseKey(key);
  return failure;
}

namespace {

// A program of the system folder by its full path, so that no search can find another.
Result<std::wstring> systemProgram(std::wstring_view name) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so anything from MAX_PATH up
  // means that the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH) return lastError("GetSystemDirectory");
  return std::wstring(system, n) + L"\\" + std::wstring(name);
}

// Starts `program` with `line` (its whole command line, passed unchanged) and doesn't wait.
Error startDetached(const std::wstring& program, std::wstring line, bool hidden) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, hidden ? CREATE_NO_WINDOW : 0, nullptr,
                      nullptr, &si, &pi)) {
    return lastError("start " + narrow(program));
  }
  // Closing these handles doesn't end the new process; it only gives up this process's hold on it.
  const ownedHandle thread(pi.hThread), process(pi.hProcess);
  return {};
}

HMODULE shell32() {
  // Loaded at the first call, from the system folder only, and kept until the process ends. A
  // failed load is remembered as well, so callers must check for null.
  static HMODULE lib = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return lib;
}

}  // namespace

// Turns the text of dataFolderSDDL into a security descriptor and puts its access list on the
// folder; owner and group are left as they are.
Error restrictDataFolder(const std::string& folder) {
  const std::wstring sddl = widen(dataFolderSDDL());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return lastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  Error failure;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    failure = lastError();
  } else if (!present || !dacl) {
    // A missing or null list would mean full access for everyone, so it is refused as an error
    // instead of being applied.
    failure = windowsError(ERROR_OBJECT_NOT_FOUND);
  } else {
    std::wstring path = u8Path(folder).wstring();
    // The "protected" flag cuts the entries inherited from the parent folder. The system also
    // passes the inheritable entries on to what is already inside.
    const DWORD s = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
    if (s != ERROR_SUCCESS) failure = windowsError(s);
  }
  // `dacl` points into this block, so it may be freed only after the list has been applied.
  LocalFree(sd);
  return failure;
}

bool canInstall() { return true; }

std::string installDir() {
  std::string base = knownFolder(FOLDERID_ProgramFiles);
  // Falls back to the environment variable, then to the usual path, so that the result is never
  // empty.
  if (base.empty()) {
    const char* env = std::getenv("ProgramFiles");
    base = env && *env ? env : "C:\\Program Files";
  }
  return join(base, "Velnor Server");
}

std::string installedExe() { return join(installDir(), "velnor-server.exe"); }

std::string dataLogFile() { return join(defaultDataDir(), "velnor-server.log"); }

std::string installedVersion() {
  HKEY key = nullptr;
  const std::wstring sub = widen(kUninstallKey);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  wchar_t value[64] = {};
  // One character of the zeroed buffer is held back, leaving 126 of its 128 bytes, so the text
  // always ends in a null. A longer value makes the query fail and reads as not installed.
  DWORD bytes = sizeof value - sizeof(wchar_t), type = 0;
  const LSTATUS s = RegQueryValueExW(key, L"DisplayVersion", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (s != ERROR_SUCCESS || type != REG_SZ) return {};
  if (GetFileAttributesW(u8Path(installedExe()).wstring().c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  // The byte count normally includes the stored null: 8 bytes for "1.2" make 4 characters, and the
  // loop below drops the last.
  std::wstring text(value, bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return narrow(text);
}

std::string selfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) break;
    // A path that doesn't fit is cut off and the buffer's full size returned, so only a smaller
    // count is a whole path. Otherwise the buffer doubles, 260 to 520 and so on, and the call is
    // repeated.
    if (n < path.size()) {
      path.resize(n);
      const std::wstring real = resolved(path);
      return narrow(real.empty() ? path : real);
    }
    path.resize(path.size() * 2);
  }
  // The system gave no path: the first word of the command line stands in, which may be relative,
  // or empty if that can't be read either.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string first = argv && argc > 0 ? narrow(argv[0]) : std::string();
  LocalFree(argv);
  return first;
}

bool samePath(const std::string& a, const std::string& b) {
  const std::wstring ra = resolved(u8Path(a).wstring()), rb = resolved(u8Path(b).wstring());
  if (!ra.empty() && !rb.empty()) {
    return CompareStringOrdinal(ra.c_str(), static_cast<int>(ra.size()), rb.c_str(), static_cast<int>(rb.size()),
                                TRUE) == CSTR_EQUAL;
  }
  // At least one of the two doesn't exist. In a first install that is the installed program, so
  // its path differs from the running one's and the copy goes ahead.
  return u8Path(a).lexically_normal() == u8Path(b).lexically_normal();
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const ownedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  return ok && elevation.TokenIsElevated != 0;
}

std::string elevationHint() { return "Run it from a Command Prompt opened with \"Run as administrator\"."; }

Result<int> runElevated(const std::string& program, const std::vector<std::string>& args) {
  using shellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  HMODULE lib = shell32();
  auto shellExecuteEx = lib ? reinterpret_cast<shellExecuteExFn>(
                                  reinterpret_cast<void*>(GetProcAddress(lib, "ShellExecuteExW")))
                            : nullptr;
  // Covers both a library that didn't load and a function not found in it.
  if (!shellExecuteEx) return lastError("loading shell32.dll");
  const std::wstring file = u8Path(program).wstring();
  const std::wstring params = widen(joinArgs(args));
  const std::wstring dir = u8Path(program).parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag asks for the process handle waited on below; the second keeps the call from
  // returning before the launch is complete.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  // A declined prompt ends here, with the system's code 1223 carried in the error.
  if (!shellExecuteEx(&info)) return lastError();
  const ownedHandle process(info.hProcess);
  if (!process) return Error("the installer didn't start");
  DWORD code = 0;
  // There is no time limit: the caller is held until the elevated program ends.
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return lastError();
  if (!GetExitCodeProcess(process.get(), &code)) return lastError();
  return static_cast<int>(code);
}

namespace {

// The service reports running only once the server has started, so a start-up that fails shows
// as a service that stopped instead. Why it failed is in the entry it left in the event log.
Error startFailure(SC_HANDLE svc, std::chrono::system_clock::time_point since) {
  SERVICE_STATUS st{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitHint) + 30s;
  while (QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_START_PENDING &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(300ms);  // the service manager announces no change: it is polled
  }
  if (st.dwCurrentState != SERVICE_STOPPED) return {};
  // The event's text with an empty reason is what comes before every reason. An entry no older
  // than `since` that begins with it is taken as this start's failure, and the rest of its text is
  // the reason shown.
  const std::string prefix = serviceErrorEvent(false, "").text;
  if (auto text = newestEventText(kEventSource, since); text && text->starts_with(prefix)) {
    return Error("the service couldn't start: " + text->substr(prefix.size()));
  }
  // The general exit code may only say that the service set a code of its own; the real one is
  // then in the other field.
  const DWORD code =
      st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st.dwServiceSpecificExitCode : st.dwWin32ExitCode;
  return errorf("the service couldn't start (it stopped with exit code {}): see the Application event log (source "
                "\"{}\") and {}",
                code, kEventSource, dataLogFile());
}

}  // namespace

// Needs full rights to the service manager, so without them it ends here, before anything is
// changed. Problems with the event log source or the shortcuts are written to `err` and passed
// over; the other errors returned below end the install.
Error installService(bool noStart, const std::function<pageAnswer()>& waitForPage, Writer& err) {
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return wrap(lastError(), "the service manager");
  const std::wstring name = widen(kServiceName);
  scHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (svc) stopService(svc.get());  // frees the installed program to be replaced

  const std::string exe = installedExe();
  // When the installed program runs its own install, source and target are the same file and there
  // is nothing to copy.
  if (!samePath(selfPath(), exe)) {
    if (Error e = copyExe(selfPath(), exe)) return wrap(e, "copying the program to {}", exe);
  }
  const std::string data = defaultDataDir();
  if (Error e = makeDirs(data)) return e;
  // Done before the service starts, so the server never writes into a folder that still has its
  // parent's access entries.
  if (Error e = restrictDataFolder(data)) return wrap(e, "setting who can read {}", data);
  DeleteFileW(u8Path(join(data, "disk.json")).wstring().c_str());

  if (Error e = createOrUpdate(scm.get(), svc)) return e;
  applyStartAndRecovery([&](DWORD level, void* info) { return ChangeServiceConfig2W(svc.get(), level, info); });
  if (Error e = registerEventSource(exe)) (void)err.Write("Couldn't register its event log source: " + e.text() + "\n");
  if (Error e = writeUninstallEntry(exe)) return wrap(e, "the Apps & features entry");
  if (Error e = writeShortcuts()) (void)err.Write("Couldn't add its shortcut: " + e.text() + "\n");
  if (noStart) return {};

  // A service that didn't stop in time is still running the old program: it counts as started.
  const auto startedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (!StartServiceW(svc.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return wrap(lastError(), "starting the service");
  }
  // Checked before the page, so a server that failed to start is reported with its reason instead
  // of after a vain wait.
  if (Error e = startFailure(svc.get(), startedAt)) return e;
  const pageAnswer page = waitForPage();
  if (page.ours) return {};
  // Only when the folder's server runs and something else is known to hold the port does the error
  // carry pageShutOut, by which a caller can tell a finished install from a failed one.
  if (std::string heldBy = pageHeldBy(page); page.serverRuns && !heldBy.empty()) {
    return Error::of(pageShutOut{std::move(heldBy)}, pageFailure(page, dataLogFile()));
  }
  return Error(pageFailure(page, dataLogFile()));
}

Result<bool> uninstallService() {
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return wrap(lastError(), "the service manager");
  bool found = false;
  const std::wstring name = widen(kServiceName);
  // The handle lives only as long as this block. A deleted service disappears once it has stopped
  // and the last handle to it is closed.
  if (scHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS)); svc) {
    found = true;
    stopService(svc.get());
    // A service already marked for deletion counts as removed.
    if (!DeleteService(svc.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      return wrap(lastError(), "removing the service");
    }
  }
  const std::wstring key = widen(kUninstallKey);
  // The deletion stands to the left of the "or", so it runs even when `found` is already true.
  found = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0) == ERROR_SUCCESS || found;
  removeEventSource();
  removeShortcuts();

  const std::string exe = installedExe(), dir = installDir();
  if (samePath(selfPath(), exe)) {
    // A running program can't delete its own file: a hidden command interpreter that outlives
    // this process does it about 12 s later.
    auto cmd = systemProgram(L"cmd.exe");
    if (!cmd) return cmd.error();
    if (Error e = startDetached(*cmd, widen(delayedRemovalCommandLine(exe, dir)), true)) return e;
    return true;
  }
  if (DeleteFileW(u8Path(exe).wstring().c_str())) {
    found = true;
  } else if (!isMissing(GetLastError())) {
    return lastError("delete " + exe);
  }
  // Removes the folder only if it is empty, and the result is ignored. The icon went with the
  // shortcuts above; any other file left inside keeps the folder.
  RemoveDirectoryW(u8Path(dir).wstring().c_str());
  return found;
}

serviceRun serviceState() {
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const std::wstring name = widen(kServiceName);
  scHandle svc(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr);
  SERVICE_STATUS st{};
  // A service that can't be opened or queried, for whatever reason, counts as absent.
  if (!svc || !QueryServiceStatus(svc.get(), &st)) return serviceRun::absent;
  switch (st.dwCurrentState) {
    case SERVICE_RUNNING:
      return serviceRun::running;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return serviceRun::starting;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
      return serviceRun::stopping;
    // A paused service is reported as stopped too.
    default:
      return serviceRun::stopped;
  }
}

Error startService() {
  scHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return wrap(lastError(), "the service manager");
  const std::wstring name = widen(kServiceName);
  // Asks for the right to start and no other, so an account given just that right can use it.
  scHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_START));
  if (!svc) return wrap(lastError(), "opening the service");
  // Returns once the start is accepted, without waiting for the server to be up; serviceState
  // tells how it goes on.
  if (!StartServiceW(svc.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return wrap(lastError(), "starting the service");
  }
  return {};
}

void openBrowser(const std::string& address) {
  const std::wstring url = widen(address);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // By this call's convention a value above 32 means success and anything lower is an error code.
  if (r > 32) return;
  // Second way to the default browser, through the system's own URL handler; if that fails too,
  // nothing is reported.
  if (auto rundll = systemProgram(L"rundll32.exe")) {
    (void)startDetached(*rundll, L"rundll32.exe url.dll,FileProtocolHandler " + url, false);
  }
}

}  // namespace velnor::platform
