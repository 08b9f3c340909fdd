// config.json: the link to a clinic and a few facts about it, the server's only saved settings.
// The file is UTF-8 JSON, keys in the record's order, empty ones left out, two-space indent, one
// line break at the end ("{}\n" when empty), <, > and & written as \u003c, \u003e, \u0026. It is
// saved through "config.json.new" (platform::writeFileAtomic: made new, never through a link,
// flushed, renamed over the old file), so no reader ever sees it half-written and nobody who can
// write the folder can catch the link token on its way.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velnor {

// A clinic's name is kept to its first 200 characters wherever it comes in (the welcome, the link
// answer), so no answer of the web application can make config.json, the log or the page huge.
inline constexpr std::size_t kClinicNameChars = 200;

struct Config {
  std::string Server;      // "server"
  std::string LinkToken;   // "link_token"
  std::string Connect;     // "connect"
  std::string ClinicID;    // "clinic_id"
  std::string ClinicName;  // "clinic_name"
  std::string LinkedAt;    // "linked_at"
  std::string UnlinkedAt;  // "unlinked_at"
  std::string DBClinicID;  // "db_clinic_id"
  // How the link was last forgotten, beside "unlinked_at"; both are cleared by linking.
  std::string UnlinkedBy = {};       // "unlinked_by": an unlinkedBy value
  std::string UnlinkedRecords = {};  // "unlinked_records": "kept" or "wiped"
  // A folder off this disk (another drive, a share) that each backup is copied to; empty for none.
  std::string BackupCopyFolder = {};  // "backup_copy_folder"
  // Where linking to another clinic moved the records of the one before (in `previous`); set by
  // each link, empty when it moved nothing.
  std::string PreviousRecords = {};  // "previous_records"

  // Every question whether this computer is linked asks this.
  bool linked() const { return !LinkToken.empty() && !Connect.empty(); }
  // The clinic whose records records.db holds: its id (the records' owner, else the clinic linked
  // to) and its name when that is the clinic linked to; empty when not known.
  std::string recordsClinicID() const { return DBClinicID.empty() ? ClinicID : DBClinicID; }
  std::string recordsClinicName() const { return recordsClinicID() == ClinicID ? ClinicName : std::string(); }
  bool operator==(const Config&) const = default;
};

// Who forgot the link.
namespace unlinkedBy {
inline constexpr char velnor[] = "velnor";                // the web application's unlink
inline constexpr char velnorForgot[] = "velnor_forgot";   // the web application no longer knew it (4401)
inline constexpr char thisComputer[] = "this_computer";   // velnor-server unlink
}  // namespace unlinkedBy

// The file's exact bytes for `cfg`, the final line break included.
std::string encodeConfig(const Config& cfg);
// A missing file, and one holding null, is an empty Config. Read failures carry the std::error_code
// (errorAs); a file that isn't the configuration says what is wrong and where (line and column).
Result<Config> loadConfig(const std::string& dataDir);
Error saveConfig(const std::string& dataDir, const Config& cfg);
std::string configPath(const std::string& dataDir);

// Now in UTC, RFC 3339 with whole seconds and "Z".
std::string nowUTC();

}  // namespace velnor
