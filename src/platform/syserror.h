// The words for an error code of the system's own calls (sockets included), where the system has
// words of its own for them: on Windows every Win32 and Winsock code reads through windowsError,
// from the system's message table, as UTF-8 like every other text of the program. Elsewhere the
// codes are errno values and the C library's words are the system's: there is nothing to add.
#pragma once

#include <optional>
#include <string>

namespace velnor::platform {

std::optional<std::string> systemErrorText(int code);

}  // namespace velnor::platform
