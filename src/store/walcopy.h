// The continuous copy: every commit of records.db reaches the copy folder within about a second,
// as segments of its write-ahead log after a snapshot (store/segment.h).
//
// The server owns the checkpoints. No connection of the store checkpoints by itself (each one's
// WAL hook only notes the log's frame count and wakes this copy), and the copy keeps two
// connections of its own open for the server's life, with the log kept when they close: one that
// holds a read (or, for a moment, the write lock) so that no frame is folded into the database
// file, and the log never begun anew, before it is copied; one that checkpoints. It folds the log
// in two steps: what it has copied while it holds a read at or before it, then, under the write
// lock for as long as reading the last few frames from the local disk takes, the rest, which it
// then copies from memory. So the log starts over only once every frame of it is copied.
//
// It never makes a write wait for the copy folder, nor the server's own work: every write there
// runs on a thread of its own, which the copy waits for only as long as nothing needs it more (a
// share that hangs holds that thread alone). When the folder is missing, full, read-only or
// slow, the copy falls behind, tries again every `retry`, and says so in its status; the log
// then grows, up to `walBound` bytes or `behindBound` behind: past either the server folds it all
// the same, and a new generation (a new snapshot) starts as soon as the folder takes writes
// again. A write given up ends its generation, and while it is still stuck there no other is
// begun. At the stop the final copy has `lastCopy`; then the log is folded regardless and the
// log says what wasn't copied. Each start of the server, each change of folder, each whole-file change of the records
// (wipe, a move aside, a restore) and each night after the backup begin a new generation too.
// Nightly the newest state is rebuilt from the folder and compared with records.db at the same
// commit (content, table by table); the outcome is in the status and the log. Its reads of the
// folder run on a thread of their own too, and the read of records.db it holds meanwhile ends
// when the records are let go, at the stop, or when the log passes its bound: the check is then
// given up (said in the log), not taken for a mismatch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "store/folderjob.h"
#include "store/segment.h"
#include "store/store.h"

namespace velnor::store {

struct copySettings {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);          // a look with no commit noted
  std::chrono::nanoseconds retry = std::chrono::seconds(5);         // after a failure of the folder
  std::chrono::nanoseconds spacing = std::chrono::milliseconds(100);  // least time between two segments
  std::uint32_t checkpointFrames = 1000;   // fold the log once it holds this many frames (4 times as many while copying)
  std::uint64_t walBound = std::uint64_t{256} << 20;  // past this the log is folded, copied or not
  std::chrono::nanoseconds behindBound = std::chrono::hours(1);  // the same for a copy this far behind
  std::size_t segmentBytes = std::size_t{16} << 20;  // a segment ends at the first commit past this
  std::chrono::hours keep{24 * 14};        // generations whose last commit is older go
  int checkHour = 2;                       // the nightly check, once the day's backup is made
  bool nightly = true;
  // Each write into the folder runs on a thread of its own (store/folderjob.h), given up past
  // these limits, once the log passes its bound, when the records are let go, or at the stop.
  folderLimits writes;
  std::chrono::nanoseconds lastCopy = std::chrono::seconds(5);  // what the final copy at the stop may take
};

// What the page and status say of the copy.
struct copyStatus {
  std::string folder;  // empty: none set
  bool copying = false;  // a generation is under way
  std::optional<Clock::time_point> copiedAt;  // when the last segment was placed
  double lastDelay = 0;  // seconds from the last commit of that segment to its placing
  std::optional<Clock::time_point> behindSince;  // the oldest commit not copied yet
  std::string problem;  // why it can't copy; empty when it can
  bool unreachable = false;  // the folder isn't there
  std::optional<Clock::time_point> problemSince;
  std::optional<Clock::time_point> checkedAt;  // the last nightly check
  std::string checkError;  // its failure; empty when it matched
  std::optional<Clock::time_point> gapAt;  // the log was folded before it was copied, then
  std::uint64_t walBytes = 0;  // the log's frames in use at the last look, in bytes
};

class ContinuousCopy final : public Store::holder {
 public:
  ContinuousCopy(Store& st, copySettings settings, std::function<std::string()> folder,
                 std::function<std::string()> clinic, std::function<void(const std::string&)> log);
  ~ContinuousCopy() override;

  // Opens the copy's connections and starts its thread.
  Error start();
  // Stops the thread, copies what is left, folds the log when all of it is copied, and closes
  // the connections. Call it once the web application's connections are closed. Idempotent.
  void finish();

  copyStatus status() const;
  // The delays from commit to copy since the last call, in microseconds (for measuring).
  std::vector<std::int64_t> takeDelays();
  // Runs the nightly check at the next round, whatever the hour (for tests and `backup`).
  void checkSoon();

  void letGo() override;
  void takeUp() override;

 private:
  struct tail;
  void run();
  void round();
  Error openConns();
  void closeConns();
  Error startGeneration(const std::string& folder);
  void endGeneration(const std::string& why, bool gap);
  Error copyNew(bool underLock);
  Error writePending();
  // Runs `work` in `folder` on a thread of its own and waits for it while nothing needs this one
  // more; `logHeld` is the part of the log that waiting doesn't hold back (a snapshot holds only
  // what comes after it).
  Error inFolder(const std::string& folder, std::uint64_t logHeld, std::function<Error(folderJob&)> work);
  // Why a wait for the folder ends now, if it does: the records let go, the log past `logHeld`
  // and its bound, the copy too far behind, and the stop (at once for the check, past the final
  // copy's bound for a write).
  Error cutShort(std::uint64_t logHeld, bool stopAtOnce = false) const;
  void fold();
  void foldPlain();
  void forceFold(const std::string& why);
  void nightlyCheck();
  void setProblem(const Error& err, const std::string& folder);
  std::uint64_t logBytes() const;
  std::int64_t commitTime(std::uint32_t frame, const std::vector<commitNote>& notes, std::int64_t now) const;

  Store& st_;
  copySettings set_;
  std::function<std::string()> folder_;
  std::function<std::string()> clinic_;
  std::function<void(const std::string&)> log_;

  // The copy's thread's own; the status under mu_.
  std::unique_ptr<sqlite::Conn> keeper_;  // holds the read or the write lock
  std::unique_ptr<sqlite::Conn> ckpt_;    // checkpoints
  std::string genFolder_;   // the copy folder of the generation under way
  std::string genPath_;     // its folder; empty when none is under way
  std::uint64_t seq_ = 0;   // the last segment's
  walPlace pos_;            // copied up to here
  std::uint32_t magic_ = 0;
  std::atomic<std::uint32_t> pageSize_{0};  // read by the check's thread too
  std::optional<walPlace> fullFold_;
  walPlace lastFold_;       // where the last fold was tried
  std::int64_t logSince_ = 0;  // commits noted before this (us) belong to a log folded whole  // every frame up to here was folded: a new log may follow
  std::shared_ptr<tail> pending_;     // frames read, not written yet
  std::function<Error(std::uint64_t)> seam_;  // asked before each write into the folder
  Clock::time_point retryAt_{};
  Clock::time_point lastSegment_{};
  std::string lastDay_;     // the day of the last nightly check
  bool checkNow_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool paused_ = false;      // letGo asked
  bool released_ = false;    // the thread let go
  bool finished_ = false;
  std::optional<folderJob::steady::time_point> finalBy_;  // the final copy's end
  std::shared_ptr<folderJob> job_;  // the last write into the folder, perhaps still stuck there
  std::shared_ptr<folderJob> checkJob_;  // the check's last read of the folder, perhaps still stuck there
  std::shared_ptr<std::atomic<bool>> reachable_ = std::make_shared<std::atomic<bool>>(true);  // at the last look
  copyStatus status_;
  std::vector<std::int64_t> delays_;
  std::thread thread_;
  std::thread checker_;
  std::atomic<bool> checking_{false};  // the checker is at work (its thread stays joinable after)
};

// Compares the content of two databases table by table (the schema, then each table's rows in
// key order); the error says the first difference. `cut`, asked every few thousand rows, ends it
// with its error.
Error sameContent(sqlite::Conn& a, sqlite::Conn& b, const std::function<Error()>& cut = {});

}  // namespace velnor::store
