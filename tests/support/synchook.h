// The flushes to stable storage a piece of work asks for, seen by a test while it lasts: each one
// is handed to the test's function (which may look at the files at that moment, or fail it).
#pragma once

#include <utility>

#include "platform/fs.h"

namespace velnor::test {

class SyncHook {
 public:
  explicit SyncHook(platform::syncHook hook) { platform::setSyncHookForTests(std::move(hook)); }
  ~SyncHook() { platform::setSyncHookForTests({}); }
  SyncHook(const SyncHook&) = delete;
  SyncHook& operator=(const SyncHook&) = delete;
};

}  // namespace velnor::test
