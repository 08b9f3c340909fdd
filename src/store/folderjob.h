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
#include "platform/fs.h"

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

// Copies the file `from` into `out` a piece of up to 1 MiB at a time, for a job. Each piece is
// read with the file opened anew under `mu`, once `mayRead` (called under `mu`, with the piece's
// offset) allows it, and the file is closed between pieces, so that whoever holds `mu` may change
// or replace it meanwhile. `piece` (if set) may change a piece before it is written, or refuse it.
// Each piece written counts as the job's progress; once the job is given up no more is written
// and the copy ends "abandoned". `out` is neither synced nor closed here.
Error copyInPieces(folderJob& job, std::mutex& mu, const std::string& from, platform::OwnFile& out,
                   const std::function<Error(std::uint64_t at)>& mayRead,
                   const std::function<Error(std::string& chunk, std::uint64_t at, std::size_t n)>& piece);

}  // namespace velnor::store
