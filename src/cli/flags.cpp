#include "cli/flags.h"

#include <charconv>
#include <filesystem>

#include "base/text.h"
#include "base/version.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace velnor::cli {

namespace {

// A console that can't be written has no other place to report to.
void say(const std::string& text) { (void)platform::stderrWriter().Write(text); }

std::string summary(const std::string& command, const std::string& dataDefault) {
  std::string s = "Usage of " + command + ":\n";
  s += "  -data string\n    \tthe data folder (default " + quote(dataDefault) + ")\n";
  s += "  -port int\n    \tthe local page's port (on 127.0.0.1) (default 8760)\n";
  s += "  -server string\n    \tVelnor's address (default " + std::string(kDefaultServer) + ")\n";
  return s;
}

bool parsePort(const std::string& text, int& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && b != e;
}

std::string cleanAbsolute(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(platform::u8Path(dir), ec);
  if (ec) return dir;
  auto norm = abs.lexically_normal();
  // A trailing separator goes, unless the path is a root ("/", "C:\").
  if (!norm.has_filename() && norm.has_relative_path()) norm = norm.parent_path();
  return platform::pathText(norm);
}

}  // namespace

Result<commonFlags> parseFlags(const std::string& command, const std::vector<std::string>& args) {
  commonFlags f;
  const std::string dataDefault = platform::defaultDataDir();
  f.data = dataDefault;
  auto fail = [&](const std::string& message) -> Result<commonFlags> {
    say(message + "\n" + summary(command, dataDefault));
    return Error(message);
  };

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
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
      say(summary(command, dataDefault));
      return Error("flag: help requested");
    }
    if (name != "data" && name != "port" && name != "server") return fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "data") {
      f.data = value;
    } else if (name == "server") {
      f.server = value;
    } else if (!parsePort(value, f.port)) {
      return fail("invalid value " + quote(value) + " for flag -port: parse error");
    }
  }
  if (i < args.size()) {
    const std::string message = "unexpected " + quote(args[i]) + " (see velnor-server help)";
    say(message + "\n");
    return Error(message);
  }
  f.data = cleanAbsolute(f.data);
  while (!f.server.empty() && f.server.back() == '/') f.server.pop_back();
  return f;
}

}  // namespace velnor::cli
