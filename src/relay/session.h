// One session per WebSocket connection to the web application. handle() reads each message on the
// connection's strand and never touches SQLite there: a status and an unlink go to the Host's
// small pool of short tasks, a backup to its backup lane, and every database operation joins the
// queue of the logical connection it names (a close, commit or rollback for a name that has none
// is answered at once). Each logical connection (dbconn) has its own restricted SQLite connection,
// opened on its first statement, and at most one worker on the Host's task pool, started when its
// queue goes from empty to non-empty (at readerWaits(): one wake serves all the messages read
// together), that runs the
// queue in arrival order until it is empty; `send` only queues the answer for writing, so the next
// statement starts while the last answer goes out. Logical connections run in parallel. The
// requests waiting in all queues together are bounded: past `kBacklogBound` bytes holdReading()
// answers true, and `resumeReading` is called once workers have taken them back down to it, so a
// peer can't queue without end behind a slow statement. A request whose run or answer throws is
// logged ("a request failed: ...") and, unless its answer was already on its way, answered
// "internal error: ..."; its worker goes on with the queue.
// Memory (base/limits.h): each request runs in a MemoryScope on appMemory() with its own bound (a
// large one waits up to kRoomWait for room, cut short when the session closes), and its exec
// answer stays booked there until written; a worker whose queue empties trims its connection's
// page cache to kIdleCache. A session holds at most the Host's connectionBound() logical
// connections, counted in the order of the requests (a close frees its place as it comes): an
// exec or many on a name that isn't open past that is answered "busy" at once and creates nothing.
// tick(), called every idleCheck by the connection's timer, starts one idle check on the task pool
// (counted in `wg`), which closes the logical connections unused for idleAfter. close() interrupts
// running statements, rolls back and closes the idle connections, and leaves the running workers to
// drop their queued requests unanswered and close their own; it doesn't wait for them (the
// connector waits on `wg`).
//
// Locks: `mu` guards conns, `deferred` (and the changes of `hasDeferred`), `checking`, the setting
// of `closed` and every change of a dbconn's `db`; a dbconn's own `qmu` guards its queue, its
// spares, `running` and `used`, so the reader and that connection's worker meet on it alone. `mu`
// is taken before a `qmu`, never after, and may be held while a SQLite connection's own lock is
// taken (Interrupt), never the other way round.
// `welcomeMu` is taken before `mu`: the welcome's task holds it while the link's state changes,
// and close holds it while it sets `closed`, so a welcome taken after its connection ended
// changes nothing (the connector has said by then how the connection ended).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "base/limits.h"
#include "base/stop.h"
#include "relay/host.h"
#include "relay/proto.h"
#include "sqlite/sqlite.h"

namespace velnor::relay {

// The web application's memory ledger (limits::kAppMemory): what the engine holds for its
// connections, and its exec answers until written.
Budget& appMemory();

class session : public std::enable_shared_from_this<session> {
 public:
  // Queues one whole message, and the booking of its bytes until written; never waits.
  using SendFn = std::function<Error(std::string, Budget::Hold)>;
  using CloseFn = std::function<void(int code, const std::string& reason)>;

  // `send` queues one whole text message for writing; any thread. `closeWS` closes the WebSocket
  // connection (the unlink); `resumeReading` is called when holdReading turns false. Either may
  // be empty.
  static std::shared_ptr<session> newSession(Host& app, SendFn send, WaitGroup& wg, CloseFn closeWS = nullptr,
                                             std::function<void()> resumeReading = nullptr);

  // Takes one message; a worker it needs starts at the next readerWaits().
  void handle(std::string_view message);
  // The reader is about to wait (for bytes, or because it is held): the workers the messages
  // since the last call need start now. On the reader's strand, like handle().
  void readerWaits();
  void reply(std::string answer, Budget::Hold room = {});
  // The janitor's beat: starts one idle check (counted in `wg`) unless one is running.
  void tick();
  void close();
  // Whether the requests waiting to run have passed the bound; any thread.
  bool holdReading() const { return backlog.load(std::memory_order_relaxed) > kBacklogBound; }

  static constexpr std::size_t kBacklogBound = limits::kBacklogBound;
  // How long a worker whose queue has just emptied watches for the next request before it ends:
  // a request that comes meanwhile is taken without a thread being woken. It watches only while
  // its connection's requests have lately come that soon after its queue ran empty.
  static constexpr std::chrono::microseconds kWorkerSpin{30};

  // Closes the WebSocket connection with a close frame; false when the session has no way to.
  bool closeWebSocket(int code, const std::string& reason) const {
    if (!closeWS) return false;
    closeWS(code, reason);
    return true;
  }

 private:
  struct queued {
    std::unique_ptr<request> r;
    std::size_t bytes;  // of the message it came in
  };
  // A logical connection keeps up to this many of the requests its worker has run, each holding
  // at most kSpareBytes, for the reader to read the next ones into: the request's memory then
  // stays with the reader's thread instead of being made there and freed by the worker, which
  // made the two threads contend for the allocator's lock at every request.
  static constexpr std::size_t kSpares = 8;
  static constexpr std::size_t kSpareBytes = 1024;
  struct dbconn {
    std::string name;
    // Changed only under mu: by its worker while it runs, by close() and the idle check while none
    // does. Its worker uses it without mu.
    std::unique_ptr<sqlite::Conn> db;
    // Why the database itself ended the transaction the web application had open (a statement
    // that failed with an automatic rollback); empty otherwise. Only its worker touches it.
    std::string lostTxn;
    std::mutex qmu;
    std::deque<queued> queue;
    std::vector<std::unique_ptr<request>> spares;  // (under qmu) see kSpares
    std::atomic<std::uint64_t> pushed{0};  // requests ever queued: a spinning worker watches it
    // How long the queue last stood empty before a request came, in ns (under qmu): watching for
    // the next request pays while it is short.
    std::int64_t lastGap = 0;
    std::chrono::steady_clock::time_point emptiedAt;  // when its worker last found the queue empty
    bool running = false;
    std::chrono::steady_clock::time_point used;
    // Open as the requests go (under mu): an exec or many made it so, and no close came after.
    bool open = false;
    Budget::Hold room{appMemory()};  // the booking of the answer its worker made last
  };

  session(Host& app, SendFn send, WaitGroup& wg, CloseFn closeWS, std::function<void()> resumeReading);
  // Starts the worker of `d`, counted in `wg` already; when no thread can be started its requests
  // are answered with the error and the worker is counted out again.
  void startWorker(const std::shared_ptr<dbconn>& d);
  // The per-message lines of the reader (messages not understood, without an id): at most one a
  // second, the next one saying how many were left out.
  void logDropped(std::string line);
  // Queues `r` (read from a message of `bytes`) unless it is answered at once; when queued, `r`
  // takes one of its connection's spares, if it has one.
  void enqueue(std::unique_ptr<request>& r, std::size_t bytes);
  // Takes `bytes` off the backlog; tells the reader when that brings it down to the bound.
  void release(std::size_t bytes);
  // Starts the deferred workers, taken into `now` (empty); unlocks `lk`.
  void startDeferred(std::unique_lock<std::mutex>& lk, std::vector<std::shared_ptr<dbconn>>& now);
  void work(const std::shared_ptr<dbconn>& d);
  // Counts a task of the session's done, once the task has let go of the session: that may be the
  // last hold on the connection it answers on, and once the count is zero the group's owner may
  // take down the network runtime that connection lives on.
  static void taskDone(std::shared_ptr<session> self);
  std::string run(dbconn& d, const request& r);
  // Sets the dbconn's connection under `mu`, giving back the one it held.
  std::unique_ptr<sqlite::Conn> setDB(dbconn& d, std::unique_ptr<sqlite::Conn> c);
  // Takes the entry out of conns (under mu), and its place out of the count.
  std::map<std::string, std::shared_ptr<dbconn>>::iterator forget(std::map<std::string, std::shared_ptr<dbconn>>::iterator it);
  void closeIdle();
  void backupTask(const std::string& id);

  Host& app;
  SendFn send;
  WaitGroup& wg;
  CloseFn closeWS;
  std::function<void()> resumeReading;
  std::chrono::nanoseconds idle;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<dbconn>> conns;
  std::size_t openCount = 0;  // the dbconns that are `open`, under mu
  std::atomic<bool> closed{false};       // set under mu and welcomeMu
  std::mutex welcomeMu;
  std::atomic<std::size_t> backlog{0};  // bytes of the requests in all queues
  bool checking = false;  // an idle check is under way
  std::mutex logMu;       // guards the two below
  std::chrono::steady_clock::time_point lastDropLog{};
  std::size_t dropsUnlogged = 0;
  // Workers counted as running whose start waits for the reader's next wait: one wake serves
  // every request read together.
  std::vector<std::shared_ptr<dbconn>> deferred;
  std::atomic<bool> hasDeferred{false};  // `deferred` isn't empty (set under mu)
  std::vector<std::shared_ptr<dbconn>> starting;  // the reader's side of the swap (its strand only)
  std::unique_ptr<request> reading;  // what the reader reads the next message into (its strand only)
};

// Rolls back an open transaction, then closes; errors of both are ignored.
void closeConn(std::unique_ptr<sqlite::Conn> c);


}  // namespace velnor::relay
