// The local page's status record, which is also "/status.json": read by the status command, by
// start-up's check for a running server, and by the installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "store/walcopy.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::page {

struct pageBackup {
  std::string Name;  // "name"
  std::string When;  // "when"
  std::string Size;  // "size"
  bool operator==(const pageBackup&) const = default;
};

struct pageStatus {
  std::string Version;     // "version"
  std::string Computer;    // "computer"
  bool Linked = false;     // "linked"
  std::string Clinic;      // "clinic"
  std::string State;       // "state"
  std::string StateText;   // "state_text"
  std::string Since;       // "since"
  std::string Problem;     // "problem"
  std::int64_t DBBytes = 0;  // "db_bytes"
  std::string DBSize;      // "db_size"
  std::string DBPath;      // "db_path"
  std::string DataDir;     // "data_dir"
  std::string BackupsDir;  // "backups_dir"
  std::vector<pageBackup> Backups;  // "backups"
  std::int64_t BackupCount = 0;     // "backup_count"
  std::string BackupError; // "backup_error"
  std::string Server;      // "server"
  std::string LinkedAt;    // "linked_at"
  std::string ConfigError; // "config_error": configErrorText when config.json can't be read, else empty
  std::string ProblemCode; // "problem_code": the problem's cause (net::cause), in "offline" only
  // How the last link ended, while not linked (empty otherwise, or when config.json doesn't say).
  std::string UnlinkedWhen;     // "unlinked_when": humanTime of config's "unlinked_at"
  std::string UnlinkedBy;       // "unlinked_by": config's unlinkedBy value
  std::string UnlinkedRecords;  // "unlinked_records": "kept" or "wiped"
  std::string LinkedWhen;       // "linked_when": humanTime of "linked_at", while linked
  std::string LastErrorAt;      // "last_error_at": humanTime of when the last attempt ended, in "offline"
  std::string BackupErrorAt;    // "backup_error_at": humanTime of the last backup's failure
  std::string LogPath;          // "log_path": the log file
  std::string CopyFolder;       // "copy_folder": where each backup is copied too; empty for nowhere
  std::string CopyError;        // "copy_error": why the last copy there failed; empty when it didn't
  std::string CopyErrorAt;      // "copy_error_at": humanTime of that failure
  std::string Continuous;       // "continuous": the continuous copy's line (continuousLine)
  std::string ContinuousState;  // "continuous_state": "off", "ok", "behind" or "failing"
  // "copy_state": "" with no copy folder, "copied" when the last copy there succeeded, "failed"
  // when it failed, "none_yet" when none has been tried there.
  std::string CopyState;
  // "records_damage": what to do when records.db itself failed its check, the page's first line;
  // empty while it is sound.
  std::string RecordsDamage;
  std::string PreviousRecords;  // "previous_records": where the last clinic's records went, while linked
  std::string RecordsError;     // "records_error": recordsErrorText while records.db is unwell, else empty
  bool operator==(const pageStatus&) const = default;
};

// The record's one field list: visit(key, member) for each member with its status.json key, in
// the document's order. encodeStatus and decodeStatus both follow it, so a member added here is
// written and read alike. (`Record` is pageStatus or const pageStatus.)
template <class Record, class Visit>
void forEachStatusField(Record& s, Visit&& visit) {
  visit("version", s.Version);
  visit("computer", s.Computer);
  visit("linked", s.Linked);
  visit("clinic", s.Clinic);
  visit("state", s.State);
  visit("state_text", s.StateText);
  visit("since", s.Since);
  visit("problem", s.Problem);
  visit("db_bytes", s.DBBytes);
  visit("db_size", s.DBSize);
  visit("db_path", s.DBPath);
  visit("data_dir", s.DataDir);
  visit("backups_dir", s.BackupsDir);
  visit("backups", s.Backups);
  visit("backup_count", s.BackupCount);
  visit("backup_error", s.BackupError);
  visit("server", s.Server);
  visit("linked_at", s.LinkedAt);
  visit("config_error", s.ConfigError);
  visit("problem_code", s.ProblemCode);
  visit("unlinked_when", s.UnlinkedWhen);
  visit("unlinked_by", s.UnlinkedBy);
  visit("unlinked_records", s.UnlinkedRecords);
  visit("linked_when", s.LinkedWhen);
  visit("last_error_at", s.LastErrorAt);
  visit("backup_error_at", s.BackupErrorAt);
  visit("log_path", s.LogPath);
  visit("copy_folder", s.CopyFolder);
  visit("copy_error", s.CopyError);
  visit("copy_error_at", s.CopyErrorAt);
  visit("continuous", s.Continuous);
  visit("continuous_state", s.ContinuousState);
  visit("copy_state", s.CopyState);
  visit("records_damage", s.RecordsDamage);
  visit("previous_records", s.PreviousRecords);
  visit("records_error", s.RecordsError);
}

// A backup's fields the same way.
template <class Backup, class Visit>
void forEachBackupField(Backup& b, Visit&& visit) {
  visit("name", b.Name);
  visit("when", b.When);
  visit("size", b.Size);
}

// What the record is made from, gathered by its owner under the owner's own locks.
struct statusSource {
  std::string computer;
  bool linked = false;
  std::string clinicName;  // the saved name, empty when none
  std::string linkedAt;
  std::string unlinkedAt;       // config.json's members, as stored
  std::string unlinkedBy;
  std::string unlinkedRecords;
  std::string server;      // the address in use
  std::string state;       // "offline", "connecting" or "connected"
  std::chrono::system_clock::time_point stateAt;
  std::string lastError;
  std::string lastCause;  // lastError's net::cause
  std::optional<std::chrono::system_clock::time_point> attemptEnded;
  std::chrono::system_clock::time_point now;
  std::int64_t dbBytes = 0;
  bool dbExists = false;
  std::string dbPath;
  std::string dataDir;
  std::string backupsDir;
  std::vector<store::backupInfo> backups;  // newest first
  std::optional<std::string> backupError;
  std::string configError;  // why config.json can't be read; empty when it can
  std::string configPath;
  std::optional<std::chrono::system_clock::time_point> backupErrorAt;
  std::string logPath;
  std::string copyFolder;  // the setting
  std::optional<store::Store::copyOutcome> lastCopy;
  std::optional<store::copyStatus> continuous;  // none: the copy isn't running
  std::optional<store::Store::recordsDamage> damage;
  std::string previousRecords;  // config.json's "previous_records"
  int recordsFaultCode = 0;     // while records.db is unwell: SQLite's primary code (relay::RecordsHealth)
  std::string recordsFault;     // and its text
};

// The continuous copy's line and state: "Continuous copy to F: up to date (0.4 s behind), checked
// at 02:11", how far behind it is and why, or, with no copy folder, that the records are only on
// this computer's disk and how to set one.
std::pair<std::string, std::string> continuousLine(const store::copyStatus& c,
                                                   std::chrono::system_clock::time_point now);

// The record: the state by the order of its tests ("connecting" for under 10 s only), the three
// newest backups, sizes and times in their human forms.
pageStatus makeStatus(const statusSource& src);

// The sentence of what is wrong and what to do for a problem's cause; empty for an unknown one.
// The page's script carries the same sentences.
std::string_view problemSentence(std::string_view cause);
// What the page and the status command show for the problem: the cause's sentence, or the
// problem's own text when the cause has none.
std::string problemShown(const pageStatus& s);

// "at 2:07 pm" for a humanTime of today, "on 5 Mar, 2:07 pm" for another day.
std::string atTime(const std::string& when);
// "The last attempt failed at 2:41 pm."; empty when `when` is.
std::string lastErrorText(const std::string& when);
// "It failed at 2:07 am.", said after the last backup's failure; empty when `when` is.
std::string backupErrorAtText(const std::string& when);

// "Last copy to <folder> failed: <why>, at 2:07 am." from status members; empty without a failure.
std::string copyErrorText(const std::string& folder, const std::string& error, const std::string& when);
// The page's first line when records.db failed its check: what was found and what to do, with the
// newest of `backups` (all of them checked when made) to bring back.
std::string recordsDamageText(const std::string& findings, const std::vector<store::backupInfo>& backups);
// The line of the copy folder by its state: "Copied to <folder> too", or that none has been yet;
// empty with no folder, or after a failure (copyErrorText says it).
std::string copyFolderText(const std::string& folder, const std::string& state);
// The last backup's failure as one line for the page's first panel: "Last backup failed: <why>.
// It failed at 2:07 am."; empty without one.
std::string backupAlertText(const std::string& error, const std::string& when);

// The sentences of how the last link ended ("Velnor unlinked this computer at 2:07 pm. Its records
// were kept: they are in <data folder>."), from status members; empty when `when` is.
std::string unlinkedText(const std::string& when, const std::string& by, const std::string& records,
                         const std::string& dataDir, const std::string& backupsDir);

// What the page and the status command say first while records.db is unwell: what is wrong in
// SQLite's words, the file, and what to do ("The clinic's records can't be saved: attempt to write
// a readonly database (C:\...\records.db). Clear "Read-only" in the file's Properties. ...").
std::string recordsErrorText(int code, std::string_view fault, std::string_view file);

// What to do when the server has stopped: how this computer starts it again.
std::string serverStoppedText(std::string_view dataDir);

// Whether the page offers "Link this computer again": Velnor refused the link, or the saved
// address isn't Velnor's own; the same clinic is then signed in to again.
bool relinkAgain(const pageStatus& s);

// "The records of the clinic this computer was linked to before were moved to <path>."; empty
// when `path` is.
std::string previousRecordsText(const std::string& path);

// The record as status.json: every key, in the record's order, compact, with the JSON writer's
// escapes, no line break.
std::string encodeStatus(const pageStatus& s);

// The sentences for a config.json that can't be read: "The settings file can't be read: <why>
// (<path>). Open <path> in Notepad and correct line <L>, or run velnor-server unlink and link
// again."; `why` says what is wrong and where (a text editor for Notepad off Windows; "correct it"
// when `why` names no line).
std::string configErrorText(std::string_view why, std::string_view path);

// Decimal sizes: "999 bytes", "2 KB" (ties to even), "1.0 MB", "1.5 GB".
std::string humanBytes(std::int64_t n);
// A backup's local time: "Tue 5 Mar, 2:07 am".
std::string backupTime(std::chrono::system_clock::time_point t);
// A local time relative to `now`: "2:07 pm" today, "5 Mar, 2:07 pm" this year, else
// "5 Mar 2024, 2:07 pm".
std::string humanTime(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);

// Decodes a status document (unknown members ignored, missing ones left empty).
Result<pageStatus> decodeStatus(std::string_view body);

// GET http://127.0.0.1:<port>/status.json with one 3-second limit on the whole exchange. A status
// other than 200 is the error "HTTP %d"; a body that is no status document, its decoding error.
Result<pageStatus> fetchStatus(net::IoRuntime& io, int port);

// What answers on the page's port, as fetchStatus finds it: nothing (no connection could be made),
// a Velnor Server's page (its status), or another program (it took the connection but gave no
// status document: another web server, or one that says nothing until the time limit).
struct portAnswer {
  enum class Kind { nothing, velnor, otherProgram };
  Kind kind = Kind::nothing;
  pageStatus status;  // when velnor
  Error error;        // why no status came, otherwise
};
portAnswer askPort(net::IoRuntime& io, int port);

}  // namespace velnor::page
