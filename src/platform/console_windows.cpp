#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/wintext.h"

namespace velnor {
namespace {

// Writes to a standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE), whole and unbuffered.
class stdWriter : public Writer {
 public:
  explicit stdWriter(DWORD which) : which_(which) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  DWORD which_;
};

}  // namespace

// A console gets UTF-16 (so every letter shows whatever the console's code page); a pipe or a
// file gets the UTF-8 bytes as they are.
Result<std::size_t> stdWriter::Write(std::string_view bytes) {
  HANDLE h = GetStdHandle(which_);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return platform::windowsError(ERROR_INVALID_HANDLE, "write");
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring text = platform::widen(bytes);
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!WriteConsoleW(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
        return platform::windowsError(GetLastError(), "write");
      }
      done += n;
    }
    return bytes.size();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) {
      return platform::windowsError(GetLastError(), "write");
    }
    done += n;
  }
  return done;
}

namespace platform {

// Windows has no SIGPIPE, and the program's files are handles that never take a standard
// stream's place.
void prepareStdio() {}

Writer& stdoutWriter() {
  static stdWriter w(STD_OUTPUT_HANDLE);
  return w;
}

Writer& stderrWriter() {
  static stdWriter w(STD_ERROR_HANDLE);
  return w;
}

namespace {

std::mutex stdinMu;
std::string stdinBuf;  // read from standard input and not handed out yet

HANDLE stdinHandle() { return GetStdHandle(STD_INPUT_HANDLE); }

// The console's input mode while echo is off, for restoring it from the console handler.
std::atomic<bool> echoIsOff{false};
DWORD savedMode = 0;

BOOL WINAPI restoreEcho(DWORD) {
  if (echoIsOff.exchange(false)) SetConsoleMode(stdinHandle(), savedMode);
  return FALSE;  // the event goes on to the next handler, or ends the process
}

}  // namespace

// A console is read as UTF-16 and handed out as UTF-8; a pipe or file is read as bytes.
stdinLine readStdinLine() {
  std::lock_guard lk(stdinMu);
  const HANDLE h = stdinHandle();
  DWORD mode = 0;
  const bool console = GetConsoleMode(h, &mode) != 0;
  for (;;) {
    if (auto nl = stdinBuf.find('\n'); nl != std::string::npos) {
      stdinLine l{stdinBuf.substr(0, nl), Error()};
      stdinBuf.erase(0, nl + 1);
      return l;
    }
    DWORD n = 0;
    BOOL ok;
    if (console) {
      wchar_t chunk[1024];
      ok = ReadConsoleW(h, chunk, static_cast<DWORD>(std::size(chunk)), &n, nullptr);
      const std::wstring_view got(chunk, ok ? n : 0);
      // Ctrl+Z at the start of a line ends console input, as the end of a file does a pipe's.
      if (!got.empty() && got.front() == L'\x1a') n = 0;
      else stdinBuf += narrow(got);
    } else {
      char chunk[4096];
      ok = ReadFile(h, chunk, sizeof chunk, &n, nullptr);
      if (ok && n > 0) stdinBuf.append(chunk, n);
    }
    if (!ok || n == 0) {
      const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      // A pipe whose writer has gone reads as the end of the input.
      const bool eof = ok || err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF;
      stdinLine l{std::move(stdinBuf), eof ? Error("EOF") : windowsError(err, "read standard input")};
      stdinBuf.clear();
      return l;
    }
  }
}

bool stdinIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(stdinHandle(), &mode) != 0;
}

HiddenInput::HiddenInput() {
  DWORD mode = 0;
  if (!GetConsoleMode(stdinHandle(), &mode)) return;
  savedMode = mode;
  SetConsoleCtrlHandler(restoreEcho, TRUE);
  echoIsOff = true;
  active_ = SetConsoleMode(stdinHandle(), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  if (!active_) {
    echoIsOff = false;
    SetConsoleCtrlHandler(restoreEcho, FALSE);
  }
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  if (echoIsOff.exchange(false)) SetConsoleMode(stdinHandle(), savedMode);
  SetConsoleCtrlHandler(restoreEcho, FALSE);
}

std::wstring stopEventName(unsigned long processId) {
  return L"Local\\VelnorServer.Stop." + std::to_wstring(processId);
}

namespace {

// The console handler runs on a thread of the system's; it reaches the current run through this.
std::mutex gMu;
std::shared_ptr<StopSignal> gCancel;
HANDLE gRunEnded = nullptr;  // manual-reset, set when the run is over

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::shared_ptr<StopSignal> cancel;
  HANDLE ended = nullptr;
  {
    std::lock_guard lk(gMu);
    cancel = gCancel;
    ended = gRunEnded;
  }
  if (cancel) cancel->fire();  // the first event cancels; later ones are absorbed until the run ends
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning ends the process at once: give the run the time the system allows to finish.
      if (ended) WaitForSingleObject(ended, 4500);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

struct ConsoleEvents::Impl {
  HANDLE stopRequest = nullptr;  // the named event that asks a run without a console to stop
  HANDLE quit = nullptr;
  std::thread waiter;
};

ConsoleEvents::ConsoleEvents(std::shared_ptr<StopSignal> cancel) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lk(gMu);
    gCancel = cancel;
    if (!gRunEnded) gRunEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(gRunEnded);
  }
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });

  impl_->stopRequest = CreateEventW(nullptr, FALSE, FALSE, stopEventName(GetCurrentProcessId()).c_str());
  impl_->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->stopRequest && impl_->quit) {
    impl_->waiter = std::thread([impl = impl_.get(), cancel] {
      const HANDLE handles[2] = {impl->quit, impl->stopRequest};
      for (;;) {
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 + 1) return;
        cancel->fire();
      }
    });
  }
}

// The handler stays installed after the run: an event arriving while the process ends is then
// absorbed instead of ending it with a failure status.
ConsoleEvents::~ConsoleEvents() {
  {
    std::lock_guard lk(gMu);
    gCancel.reset();
    SetEvent(gRunEnded);
  }
  if (impl_->waiter.joinable()) {
    SetEvent(impl_->quit);
    impl_->waiter.join();
  }
  if (impl_->stopRequest) CloseHandle(impl_->stopRequest);
  if (impl_->quit) CloseHandle(impl_->quit);
}

}  // namespace platform
}  // namespace velnor
