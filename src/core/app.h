// The one application object of a server process: the command-line values, the fixed settings,
// the configuration and its lock, the logger, the connection state, the request counters, and the
// page server, connector and sign-in flow. The subsystems include this header; an App method that
// belongs to a subsystem is defined in that subsystem's folder (syncConnector in relay/,
// backupSchedule in store/, startPage in page/).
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

#include "core/config.h"
#include "core/error.h"
#include "core/logfile.h"
#include "core/stop.h"
#include "core/tasks.h"
#include "core/text.h"
#include "core/version.h"
#include "link/flow.h"
#include "store/store.h"

namespace velnor {

namespace relay {
class connector;
class session;
}  // namespace relay
namespace net {
class IoRuntime;
}

using namespace std::chrono_literals;

// The durations and hour the server runs by. newApp fixes them; tests pass shorter ones.
struct Settings {
  std::chrono::nanoseconds idleAfter = 15min;  // idle close of logical connections
  std::chrono::nanoseconds idleCheck = 1min;   // period of the idle check
  std::chrono::nanoseconds backoffMin = 1s;    // first reconnect delay
  std::chrono::nanoseconds backoffMax = 60s;   // largest reconnect delay
  std::chrono::nanoseconds stableAfter = 60s;  // a connection this long resets the delay
  std::chrono::nanoseconds takeoverWait = 60s; // delay after another computer took the link over
  std::chrono::nanoseconds pingEvery = 20s;    // ping period
  std::chrono::nanoseconds pingTimeout = 60s;  // limit for a ping's answer
  std::chrono::nanoseconds configPoll = 2s;    // poll period of config.json
  int backupHour = 2;                          // local hour of the nightly backup
  std::chrono::nanoseconds backupCheck = 30s;  // period of the nightly backup check
  std::chrono::nanoseconds statsEvery = 1h;    // period of the statistics line
  std::chrono::nanoseconds pageRetry = 30s;    // retry period of a page that couldn't start
  std::chrono::nanoseconds dialTimeout = 30s;  // WebSocket dial and handshake
  std::chrono::nanoseconds sendTimeout = 300s; // one written message
  std::chrono::nanoseconds repeatLogAfter = 600s;  // a "not connected" reason is logged again after this
  std::chrono::nanoseconds flowExpiry = 600s;      // a waiting sign-in step of the page is forgotten after this
  std::chrono::nanoseconds apiTimeout = 30s;       // one request to the web application's HTTP interface
  std::string server = std::string(kDefaultServer);  // the default web application address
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

class App {
 public:
  // Makes the data folder (0700), the store, the log file and the logger, and loads config.json.
  // `console` receives every log line too (standard output in the foreground); none as a service.
  static Result<std::unique_ptr<App>> newApp(const std::string& dataDir, int port, const std::string& serverFlag,
                                             Writer* console, Settings settings = Settings());
  ~App();

  // start; on success wait for `cancel`, then shutdown.
  Error run(const StopSignal& cancel);
  Error start();
  void shutdown();

  // Runs `task` on a new thread counted in `bg`.
  void goBG(std::function<void()> task);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    log->line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (debug) log->line(fmt::format(f, std::forward<Args>(args)...));
  }

  // Connection state.
  void setState(const std::string& s);
  void setLastError(const std::string& s);
  struct LinkState {
    std::string state;
    Clock::time_point since;
    std::string lastError;
  };
  LinkState linkState() const;
  void welcomed(const std::string& clinicName);

  struct statusInfo statusInfo() const;
  std::string statusJSON() const;
  std::string helloJSON() const;

  // Configuration (core/configwatch.cpp).
  Config config() const;
  Error updateConfig(const std::function<void(Config&)>& change);
  void watchConfig();

  // Request statistics (core/stats.cpp).
  void noteRequest(const std::string& op, std::chrono::nanoseconds took, const std::string& errClass);
  void statsLog();
  void logStats();  // one round of statsLog: take the counters and log them

  // Connector (relay/connector.cpp).
  void syncConnector();
  void unlinkedByApp(relay::session& s, bool wipe);
  void forgetLink(bool wipe);

  // Nightly backups (store/schedule.cpp).
  void backupSchedule();

  // Linking (core/linking.cpp): the page's sign-in steps, and linking with a created link.
  link::flowAnswer flowLogin(std::string_view email, std::string_view password);
  link::flowAnswer flowCode(std::string_view code);
  link::flowAnswer flowReplace();
  void flowCancel();
  Error linkWith(const std::string& server, const std::string& linkToken, const std::string& connect,
                 const boost::json::value& clinicID, const std::string& clinicName);
  // What the link code needs of this server.
  link::linkEnv linkEnvironment();

  // The local page (page/server.cpp).
  Error startPage();
  void stopPage(std::chrono::nanoseconds limit);

  // Fields, in the order of the design; see the lock notes above.
  std::string dataDir;
  int port = 0;  // replaced by the bound port under pageMu
  std::string serverFlag;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<rotatingFile> logFile;
  std::unique_ptr<Writer> logOut;  // the fanout of console and logFile
  std::unique_ptr<Logger> log;
  bool debug = false;
  Clock::time_point startedAt;
  std::string computer;
  std::string sqliteVer;
  std::string csrf;

  mutable std::mutex cfgMu;
  Config cfg;
  std::optional<std::filesystem::file_time_type> cfgAt;  // none: never seen

  mutable std::mutex stMu;
  std::string state = "offline";
  Clock::time_point stateAt;
  std::string lastError;

  std::mutex connMu;
  std::shared_ptr<relay::connector> conn;
  bool stopped = false;

  mutable std::mutex pageMu;

  WaitGroup bg;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

  std::mutex statsMu;
  std::map<std::string, std::int64_t> stats;

  Settings settings;

  // The page's sign-in flow. Declared last so it goes first: its expiry tasks use the fields above.
  std::unique_ptr<link::linkFlow> flow;

  // The network threads, made on first use by the code that does network I/O.
  std::shared_ptr<net::IoRuntime> io();
  // The threads that run the logical connections' work.
  TaskPool& tasks() { return *tasks_; }

 private:
  App() = default;
  std::unique_ptr<TaskPool> tasks_ = std::make_unique<TaskPool>();
  std::mutex ioMu_;
  std::shared_ptr<net::IoRuntime> io_;
};

// n random bytes as 2n lowercase hexadecimal digits, from the secure random source.
std::string randomHex(int n);

}  // namespace velnor
