#include "config/config.h"

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"

namespace velnor {

namespace {

// The record's members with their keys, in the file's order.
std::array<std::pair<const char*, std::string Config::*>, 12> fields() {
  return {{{"server", &Config::Server},
           {"link_token", &Config::LinkToken},
           {"connect", &Config::Connect},
           {"clinic_id", &Config::ClinicID},
           {"clinic_name", &Config::ClinicName},
           {"linked_at", &Config::LinkedAt},
           {"unlinked_at", &Config::UnlinkedAt},
           {"db_clinic_id", &Config::DBClinicID},
           {"unlinked_by", &Config::UnlinkedBy},
           {"unlinked_records", &Config::UnlinkedRecords},
           {"backup_copy_folder", &Config::BackupCopyFolder},
           {"previous_records", &Config::PreviousRecords}}};
}

// Where byte `at` of `text` stands, as an editor shows it: "line 3, column 14", columns counting
// characters.
std::string position(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The file's JSON as Windows tools write it too: a UTF-8 byte-order mark (Notepad's "UTF-8 with
// BOM") and a trailing comma are taken; UTF-16 (PowerShell 5's `>`) is refused by name; any other
// fault says what it is and where.
Result<boost::json::value> parseFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0'))) {
    return Error("it is saved as UTF-16 text, not UTF-8");
  }
  boost::json::parse_options options;
  options.allow_trailing_commas = true;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  boost::system::error_code ec;
  const std::size_t at = parser.write(text.data(), text.size(), ec);
  if (ec) return errorf("{} at {}", ec.message(), position(text, at));
  return parser.release();
}

}  // namespace

std::string configPath(const std::string& dataDir) {
  return platform::pathText(platform::u8Path(dataDir) / "config.json");
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, field] : fields()) {
    const std::string& value = cfg.*field;
    if (value.empty()) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::writeString(key);
    out += ": ";
    out += json::writeString(value);
  }
  out += first ? "}\n" : "\n}\n";
  return out;
}

Result<Config> loadConfig(const std::string& dataDir) {
  const std::string path = configPath(dataDir);
  // A folder opens for reading on some systems and reads as nothing: say what it is.
  std::error_code isDir;
  if (std::filesystem::is_directory(platform::u8Path(path), isDir)) return Error("it is a folder, not a file");
  std::ifstream in(platform::u8Path(path), std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return Config{};
    return platform::errnoError(err, "open " + path);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return platform::errnoError(errno ? errno : EIO, "read " + path);
  auto parsed = parseFile(buf.str());
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return Config{};
  if (!parsed->is_object()) return Error("config.json does not hold a JSON object");
  Config cfg;
  for (const auto& [key, field] : fields()) {
    if (auto err = json::readString(parsed->get_object(), key, cfg.*field)) return err;
  }
  return cfg;
}

Error saveConfig(const std::string& dataDir, const Config& cfg) {
  // Another process (a reader, an antivirus scan) may hold the file for a moment: the rename is
  // tried for about a second before giving up.
  return platform::writeFileAtomic(configPath(dataDir), encodeConfig(cfg), {21, std::chrono::milliseconds(50)});
}

std::string nowUTC() { return rfc3339UTC(Clock::now()); }

}  // namespace velnor
