// Work in the copy folder, run on a thread of its own: a share that hangs can hold any call that
// touches it, so whoever asks for the work waits for it only within limits, and gives it up
// (`abandoned`) past them. The thread may outlive its asker, so the work holds only what it shares
// with the job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace velnor::store {

struct folderJob {
  using steady = std::chrono::steady_clock;
  std::mutex mu;  // the work reads the local files it copies under it, so that once abandoned it reads no more
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Error result;
  steady::time_point progressAt = steady::now();

  void finish(Error err);
  bool finished();
  bool givenUp();
  // A piece was written: the stall limit counts again from now.
  void progressed();
  // Wakes the one waiting, to look at what it gives up for.
  void poke();
};

struct folderLimits {
  std::chrono::nanoseconds stall = std::chrono::seconds(60);  // with not a byte more written there
  std::chrono::nanoseconds whole = std::chrono::hours(1);
};

// Runs `work` on a thread of its own; its error is the job's result (done at once, with an error,
// when no thread can be had).
std::shared_ptr<folderJob> startFolderJob(std::function<Error(folderJob&)> work);

// Waits for `job` to be done and returns its result, or gives it up and says why: past the
// limits, or when `cut` (asked at each wake, and at least every `look`) gives an error. Wake it
// with `poke` when what `cut` looks at changes.
Error awaitFolderJob(folderJob& job, const folderLimits& limits, const std::function<Error()>& cut,
                     std::chrono::nanoseconds look = std::chrono::hours(1));

}  // namespace velnor::store
