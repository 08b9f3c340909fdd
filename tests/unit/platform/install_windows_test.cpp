// The install's system calls where they can be checked one by one (Windows, run under Wine).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/install.h"
#include "platform/wintext.h"
#include "support/tempdir.h"

namespace velnor::platform {
namespace {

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

// The access list is applied exactly as written. Wine keeps a folder's descriptor (in an extended
// attribute) but enforces only the Unix mode bits, so who can read is not checked here.
TEST(DataFolderAccess, TheFolderGetsTheDescriptorExactly) {
  test::TempDir dir;
  ASSERT_FALSE(restrictDataFolder(dir.str()));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring path = widen(dir.str());
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  EXPECT_EQ(narrow(text), dataFolderSDDL());
  LocalFree(text);
  LocalFree(sd);
  EXPECT_TRUE(restrictDataFolder(dir.str() + "\\missing"));  // a folder that is not there
}

}  // namespace
}  // namespace velnor::platform
