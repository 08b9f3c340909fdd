// What Windows shows of the real velnor-server.exe: its version information, its icon, its
// manifest and the message table of its event log entries, read through the system's own calls.
// Windows only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"
#include "platform/install.h"
#include "platform/wintext.h"

namespace velnor {
namespace {

using platform::narrow;
using platform::widen;

// Reads the built server executable through the calls Windows itself uses, and compares what it
// finds with the values the program should carry. The version test loads the file's version block
// and has versionString pick each named string out of it. The fixture tests load the executable as
// a data module, afresh for each test, and read its icon group, manifest and message table through
// that handle. The executable is never started here.
std::string versionString(const std::vector<BYTE>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT len = 0;
  // The key is the language and code page in hex, 0409 for US English and 04B0 (1200) for Unicode.
  // Strings stored under another pair aren't found, and the empty string returned then fails the
  // caller's comparison.
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &len) || len == 0) return "";
  return narrow(static_cast<const wchar_t*>(value));
}

TEST(Resources, VersionInformation) {
  const std::wstring exe = widen(VELNOR_SERVER_BIN);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each half packs two 16-bit numbers: the upper half is 1 and 0, the lower 4 and 0 (4 << 16), so
  // the file's version reads 1.0.4.0.
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, 4u << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
  EXPECT_EQ(versionString(info, L"FileVersion"), std::string(kVersion));
  EXPECT_EQ(versionString(info, L"ProductVersion"), std::string(kVersion));
  // The same maker as the Apps & features entry names.
  EXPECT_EQ(versionString(info, L"CompanyName"), std::string(platform::kPublisher));
  EXPECT_EQ(versionString(info, L"FileDescription"), "Velnor Clinic Server");
  EXPECT_EQ(versionString(info, L"ProductName"), "Velnor Clinic Server");
  EXPECT_EQ(versionString(info, L"OriginalFilename"), "velnor-server.exe");
}

class ResourcesOfTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(widen(VELNOR_SERVER_BIN).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(module_) << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when SetUp's assertion failed, so the handle can be null here.
    if (module_) FreeLibrary(module_);
  }
  // Takes the type before the name, the reverse of FindResourceW. A resource that isn't there
  // gives an empty string; the bytes are copied because they belong to the module.
  std::string bytesOf(LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(module_, name, type);
    if (!r) return "";
    HGLOBAL g = LoadResource(module_, r);
    return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(module_, r));
  }
  HMODULE module_ = nullptr;
};

TEST_F(ResourcesOfTheProgram, TheIconFromTheDrawingInItsSevenSizes) {
  const std::string group = bytesOf(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  // The count is a little-endian 16-bit number at offset 4 of a six-byte header; 14 bytes follow
  // for each image, so seven images make 6 + 98 = 104 bytes.
  const auto count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
  EXPECT_EQ(count, 7);  // 16, 24, 32, 48, 64, 128 and 256 pixels, as the shortcuts' icon
  EXPECT_EQ(group.size(), 6u + 14u * 7u);
}

TEST_F(ResourcesOfTheProgram, TheManifest) {
  const std::string manifest = bytesOf(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST, the process's own
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
           R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_F(ResourcesOfTheProgram, TheEventLogsMessageShowsTheEntrysText) {
  const std::wstring text = L"The Velnor Clinic Server service couldn't start: x";
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
  wchar_t* out = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer in out, which explains the cast and the
  // LocalFree; with ARGUMENT_ARRAY it reads args as a plain array.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 module_, 1, 0, reinterpret_cast<LPWSTR>(&out), 0,
                                 reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  ASSERT_GT(n, 0u) << GetLastError();
  EXPECT_EQ(std::wstring(out, n), text + L"\r\n");
  LocalFree(out);
}

}  // namespace
}  // namespace velnor
