// Text and errors at the Windows boundary, for the *_windows.cpp files: the program's UTF-8 to
// and from the UTF-16 of Windows calls, and an Error from a Windows error code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::platform {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// An Error for a Windows error code (GetLastError's), carrying it in the system category, with
// the system's description of it: "<what>: <description>", or the description alone.
Error windowsError(unsigned long code, std::string_view what);
Error windowsError(unsigned long code);

}  // namespace velnor::platform
