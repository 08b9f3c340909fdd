#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <windows.h>

#include <stdexcept>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/wintext.h"
#include "support/process.h"

namespace velnor::test {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// The parent's environment with `env` added or replacing entries (names compare without case).
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::wstring block;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e; e += wcslen(e) + 1) {
    const std::wstring kv = e;
    const auto eq = kv.find(L'=', 1);
    bool replaced = false;
    for (const auto& entry : env) {
      const std::wstring name = platform::widen(entry.first);
      if (eq == name.size() && CompareStringOrdinal(kv.data(), static_cast<int>(eq), name.data(),
                                                    static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
        replaced = true;
      }
    }
    if (!replaced) block += kv + L'\0';
  }
  FreeEnvironmentStringsW(all);
  for (const auto& [k, v] : env) block += platform::widen(k + "=" + v) + L'\0';
  return block + L'\0';
}

void makePipe(HANDLE& readEnd, HANDLE& writeEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 16)) throw std::runtime_error("CreatePipe failed");
  // Only the child's end is inherited.
  SetHandleInformation(childReads ? writeEnd : readEnd, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& stdinText, OpenFiles openFiles) {
  if (openFiles.soft != 0 || openFiles.hard != 0) {
    throw std::invalid_argument("Windows has no limit of open descriptors to set");
  }
  HANDLE outR, outW, errR, errW, inR, inW;
  makePipe(outR, outW, false);
  makePipe(errR, errW, false);
  makePipe(inR, inW, true);

  const std::wstring app = platform::u8Path(exe).wstring();
  std::wstring cmd = quoteArg(app);
  for (const auto& a : args) cmd += L" " + quoteArg(platform::widen(a));
  std::wstring envBlock = environmentBlock(env);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  // No console of its own: the child is stopped through its documented stop event.
  const BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock.data(), nullptr, &si, &pi);
  const DWORD startErr = GetLastError();
  CloseHandle(outW);
  CloseHandle(errW);
  CloseHandle(inR);
  if (!ok) {
    CloseHandle(outR);
    CloseHandle(errR);
    CloseHandle(inW);
    throw std::runtime_error(platform::windowsError(startErr, "CreateProcessW " + exe).text());
  }
  CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
  if (!stdinText.empty()) {
    DWORD n = 0;
    WriteFile(inW, stdinText.data(), static_cast<DWORD>(stdinText.size()), &n, nullptr);
  }
  CloseHandle(inW);
  outFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(outR), _O_RDONLY | _O_BINARY);
  errFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(errR), _O_RDONLY | _O_BINARY);
}

Process::~Process() {
  if (!status_ && handle_) {
    TerminateProcess(static_cast<HANDLE>(handle_), 137);
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  }
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  if (outFd_ >= 0) _close(outFd_);
  if (errFd_ >= 0) _close(errFd_);
}

// Reads what the pipes hold; when both are empty, waits up to `waitMs` for more (or the exit).
void Process::pump(int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  char buf[65536];
  for (;;) {
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(i == 0 ? outFd_ : errFd_));
      DWORD avail = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) continue;
      DWORD n = 0;
      if (ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) && n > 0) {
        (i == 0 ? out_ : err_).append(buf, n);
        got = true;
      }
    }
    if (got || std::chrono::steady_clock::now() >= end) return;
    // Pipes can't be waited on together with the process: look again shortly, or at its exit.
    WaitForSingleObject(static_cast<HANDLE>(handle_), 2);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
      status_ = static_cast<int>(code);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(10);
  }
  drain();
  return status_;
}

void Process::closeOut() {
  if (outFd_ >= 0) _close(outFd_);
  outFd_ = -1;  // pump finds no pipe behind it and skips it
}

// Windows has no signals: the ones that ask a program to stop set its stop event, the console
// events' stand-in for a process without a console; any other ends it at once.
void Process::signal(int sig) {
  if (status_) return;
  if (sig == SIGINT || sig == SIGTERM || sig == SIGBREAK) {
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, platform::stopEventName(static_cast<DWORD>(pid_)).c_str());
    if (ev) {
      SetEvent(ev);
      CloseHandle(ev);
      return;
    }
  }
  TerminateProcess(static_cast<HANDLE>(handle_), 128 + static_cast<UINT>(sig));
}

}  // namespace velnor::test
