#include "core/app.h"

#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/version.h"
#include "net/io.h"
#include "page/server.h"
#include "page/status.h"
#include "platform/clock.h"
#include "platform/folderlock.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "platform/limits.h"
#include "platform/owneronly.h"
#include "sqlite/sqlite.h"
#include "store/schedule.h"

namespace velnor {

namespace {

// What the server keeps directly in its data folder, and the folders whose files are all its own.
const std::vector<std::string> kOwnFiles = {
    "records.db", "records.db-wal", "records.db-shm", "records.db-journal", "config.json", "config.json.new",
    "velnor-server.log", "velnor-server.log.1", "velnor-server.log.2", "velnor-server.log.3",
    "backup-state.json", "backup-state.json.new"};
const std::vector<std::string> kOwnFolders = {"backups", "previous"};

std::string counted(int n, std::string_view one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); }

// The log lines of makeOwnerOnly: what it changed, and what it couldn't.
std::vector<std::string> privateLines(const platform::madeOwnerOnly& made) {
  std::vector<std::string> lines;
  std::string what = made.files > 0 ? counted(made.files, "file") : "";
  if (made.folders > 0) what += (what.empty() ? "" : " and ") + counted(made.folders, "folder");
  if (!what.empty()) {
    lines.push_back(fmt::format("made the data folder private: {} {} open to other users", what,
                                made.files + made.folders == 1 ? "was" : "were"));
  }
  if (made.failure) lines.push_back("the data folder couldn't be made private: " + made.failure.text());
  return lines;
}

// The data folder's lock, or the message naming the server that holds it.
Result<std::unique_ptr<platform::FolderLock>> lockDataFolder(const std::string& dataDir) {
  auto locked = platform::FolderLock::take(dataDir, kVersion);
  if (const auto* held = errorAs<platform::lockHeld>(locked.error())) {
    return errorf("Velnor Server is already running for {} (version {})", dataDir,
                  held->note.empty() ? "unknown" : held->note);
  }
  if (!locked) return wrap(locked.error(), "can't lock the data folder {}", dataDir);
  return locked;
}

}  // namespace

Result<std::unique_ptr<App>> App::newApp(const std::string& dataDir, int port, const std::string& serverFlag,
                                         Writer* console, Settings settings) {
  if (auto err = platform::makeDirs(dataDir)) return wrap(err, "can't make the data folder {}", dataDir);
  const auto madePrivate = platform::makeOwnerOnly(dataDir, kOwnFiles, kOwnFolders);  // before any file in it opens

  std::unique_ptr<App> a(new App());
  a->dataDir = dataDir;
  a->port = port;
  a->serverFlag = serverFlag;
  a->store = std::make_unique<store::Store>(dataDir, 20000, [] { return Clock::now(); });
  a->store->setCopyFolder([raw = a.get()] { return raw->config().BackupCopyFolder; });
  a->health = std::make_unique<relay::RecordsHealth>(a->store->path());
  a->store->setStop(a->stop);
  a->store->setClinic([raw = a.get()] {
    const Config c = raw->config();
    return store::clinicNote{c.recordsClinicID(), c.recordsClinicName()};
  });
  const char* dbg = std::getenv("VELNOR_SERVER_DEBUG");
  a->debug = dbg && *dbg;
  a->startedAt = Clock::now();
  a->computer = platform::hostName();
  a->sqliteVer = sqlite::Version();
  a->csrf = randomHex(24);
  a->connBound = limits::connectionsWithin(platform::openFileLimit());
  a->stateAt = a->startedAt;
  a->settings = std::move(settings);
  // The pools end before the log, in the App's destructor.
  auto report = [raw = a.get()](std::string_view line) { raw->logf("{}", line); };
  a->tasks_ = std::make_unique<TaskPool>(a->settings.taskIdle, 0, nullptr, report);
  a->shortTasks_ = std::make_unique<TaskPool>(a->settings.taskIdle, 4, nullptr, report);
  a->backupTasks_ = std::make_unique<TaskPool>(a->settings.taskIdle, 1, nullptr, report);
  a->copyTasks_ = std::make_unique<TaskPool>(a->settings.taskIdle, 1, nullptr, report);
  a->flow = std::make_unique<link::linkFlow>(a->linkEnvironment());

  auto logFile = rotatingFile::openLog(logFilePath(dataDir), platform::openAppend);
  if (!logFile) return wrap(logFile.error(), "can't open the log");
  a->logFile = std::move(logFile).value();
  a->logOut = std::make_unique<fanout>(std::vector<Writer*>{console, a->logFile.get()});
  a->log = std::make_unique<Logger>(a->logOut.get(), platform::toLocal);
  for (const auto& line : privateLines(madePrivate)) a->logf("{}", line);

  auto cfg = loadConfig(dataDir);
  std::error_code ec;
  const auto stamp = a->configStamp(ec);
  if (cfg) {
    a->cfg = std::move(cfg).value();
    a->cfgAt = stamp;
  } else {
    // Not linked in memory only: the file is kept as it is, and the watcher reads it again at
    // every poll (a file held open for a moment reads well soon), saying only what changes.
    a->logf("config.json couldn't be read ({}): starting not linked", cfg.error().text());
    a->cfgErr = cfg.error().text();
    a->cfgBadAt = stamp;
  }
  return a;
}

App::~App() {
  if (continuous) continuous->finish();
  // The page's hooks run App code on threads of the page server: end them before what they use goes.
  std::shared_ptr<page::PageServer> srv;
  {
    std::lock_guard lk(pageMu);
    srv = std::move(httpSrv);
  }
  srv.reset();
}

Error App::run(const StopSignal& cancel, const std::function<void()>& started) {
  if (auto err = start()) {
    logf("{}", err.text());
    closeLog();
    dataLock.reset();
    return err;
  }
  if (started) started();
  cancel.wait();
  shutdown();
  return {};
}

Error App::start() {
  logf("Velnor Clinic Server {} ({}, SQLite {}) starting; data folder {}", kVersion, kPlatform, sqliteVer, dataDir);

  // The lock finds a server of this folder on any port and under any spelling of the folder; the
  // page also finds one that takes no lock.
  auto locked = lockDataFolder(dataDir);
  if (!locked) return locked.error();
  dataLock = std::move(locked).value();
  if (auto other = page::fetchStatus(*io(), port); other && platform::samePath(other->DataDir, dataDir)) {
    return errorf("Velnor Server is already running for {} (version {})", dataDir, escapeControls(other->Version));
  }

  // What a restore, a backup or a config save cut short by a crash left goes now that no other
  // server or restore can be writing it.
  store->removeLeftovers();
  platform::removeUnfinished(configPath(dataDir));

  // A link cut short by a crash may have left the last clinic's records under a pending name. They
  // are settled before records.db is made, which would otherwise take their place.
  auto settled = link::settleMove(*store, config());
  if (!settled) return wrap(settled.error(), "the last clinic's records couldn't be moved aside");
  for (const auto& moved : *settled) logf("records.db held another clinic's records: moved to {}", moved);

  if (auto err = store->create()) return wrap(err, "can't open {}", store->path());
  {
    store::copySettings cs = settings.copy;
    cs.checkHour = settings.backupHour;
    continuous = std::make_unique<store::ContinuousCopy>(
        *store, cs, [this] { return config().BackupCopyFolder; },
        [this] {
          const Config c = config();
          return c.recordsClinicID();
        },
        [this](const std::string& line) { logLine(line); });
    // Without it the records are still served; nothing folds the log until the next start.
    if (auto err = continuous->start()) logf("the continuous copy couldn't start: {}", err.text());
  }
  // A records.db that can be read but not written (a read-only file, say) would let the server
  // start and connect, and every write of the clinic's fail: it is said now, and tried again.
  checkRecords();
  goBG([this] {
    while (!stop->waitFor(settings.recordsRecheck)) {
      if (health->current()) checkRecords();
    }
  });

  const Error pageErr = startPage();
  if (pageErr) {
    logf("the local page couldn't start ({}); trying again every 30 s", pageErr.text());
    goBG([this] {
      while (!stop->waitFor(settings.pageRetry)) {
        if (!startPage()) return;
      }
    });
  }

  const Config c = config();
  if (c.linked()) {
    logf("linked to {}", c.ClinicName.empty() ? "a clinic" : escapeControls(c.ClinicName));
  } else if (pageErr) {
    // Its address would name a port that isn't this server's page.
    logf("not linked: run `velnor-server link` on this computer (the local page isn't available: {})", pageErr.text());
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
  // The web application's connections are closed: what they committed goes to the copy, and only
  // then is the log folded.
  if (continuous) continuous->finish();
  stopPage(std::chrono::seconds(3));
  // Once, with the page down, so no sign-in can be held after it: a step held now is signed out
  // (through a client of the flow's own, which the stop doesn't cut short), within a short limit.
  // One that was under way was cut short by the stop and holds nothing.
  flow->close(std::chrono::seconds(3));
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
  try {
    std::thread([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        // Said before it is counted out, while the App surely lives.
        logf("a background task failed: {}", exceptionText(std::current_exception()));
      }
      task = nullptr;  // see runCounted
      bg.done();
    }).detach();
  } catch (const std::exception& e) {
    bg.done();  // never started: nothing to wait for
    logf("a background task couldn't start: {}", e.what());
  }
}

void App::runCounted(std::function<void()>& task) {
  struct CountedOut {
    App& app;
    std::function<void()>& task;
    ~CountedOut() {
      // What the task holds (a session, and with it a connection) goes before it is counted
      // out: once the count is zero the App may be taken down, its network runtime first.
      task = nullptr;
      app.bg.done();
    }
  } out{*this, task};
  task();
}

void App::goShort(std::function<void()> task) {
  bg.add();
  if (Error err = shortTasks_->run([this, task = std::move(task)]() mutable { runCounted(task); })) {
    bg.done();
    logf("a short task couldn't start: {}", err.text());
  }
}

void App::goBackup(std::function<void()> task) {
  bg.add();
  if (Error err = backupTasks_->run([this, task = std::move(task)]() mutable {
        // A backup whose turn comes once the server is stopping would make a copy no one can be
        // told of (its connection is gone) and hold the stop up for as long as it takes.
        if (stop->fired()) {
          logf("a backup Velnor asked for was dropped: the server is stopping");
          task = [] {};
        }
        runCounted(task);
      })) {
    bg.done();
    logf("a backup couldn't start: {}", err.text());
  }
}

void App::goCopy(std::function<void()> task) {
  bg.add();
  if (Error err = copyTasks_->run([this, task = std::move(task)]() mutable { runCounted(task); })) {
    bg.done();
    logf("a backup's copy couldn't start: {}", err.text());
  }
}

std::shared_ptr<net::IoRuntime> App::io() {
  std::lock_guard lk(ioMu_);
  if (!io_) io_ = std::make_shared<net::IoRuntime>(1, [this](std::string_view line) { logf("{}", line); });
  return io_;
}

std::shared_ptr<net::IoRuntime> App::pageIo() {
  std::lock_guard lk(ioMu_);
  if (!pageIo_) pageIo_ = std::make_shared<net::IoRuntime>(1, [this](std::string_view line) { logf("{}", line); });
  return pageIo_;
}

void App::checkRecords() {
  auto c = store->open();
  Error err = c ? Error() : c.error();
  // Never waiting for the clinic's own writer: a busy database says nothing of the file.
  if (!err) err = c.value()->Exec("PRAGMA busy_timeout = 0");
  if (!err) err = c.value()->Exec("BEGIN IMMEDIATE");
  if (!err) {
    // In WAL mode a read-only file still lets a write transaction begin: only writing a page
    // tells. The header's user version, written back as it is and rolled back, changes nothing.
    std::int64_t version = 0;
    auto st = c.value()->Prepare("PRAGMA user_version");
    if (!st) {
      err = st.error();
    } else if (auto row = st->Step(); !row) {
      err = row.error();
    } else if (*row) {
      version = st->Int64(0);
    }
    if (st) *st = sqlite::Stmt();
    if (!err) err = c.value()->Exec(fmt::format("PRAGMA user_version = {}", version));
    (void)c.value()->Exec("ROLLBACK");
  }
  if (c) (void)c.value()->Close();
  // A transaction begun for writing proves a file that can be written, not a disk with room.
  const auto now = health->current();
  if (auto line = health->note(err, !err && (!now || now->code == 8))) logf("{}", *line);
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
  if (s == "offline") attemptEndedAt = Clock::now();
  if (s == state) return;
  // "Not connected since" is when the connection was lost, or when the trying began: an attempt
  // that starts and fails again doesn't move it.
  if (s == "connected" || state == "connected") stateAt = Clock::now();
  state = s;
}

void App::startTrying() {
  std::lock_guard lk(stMu);
  state = "connecting";
  stateAt = Clock::now();
}

void App::setLastError(const std::string& s, const std::string& cause) {
  std::lock_guard lk(stMu);
  lastError = s;
  lastCause = cause;
}

App::LinkState App::linkState() const {
  std::lock_guard lk(stMu);
  return LinkState{state, stateAt, lastError, lastCause, attemptEndedAt};
}

void App::welcomed(const std::string& sent) {
  setState("connected");
  setLastError("", "");
  const std::string clinicName(firstChars(sent, kClinicNameChars));
  logf("connected to Velnor ({})", clinicName.empty() ? "clinic not named" : escapeControls(clinicName));
  if (!clinicName.empty() && clinicName != config().ClinicName) {
    // Said once: a name that was cut is saved cut, and the next welcome finds it saved.
    if (clinicName.size() < sent.size()) logf("the clinic's name was cut to {} characters", kClinicNameChars);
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
