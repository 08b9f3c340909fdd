#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "platform/eventlog.h"
#include "platform/install.h"
#include "platform/service.h"
#include "platform/servicehost.h"
#include "platform/wintext.h"

namespace velnor::platform {

namespace {

// Whether the service manager started this process: its parent is services.exe and it has no
// console window. Asked of the system instead of found out by calling the dispatcher, which
// takes seconds to fail in an ordinary console process.
bool startedByServiceManager() {
  if (GetConsoleWindow() != nullptr) return false;
  const ownedHandle owned(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!owned) return false;
  HANDLE snap = owned.get();
  auto find = [snap](DWORD pid, PROCESSENTRY32W& out) {
    out = PROCESSENTRY32W{};
    out.dwSize = sizeof out;
    for (BOOL ok = Process32FirstW(snap, &out); ok; ok = Process32NextW(snap, &out)) {
      if (out.th32ProcessID == pid) return true;
    }
    return false;
  };
  PROCESSENTRY32W self, parent;
  const bool yes = find(GetCurrentProcessId(), self) && find(self.th32ParentProcessID, parent) &&
                   CompareStringOrdinal(parent.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
  return yes;
}

// The dispatcher's callbacks carry no context of their own: one service per process.
struct host {
  serviceJob job;
  std::shared_ptr<serviceControls> controls = std::make_shared<serviceControls>();
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  serviceStatus last;  // what the service manager holds, answered to an interrogation
};
host* theHost = nullptr;

void setStatus(const serviceStatus& s, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
  {
    std::lock_guard lk(theHost->mu);
    theHost->last = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepted;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  SetServiceStatus(theHost->handle, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  serviceStatus current;
  {
    std::lock_guard lk(theHost->mu);
    current = theHost->last;
  }
  theHost->controls->push(control, current);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  const std::wstring name = widen(kServiceName);
  theHost->handle = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, nullptr);
  if (!theHost->handle) return;  // nothing to report to; the dispatcher returns when this does
  const serviceExit exit = executeService(theHost->job, theHost->controls, [](const serviceStatus& s) { setStatus(s); });
  // Before the stopped report, which lets an install waiting for the service read the entry. A
  // service has no console, and one that couldn't start may have no log file either.
  if (exit.failure) (void)writeEvent(serviceErrorEvent(exit.started, exit.failure.text()));
  setStatus({kServiceStopped, 0, 0, 0}, exit.specific ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR, exit.code);
}

}  // namespace

ServiceOutcome runAsService(const serviceJob& job) {
  if (!startedByServiceManager()) return ServiceOutcome{};
  static host state;  // lives as long as a job thread that outlasts the stop limit may need it
  state.job = job;
  theHost = &state;
  std::wstring name = widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  ServiceOutcome out;
  out.isService = true;
  if (!StartServiceCtrlDispatcherW(table)) out.err = windowsError(GetLastError(), "the service dispatcher");
  return out;
}

}  // namespace velnor::platform
