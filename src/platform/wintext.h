// Text, errors and handles at the Windows boundary, for the *_windows.cpp files: the program's
// UTF-8 to and from the UTF-16 of Windows calls, an Error from a Windows error code, and a kernel
// object's handle closed on every way out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velnor::platform {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// An Error for a Windows error code (GetLastError's or a Winsock one), carrying it in the system
// category, with the system's description of it (asked as messageAsks says; "Windows error <code>"
// when it has none): "<what>: <description>", or the description alone.
Error windowsError(unsigned long code, std::string_view what);
Error windowsError(unsigned long code);

// One FormatMessageW request of windowsError: its flags, the code and the language. It makes them
// in this order and takes the first that gives words.
struct messageAsk {
  unsigned long flags;
  unsigned long code;
  unsigned long language;
};
std::vector<messageAsk> messageAsks(unsigned long code);

// Owns a kernel object's HANDLE (held as void*, so that this header needs no Windows header) and
// closes it when it goes. Null and INVALID_HANDLE_VALUE are no handle.
class ownedHandle {
 public:
  explicit ownedHandle(void* h = nullptr) : h_(h) {}
  ~ownedHandle();
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  void* get() const { return h_; }
  explicit operator bool() const;

 private:
  void* h_;
};

}  // namespace velnor::platform
