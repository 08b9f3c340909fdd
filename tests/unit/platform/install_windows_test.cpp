// The install's system calls where they can be checked one by one (Windows, run under Wine).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/install.h"
#include "platform/servicesid.h"
#include "platform/wintext.h"
#include "support/tempdir.h"

namespace velnor::platform {
namespace {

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
