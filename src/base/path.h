// UTF-8 path texts and std::filesystem paths for the leaf helpers below the platform layer (the
// log file): on Windows a plain std::string would be read in the system's ANSI code page. Above
// base, platform/fs.h's u8Path and pathText are the ones to use; they never throw on bad UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

// A path from UTF-8 text, and a path's UTF-8 text.
inline std::filesystem::path u8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string pathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace velnor
