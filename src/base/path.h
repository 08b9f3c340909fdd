// The one way between the program's UTF-8 path texts and std::filesystem paths. On Windows a path
// made from a plain std::string is read in the ANSI code page, so every path the program makes
// from text goes through u8Path, and every path it shows or stores as text through pathText.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

// A path from UTF-8 text. Never throws: on Windows an invalid sequence becomes U+FFFD (a name no
// file has); on POSIX the bytes are the name as they are.
std::filesystem::path u8Path(std::string_view utf8);
// A path's UTF-8 text. Never throws: on Windows an unpaired surrogate becomes U+FFFD.
std::string pathText(const std::filesystem::path& p);

}  // namespace velnor
