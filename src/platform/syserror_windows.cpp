/*
 * Always gives a text, since windowsError words even codes the system can't describe.
 */
#include "platform/syserror.h"

#include "platform/wintext.h"

namespace velnor::platform {

std::optional<std::string> systemErrorText(int code) { return windowsError(static_cast<unsigned long>(code)).text(); }

}  // namespace velnor::platform
