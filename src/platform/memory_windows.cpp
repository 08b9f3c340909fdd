#include "platform/memory.h"

namespace velnor::platform {

// Nothing to tune: the Windows heap already serves blocks of 512 KiB and more straight from
// VirtualAlloc and releases them to the system when they are freed.
void tuneAllocator() {}

}  // namespace velnor::platform
