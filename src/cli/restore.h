// The `restore`, `backup` and `backup-copy` commands, for administrators, run beside the installed service.
//
// `restore` alone lists the backups (and their copies in the backup copy folder) newest first.
// `restore NAME` brings one back: only while no server runs on the data folder, whose lock it then
// holds itself until the end so that none can start in the middle. The backup is checked first and
// the administrator asked; the records in use are moved aside into `previous` the way a link to
// another clinic moves them (never deleted), and the backup is copied into place through a ".part".
// A kill at any point leaves, once the server next starts, either the old records or the restored
// ones in records.db, and the old ones in `previous` otherwise.
//
// `restore` also lists the span of time the continuous copy in the copy folder can restore, and
// `restore --at MOMENT` brings the records back as they were then.
//
// `backup-copy FOLDER` sets the folder every backup is copied to as well (`--create` makes a folder
// that doesn't exist yet); `backup-copy --off` removes the setting. Both are saved in config.json,
// which a running server reads within seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logfile.h"
#include "cli/link.h"

namespace velnor::cli {

// `name` empty lists the backups. The listing, the question and the outcome go to `out`; a
// refusal or failure, one sentence, to `err`. Returns the exit code: 0 restored (or listed), 1
// failed or refused, 2 a name that is no backup's.
int restoreCommand(const promptReader& readLine, Writer& out, Writer& err, const std::string& dataDir, int port,
                   const std::string& name);

// `restore --at MOMENT`: the records as they were after the last commit at or before MOMENT
// ("YYYY-MM-DD HH:MM:SS", local time), rebuilt from the continuous copy in the copy folder,
// checked, and put in place as a backup is. Exit codes as restoreCommand's (2: no moment).
int restoreAtCommand(const promptReader& readLine, Writer& out, Writer& err, const std::string& dataDir, int port,
                     const std::string& moment);
// What the continuous copy in `folder` can restore: "any moment from Mon 4 Jan 02:10:00 to Tue 5
// Jan 16:59:58" (", or from ... to ..." for each gap); empty when nothing.
std::string continuousSpan(const std::string& folder);
// A moment written "YYYY-MM-DD HH:MM:SS" in local time; none when it isn't one.
std::optional<std::chrono::system_clock::time_point> parseMoment(std::string_view text);

// `backup` makes a backup now, then its copy, as the server would, saying each outcome: only while
// no server runs on the data folder (that server makes its own), whose lock it holds meanwhile.
// Returns the exit code: 0 made (and copied, when a copy folder is set), 1 failed or refused.
int backupCommand(Writer& out, Writer& err, const std::string& dataDir, int port);

// Sets (or, with `off`, removes) the backup copy folder. The folder must exist, unless `create`
// asks for it to be made, and be neither the data folder nor its backups folder. Returns the exit
// code: 0 set, 1 refused or failed, 2 neither a folder nor --off given.
int backupCopyCommand(Writer& out, Writer& err, const std::string& dataDir, const std::string& folder, bool off,
                      bool create = false);

}  // namespace velnor::cli
