// The install's system calls where they can be checked one by one (Windows, run under Wine).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/install.h"
#include "platform/install_windows.h"
#include "platform/servicesid.h"
#include "platform/wintext.h"
#include "support/tempdir.h"

namespace velnor::platform {
namespace {

// Wine's service manager keeps no recovery actions: what the install hands the system is checked
// call by call instead, record by record.
TEST(ServiceSettings, UndelayedStartAndRecoveryAsHandedToTheSystem) {
  std::vector<DWORD> levels;
  BOOL delayed = TRUE, onNonCrash = FALSE;
  DWORD reset = 0;
  std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
  bool noRebootMessage = false, noCommand = false;
  applyStartAndRecovery([&](DWORD level, void* info) {
    levels.push_back(level);
    if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
      delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
      const auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
      reset = fa->dwResetPeriod;
      noRebootMessage = fa->lpRebootMsg == nullptr;
      noCommand = fa->lpCommand == nullptr;
      for (DWORD i = 0; i < fa->cActions; ++i) actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
      onNonCrash = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
    }
    return TRUE;
  });
  EXPECT_EQ(levels, (std::vector<DWORD>{SERVICE_CONFIG_DELAYED_AUTO_START_INFO, SERVICE_CONFIG_FAILURE_ACTIONS,
                                        SERVICE_CONFIG_FAILURE_ACTIONS_FLAG}));
  EXPECT_EQ(delayed, FALSE);  // said outright, so that an earlier delayed start is undone
  EXPECT_EQ(reset, 86400u);
  EXPECT_EQ(actions, (std::vector<std::pair<SC_ACTION_TYPE, DWORD>>{
                         {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 60000}}));
  EXPECT_TRUE(noRebootMessage);
  EXPECT_TRUE(noCommand);
  EXPECT_EQ(onNonCrash, TRUE);
}

// A Windows error reads as the system's words, after the step that failed when one is named; the
// code stays reachable.
TEST(WindowsErrors, TheSystemsWordsWithOrWithoutTheStep) {
  const Error bare = windowsError(ERROR_ACCESS_DENIED);  // "Access is denied" (Wine: "Access denied")
  EXPECT_TRUE(bare.text().starts_with("Access ")) << bare.text();
  EXPECT_FALSE(bare.text().ends_with(".")) << bare.text();
  EXPECT_EQ(windowsError(ERROR_ACCESS_DENIED, "open C:\\x").text(), "open C:\\x: " + bare.text());
  const auto* code = errorAs<std::error_code>(bare);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value(), ERROR_ACCESS_DENIED);
}

// A Winsock code is asked of the system's own message table, like any other code: English first,
// then the system's own language. Windows has the Winsock texts there; Wine's table lacks them, so
// there the error falls back to the code, never to another library's "Unknown error".
TEST(WindowsErrors, AWinsockCodeReadsFromTheSystemsTable) {
  const auto asks = messageAsks(WSAEADDRINUSE);
  ASSERT_EQ(asks.size(), 2u);
  for (const auto& a : asks) {
    EXPECT_EQ(a.code, 10048u);
    EXPECT_EQ(a.flags, DWORD(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS));
  }
  EXPECT_EQ(asks[0].language, DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)));
  EXPECT_EQ(asks[1].language, 0u);

  std::string words;
  for (const auto& a : asks) {
    wchar_t* text = nullptr;
    if (FormatMessageW(a.flags, nullptr, a.code, a.language, reinterpret_cast<wchar_t*>(&text), 0, nullptr) > 0 &&
        text && words.empty()) {
      words = narrow(text);
    }
    LocalFree(text);
  }
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
  EXPECT_EQ(windowsError(WSAEADDRINUSE).text(), words.empty() ? "Windows error 10048" : words);
}

// A kernel object's handle is closed when its owner goes; no handle is nothing to close.
TEST(OwnedHandle, ClosesWhatItHolds) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  DWORD flags = 0;
  {
    const ownedHandle h(event);
    EXPECT_TRUE(h);
    EXPECT_TRUE(GetHandleInformation(event, &flags));
  }
  EXPECT_FALSE(GetHandleInformation(event, &flags));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ownedHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(ownedHandle());
}

TEST(CommandLineWindows, TheSystemSplitsQuotedArgumentsBackUnchanged) {
  const std::vector<std::string> args = {
      "", "plain", "a b", "a\tb", R"(say "hi")", R"(a\"b)", R"(a\\"b)", R"(dir\)", R"(C:\with space\)",
      R"(C:\Program Files\Velnor Server\velnor-server.exe)", "caf\xC3\xA9 \xE2\x82\xAC"};
  const std::wstring line = widen("prog.exe " + joinArgs(args));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_TRUE(argv);
  std::vector<std::string> back;
  for (int i = 1; i < argc; ++i) back.push_back(narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(back, args);
}

// Wine keeps no access list of its own on a folder (it reports one made from the Unix mode bits)
// and enforces only those bits, so who can read is not checked here: the system's own parser
// reads the descriptor back to exactly the entries meant, and applying it to a folder succeeds.
TEST(DataFolderAccess, TheDescriptorMeansWhatItSaysAndApplies) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(dataFolderSDDL()).c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(control & SE_DACL_AUTO_INHERITED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 3);
  const std::pair<const char*, DWORD> expected[] = {
      {"S-1-5-18", FILE_ALL_ACCESS}, {"S-1-5-32-544", FILE_ALL_ACCESS}, {nullptr, 0x1301bf}};
  for (DWORD i = 0; i < 3; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, expected[i].second) << i;
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
    EXPECT_EQ(narrow(sid), expected[i].first ? std::string(expected[i].first) : serviceSID("VelnorServer")) << i;
    LocalFree(sid);
  }
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  EXPECT_EQ(narrow(text), dataFolderSDDL());
  LocalFree(text);
  LocalFree(sd);

  test::TempDir dir;
  EXPECT_FALSE(restrictDataFolder(dir.str()));
  EXPECT_TRUE(restrictDataFolder(dir.str() + "\\missing"));  // a folder that is not there
}

}  // namespace
}  // namespace velnor::platform
