#include "config/config.h"

#include <boost/json/object.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"

namespace velnor {

namespace {

// The record's members with their keys, in the file's order.
std::array<std::pair<const char*, std::string Config::*>, 10> fields() {
  return {{{"server", &Config::Server},
           {"link_token", &Config::LinkToken},
           {"connect", &Config::Connect},
           {"clinic_id", &Config::ClinicID},
           {"clinic_name", &Config::ClinicName},
           {"linked_at", &Config::LinkedAt},
           {"unlinked_at", &Config::UnlinkedAt},
           {"db_clinic_id", &Config::DBClinicID},
           {"unlinked_by", &Config::UnlinkedBy},
           {"unlinked_records", &Config::UnlinkedRecords}}};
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
  std::ifstream in(platform::u8Path(path), std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return Config{};
    return platform::errnoError(err, "open " + path);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return platform::errnoError(errno ? errno : EIO, "read " + path);
  auto parsed = json::parse(buf.str());
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("config.json does not hold a JSON object");
  Config cfg;
  for (const auto& [key, field] : fields()) {
    if (auto err = json::readString(parsed->get_object(), key, cfg.*field)) return err;
  }
  return cfg;
}

Error saveConfig(const std::string& dataDir, const Config& cfg) {
  const std::string path = configPath(dataDir);
  const std::string tmp = path + ".new";
  if (auto err = platform::writeFileDurable(tmp, encodeConfig(cfg))) return err;
  // Another process (a reader, an antivirus scan) may hold the file for a moment: keep trying
  // for about a second before giving up.
  Error err;
  for (int attempt = 0; attempt < 21; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = platform::replaceFile(tmp, path);
    if (!err) return {};
  }
  std::error_code ignored;
  std::filesystem::remove(platform::u8Path(tmp), ignored);
  return err;
}

std::string nowUTC() { return rfc3339UTC(Clock::now()); }

}  // namespace velnor
