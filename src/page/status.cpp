#include "page/status.h"

#include <boost/json/value.hpp>

#include "base/json.h"

namespace velnor::page {

Result<pageStatus> decodeStatus(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the status is not a JSON object");
  const auto& o = parsed->get_object();
  pageStatus s;
  Error err;
  auto str = [&](const char* key, std::string& out) {
    if (!err) err = json::readString(o, key, out);
  };
  str("version", s.Version);
  str("computer", s.Computer);
  if (!err) err = json::readBool(o, "linked", s.Linked);
  str("clinic", s.Clinic);
  str("state", s.State);
  str("state_text", s.StateText);
  str("since", s.Since);
  str("problem", s.Problem);
  if (!err) err = json::readInt(o, "db_bytes", s.DBBytes);
  str("db_size", s.DBSize);
  str("db_path", s.DBPath);
  str("data_dir", s.DataDir);
  str("backups_dir", s.BackupsDir);
  if (!err) {
    if (const auto* list = json::member(o, "backups"); list && !list->is_null()) {
      if (!list->is_array()) return Error("cannot read \"backups\" into a list");
      for (const auto& item : list->get_array()) {
        if (!item.is_object()) return Error("cannot read a backup of \"backups\"");
        pageBackup b;
        if (!err) err = json::readString(item.get_object(), "name", b.Name);
        if (!err) err = json::readString(item.get_object(), "when", b.When);
        if (!err) err = json::readString(item.get_object(), "size", b.Size);
        s.Backups.push_back(std::move(b));
      }
    }
  }
  if (!err) err = json::readInt(o, "backup_count", s.BackupCount);
  str("backup_error", s.BackupError);
  str("server", s.Server);
  str("linked_at", s.LinkedAt);
  if (err) return err;
  return s;
}

}  // namespace velnor::page
