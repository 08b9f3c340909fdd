// The install's settings of the service that some service managers don't keep (Wine's keeps no
// recovery actions), given through a seam so that a test sees the exact values of each call.
#pragma once

#include <windows.h>

#include <functional>

namespace velnor::platform {

// One ChangeServiceConfig2W call on the service: its information level and record.
using changeServiceConfig2 = std::function<BOOL(DWORD level, void* info)>;

// An automatic start that is not delayed (the service starts with the system, not after it, and
// an earlier delay is undone); restart after 5 s, 15 s and 60 s on the first three failures, the
// count reset after a day, also when the service stops with an error without crashing. Each best
// effort: a service without them still works.
void applyStartAndRecovery(const changeServiceConfig2& change);

}  // namespace velnor::platform
