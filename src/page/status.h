// The local page's status record, which is also "/status.json": read by the status command, by
// start-up's check for a running server, and by the installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velnor::net {
class IoRuntime;
}

namespace velnor::page {

struct pageBackup {
  std::string Name;  // "name"
  std::string When;  // "when"
  std::string Size;  // "size"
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
};

// Decodes a status document (unknown members ignored, missing ones left empty).
Result<pageStatus> decodeStatus(std::string_view body);

// GET http://127.0.0.1:<port>/status.json with one 3-second limit on the whole exchange. A status
// other than 200 is the error "HTTP %d"; a body that is no status document, its decoding error.
Result<pageStatus> fetchStatus(net::IoRuntime& io, int port);

}  // namespace velnor::page
