/*
 * Builds the text of a shortcut to the local page and fetches its icon from the embedded files.
 */
#include "platform/shortcut.h"

#include <fmt/format.h>

namespace velnor::platform {

std::string shortcutText(int port, std::string_view iconPath) {
  return fmt::format("[InternetShortcut]\r\nURL=http://127.0.0.1:{}/\r\nIconFile={}\r\nIconIndex=0\r\n", port,
                     iconPath);
}

// An icon that isn't embedded gives an empty view.
std::string_view shortcutIcon() { return embeddedFile("icon/velnor-server.ico").value_or(std::string_view()); }

}  // namespace velnor::platform
