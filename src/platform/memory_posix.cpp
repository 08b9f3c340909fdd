#include <malloc.h>

#include "platform/memory.h"

namespace velnor::platform {

void tuneAllocator() {
  // A fixed threshold: blocks of 1 MiB and more are mapped on their own and unmapped when freed
  // (glibc otherwise raises the threshold after the first large free and keeps such blocks).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // One heap per worker thread (64 logical connections make 64 workers) keeps each one's freed
  // memory resident; a few shared heaps give it back to one another instead.
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace velnor::platform
