// The in-memory configuration and the watcher that takes over changes other processes write.
#include <filesystem>

#include "core/app.h"
#include "platform/fs.h"

namespace velnor {

Config App::config() const {
  std::lock_guard lk(cfgMu);
  return cfg;
}

Error App::updateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard lk(cfgMu);
  Config next = cfg;
  change(next);
  if (auto err = saveConfig(dataDir, next)) {
    logf("config.json couldn't be saved: {}", err.text());
    return err;
  }
  cfg = std::move(next);
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(platform::u8Path(configPath(dataDir)), ec);
  if (!ec) cfgAt = mtime;
  return {};
}

void App::watchConfig() {
  const std::string path = configPath(dataDir);
  while (!stop->waitFor(settings.configPoll)) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(platform::u8Path(path), ec);
    if (ec) continue;
    {
      std::lock_guard lk(cfgMu);
      if (cfgAt && *cfgAt == mtime) continue;
    }
    auto loaded = loadConfig(dataDir);
    if (!loaded) continue;  // read again at every poll until it is readable or changes again
    Config old;
    {
      std::lock_guard lk(cfgMu);
      old = cfg;
      cfg = *loaded;
      cfgAt = mtime;
    }
    if (loaded->LinkToken == old.LinkToken) continue;
    if (loaded->linked()) {
      logf("config.json changed: linked to {}",
           loaded->ClinicName.empty() ? "a clinic" : escapeControls(loaded->ClinicName));
    } else {
      logf("config.json changed: not linked");
    }
    syncConnector();
  }
}

}  // namespace velnor
