/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into Errors, and closes
 * handles. Both conversions call the system twice, first for the length and then to fill a string
 * of that size. The error texts pass through narrow, so they come out as UTF-8.
 */
#include <windows.h>

#include "platform/wintext.h"

namespace velnor::platform {

std::wstring widen(std::string_view utf8) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error windowsError(unsigned long code, std::string_view what) {
  Error e = windowsError(code);
  // Only the description is taken from the inner Error; the code is attached anew, so it survives
  // the added prefix.
  return Error::of(std::error_code(static_cast<int>(code), std::system_category()), fmt::format("{}: {}", what, e.text()));
}

std::vector<messageAsk> messageAsks(unsigned long code) {
  // From the system's own table, which holds the Win32 and the Winsock codes alike. English first,
  // like the program's other words; a system without English texts answers in its own language
  // (language 0: FormatMessage's own order of choice).
  const unsigned long flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  return {{flags, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, {flags, code, 0}};
}

Error windowsError(unsigned long code) {
  std::string desc;
  for (const messageAsk& ask : messageAsks(code)) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `text`, hence the cast; LocalFree must release it, after narrow has made its copy.
    const DWORD n = FormatMessageW(ask.flags, nullptr, ask.code, ask.language, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
    if (n > 0 && text) desc = narrow(std::wstring_view(text, n));
    if (text) LocalFree(text);
    while (!desc.empty() && (desc.back() == '\n' || desc.back() == '\r' || desc.back() == '.')) desc.pop_back();
    // The first request that leaves words after trimming wins; otherwise the next language is
    // tried.
    if (!desc.empty()) break;
  }
  if (desc.empty()) desc = fmt::format("Windows error {}", code);
  return Error::of(std::error_code(static_cast<int>(code), std::system_category()), std::move(desc));
}

ownedHandle::~ownedHandle() {
  // Copying is deleted, so two owners can't close the same handle through a copy.
  if (*this) CloseHandle(h_);
}

// Both values are tested because Windows calls differ in how they report failure:
// CreateToolhelp32Snapshot returns INVALID_HANDLE_VALUE, others null.
ownedHandle::operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

}  // namespace velnor::platform
