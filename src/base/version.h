// The program's version and the platform text of the build target, fixed at compile time.
#pragma once

#include <string_view>

namespace velnor {

inline constexpr std::string_view kVersion = "1.0.4";

#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view kPlatform = "windows/amd64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux/arm64";
#else
#error "unknown build target: add its platform text"
#endif

// "Velnor-Clinic-Server/1.0.4 (linux/amd64)": sent with every request to the web application.
std::string_view userAgent();

// The web application's address when neither the command line nor config.json names one.
inline constexpr std::string_view kDefaultServer = "https://app.velnor.example";

}  // namespace velnor
