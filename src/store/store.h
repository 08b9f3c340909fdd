// The clinic's database files in the data folder: records.db (WAL mode) with its -wal/-shm
// companions, the `previous` folder of databases moved aside, and the `backups` folder.
// Every connection to records.db is opened here: open() with the server's fixed settings,
// openForApp() with the statement policy, the length limit and a small cache on top. `mu`
// serialises the whole-file operations (create, backup, wipe, moveAside, settleMoves); `errMu`
// guards the last backup error and is never held with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sqlite/sqlite.h"

namespace velnor::store {

using Clock = std::chrono::system_clock;

// One backup file.
struct backupInfo {
  std::string Name;   // "name": records-YYYY-MM-DD.db
  std::int64_t Bytes = 0;  // "bytes"
  std::string At;     // "at": modification time, RFC 3339 UTC
  Clock::time_point at;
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

  // Removes what a restore or a backup cut short by a crash left: records.db.part, and in
  // `backups` a backup's ".part" and its "-journal" (nothing else there). Only for a start that
  // holds the data folder's lock: a restore or backup under way writes these very names.
  void removeLeftovers();

  // Backups, newest name first; empty when none or the folder can't be read.
  std::vector<backupInfo> backups() const;
  Result<backupInfo> backup();    // doBackup, then records the outcome
  Result<backupInfo> doBackup();
  void prune() const;
  std::optional<std::string> lastBackupError() const;
  std::optional<Clock::time_point> lastBackupErrorAt() const;  // when that failure happened
  void setBackupError(const Error& err);

  // The second copy of each backup, in a folder off this disk. `folder` says where (empty for
  // nowhere); it is asked before any lock of the store is taken.
  void setCopyFolder(std::function<std::string()> folder);
  // Copies the backup just made into the copy folder through a ".part" and a rename, keeps the
  // newest 14 there, and records the outcome apart from the backup's. Called after the backup's
  // own result is out, so a missing drive or a full share never holds it back; the next backup
  // tries again. The folder must exist: one that vanished (a drive not plugged in) is not made
  // again on whatever disk now holds its name. Returns the folder and the error, if any; an empty
  // folder when no copy is set.
  std::pair<std::string, Error> copyBackup(const backupInfo& made);
  struct copyOutcome {
    std::string folder;
    std::optional<std::string> error;  // absent after a copy that succeeded
    Clock::time_point at;
  };
  // The last copy's outcome since the program started; absent when none was tried.
  std::optional<copyOutcome> lastCopy() const;

  Clock::time_point now() const { return now_(); }
  // Holds the whole-file operations back while the lock lasts: for tests of what must not wait
  // for them.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu); }

 private:
  std::string previousPath() const;  // <dir>/previous
  Error foldLog() const;

  std::string dir_;
  int busyMs_;
  std::function<Clock::time_point()> now_;
  std::mutex mu;
  mutable std::mutex errMu;
  std::optional<std::string> backupErr;
  Clock::time_point backupErrAt;
  std::function<std::string()> copyFolder_;
  std::optional<copyOutcome> lastCopy_;  // under errMu
};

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
// kQuickCheckAbove). The error says what the check found.
Error checkCopy(const std::string& path);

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
