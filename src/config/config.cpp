#include "config/config.h"

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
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

// UTF-16 text (little- or big-endian, its byte-order mark already taken off) as UTF-8; an unpaired
// surrogate, or an odd last byte, becomes U+FFFD.
std::string fromUTF16(std::string_view bytes, bool bigEndian) {
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (char32_t(a) << 8) | b : (char32_t(b) << 8) | a;
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = 0xFFFD;
    if (i + 1 < bytes.size()) {
      cp = unit(i);
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
    }
    appendUTF8(out, cp);
  }
  return out;
}

// Where the first byte that isn't UTF-8 stands, if there is one.
std::optional<std::size_t> firstNonUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int n = utf8Sequence(p + i, text.size() - i, cp);
    if (n == 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The file's JSON as Windows tools write it too: a UTF-8 byte-order mark (Notepad's "UTF-8 with
// BOM"), UTF-16 with its mark (PowerShell 5's `>`, Notepad's "UTF-16") and a trailing comma are
// taken; UTF-16 without a mark is refused by name, and so is text in an ANSI code page (Notepad's
// "ANSI"), which would otherwise read as a syntax error; any other fault says what it is and where.
Result<boost::json::value> parseFile(std::string_view raw) {
  std::string converted;
  std::string_view text = raw;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    converted = fromUTF16(text.substr(2), text[0] == '\xFE');
    text = converted;
  } else if (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0')) {
    return Error("it is saved as UTF-16 text without a byte-order mark: save it as UTF-8 (in Notepad: File, Save "
                 "as, Encoding UTF-8)");
  }
  if (const auto bad = firstNonUTF8(text)) {
    return errorf("it isn't saved as UTF-8 text (at {}): save it as UTF-8 (in Notepad: File, Save as, Encoding "
                  "UTF-8)", position(text, *bad));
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
