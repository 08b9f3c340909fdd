/*
 * Gives no text for any code, whatever its value.
 */
#include "platform/syserror.h"

namespace velnor::platform {

std::optional<std::string> systemErrorText(int) { return std::nullopt; }

}  // namespace velnor::platform
