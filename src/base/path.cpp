/*
 * Converts path text by hand between UTF-8 and UTF-16 on Windows, one code point per loop pass,
 * and hands the bytes through unchanged elsewhere.
 */
#include "base/path.h"

#include "base/utf8.h"

namespace velnor {

#ifdef _WIN32

std::filesystem::path u8Path(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = p[i];
    int n = 1;
    if (p[i] >= 0x80) {
      n = utf8Sequence(p + i, utf8.size() - i, cp);
      // One bad byte is replaced and skipped; leaving n at 0 would keep the loop on it forever.
      if (n == 0) {
        cp = 0xFFFD;
        n = 1;
      }
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += static_cast<std::size_t>(n);
  }
  return std::filesystem::path(std::move(out));
}

std::string pathText(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char16_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
      // The low half is already used; without this step it would come out again as U+FFFD.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUTF8(out, cp);
  }
  return out;
}

#else

std::filesystem::path u8Path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
std::string pathText(const std::filesystem::path& p) { return p.string(); }

#endif

}  // namespace velnor
