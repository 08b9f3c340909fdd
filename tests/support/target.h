// What the build under test must report about its target, written out here rather than taken
// from the program, so that a wrong constant there fails the tests.
#pragma once

#include <string>
#include <string_view>

namespace velnor::test {

#ifdef _WIN32
inline constexpr std::string_view kTargetPlatform = "windows/amd64";
// Windows folders carry access lists, not POSIX permission bits.
inline constexpr bool kPosixModes = false;
#else
inline constexpr std::string_view kTargetPlatform = "linux/amd64";
inline constexpr bool kPosixModes = true;
#endif

// The User-Agent of every request to the web application.
inline std::string expectedUserAgent() { return "Velnor-Clinic-Server/1.0.4 (" + std::string(kTargetPlatform) + ")"; }

}  // namespace velnor::test
