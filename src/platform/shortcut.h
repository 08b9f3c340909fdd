// The internet shortcuts that open the local page: their file names and their exact content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor::platform {

inline constexpr std::string_view kShortcutFile = "Velnor Clinic Server.url";
inline constexpr std::string_view kShortcutIconFile = "velnor-server.ico";

// "[InternetShortcut]", "URL=http://127.0.0.1:<port>/", "IconFile=<icon>", "IconIndex=0", each
// line ended by CR LF.
std::string shortcutText(int port, std::string_view iconPath);

// The icon file both shortcuts show (seven PNG images, 16 to 256 pixels), carried inside the
// program and written out unchanged.
std::string_view shortcutIcon();

// The files the build carries for this module, by name ("icon/velnor-server.ico").
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace velnor::platform
