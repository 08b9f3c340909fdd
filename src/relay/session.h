// One session per WebSocket connection to the web application. handle() reads each message on the
// connector's reading task: a welcome goes to the Host, status/backup/unlink run at once in tasks of
// their own, and every database operation joins the queue of the logical connection it names.
// Each logical connection (dbconn) has its own restricted SQLite connection, opened on its first
// statement, and at most one worker that runs its queue in arrival order; logical connections run in
// parallel. Idle ones are closed by the janitor; close() interrupts running statements, drops
// queued requests and rolls everything back, without waiting (the connector waits on `wg`).
//
// Locks: `mu` guards conns, closed and every dbconn's fields; it may be held while a SQLite
// connection's own lock is taken (Interrupt), never the other way round.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "relay/host.h"
#include "relay/proto.h"
#include "sqlite/sqlite.h"

namespace velnor::relay {

class session : public std::enable_shared_from_this<session> {
 public:
  using SendFn = std::function<Error(std::string)>;  // takes the message to avoid a copy
  using CloseFn = std::function<void(int code, const std::string& reason)>;

  // Starts the janitor (counted in `wg`). `send` writes one whole text message; any thread.
  static std::shared_ptr<session> newSession(Host& app, SendFn send, WaitGroup& wg);

  void handle(std::string_view message);
  void reply(std::string answer);
  void close();

  CloseFn closeWS;  // set by the connector right after newSession

 private:
  struct dbconn {
    std::string name;
    std::unique_ptr<sqlite::Conn> db;
    std::deque<request> queue;
    bool running = false;
    std::chrono::steady_clock::time_point used;
  };

  session(Host& app, SendFn send, WaitGroup& wg);
  void enqueue(request r);
  void work(const std::shared_ptr<dbconn>& d);
  std::string run(dbconn& d, const request& r);
  // Sets the dbconn's connection under `mu`, giving back the one it held.
  std::unique_ptr<sqlite::Conn> setDB(dbconn& d, std::unique_ptr<sqlite::Conn> c);
  void janitor(std::chrono::nanoseconds interval);
  void closeIdle();
  void backupTask(const std::string& id);

  Host& app;
  SendFn send;
  WaitGroup& wg;
  std::chrono::nanoseconds idle;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<dbconn>> conns;
  bool closed = false;
  StopSignal stop;
};

// Rolls back an open transaction, then closes; errors of both are ignored.
void closeConn(std::unique_ptr<sqlite::Conn> c);

}  // namespace velnor::relay
