// The clinic's database files in the data folder: records.db (WAL mode) with its -wal/-shm
// companions, the `previous` folder of databases moved aside, and the `backups` folder.
// Every connection to records.db is opened here: open() with the server's fixed settings,
// openForApp() with the statement policy, the length limit and a small cache on top. `mu`
// serialises the whole-file operations (create, backup, wipe, moveAside, settleMoves); `errMu`
// guards the last outcomes and is never held with it. The last outcomes of the backup and of its
// copy are kept across restarts in backup-state.json in the data folder (written whole through a
// temporary name, flushed, renamed), under `stateMu`, which is taken before errMu and never with mu.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/stop.h"
#include "sqlite/sqlite.h"
#include "store/folderjob.h"

namespace velnor::store {

using Clock = std::chrono::system_clock;

// The file of the last outcomes in the data folder: one JSON object whose members are each
// owner's own ("backup", "copy", and room for others, such as a continuous copy's), each written
// with saveState, which keeps the members it doesn't write.
inline constexpr std::string_view kBackupStateFile = "backup-state.json";

// The clinic whose records a backup holds, noted beside it in "<backup's name>.clinic.json".
struct clinicNote {
  std::string id;
  std::string name;  // empty when not known
};
inline constexpr std::string_view kClinicNoteSuffix = ".clinic.json";

// One backup file.
struct backupInfo {
  std::string Name;   // "name": records-YYYY-MM-DD.db
  std::int64_t Bytes = 0;  // "bytes"
  std::string At;     // "at": modification time, RFC 3339 UTC
  Clock::time_point at;
};

// One commit as the WAL hook of a store's connection saw it: the log's frames after it, and when.
struct commitNote {
  std::uint32_t frames = 0;
  std::int64_t us = 0;  // microseconds since 1970 UTC
};

// What the WAL hooks of the store's connections note, for the continuous copy, which waits here.
// The hook runs on the committing thread: it only appends a note and wakes the waiter.
class commitNotes {
 public:
  void committed(int frames);
  // Waits until a commit is noted or wake() is called after `seen`, or `d` passes; returns the
  // count of wakes and notes so far.
  std::uint64_t waitFor(std::uint64_t seen, std::chrono::nanoseconds d);
  void wake();
  std::vector<commitNote> notes() const;
  // Forgets the notes of frames up to `frames` (all with `all`).
  void drop(std::uint32_t frames, bool all = false);
  // The frames in the log after the latest commit noted since resetLatest.
  std::uint32_t latestFrames() const { return latest_.load(); }
  void resetLatest() { latest_ = 0; }

 private:
  static constexpr std::size_t kMost = 1 << 16;  // past this every other note goes: times stay upper bounds
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<commitNote> notes_;
  std::uint64_t count_ = 0;
  std::atomic<std::uint32_t> latest_{0};
};

class Store {
 public:
  Store(std::string dir, int busyMs, std::function<Clock::time_point()> now);

  std::string path() const;         // <dir>/records.db
  std::string backupsPath() const;  // <dir>/backups
  const std::string& dir() const { return dir_; }

  Result<std::unique_ptr<sqlite::Conn>> open() const;
  Result<std::unique_ptr<sqlite::Conn>> openForApp() const;
  Error create();
  bool exists() const;
  std::int64_t size() const;
  Error wipe();
  // Moving records.db aside is done in two steps around the saving of the link that makes it
  // necessary, so that a crash at any point leaves the records whole in one place. moveAside folds
  // the write-ahead log into the database file, so that one file holds every row, and renames that
  // file into `previous` under a pending name: the final name followed by ".moving". It returns the
  // final name, or "" when there was no database; a failure leaves records.db where it was.
  // With `forRestore` the pending name ends in ".restoring" instead: the records make way for a
  // backup (placeCopy), and until that copy is in place they are what records.db must hold.
  Result<std::string> moveAside(const std::string& clinicID, bool forRestore = false);
  // Settles every pending move: one of the records of the clinic `putBackFor` goes back to
  // records.db while there is none (the link wasn't saved), and so does one that made way for a
  // restore, whoever owns it; every other is completed under its final name, and those names are
  // returned.
  Result<std::vector<std::string>> settleMoves(const std::string& putBackFor);
  // Puts a copy of the database file `from` in place as records.db, which must have been moved
  // aside: written into records.db.part (made new), synced, renamed, and the rename synced. On
  // failure there is still no records.db, and the ".part" is removed.
  Error placeCopy(const std::string& from);

  // The clinic each backup is noted with, asked before any lock of the store is taken; none is
  // noted when it gives an empty id.
  void setClinic(std::function<clinicNote()> clinic);
  // Removes what a restore or a backup cut short by a crash left: records.db.part, an unfinished
  // backup-state.json.new, and in `backups` a backup's ".part" and its "-journal", with its note's
  // leftovers settled first (settleNotes; nothing else there). Only for a start that holds the
  // data folder's lock: a restore or backup under way writes these very names.
  void removeLeftovers();

  // Backups, newest name first; empty when none or the folder can't be read.
  std::vector<backupInfo> backups() const;
  Result<backupInfo> backup();    // doBackup, then records the outcome
  // A backup's copy that fails its check, or can't be made because the engine finds the records
  // damaged, has records.db checked too (quick_check), and the error tells which is damaged: "the
  // backup was damaged as it was written, and removed; the records themselves are fine (...)" or
  // "records.db is damaged (...); the backup made from it was removed". Damage of records.db is
  // also kept (damage()) until a later backup's check finds it sound.
  Result<backupInfo> doBackup();
  void prune() const;
  std::optional<std::string> lastBackupError() const;
  std::optional<Clock::time_point> lastBackupErrorAt() const;  // when that failure happened
  void setBackupError(const Error& err);

  // The second copy of each backup, in a folder off this disk. `folder` says where (empty for
  // nowhere); it is asked before any lock of the store is taken.
  void setCopyFolder(std::function<std::string()> folder);
  // How long a copy may take: it is abandoned when `stall` passes without a byte more written
  // there (a share that hangs), or when the whole has taken `whole`.
  using copyLimits = folderLimits;
  void setCopyLimits(copyLimits limits);
  // Asked before each write into the copy folder with the bytes written by then; its error ends
  // the copy. For tests, as a share that is full or hangs would; by default the tests' seams of
  // the environment (VELNOR_TEST_COPY_ROOM, VELNOR_TEST_COPY_BLOCK).
  void setBeforeCopyWrite(std::function<Error(std::uint64_t)> hook);
  // That hook, or the environment's seams: for everything that writes into the copy folder. Set
  // the hook before the copies begin.
  std::function<Error(std::uint64_t)> copyWriteSeam() const;
  // Copies the backup just made into the copy folder through a ".part" and a rename, keeps the
  // newest 14 there, and records the outcome apart from the backup's. Called after the backup's
  // own result is out. It takes no lock of the store's while it writes there: the copy runs on a
  // thread of its own, reading the backup a piece at a time (so the next backup may replace it
  // meanwhile, which ends this copy: the next one has its own), and this call waits for it within
  // the limits above and until the stop signal given to setStop fires. A copy that doesn't finish
  // in time is abandoned (it renames nothing into place once it wakes) and said; while an
  // abandoned one is still stuck, no other is begun there. The folder must exist: one that
  // vanished (a drive not plugged in) is not made again on whatever disk now holds its name.
  // Returns the folder and the error, if any; an empty folder when no copy is set.
  std::pair<std::string, Error> copyBackup(const backupInfo& made);
  // The signal that cuts a copy's wait short: the server's stop. A backup under way when it fires
  // is cut short too (its copy and its check are interrupted, and it fails "cut short: the server
  // is stopping"), and none starts after: a stopping server doesn't wait for one. Set once,
  // before any backup.
  void setStop(std::shared_ptr<StopSignal> stop);
  struct copyOutcome {
    std::string folder;
    std::optional<std::string> error;  // absent after a copy that succeeded
    Clock::time_point at;
    std::string name;  // the backup copied, or tried
  };
  // The last copy's outcome, also from before a restart; absent when none was tried.
  std::optional<copyOutcome> lastCopy() const;

  // The WAL hook of every connection the store opens notes its commits here; none of them
  // checkpoints by itself (the continuous copy does).
  commitNotes& commits() { return commits_; }
  // What keeps records.db open for the server's life (the continuous copy): it lets go for each
  // whole-file change (wipe, moveAside, placeCopy) and takes up again after it.
  struct holder {
    virtual ~holder() = default;
    virtual void letGo() = 0;
    virtual void takeUp() = 0;
  };
  void setHolder(holder* h);
  // Runs `f` under the lock of the whole-file changes and of records.db's making, when no one of
  // them is under way; false, without running it, when one is. For the holder's opening of its
  // connections: one opened while records.db is made into a WAL database can make that fail
  // ("database is locked"), and the holder waiting for a change that waits for it to let go would
  // wait for itself.
  bool whileSettled(const std::function<void()>& f);
  // What the check of records.db itself found, when a backup's check failed and so did that one;
  // kept across restarts until a later check finds records.db sound, or a restore replaces it
  // (clearDamage).
  struct recordsDamage {
    std::string findings;
    Clock::time_point at;
  };
  std::optional<recordsDamage> damage() const;
  void clearDamage();

  // Replaces the member `member` of backup-state.json with `value` (null removes it), keeping the
  // others; a file that can't be read is begun again.
  Error saveState(std::string_view member, const boost::json::value& value);
  // The file's members; an empty object when there is none or it can't be read.
  boost::json::object loadState() const;

  Clock::time_point now() const { return now_(); }
  // Holds the whole-file operations back while the lock lasts: for tests of what must not wait
  // for them.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu); }

 private:
  std::string previousPath() const;  // <dir>/previous
  Error foldLog() const;
  void loadOutcomes();    // from backup-state.json, at construction
  Result<backupInfo> makeBackup(std::optional<std::optional<recordsDamage>>& found, const clinicNote& clinic);
  Error damagedCopy(const Error& err, std::optional<std::optional<recordsDamage>>& found) const;
  Error checkRecords() const;  // quick_check of records.db: its findings
  Error saveOutcomes();   // the backup's and the copy's members of it

  std::string dir_;
  int busyMs_;
  std::function<Clock::time_point()> now_;
  std::mutex mu;
  mutable std::mutex errMu;
  std::optional<std::string> backupErr;
  Clock::time_point backupErrAt;
  std::function<std::string()> copyFolder_;
  std::function<clinicNote()> clinic_;
  std::optional<copyOutcome> lastCopy_;  // under errMu
  mutable commitNotes commits_;  // noted by connections open() made
  holder* holder_ = nullptr;  // under mu
  std::optional<recordsDamage> damage_;  // under errMu
  copyLimits copyLimits_;
  std::function<Error(std::uint64_t)> beforeCopyWrite_;
  std::shared_ptr<StopSignal> stop_;
  // What the copy's thread shares with the backups, and may keep after the store is gone: a lock
  // held around each read of a backup and each rename or removal of one, and a count of those
  // changes by backup name, by which the copy tells that the file it reads was replaced (another
  // day's backup or a pruned one leaves it be).
  struct sourceGuard {
    std::mutex mu;
    std::map<std::string, std::uint64_t> changes;
  };
  std::shared_ptr<sourceGuard> sources_ = std::make_shared<sourceGuard>();
  std::mutex copyMu;  // one copy at a time; held while its caller waits for it
  std::shared_ptr<folderJob> lastJob_;  // under copyMu: the last copy begun, perhaps still stuck
  mutable std::mutex stateMu;
};

// The clinic noted beside the backup at `backupPath`; absent when none was (a backup made before
// clinics were noted, or without a clinic). The note of a backup is removed before the backup is
// replaced and written after it is in place, so a note present is always its own backup's.
std::optional<clinicNote> clinicOf(const std::string& backupPath);

// Finishes or removes what a crash left of the backups' notes in `folder` (the backups folder or
// the copy folder): a note beside a ".part" takes the note's name once that ".part" has taken the
// backup's (see clinicOf), and otherwise goes, as does a note's unfinished ".new". Only for one
// that holds what writes there: the data folder's lock, or the copy's turn.
void settleNotes(const std::string& folder);

// Whether `name` is a backup's: records-YYYY-MM-DD.db with ASCII digits.
bool isBackupName(std::string_view name);
// The backups in `folder`, newest name first; empty when none or the folder can't be read.
std::vector<backupInfo> listBackups(const std::string& folder);

// Above this size a copy is checked with PRAGMA quick_check instead of integrity_check. Measured
// (bench_backupcheck), the full check costs about 1.65 times the backup itself from 100 MB on (1.7 s
// at 100 MB, 15.6 s at 1 GB), quick_check 0.15 to 0.25 times (1.4 s at 1 GB); up to here the full
// check adds about 2 s at most.
inline constexpr std::int64_t kQuickCheckAbove = std::int64_t{128} << 20;

// Whether the file at `path` is a whole, sound database: opened read-only and checked (see
// kQuickCheckAbove). The error says what the check found. A `stop` that fires interrupts it.
Error checkCopy(const std::string& path, StopSignal* stop = nullptr);

// Copies the file `from` into `part`, a new file made for it alone, and syncs it; `before` (when
// given) is asked before each write with the bytes written by then, and its error ends the copy.
// On failure `part` is gone.
Error copyToPart(const std::string& from, const std::string& part,
                 const std::function<Error(std::uint64_t)>& before = {});

// Free space on the volume of `folder` available to this account; 0 when unknown.
std::int64_t freeBytes(const std::string& folder);

// Whether the nightly backup is due at `now` (local time) given the backups listed.
bool nightlyDue(Clock::time_point now, int hour, const std::vector<backupInfo>& backups);

}  // namespace velnor::store
