// The one application object of a server process: the command-line values, the fixed settings,
// the configuration and its lock, the logger, the connection state, the request counters, and the
// page server, connector and sign-in flow. Only core and cli include this header: the subsystems
// get what they need as arguments or through an interface the App implements (relay::Host, the
// page's hooks), and the App's methods are all defined in core.
//
// Lock order, outermost first: the sign-in flow's lock, connMu, cfgMu, the store's locks. stMu,
// statsMu and pageMu are leaves; the logger's lock is innermost. Fields written only by newApp are
// read without a lock.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/error.h"
#include "base/logfile.h"
#include "base/stop.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/version.h"
#include "link/flow.h"
#include "relay/health.h"
#include "relay/host.h"
#include "store/store.h"
#include "store/walcopy.h"

namespace velnor {

namespace relay {
class connector;
class session;
}  // namespace relay
namespace net {
class IoRuntime;
}
namespace page {
class PageServer;
struct pageStatus;
}  // namespace page
namespace platform {
class FolderLock;
}

using namespace std::chrono_literals;

// The durations and hour the server runs by. newApp fixes them; tests pass shorter ones. The
// relay's durations (idle close, back-off, pings, dial and send limits) come from relay::Timing.
struct Settings : relay::Timing {
  std::chrono::nanoseconds configPoll = 2s;    // poll period of config.json
  int backupHour = 2;                          // local hour of the nightly backup
  std::chrono::nanoseconds backupCheck = 30s;  // period of the nightly backup check
  std::chrono::nanoseconds statsEvery = 1h;    // period of the statistics line
  std::chrono::nanoseconds pageRetry = 30s;    // retry period of a page that couldn't start
  std::chrono::nanoseconds pageHeaderRead = 10s;  // limit for reading a page request's header
  std::chrono::nanoseconds flowExpiry = 600s;      // a waiting sign-in step of the page is forgotten after this
  std::chrono::nanoseconds apiTimeout = 30s;       // one request to the web application's HTTP interface
  std::chrono::nanoseconds taskIdle = 10s;         // a task pool's thread ends after this long without work
  std::chrono::nanoseconds recordsRecheck = 30s;   // while records.db is unwell, how often it is tried again
  std::string server = std::string(kDefaultServer);  // the default web application address
  store::copySettings copy;  // the continuous copy's periods and bounds (its check hour is backupHour)
};

// The server's status as the web application receives it.
struct statusInfo {
  std::string Version;      // "version"
  std::string Name;         // "name"
  std::string Platform;     // "platform"
  std::string SQLite;       // "sqlite"
  std::int64_t DBBytes = 0;     // "db_bytes"
  std::int64_t FreeBytes = 0;   // "free_bytes"
  std::string StartedAt;    // "started_at"
  std::vector<store::backupInfo> Backups;  // "backups", [] when none
  std::optional<std::string> BackupError;  // "backup_error", null when none
};

class App : public relay::Host {
 public:
  // Makes the data folder (0700), the store, the log file and the logger, and loads config.json.
  // `console` receives every log line too (standard output in the foreground); none as a service.
  static Result<std::unique_ptr<App>> newApp(const std::string& dataDir, int port, const std::string& serverFlag,
                                             Writer* console, Settings settings = Settings());
  ~App() override;

  // start; on success call `started` (when given), wait for `cancel`, then shutdown.
  Error run(const StopSignal& cancel, const std::function<void()>& started = {});
  Error start();
  // Ends within kStopBound whatever the server is doing: the stop cuts every wait short, the
  // backup under way and the statements running are interrupted, backups the web application
  // asked for that haven't begun are dropped (their connection is gone), and what is left waits
  // on fixed limits: the connection's close handshake (5 s), the page's requests (3 s) and the
  // sign-out of a sign-in held at a step (3 s).
  void shutdown();
  static constexpr std::chrono::seconds kStopBound{15};

  // Runs `task` on a new thread counted in `bg`.
  void goBG(std::function<void()> task) override;
  void goShort(std::function<void()> task) override;
  void goBackup(std::function<void()> task) override;
  void goCopy(std::function<void()> task) override;
  // (Each of the four counts its task in `bg` and counts it out however it ends: a task that
  // throws is reported, by its pool or, for goBG, in the log, and never holds up the stop.)

  // logf and debugf come from relay::Host and write through the logger.
  void logLine(const std::string& line) override { log->line(line); }
  bool debugging() const override { return debug; }
  const relay::Timing& timing() const override { return settings; }
  store::Store& records() override { return *store; }
  relay::RecordsHealth* recordsHealth() override { return health.get(); }
  // Whether records.db can be written (a write transaction begun and rolled back on a connection
  // of the server's own), told to `health`: at start, and again while it is unwell.
  void checkRecords();

  // Connection state.
  void setState(const std::string& s) override;
  void startTrying() override;
  void setLastError(const std::string& s, const std::string& cause) override;
  struct LinkState {
    std::string state;
    Clock::time_point since;
    std::string lastError;
    std::string cause;  // the last problem's relay::cause
    std::optional<Clock::time_point> attemptEnded;  // when the last attempt ended, if one has
  };
  LinkState linkState() const;
  void welcomed(const std::string& clinicName) override;

  struct statusInfo statusInfo() const;
  std::string statusJSON() const override;
  std::string helloJSON() const override;

  // Configuration (core/configwatch.cpp).
  Config config() const;
  std::string configProblem() const;  // cfgErr
  Error updateConfig(const std::function<void(Config&)>& change);
  // link::linkEnv::setAsideConfig.
  Error setAsideConfig();
  void watchConfig();
  // One look of the watcher: takes over what another process changed in config.json, unless this
  // process saved it after the look began (`afterRead`, for tests, runs between the read and the
  // taking over).
  void pollConfig(const std::function<void()>& afterRead = nullptr);
  std::string linkToken() const override { return config().LinkToken; }

  // Request statistics (core/stats.cpp).
  void noteRequest(const std::string& op, std::chrono::nanoseconds took, const std::string& errClass) override;
  void statsLog();
  void logStats();  // one round of statsLog: take the counters and log them

  // Connector (core/connect.cpp).
  void syncConnector();
  void unlinkedByApp(relay::session& s, bool wipe) override;
  void forgetLink(bool wipe, const std::string& by) override;

  // Nightly backups (store::nightlyBackups), until the stop signal.
  void backupSchedule();

  // Linking (core/linking.cpp): the page's sign-in steps, and linking with a created link.
  link::flowAnswer flowLogin(std::string_view email, std::string_view password, bool relink = false);
  link::flowAnswer flowCode(std::string_view code);
  link::flowAnswer flowReplace();
  void flowCancel();
  Error linkWith(const std::string& server, const std::string& linkToken, const std::string& connect,
                 const boost::json::value& clinicID, const std::string& clinicName);
  // What the link code needs of this server.
  link::linkEnv linkEnvironment();

  // The local page (core/page.cpp): listens on 127.0.0.1:port and logs "page at ..."; stopPage
  // shuts it down gracefully within `limit`.
  Error startPage();
  void stopPage(std::chrono::nanoseconds limit);
  page::pageStatus pageStatus() const;

  // The data folder's lock, from start to the App's end: first here, so it goes last.
  std::unique_ptr<platform::FolderLock> dataLock;
  // Fields, in the order of the design; see the lock notes above.
  std::string dataDir;
  int port = 0;  // replaced by the bound port under pageMu
  std::string serverFlag;
  std::unique_ptr<store::Store> store;
  // The continuous copy of every commit into the copy folder, from start to shutdown; it also
  // owns records.db's checkpoints.
  std::unique_ptr<store::ContinuousCopy> continuous;
  std::unique_ptr<relay::RecordsHealth> health;  // of store's records.db
  std::unique_ptr<rotatingFile> logFile;
  std::unique_ptr<Writer> logOut;  // the fanout of console and logFile
  std::unique_ptr<Logger> log;
  bool debug = false;
  Clock::time_point startedAt;
  std::string computer;
  std::string sqliteVer;
  std::string csrf;
  std::size_t connBound = 0;  // see connectionBound

  // What tells one version of config.json from the next: its time and its size. A file time may
  // count coarse ticks, so a file read half-written and finished within the same tick keeps its
  // time; its size has changed.
  struct fileStamp {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const fileStamp&) const = default;
  };
  // config.json's stamp now; none, with `ec` set, when it can't be looked at.
  std::optional<fileStamp> configStamp(std::error_code& ec) const;

  mutable std::mutex cfgMu;
  Config cfg;
  std::optional<fileStamp> cfgAt;  // the version in memory; none: never seen
  std::uint64_t cfgSaves = 0;      // the saves updateConfig made
  // Why config.json can't be read, as last found; empty when it could. While it is set the file
  // is never written over (it is someone's half-finished edit, or a link this server can't see),
  // and the page and status say so; only a sign-in's link sets it aside (setAsideConfig). cfgBadAt:
  // the file's stamp when that was found.
  std::string cfgErr;
  std::optional<fileStamp> cfgBadAt;
  // The stamp of a file the last poll couldn't open or read, not yet said (see pollConfig).
  std::optional<fileStamp> cfgHeldAt;

  mutable std::mutex stMu;  // guards state, stateAt, lastError, lastCause, attemptEndedAt
  std::string state = "offline";
  Clock::time_point stateAt;  // when the connection was lost or the trying began; see setState
  std::string lastError;
  std::string lastCause;  // lastError's relay::cause, kept with it
  std::optional<Clock::time_point> attemptEndedAt;  // every "offline" the connector sets ends an attempt

  std::mutex connMu;
  std::shared_ptr<relay::connector> conn;
  bool stopped = false;

  mutable std::mutex pageMu;
  std::shared_ptr<page::PageServer> httpSrv;  // none until the page has started

  WaitGroup bg;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

  std::mutex statsMu;
  std::map<std::string, std::int64_t> stats;

  Settings settings;

  // The page's sign-in flow. Declared last so it goes first: its expiry tasks use the fields above.
  std::unique_ptr<link::linkFlow> flow;

  // The network threads, made on first use by the code that does network I/O.
  std::shared_ptr<net::IoRuntime> io() override;
  // The local page's own network thread, made on first use: a flood of page requests never
  // takes the relay's thread.
  std::shared_ptr<net::IoRuntime> pageIo();
  // The threads that run the logical connections' work.
  TaskPool& tasks() override { return *tasks_; }
  // The logical connections a session may hold, from the descriptors this process may have.
  std::size_t connectionBound() const override { return connBound; }
  // The threads of all the App's task pools, for tests of their idle ends.
  int poolThreads() {
    return tasks_->threads() + shortTasks_->threads() + backupTasks_->threads() + copyTasks_->threads();
  }

 private:
  // Runs a pool's `task`, counted in bg, and counts it out (dropping what it holds first) however
  // it ends; a throw goes on to the pool, which reports it (the pools end before the log).
  void runCounted(std::function<void()>& task);
  App() = default;
  void closeLog();

  // The network runtimes come before the pools, so they go after them: a pool's task may still
  // hold a connection's strand (a connector step that has just handed back its result) when the
  // App goes, and a strand must not outlive its runtime.
  std::mutex ioMu_;  // guards both below
  std::shared_ptr<net::IoRuntime> io_;
  std::shared_ptr<net::IoRuntime> pageIo_;
  // Made by newApp, with the settings' idle time.
  std::unique_ptr<TaskPool> tasks_;
  std::unique_ptr<TaskPool> shortTasks_;   // four threads at most
  std::unique_ptr<TaskPool> backupTasks_;  // one at a time
  std::unique_ptr<TaskPool> copyTasks_;    // one at a time
};

// n random bytes as 2n lowercase hexadecimal digits, from the secure random source.
std::string randomHex(int n);

}  // namespace velnor
