/*
 * Copies files on a detached thread while the asker waits on a condition variable, so a call that
 * hangs holds only that thread. Both sides share the job: its mutex guards the outcome, the
 * progress time and the flag that the asker has given up. The copy loop reports each piece it has
 * written and checks that flag before the next write. The waiting side wakes on those reports or
 * at its nearest deadline, and works out again whether to go on.
 */
#include "store/folderjob.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "base/text.h"

namespace velnor::store {

void folderJob::finish(Error err) {
  std::lock_guard lk(mu);
  done = true;
  result = std::move(err);
  cv.notify_all();
}

bool folderJob::finished() {
  std::lock_guard lk(mu);
  return done;
}

bool folderJob::givenUp() {
  std::lock_guard lk(mu);
  return abandoned;
}

void folderJob::progressed() {
  std::lock_guard lk(mu);
  progressAt = steady::now();
  cv.notify_all();
}

void folderJob::poke() {
  std::lock_guard lk(mu);
  cv.notify_all();
}

std::shared_ptr<folderJob> startFolderJob(std::function<Error(folderJob&)> work) {
  auto job = std::make_shared<folderJob>();
  try {
    // The thread's lambda holds its own reference to the job, so the job outlives an asker that
    // gave up and dropped its own.
    std::thread([job, work = std::move(work)] { job->finish(work(*job)); }).detach();  // nothing waits past the limits
  } catch (...) {
    // No thread to be had: said as this job's outcome, and no later one waits for this one.
    job->finish(errorf("the copy couldn't start: {}", exceptionText(std::current_exception())));
  }
  return job;
}

Error awaitFolderJob(folderJob& job, const folderLimits& limits, const std::function<Error()>& cut,
                     std::chrono::nanoseconds look) {
  // The whole limit counts from the start of this wait, not from the start of the job.
  const auto began = folderJob::steady::now();
  std::unique_lock lk(job.mu);
  for (;;) {
    if (job.done) return job.result;
    const auto now = folderJob::steady::now();
    Error err;
    if (cut) {
      lk.unlock();  // what it asks may take locks of its own
      err = cut();
      lk.lock();
      // The lock was open while `cut` ran, so the work may have ended meanwhile; a finished result
      // wins over the reason to give up.
      if (job.done) return job.result;
    }
    if (err) {
    } else if (now - job.progressAt >= limits.stall) {
      err = errorf("nothing more could be written there for {}, so the copy was abandoned (is its drive or share "
                   "answering?)",
                   formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall)));
    } else if (now - began >= limits.whole) {
      err = errorf("it took longer than {}, so the copy was abandoned",
                   formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(limits.whole)));
    }
    if (err) {
      job.abandoned = true;
      return err;
    }
    job.cv.wait_until(lk, std::min({job.progressAt + limits.stall, began + limits.whole, now + look}));
  }
}

Error copyInPieces(folderJob& job, std::mutex& mu, const std::string& from, platform::OwnFile& out,
                   const std::function<Error(std::uint64_t at)>& mayRead,
                   const std::function<Error(std::string& chunk, std::uint64_t at, std::size_t n)>& piece) {
  std::string chunk(1 << 20, '\0');
  std::uint64_t written = 0;
  for (;;) {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu);
      if (Error err = mayRead(written)) return err;
      std::ifstream in(platform::u8Path(from), std::ios::binary);
      if (!in || !in.seekg(static_cast<std::streamoff>(written))) return errorf("can't read {}", from);
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      n = static_cast<std::size_t>(in.gcount());
      // The last, short read sets the fail and end bits but not the bad one, so only `bad` means
      // an error here.
      if (in.bad()) return errorf("can't read {}", from);
    }
    if (n == 0) return {};
    if (job.givenUp()) return Error("abandoned");
    if (piece) {
      if (Error err = piece(chunk, written, n)) return err;
    }
    if (Error err = out.write(std::string_view(chunk.data(), n))) return err;
    written += n;
    job.progressed();
  }
}

}  // namespace velnor::store
