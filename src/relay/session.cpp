#include "relay/session.h"

#include <boost/json/object.hpp>

#include <exception>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "relay/exec.h"
#include "relay/health.h"
#include "sqlite/memory.h"
#include "store/store.h"

namespace velnor::relay {

using SteadyClock = std::chrono::steady_clock;

namespace {

// The memory a request holds beside its own object.
std::size_t heldBytes(const request& r) {
  std::size_t n = r.T.capacity() + r.Clinic.capacity() + r.Op.capacity() + r.C.capacity() + r.SQL.capacity() +
                  r.PS.json.capacity() + r.P.values.capacity() * sizeof(JsonValue);
  if (r.ID) n += r.ID->capacity();
  return n;
}

}  // namespace

Budget& appMemory() {
  // Never destroyed: blocks freed as the process ends still give their bytes back to it.
  static Budget* const ledger = new Budget(static_cast<std::int64_t>(limits::kAppMemory));
  return *ledger;
}

session::session(Host& a, SendFn s, WaitGroup& w, CloseFn c, std::function<void()> r)
    : app(a), send(std::move(s)), wg(w), closeWS(std::move(c)), resumeReading(std::move(r)),
      idle(a.timing().idleAfter) {}

std::shared_ptr<session> session::newSession(Host& app, SendFn send, WaitGroup& wg, CloseFn closeWS,
                                             std::function<void()> resumeReading) {
  return std::shared_ptr<session>(new session(app, std::move(send), wg, std::move(closeWS), std::move(resumeReading)));
}

void session::logDropped(std::string line) {
  std::size_t left = 0;
  {
    std::lock_guard lk(logMu);
    const auto now = SteadyClock::now();
    if (lastDropLog != SteadyClock::time_point{} && now - lastDropLog < app.timing().droppedLogEvery) {
      ++dropsUnlogged;
      return;
    }
    lastDropLog = now;
    left = std::exchange(dropsUnlogged, 0);
  }
  // The log writes to its file: that happens on a short task, never on the reader's thread.
  app.goShort([self = shared_from_this(), line = std::move(line), left] {
    if (left) self->app.logf("{} more message(s) from the app that weren't understood or had no id were left out of the log", left);
    self->app.logLine(line);
  });
}

void session::readerWaits() {
  // Most reads start nothing: only the reader adds to `deferred`, so it sees its own additions.
  if (!hasDeferred.load(std::memory_order_relaxed)) return;
  std::unique_lock lk(mu);
  startDeferred(lk, starting);
}

void session::handle(std::string_view message) {
  if (!reading) reading = std::make_unique<request>();
  if (readRequest(message, *reading)) {
    logDropped(fmt::format("a message from the app wasn't understood ({} bytes)", message.size()));
    return;
  }
  request& r = *reading;
  if (r.T == "welcome") {
    // Logs and may save config.json (with a flush to the disk): not on the reader's thread.
    app.goShort([self = shared_from_this(), clinic = std::move(r.Clinic)] {
      std::lock_guard lk(self->welcomeMu);
      if (!self->closed) self->app.welcomed(clinic);
    });
    return;
  }
  if (!r.ID) {
    logDropped(fmt::format("a message from the app had no id (op {})", quote(r.Op)));
    return;
  }
  const std::string& op = r.Op;
  if (op == "exec" || op == "many" || op == "close" || op == "commit" || op == "rollback") {
    enqueue(reading, message.size());
  } else if (op == "status") {
    app.goShort([self = shared_from_this(), id = *r.ID] { self->reply(answerFields(id, self->app.statusJSON())); });
  } else if (op == "backup") {
    app.goBackup([self = shared_from_this(), id = *r.ID] { self->backupTask(id); });
  } else if (op == "unlink") {
    app.goShort([self = shared_from_this(), id = *r.ID, wipe = r.Wipe] {
      self->reply(answerPlain(id));
      self->app.unlinkedByApp(*self, wipe);
    });
  } else {
    app.noteRequest(op, std::chrono::nanoseconds(0), "unknown_op");
    reply(answerErr(*r.ID, "unknown_op", "unknown op: " + op));
  }
}

void session::backupTask(const std::string& id) {
  const auto start = SteadyClock::now();
  auto made = app.records().backup();
  const std::string took = formatDuration(roundMs(SteadyClock::now() - start));
  if (!made) {
    app.logf("backup failed ({}): {}", took, made.error().text());
    const auto [cls, msg] = errClass(made.error());
    reply(answerErr(id, cls, msg));
    return;
  }
  app.logf("backup {} made ({} bytes, {})", made->Name, made->Bytes, took);
  reply(answerFields(id, json::write(boost::json::object{{"bytes", made->Bytes}, {"name", made->Name}})));
  // The second copy only after the answer is on its way, and on its own lane: it never holds the
  // backup's result back, nor the next backup.
  app.goCopy([&host = app, made = *made] {
    if (auto [folder, copyErr] = host.records().copyBackup(made); copyErr) {
      host.logf("backup copy to {} failed: {}", folder, copyErr.text());
    } else if (!folder.empty()) {
      host.logf("backup {} copied to {}", made.Name, folder);
    }
  });
}

void session::reply(std::string answer, Budget::Hold room) {
  if (auto err = send(std::move(answer), std::move(room))) app.debugf("answer not sent: {}", err.text());
}

void session::startDeferred(std::unique_lock<std::mutex>& lk, std::vector<std::shared_ptr<dbconn>>& now) {
  if (deferred.empty()) return;
  now.swap(deferred);  // both keep their capacity: a read's start allocates nothing
  hasDeferred = false;
  lk.unlock();
  for (auto& d : now) startWorker(d);
  now.clear();
}

void session::startWorker(const std::shared_ptr<dbconn>& d) {
  Error err = app.tasks().run([self = shared_from_this(), d = d]() mutable {
    self->work(d);
    d.reset();  // which may be the last hold on a SQLite connection
    taskDone(std::move(self));
  });
  if (!err) return;
  // No worker: what its queue holds is answered with the failure, and the dbconn is as if its
  // worker had just ended, so the next request tries again.
  app.logf("a logical connection's worker couldn't start: {}", err.text());
  std::deque<queued> dropped;
  {
    std::lock_guard lk(mu);
    std::lock_guard ql(d->qmu);
    dropped.swap(d->queue);
    d->running = false;
    d->used = SteadyClock::now();
    if (!d->db) {
      if (auto it = conns.find(d->name); it != conns.end() && it->second == d) forget(it);
    }
  }
  for (auto& q : dropped) {
    release(q.bytes);
    app.noteRequest(q.r->Op, std::chrono::nanoseconds(0), "operational");
    reply(answerErr(*q.r->ID, "operational", "internal error: " + err.text()));
  }
  wg.done();
}

void session::release(std::size_t bytes) {
  const std::size_t before = backlog.fetch_sub(bytes, std::memory_order_relaxed);
  if (before > kBacklogBound && before - bytes <= kBacklogBound && resumeReading) resumeReading();
}

void session::enqueue(std::unique_ptr<request>& queuing, std::size_t bytes) {
  const request& r = *queuing;
  std::unique_lock lk(mu);
  if (closed) return;  // the connection is ending: no answer
  auto it = conns.find(r.C);
  const bool opens = r.Op == "exec" || r.Op == "many";
  if (it == conns.end() && !opens) {
    lk.unlock();
    reply(answerPlain(*r.ID));
    return;
  }
  // Logical connections are counted in the order of the requests: a close frees its place as it
  // comes, before it has run. Those whose close hasn't run yet still hold their SQLite connection,
  // so the map may hold up to twice the bound, and no more.
  const std::size_t bound = app.connectionBound();
  if (opens && (it == conns.end() || !it->second->open)) {
    if (openCount >= bound || (it == conns.end() && conns.size() >= 2 * bound)) {
      lk.unlock();
      app.noteRequest(r.Op, std::chrono::nanoseconds(0), "busy");
      reply(answerErr(*r.ID, "busy",
                      fmt::format("too many logical connections are open ({}): close one and try again", bound)));
      return;
    }
    if (it == conns.end()) {
      auto made = std::make_shared<dbconn>();
      made->name = r.C;
      it = conns.emplace(r.C, std::move(made)).first;
    }
    it->second->open = true;
    ++openCount;
  } else if (r.Op == "close" && it->second->open) {
    it->second->open = false;
    --openCount;
  }
  std::shared_ptr<dbconn> d = it->second;
  bool start;
  {
    std::lock_guard ql(d->qmu);
    d->queue.push_back({std::move(queuing), bytes});
    if (!d->spares.empty()) {
      queuing = std::move(d->spares.back());
      d->spares.pop_back();
    }
    d->pushed.fetch_add(1, std::memory_order_release);
    start = !d->running;
    if (start && d->emptiedAt != SteadyClock::time_point{}) {
      d->lastGap = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - d->emptiedAt).count();
    }
    d->running = true;
  }
  backlog.fetch_add(bytes, std::memory_order_relaxed);
  if (!start) return;
  wg.add();
  deferred.push_back(std::move(d));
  hasDeferred = true;
}

void session::work(const std::shared_ptr<dbconn>& d) {
  bool hasDB;
  bool idled = false;  // watched for more and trimmed since the queue last ran empty
  std::unique_ptr<request> ran;  // the request run last, on its way back to the reader
  for (;;) {
    std::unique_lock ql(d->qmu);
    if (ran && d->spares.size() < kSpares) d->spares.push_back(std::move(ran));
    if (!closed && d->queue.empty() && !idled) {
      idled = true;
      const std::uint64_t seen = d->pushed.load(std::memory_order_relaxed);
      const bool watch = d->lastGap < std::chrono::nanoseconds(kWorkerSpin).count();
      d->emptiedAt = SteadyClock::now();
      ql.unlock();
      // The next request often follows the answer closely; taken here, it costs no wake-up.
      if (watch && spinFor(kWorkerSpin, [&] { return d->pushed.load(std::memory_order_acquire) != seen || closed.load(); })) {
        d->lastGap = 0;  // it paid
        idled = false;
        continue;
      }
      // Going idle: the cache goes back while the connection is still this worker's alone.
      if (d->db) d->db->TrimCache(limits::kIdleCache);
      continue;
    }
    if (!d->queue.empty()) idled = false;
    if (closed || d->queue.empty()) {
      for (const auto& q : d->queue) backlog.fetch_sub(q.bytes, std::memory_order_relaxed);
      d->queue.clear();  // closed: dropped, no answers
      hasDB = d->db != nullptr;
      d->running = false;
      d->used = SteadyClock::now();
      break;
    }
    queued q = std::move(d->queue.front());
    d->queue.pop_front();
    ql.unlock();
    release(q.bytes);
    // A throw here is a fault of ours, not the request's: it is said, the request is answered
    // with it unless its answer was on its way, and the queue goes on, so that neither this
    // logical connection nor the session's end waits on a worker that is gone.
    bool answered = false;
    try {
      std::string answer;
      {
        sqlite::MemoryScope scope(appMemory(), limits::kSmallRequest, limits::kRequestMemory, limits::kRoomWait,
                                  &closed);
        answer = run(*d, *q.r);
      }
      answered = true;
      // The booking goes with the answer, and the next answer is booked afresh on the ledger.
      reply(std::move(answer), std::exchange(d->room, Budget::Hold(appMemory())));
    } catch (const std::exception& e) {
      app.logf("a request failed: {}", e.what());
      if (!answered) reply(answerErr(*q.r->ID, "operational", std::string("internal error: ") + e.what()));
    }
    q.r->P.values.clear();  // the parameters' texts go now: the next read makes its list anew
    if (heldBytes(*q.r) <= kSpareBytes) ran = std::move(q.r);
  }
  if (closed || !hasDB) {
    // Closed, or its connection is gone: the dbconn leaves the map unless new work came meanwhile.
    std::unique_ptr<sqlite::Conn> taken;
    {
      std::lock_guard lk(mu);
      std::lock_guard ql(d->qmu);
      if (!d->running) {
        if (closed) taken = std::move(d->db);
        if (auto it = conns.find(d->name); it != conns.end() && it->second == d && !d->db) forget(it);
      }
    }
    closeConn(std::move(taken));
  }
}

std::map<std::string, std::shared_ptr<session::dbconn>>::iterator session::forget(
    std::map<std::string, std::shared_ptr<dbconn>>::iterator it) {
  if (it->second->open) --openCount;
  return conns.erase(it);
}

void session::taskDone(std::shared_ptr<session> self) {
  WaitGroup& group = self->wg;
  self.reset();
  group.done();
}

std::unique_ptr<sqlite::Conn> session::setDB(dbconn& d, std::unique_ptr<sqlite::Conn> c) {
  std::lock_guard lk(mu);
  // Opened after close() looked for connections to interrupt: this one is interrupted here, so
  // its statement can't run on (and hold up the end of the session) for as long as it takes.
  if (closed && c) c->Interrupt();
  std::swap(d.db, c);
  return c;
}

std::string session::run(dbconn& d, const request& r) {
  const auto start = SteadyClock::now();
  const std::string& id = *r.ID;
  std::string cls;
  std::string answer;
  const std::int64_t changedBefore = d.db ? d.db->TotalChanges() : 0;
  Error fileErr;  // the failure to tell the records' health
  auto failure = [&](const Error& err) {
    fileErr = err;
    auto [c, msg] = errClass(err);
    cls = c;
    if (const auto* e = errorAs<sqlite::Err>(err); e && e->refused()) {
      app.logf("{} refused: {}", r.Op, quote(msg));
    }
    answer = answerErr(id, cls, msg);
  };
  try {
    if (r.Op == "commit" || r.Op == "rollback") {
      if (d.db && !d.db->Autocommit()) {
        if (Error err = d.db->Exec(r.Op == "commit" ? "COMMIT" : "ROLLBACK")) {
          failure(err);
        } else {
          answer = answerPlain(id);
        }
      } else if (r.Op == "commit" && !d.lostTxn.empty()) {
        // Answering ok would tell the web application that rows are saved which are gone.
        cls = "operational";
        answer = answerErr(id, cls, "the transaction was rolled back by the database: " + d.lostTxn);
      } else {
        answer = answerPlain(id);
      }
      d.lostTxn.clear();
    } else if (r.Op == "close") {
      closeConn(setDB(d, nullptr));
      d.lostTxn.clear();
      answer = answerPlain(id);
    } else {  // exec, many
      Error err;
      if (!d.db) {
        auto opened = app.records().openForApp();
        if (opened) {
          setDB(d, std::move(opened).value());
        } else {
          err = opened.error();
        }
      }
      if (!err && r.Begin && d.db->Autocommit()) err = d.db->Exec("BEGIN IMMEDIATE");
      if (err) {
        failure(err);
      } else {
        const bool inTxn = !d.db->Autocommit();
        auto out = r.Op == "many" ? runMany(*d.db, r) : runExec(*d.db, r, &d.room);
        if (!d.db->Autocommit()) {
          d.lostTxn.clear();  // in a transaction now, whichever began it
        } else if (inTxn && !out) {
          // A failed statement that leaves no transaction open was rolled back by SQLite itself
          // (OR ROLLBACK, a full disk, an I/O error); a transaction the statement ended itself
          // (COMMIT, RELEASE) succeeded.
          d.lostTxn = errClass(out.error()).second;
        }
        if (out) {
          answer = std::move(out).value();
        } else {
          failure(out.error());
        }
      }
    }
  } catch (const std::exception& e) {
    app.logf("{} failed unexpectedly: {}", r.Op, e.what());
    cls = "operational";
    answer = answerErr(id, "operational", std::string("internal error: ") + e.what());
  }
  if (r.Op != "close") {
    if (RecordsHealth* health = app.recordsHealth()) {
      // Written means saved: a change outside a transaction, or a commit of one that changed rows.
      const bool wrote = !fileErr && d.db && d.db->Autocommit() &&
                         (d.db->TotalChanges() > changedBefore || (r.Op == "commit" && d.db->TotalChanges() > 0));
      if (auto line = health->note(fileErr, wrote)) app.logLine(*line);
      // A connection that opened records.db while it was read-only stays read-only: while it is,
      // each request opens it anew, so that the first write after the file is mended goes through.
      if (const auto f = health->current(); f && f->code == 8 && d.db && d.db->Autocommit()) {
        closeConn(setDB(d, nullptr));
      }
    }
  }
  app.noteRequest(r.Op, SteadyClock::now() - start, cls);
  return answer;
}

void session::close() {
  std::vector<std::unique_ptr<sqlite::Conn>> taken;
  {
    std::lock_guard wl(welcomeMu);  // a welcome being taken is over first
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto it = conns.begin(); it != conns.end();) {
      dbconn& d = *it->second;
      bool running;
      {
        std::lock_guard ql(d.qmu);
        running = d.running;
      }
      if (running) {
        if (d.db) d.db->Interrupt();  // the worker answers if it can, then closes the connection itself
        ++it;
      } else {
        if (d.db) taken.push_back(std::move(d.db));
        it = forget(it);
      }
    }
  }
  for (auto& c : taken) closeConn(std::move(c));
  appMemory().wake();  // a worker waiting for room gives up
  {
    std::lock_guard lk(logMu);
    if (const std::size_t left = std::exchange(dropsUnlogged, 0)) {
      app.goShort([self = shared_from_this(), left] {
        self->app.logf("{} more message(s) from the app that weren't understood or had no id were left out of the log",
                       left);
      });
    }
  }
  // Workers still waiting for the reader's next wait see `closed` and tidy up.
  std::unique_lock lk(mu);
  std::vector<std::shared_ptr<dbconn>> now;
  startDeferred(lk, now);
}

void session::tick() {
  {
    std::lock_guard lk(mu);
    if (closed || checking) return;
    checking = true;
    wg.add();
  }
  auto checked = [](session& s) {
    std::lock_guard lk(s.mu);
    s.checking = false;
  };
  Error err = app.tasks().run([self = shared_from_this(), checked]() mutable {
    self->closeIdle();
    checked(*self);
    taskDone(std::move(self));
  });
  if (err) {  // the next beat tries again
    checked(*this);
    wg.done();
  }
}

void session::closeIdle() {
  const auto now = SteadyClock::now();
  std::vector<std::unique_ptr<sqlite::Conn>> taken;
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      dbconn& d = *it->second;
      bool unused;
      {
        std::lock_guard ql(d.qmu);
        unused = !d.running && d.queue.empty() && now - d.used >= idle;
      }
      if (unused) {
        if (d.db) taken.push_back(std::move(d.db));
        it = forget(it);
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return;
  int open = 0;
  for (auto& c : taken) {
    if (!c->Autocommit()) ++open;
    closeConn(std::move(c));
  }
  app.debugf("closed {} unused connection(s), {} with a transaction rolled back", taken.size(), open);
  if (open > 0) app.logf("closed {} unused connection(s) with a transaction still open (rolled back)", open);
}

void closeConn(std::unique_ptr<sqlite::Conn> c) {
  if (!c) return;
  // The connection is being dropped and no one waits for an answer; closing rolls back whatever
  // a failed ROLLBACK left open, and a failed close leaves nothing for anyone to act on.
  if (!c->Autocommit()) (void)c->Exec("ROLLBACK");
  (void)c->Close();
}

}  // namespace velnor::relay
