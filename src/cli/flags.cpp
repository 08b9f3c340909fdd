#include "cli/flags.h"

#include <charconv>
#include <cctype>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "base/version.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace velnor::cli {

namespace {

// A console that can't be written has no other place to report to.
void say(const std::string& text) { (void)platform::stderrWriter().Write(text); }

// One flag of a set: a boolean takes no value unless written "-name=value".
struct flagDef {
  std::string name;
  std::string kind;  // "string", "int" or "" for a boolean
  std::string usage;
  std::string shownDefault;  // "" when the default is not shown
};

std::string summary(const std::string& command, const std::vector<flagDef>& defs) {
  std::string s = "Usage of " + command + ":\n";
  for (const auto& d : defs) {
    s += "  -" + d.name + (d.kind.empty() ? "" : " " + d.kind) + "\n    \t" + d.usage;
    if (!d.shownDefault.empty()) s += " (default " + d.shownDefault + ")";
    s += "\n";
  }
  return s;
}

bool parseBool(const std::string& text, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (text == y) return out = true;
  }
  for (const char* n : no) {
    if (text == n) {
      out = false;
      return true;
    }
  }
  return false;
}

// Parses one- or two-dash flags of `defs` up to the first non-flag or a lone "--"; `set` takes
// each flag's value and returns why it is invalid, or "" when it is not. Anything left over is an
// error. Errors and the summary go to standard error.
Error parseSet(const std::string& command, const std::vector<flagDef>& defs, const std::vector<std::string>& args,
               const std::function<std::string(const std::string& name, const std::string& value)>& set,
               std::vector<std::string>* words = nullptr) {
  auto fail = [&](const std::string& message) {
    say(message + "\n" + summary(command, defs));
    return Error(message);
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      if (!words) break;  // the first non-flag ends the flags
      words->push_back(a);  // unless the command takes words among them
      continue;
    }
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // a lone "--" ends them too, and is consumed
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      say(summary(command, defs));
      return Error("flag: help requested");
    }
    const flagDef* def = nullptr;
    for (const auto& d : defs) {
      if (d.name == name) def = &d;
    }
    if (!def) return fail("flag provided but not defined: -" + name);
    if (def->kind.empty()) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      (void)set(name, b ? "true" : "false");
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto why = set(name, value); !why.empty()) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
    }
  }
  if (words) {
    words->insert(words->end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Error();
  }
  if (i < args.size()) {
    const std::string message = "unexpected " + quote(args[i]) + " (see velnor-server help)";
    say(message + "\n");
    return Error(message);
  }
  return Error();
}

// A TCP port in decimal; why it isn't one, or "".
std::string parsePort(const std::string& text, int& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+' && ++b != e && *b == '-') return "parse error";
  long long n = 0;
  auto [p, ec] = std::from_chars(b, e, n);
  if (b == e || p != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) return "parse error";
  if (ec == std::errc::result_out_of_range || n < 0 || n > 65535) return "value out of range (0 to 65535)";
  out = static_cast<int>(n);
  return "";
}

// Windows' long-path forms name the usual path: "\\?\C:\x" is C:\x, "\\?\UNC\host\share" is
// \\host\share. Made absolute as they are, they would become a folder under the current drive.
std::string withoutLongPathPrefix(const std::string& dir) {
  if (std::filesystem::path::preferred_separator != L'\\') return dir;
  auto starts = [&](std::string_view prefix) {
    if (dir.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = dir[i] == '/' ? '\\' : dir[i];
      if (std::tolower(static_cast<unsigned char>(c)) != prefix[i]) return false;
    }
    return true;
  };
  if (starts("\\\\?\\unc\\")) return "\\\\" + dir.substr(8);
  if (starts("\\\\?\\") || starts("\\\\.\\")) return dir.substr(4);
  return dir;
}

std::string cleanAbsolute(const std::string& given) {
  std::error_code ec;
  const std::string dir = withoutLongPathPrefix(given);
  // A share's path (\\host\share\...) is absolute already; the library's paths don't know its
  // host as a root and would put it under the current drive, so only the rest is cleaned.
  if (std::filesystem::path::preferred_separator == L'\\' && dir.size() > 2 && (dir[0] == '\\' || dir[0] == '/') &&
      (dir[1] == '\\' || dir[1] == '/') && dir[2] != '\\' && dir[2] != '/') {
    auto rest = platform::u8Path(dir.substr(2)).lexically_normal();
    if (!rest.has_filename() && rest.has_parent_path()) rest = rest.parent_path();
    return "\\\\" + platform::pathText(rest);
  }
  // An empty folder names the current one, as every relative path is taken from there.
  auto abs = std::filesystem::absolute(platform::u8Path(dir.empty() ? "." : dir), ec);
  if (ec) return dir;
  auto norm = abs.lexically_normal();
  // A trailing separator goes, unless the path is a root ("/", "C:\").
  if (!norm.has_filename() && norm.has_relative_path()) norm = norm.parent_path();
  return platform::pathText(norm);
}

}  // namespace

Result<commonFlags> parseFlags(const std::string& command, const std::vector<std::string>& args,
                               std::vector<std::string>* words) {
  commonFlags f;
  const std::string dataDefault = platform::defaultDataDir();
  f.data = dataDefault;
  const std::vector<flagDef> defs = {
      {"data", "string", "the data folder", quote(dataDefault)},
      {"port", "int", "the local page's port (on 127.0.0.1)", "8760"},
      {"server", "string", "Velnor's address (default " + std::string(kDefaultServer) + ")", ""},
  };
  Error e = parseSet(command, defs, args, [&](const std::string& name, const std::string& value) {
    if (name == "port") return parsePort(value, f.port);
    (name == "data" ? f.data : f.server) = value;
    return std::string();
  }, words);
  if (e) return e;
  f.data = cleanAbsolute(f.data);
  while (!f.server.empty() && f.server.back() == '/') f.server.pop_back();
  return f;
}

Result<installFlags> parseInstallFlags(const std::string& command, const std::vector<std::string>& args) {
  installFlags f;
  const std::vector<flagDef> defs = {
      {"from-setup", "", "started by the setup program", ""},
      {"no-start", "", "install, but don't start the service", ""},
      {"downgrade", "", "install over a newer version", ""},
  };
  Error e = parseSet(command, defs, args, [&](const std::string& name, const std::string& value) {
    (name == "from-setup" ? f.fromSetup : name == "no-start" ? f.noStart : f.downgrade) = value == "true";
    return std::string();
  });
  if (e) return e;
  return f;
}

}  // namespace velnor::cli
