// What the relay needs from the program around it, as one interface: the log, the durations it
// runs by, the network threads, the store, the task pool, and the few state changes a connection
// reports. The App implements it; the connector and the sessions hold a Host& and never see the
// App, so the relay builds and tests below core.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/limits.h"
#include "base/tasks.h"
#include "net/cause.h"

namespace velnor::net {
class IoRuntime;
}
namespace velnor::store {
class Store;
}

namespace velnor::relay {

class session;
class RecordsHealth;

using namespace std::chrono_literals;

// Why the connection isn't up, as a short code beside the problem's text (net/cause.h): the page
// and the status command turn it into a sentence of what to do.
namespace cause = net::cause;

// The durations the relay runs by; the server's settings carry them, tests pass shorter ones.
struct Timing {
  std::chrono::nanoseconds idleAfter = 15min;  // idle close of logical connections
  std::chrono::nanoseconds idleCheck = 1min;   // period of the idle check
  std::chrono::nanoseconds backoffMin = 1s;    // first reconnect delay
  std::chrono::nanoseconds backoffMax = 60s;   // largest reconnect delay
  std::chrono::nanoseconds stableAfter = 60s;  // a connection this long resets the delay
  std::chrono::nanoseconds takeoverWait = 60s; // delay after another computer took the link over
  std::chrono::nanoseconds pingEvery = 20s;    // ping period
  std::chrono::nanoseconds pingTimeout = 60s;  // limit for a ping's answer
  std::chrono::nanoseconds dialTimeout = 30s;  // WebSocket dial and handshake
  std::chrono::nanoseconds sendTimeout = 300s; // one written message
  std::chrono::nanoseconds repeatLogAfter = 600s;  // a "not connected" reason is logged again after this
  std::chrono::nanoseconds droppedLogEvery = 1s;   // at most one line per this for messages dropped unread
  // Each reconnect wait is drawn at random, in whole milliseconds, between half the doubling rule's
  // value and the whole, so that clinics dropped together by one restart of the web application
  // don't all come back at the same instant. Off: the rule's own value.
  bool spreadRedials = true;
  // The largest message read from the web application; a longer one ends the connection with 1009.
  std::size_t readLimit = limits::kMaxMessage;
};

class Host {
 public:
  virtual ~Host() = default;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (debugging()) logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  virtual void logLine(const std::string& line) = 0;
  virtual bool debugging() const = 0;

  virtual const Timing& timing() const = 0;
  // The network threads, made on first use.
  virtual std::shared_ptr<net::IoRuntime> io() = 0;
  virtual store::Store& records() = 0;
  // The threads that run the logical connections' work.
  virtual TaskPool& tasks() = 0;
  // How many logical connections one session may hold open (at most limits::kMaxConnections).
  virtual std::size_t connectionBound() const { return limits::kMaxConnections; }
  // Runs `task` on a thread the program waits for before it ends.
  virtual void goBG(std::function<void()> task) = 0;
  // Runs a short task that may block (the web application's status and unlink requests) on a
  // small bounded pool the program waits for before it ends; beyond its threads, tasks wait
  // their turn.
  virtual void goShort(std::function<void()> task) = 0;
  // Runs a backup the web application asked for on a lane of its own, one at a time in arrival
  // order (they take the store's lock in turn anyway), so that backups waiting never hold up a
  // status; the program waits for it before it ends.
  virtual void goBackup(std::function<void()> task) = 0;
  // Runs the copy of a backup into the copy folder on a lane of its own, one at a time, so that a
  // share that hangs holds back no backup and no status; the program waits for it before it ends
  // (the copy's wait ends at the stop).
  virtual void goCopy(std::function<void()> task) = 0;

  // The hello the connector sends first, and the status a "status" request answers (JSON objects).
  virtual std::string helloJSON() const = 0;
  virtual std::string statusJSON() const = 0;
  // The connection's state as the page shows it: "connecting", "connected", "offline". The time
  // the page counts from moves only when the state enters or leaves "connected" and when a
  // connector starts trying: retries between "connecting" and "offline" leave it where it was.
  virtual void setState(const std::string& s) = 0;
  // A new connector begins: the state is "connecting" from now.
  virtual void startTrying() = 0;
  // The last problem's text (empty when there is none) and its cause code (relay::cause).
  virtual void setLastError(const std::string& s, const std::string& cause) = 0;
  // The web application welcomed this server; `clinicName` may be empty.
  virtual void welcomed(const std::string& clinicName) = 0;
  // Where requests on records.db report whether the file itself is unwell; none: nowhere.
  virtual RecordsHealth* recordsHealth() { return nullptr; }
  // One request's outcome for the statistics; `errClass` is empty on success.
  virtual void noteRequest(const std::string& op, std::chrono::nanoseconds took, const std::string& errClass) = 0;

  // The link token config.json holds now (empty when not linked).
  virtual std::string linkToken() const = 0;
  // The link ends: config.json forgets it, noting when and by whom (config's unlinkedBy) and that
  // the records were kept; `wipe` forgets the clinic's database too.
  virtual void forgetLink(bool wipe, const std::string& by) = 0;
  // The web application unlinked this server over session `s`, which has answered already.
  virtual void unlinkedByApp(session& s, bool wipe) = 0;
};

}  // namespace velnor::relay
