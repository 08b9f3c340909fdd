// The in-memory configuration and the watcher that takes over changes other processes write.
#include <filesystem>
#include <system_error>

#include "core/app.h"
#include "platform/fs.h"

namespace velnor {

Config App::config() const {
  std::lock_guard lk(cfgMu);
  return cfg;
}

std::string App::configProblem() const {
  std::lock_guard lk(cfgMu);
  return cfgErr;
}

Error App::updateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lk(cfgMu);
  if (!cfgErr.empty()) {
    Error err = errorf("it can't be read ({}), so it isn't written over", cfgErr);
    logf("config.json couldn't be saved: {}", err.text());
    return err;
  }
  Config next = cfg;
  change(next);
  if (auto err = saveConfig(dataDir, next)) {
    logf("config.json couldn't be saved: {}", err.text());
    return err;
  }
  cfg = std::move(next);
  ++cfgSaves;
  std::error_code ec;
  cfgAt = configStamp(ec);
  return {};
}

Error App::setAsideConfig() {
  const std::string path = configPath(dataDir);
  const std::string aside = path + ".unreadable";
  std::string why;
  {
    std::lock_guard lk(cfgMu);
    if (cfgErr.empty()) return {};
    if (auto err = platform::replaceFile(path, aside, {21, std::chrono::milliseconds(50)})) {
      logf("config.json couldn't be set aside: {}", err.text());
      return Error("The settings file couldn't be set aside for the new link: " + err.text() + ".");
    }
    (void)platform::syncFolder(dataDir);
    why = std::move(cfgErr);
    cfgErr.clear();
    cfgAt.reset();
    cfgBadAt.reset();
    cfgHeldAt.reset();
    // Whose records records.db holds was in that file.
    cfg.DBClinicID = "unknown";
  }
  logf("config.json couldn't be read ({}): kept as {} for a new link", why, aside);
  return {};
}

std::optional<App::fileStamp> App::configStamp(std::error_code& ec) const {
  const auto path = platform::u8Path(configPath(dataDir));
  fileStamp st;
  st.time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // A folder in its place has no size: its time alone tells it.
  st.size = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  if (ec) return std::nullopt;
  return st;
}

void App::watchConfig() {
  while (!stop->waitFor(settings.configPoll)) pollConfig();
}

void App::pollConfig(const std::function<void()>& afterRead) {
  std::error_code ec;
  const auto stamp = configStamp(ec);
  if (!stamp) {
    // Gone: nothing is left to keep as it is, and the next file to appear is read whatever its
    // time. The configuration in memory stays.
    if (ec == std::errc::no_such_file_or_directory) {
      std::lock_guard lk(cfgMu);
      cfgAt.reset();
      cfgErr.clear();
      cfgBadAt.reset();
      cfgHeldAt.reset();
    }
    return;
  }
  std::uint64_t saves;
  {
    // A file once found unreadable is read at every poll: a mended one may carry the very
    // stamp of the last good read, as file times can count whole seconds only.
    std::lock_guard lk(cfgMu);
    if (cfgErr.empty() && cfgAt == stamp) return;
    saves = cfgSaves;
  }
  auto loaded = loadConfig(dataDir);
  if (afterRead) afterRead();
  // What was read is older than a save this process made meanwhile: dropped, and the next poll
  // looks at the file that save left.
  const auto overtaken = [&] { return cfgSaves != saves; };
  if (!loaded) {
    // Read again at every poll until it is readable or changes again; said once for each change.
    const std::string why = loaded.error().text();
    bool changed;
    {
      std::lock_guard lk(cfgMu);
      if (overtaken()) return;
      // A file that can't be opened or read may be held for a moment by another program (Windows
      // refuses to open one that is being renamed into place or scanned): that is said only when
      // the next poll finds the same file so again.
      if (errorAs<std::error_code>(loaded.error()) && cfgHeldAt != stamp) {
        cfgHeldAt = stamp;
        return;
      }
      changed = why != cfgErr || cfgBadAt != stamp;
      cfgErr = why;
      cfgBadAt = stamp;
    }
    if (changed) logf("config.json can't be read: {}", why);
    return;
  }
  Config old;
  {
    std::lock_guard lk(cfgMu);
    if (overtaken()) return;
    old = cfg;
    cfg = *loaded;
    cfgAt = stamp;
    cfgErr.clear();
    cfgBadAt.reset();
    cfgHeldAt.reset();
  }
  if (loaded->LinkToken == old.LinkToken) return;
  if (loaded->linked()) {
    logf("config.json changed: linked to {}",
         loaded->ClinicName.empty() ? "a clinic" : escapeControls(loaded->ClinicName));
  } else {
    logf("config.json changed: not linked");
  }
  syncConnector();
}

}  // namespace velnor
