// The Application event log entries of the service, and the registration of their source, for
// real through the Windows calls. Under Wine the event log is a stub: writing succeeds and reading
// finds nothing, so there the test checks the entry's values and the source's registry key, and
// reads an entry back only where the log keeps it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/eventlog.h"
#include "platform/wintext.h"

namespace velnor::platform {
namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(EventLog, TheServicesEntriesAndTheirValues) {
  EXPECT_EQ(serviceErrorEvent(false, "can't open the log: denied"),
            (eventEntry{"Velnor Server", 1, 1, "The Velnor Clinic Server service couldn't start: can't open the log: denied"}));
  EXPECT_EQ(serviceErrorEvent(true, "the database went away"),
            (eventEntry{"Velnor Server", 1, 1, "The Velnor Clinic Server service stopped with an error: the database went away"}));
  EXPECT_EQ(kEventTypeError, EVENTLOG_ERROR_TYPE);
}

TEST(EventLog, AnEntryIsWrittenAndReadBackWhereTheLogKeepsIt) {
  const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const eventEntry e = serviceErrorEvent(false, "a test's entry \xc3\xbc");
  ASSERT_FALSE(writeEvent(e));
  const auto back = newestEventText(kEventSource, since);
  if (underWine()) {
    EXPECT_FALSE(back) << "Wine keeps no event log; if it does now, this test can read the entry back";
  } else {
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e.text);
  }
}

TEST(EventLog, TheSourceIsRegisteredWithTheProgramsMessagesAndRemoved) {
  const std::string exe = "C:\\Program Files\\Velnor Server\\velnor-server.exe";
  ASSERT_FALSE(registerEventSource(exe));
  const std::wstring sub = widen(kEventSourceKey);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  wchar_t file[MAX_PATH] = {};
  DWORD type = 0, bytes = sizeof file;
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(narrow(file), exe);
  DWORD types = 0;
  bytes = sizeof types;
  EXPECT_EQ(RegQueryValueExW(key, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(types, DWORD(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));
  RegCloseKey(key);

  removeEventSource();
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
  removeEventSource();  // twice is no failure
}

}  // namespace
}  // namespace velnor::platform
