#include "core/app.h"

#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/version.h"
#include "net/io.h"
#include "page/server.h"
#include "page/status.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "sqlite/sqlite.h"
#include "store/schedule.h"

namespace velnor {

Result<std::unique_ptr<App>> App::newApp(const std::string& dataDir, int port, const std::string& serverFlag,
                                         Writer* console, Settings settings) {
  if (auto err = platform::makeDirs(dataDir)) return wrap(err, "can't make the data folder {}", dataDir);

  std::unique_ptr<App> a(new App());
  a->dataDir = dataDir;
  a->port = port;
  a->serverFlag = serverFlag;
  a->store = std::make_unique<store::Store>(dataDir, 20000, [] { return Clock::now(); });
  const char* dbg = std::getenv("VELNOR_SERVER_DEBUG");
  a->debug = dbg && *dbg;
  a->startedAt = Clock::now();
  a->computer = platform::hostName();
  a->sqliteVer = sqlite::Version();
  a->csrf = randomHex(24);
  a->stateAt = a->startedAt;
  a->settings = std::move(settings);
  a->flow = std::make_unique<link::linkFlow>(a->linkEnvironment());

  auto logFile = rotatingFile::openLog(platform::pathText(platform::u8Path(dataDir) / "velnor-server.log"),
                                       platform::openAppend);
  if (!logFile) return wrap(logFile.error(), "can't open the log");
  a->logFile = std::move(logFile).value();
  a->logOut = std::make_unique<fanout>(std::vector<Writer*>{console, a->logFile.get()});
  a->log = std::make_unique<Logger>(a->logOut.get(), platform::toLocal);

  auto cfg = loadConfig(dataDir);
  if (cfg) {
    a->cfg = std::move(cfg).value();
  } else {
    a->logf("config.json couldn't be read ({}): starting not linked", cfg.error().text());
  }
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(platform::u8Path(configPath(dataDir)), ec);
  if (!ec) a->cfgAt = mtime;
  return a;
}

App::~App() {
  // The page's hooks run App code on threads of the page server: end them before what they use goes.
  std::shared_ptr<page::PageServer> srv;
  {
    std::lock_guard lk(pageMu);
    srv = std::move(httpSrv);
  }
  srv.reset();
}

Error App::run(const StopSignal& cancel) {
  if (auto err = start()) {
    logf("{}", err.text());
    closeLog();
    return err;
  }
  cancel.wait();
  shutdown();
  return {};
}

Error App::start() {
  logf("Velnor Clinic Server {} ({}, SQLite {}) starting; data folder {}", kVersion, kPlatform, sqliteVer, dataDir);

  if (auto other = page::fetchStatus(*io(), port); other && other->DataDir == dataDir) {
    return errorf("Velnor Server is already running for {} (version {})", dataDir, other->Version);
  }

  if (auto err = store->create()) return wrap(err, "can't open {}", store->path());

  if (auto err = startPage()) {
    logf("the local page couldn't start ({}); trying again every 30 s", err.text());
    goBG([this] {
      while (!stop->waitFor(settings.pageRetry)) {
        if (!startPage()) return;
      }
    });
  }

  const Config c = config();
  if (c.linked()) {
    logf("linked to {}", c.ClinicName.empty() ? "a clinic" : c.ClinicName);
  } else {
    int p;
    {
      std::lock_guard lk(pageMu);
      p = port;
    }
    logf("not linked: open http://127.0.0.1:{} on this computer, or run `velnor-server link`", p);
  }

  syncConnector();

  goBG([this] { watchConfig(); });
  goBG([this] { backupSchedule(); });
  goBG([this] { statsLog(); });
  return {};
}

void App::shutdown() {
  logf("stopping");
  stop->fire();
  {
    std::lock_guard lk(connMu);
    stopped = true;
  }
  syncConnector();
  stopPage(std::chrono::seconds(3));
  flow->cancel();  // no page asks any more: a sign-in under way is signed out while tasks still run
  bg.wait();
  logf("stopped");
  closeLog();
}

void App::closeLog() {
  // The file is closed either way; the console (in the foreground) still hears why it failed.
  if (auto err = logFile->Close()) logf("the log file couldn't be closed: {}", err.text());
}

void App::goBG(std::function<void()> task) {
  bg.add();
  std::thread([this, task = std::move(task)] {
    task();
    bg.done();
  }).detach();
}

void App::goShort(std::function<void()> task) {
  bg.add();
  shortTasks_->run([this, task = std::move(task)] {
    task();
    bg.done();
  });
}

void App::goBackup(std::function<void()> task) {
  bg.add();
  backupTasks_->run([this, task = std::move(task)] {
    task();
    bg.done();
  });
}

std::shared_ptr<net::IoRuntime> App::io() {
  std::lock_guard lk(ioMu_);
  if (!io_) io_ = std::make_shared<net::IoRuntime>(1);
  return io_;
}

void App::backupSchedule() {
  store::nightlyPlan plan;
  plan.hour = settings.backupHour;
  plan.check = settings.backupCheck;
  plan.linked = [this] { return config().linked(); };
  plan.log = [this](const std::string& line) { logLine(line); };
  store::nightlyBackups(*store, *stop, plan);
}

void App::setState(const std::string& s) {
  std::lock_guard lk(stMu);
  if (s == state) return;
  state = s;
  stateAt = Clock::now();
}

void App::setLastError(const std::string& s) {
  std::lock_guard lk(stMu);
  lastError = s;
}

App::LinkState App::linkState() const {
  std::lock_guard lk(stMu);
  return LinkState{state, stateAt, lastError};
}

void App::welcomed(const std::string& clinicName) {
  setState("connected");
  setLastError("");
  logf("connected to Velnor ({})", clinicName.empty() ? "clinic not named" : clinicName);
  if (!clinicName.empty() && clinicName != config().ClinicName) {
    (void)updateConfig([&](Config& c) { c.ClinicName = clinicName; });  // a failed save is logged there
  }
}

struct statusInfo App::statusInfo() const {
  struct statusInfo s;
  s.Version = std::string(kVersion);
  s.Name = computer;
  s.Platform = std::string(kPlatform);
  s.SQLite = sqliteVer;
  s.DBBytes = store->size();
  s.FreeBytes = store::freeBytes(dataDir);
  s.StartedAt = rfc3339UTC(startedAt);
  s.Backups = store->backups();
  s.BackupError = store->lastBackupError();
  return s;
}

std::string App::statusJSON() const {
  const struct statusInfo s = statusInfo();
  boost::json::array backups;
  for (const auto& b : s.Backups) {
    backups.push_back(boost::json::object{{"name", b.Name}, {"bytes", b.Bytes}, {"at", b.At}});
  }
  boost::json::object o;
  o["version"] = s.Version;
  o["name"] = s.Name;
  o["platform"] = s.Platform;
  o["sqlite"] = s.SQLite;
  o["db_bytes"] = s.DBBytes;
  o["free_bytes"] = s.FreeBytes;
  o["started_at"] = s.StartedAt;
  o["backups"] = std::move(backups);
  if (s.BackupError) {
    o["backup_error"] = *s.BackupError;
  } else {
    o["backup_error"] = nullptr;
  }
  return json::write(o);
}

std::string App::helloJSON() const {
  const std::string status = statusJSON();
  return R"({"t":"hello",)" + status.substr(1);
}

std::string randomHex(int n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string bytes(static_cast<std::size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) {
    // Without a working secure source nothing the program guards with these values is safe.
    throw std::runtime_error("the secure random source failed");
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace velnor
