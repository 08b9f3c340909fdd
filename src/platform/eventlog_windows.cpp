/*
 * Writes, finds and registers the service's entries in the Windows Application log. Each call
 * opens its own handle or key and closes it before returning, so no state passes between them.
 * Reading goes from the newest record backwards and stops at the first match or at the first
 * record that is too old.
 */
#include <windows.h>

#include <vector>

#include "platform/eventlog.h"
#include "platform/wintext.h"

namespace velnor::platform {

Error writeEvent(const eventEntry& e) {
  const std::wstring source = widen(e.source), text = widen(e.text);
  HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
  if (!h) return windowsError(GetLastError(), "RegisterEventSource");
  LPCWSTR strings[] = {text.c_str()};
  const BOOL ok = ReportEventW(h, e.type, 0, e.id, nullptr, 1, 0, strings, nullptr);
  // Taken before DeregisterEventSource, which may overwrite the thread's last error.
  const DWORD why = ok ? NO_ERROR : GetLastError();
  DeregisterEventSource(h);
  if (!ok) return windowsError(why, "ReportEvent");
  return {};
}

std::optional<std::string> newestEventText(const std::string& source, std::chrono::system_clock::time_point since) {
  HANDLE h = OpenEventLogW(nullptr, L"Application");
  if (!h) return std::nullopt;
  const std::wstring wanted = widen(source);
  // Records carry whole seconds since 1970, so the fraction is cut: with `since` at 100.9 s, an
  // entry stamped 100 still counts.
  const auto sinceSecs = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  std::optional<std::string> found;
  std::vector<BYTE> buf(64 * 1024);
  bool more = true;
  while (more && !found) {
    DWORD got = 0, need = 0;
    if (!ReadEventLogW(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &got, &need)) {
      // Nothing was read, and `need` holds the size the next record takes: grow and ask again. Any
      // other failure, the end of the log included, ends the search.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
      buf.resize(need);
      continue;
    }
    // Newest first: the records of one read follow each other, each EVENTLOGRECORD followed by
    // the source's name and, at StringOffset, its texts.
    for (DWORD at = 0; at < got && !found;) {
      const auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
      if (rec->TimeWritten < sinceSecs) {
        // Going backwards, what follows is older still, so both loops end here.
        more = false;
        break;
      }
      const auto* name = reinterpret_cast<const wchar_t*>(rec + 1);
      if (wanted == name && rec->NumStrings > 0) {
        found = narrow(reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(rec) + rec->StringOffset));
      }
      at += rec->Length;
    }
  }
  CloseEventLog(h);
  return found;
}

Error registerEventSource(const std::string& exePath) {
  const std::wstring sub = widen(kEventSourceKey), exe = widen(exePath);
  HKEY key;
  if (LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
      s != ERROR_SUCCESS) {
    return windowsError(static_cast<DWORD>(s), "creating the key");
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the closing null: a path of 10 characters gives (10 + 1) * 2 =
  // 22.
  LSTATUS s = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                             static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (s == ERROR_SUCCESS) {
    s = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return windowsError(static_cast<DWORD>(s), "writing its values");
  return {};
}

void removeEventSource() {
  const std::wstring sub = widen(kEventSourceKey);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_WOW64_64KEY, 0);
}

}  // namespace velnor::platform
