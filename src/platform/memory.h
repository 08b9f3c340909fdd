// How the process's allocator treats large blocks.
#pragma once

namespace velnor::platform {

// Large answers (tens of MiB) are made and freed one after another; this makes the allocator give
// their memory back to the system at once instead of keeping it in per-thread heaps, and keeps the
// number of those heaps small however many worker threads run.
void tuneAllocator();

}  // namespace velnor::platform
