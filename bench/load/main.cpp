// velnor-load: plays the web application against a real velnor-server over a loopback WebSocket
// and prints, for each workload, the relay's figures beside the same statements run in-process
// (bare SQLite, and SQLite with the project's own answer encoder), with the ratios. It is a
// benchmark: bounded in requests and time, loopback only, and it stops by itself.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <set>

#include "store/segment.h"

#include "driver.h"
#include "load.h"
#include "proc.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velnor::load {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string server;
  std::string data;
  bool keep = false;
  bool quick = false;
  double limitSeconds = 120;  // per measured run
  // Matched as a plain prefix of the workload's name in measure(), so "W1" takes both the round
  // trip and the point reads at each connection level.
  std::string only;           // run only the workloads whose name starts with this
  double idleSeconds = 0;     // measure the connected server at rest for this long first
  std::string copyFolder;     // the continuous copy's folder; none: no copy
};

// Sizes of the tables and runs; --quick shrinks everything but the 60 MiB answer.
struct Sizes {
  std::int64_t points = 100000;
  std::int64_t bigRows = 200000;
  std::int64_t bulkLists = 100000;
  // A total, split evenly over the level's connections with the remainder dropped: at 64
  // connections each gets 1562, so 99968 requests run.
  std::size_t w1Requests = 100000;  // per connection level
  std::size_t roundTrips = 20000;   // one request at a time, for the round trip's latency
  std::size_t w4Requests = 80000;
  int w3Repeats = 5;
  int hugeRepeats = 3;
};

// Rows of 1000 plain characters: each row adds 1005 bytes to the answer (["…"] and a comma), so
// this many give an answer of 60 MiB plus its head, below the server's limit of 64 MiB less 4 KiB.
constexpr std::int64_t kHugeRows = (std::int64_t{60} << 20) / 1005;

// ---- the database ---------------------------------------------------------------------------

void execOrThrow(sqlite3* db, const std::string& sql) {
  // sqlite3_exec allocates the message and the caller frees it, so it is copied into a string
  // before the free. It can stay null on failure, which then reads as "?". The statement is cut to
  // 60 characters to keep the error line short.
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(sql.substr(0, 60) + ": " + m);
  }
}

std::string escapedText(std::int64_t k) {
  // A quote, a backslash, a line feed, a tab and a control byte: every escape the writer knows.
  return fmt::format("say \"hi\" \\ to row {}\n\tend\x01", k);
}

// A xorshift generator seeded from the row number, taking the low byte of each state. The same row
// gets the same bytes in each run of the tool, so answers stay comparable. The + 1 keeps k = 0
// from giving a zero state, which shifts and xors could never leave.
std::string blob32(std::int64_t k) {
  std::string b(32, '\0');
  std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull + 1;
  for (auto& ch : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x & 0xFF);
  }
  return b;
}

// Builds the file in one transaction, so the inserts cost one commit rather than one per row. The
// folder must not already hold a database with these tables: CREATE TABLE would fail and the throw
// ends the tool.
void makeDatabase(const std::string& path, const Sizes& z) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("can't create " + path);
  // Set before BEGIN because SQLite can't switch to WAL, or change the synchronous level, inside a
  // transaction.
  execOrThrow(db, "PRAGMA journal_mode = WAL");
  execOrThrow(db, "PRAGMA synchronous = NORMAL");
  execOrThrow(db, "BEGIN");
  execOrThrow(db, "CREATE TABLE points (id INTEGER PRIMARY KEY, a INTEGER, b REAL, c TEXT)");
  execOrThrow(db, "CREATE TABLE big (i INTEGER, r REAL, s TEXT, e TEXT, bl BLOB, n INTEGER)");
  execOrThrow(db, "CREATE TABLE huge (x TEXT)");
  execOrThrow(db, "CREATE TABLE bulk (a INTEGER, b REAL, c TEXT, d INTEGER)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO points VALUES (?, ?, ?, ?)", -1, &st, nullptr);
  for (std::int64_t k = 1; k <= z.points; ++k) {
    const auto c = fmt::format("patient {}", k);
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_int64(st, 2, k * 7);
    sqlite3_bind_double(st, 3, static_cast<double>(k) * 0.25);
    // SQLite takes its own copy here: c dies at the end of the round, while the binding stays in
    // place through sqlite3_reset until the next round replaces it.
    sqlite3_bind_text(st, 4, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO big VALUES (?, ?, ?, ?, ?, NULL)", -1, &st, nullptr);
  for (std::int64_t k = 1; k <= z.bigRows; ++k) {
    const auto s = fmt::format("row {}", k);
    const auto e = escapedText(k);
    const auto b = blob32(k);
    sqlite3_bind_int64(st, 1, k);
    // Two rows in three get a fraction with no short decimal form, so writing this column takes
    // many digits, unlike the quarters in points.b.
    sqlite3_bind_double(st, 2, static_cast<double>(k) / 3.0);
    sqlite3_bind_text(st, 3, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 5, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO huge VALUES (?)", -1, &st, nullptr);
  const std::string row(1000, 'h');
  // kHugeRows comes to 62914560 / 1005 = 62601, whatever --quick says.
  for (std::int64_t k = 0; k < kHugeRows; ++k) {
    // row outlives the statement, so SQLite may read the 1000 bytes in place and needs no copy for
    // each row.
    sqlite3_bind_text(st, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  execOrThrow(db, "COMMIT");
  // Moves everything from the log into the main file and cuts the log to zero length, so the
  // measured runs don't start with the whole load still in the log.
  execOrThrow(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

void clearBulk(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Must come before the DELETE: the server has the same file in use, and with the timeout SQLite
  // retries for up to 20 seconds on a lock instead of failing at once.
  execOrThrow(db, "PRAGMA busy_timeout = 20000");
  execOrThrow(db, "DELETE FROM bulk");
  sqlite3_close(db);
}

// ---- workloads --------------------------------------------------------------------------------

std::string connName(std::size_t k) { return fmt::format("conn{}", k + 1); }

// Leaves body and req unset: the caller passes the step to finish() once it knows the connection.
// The raw generator is used without a distribution because its sequence is fixed by the standard,
// so a seed gives the same ids with any library.
Step pointRead(std::mt19937_64& rng, std::int64_t rows) {
  Step s;
  s.sql = "SELECT id, a, b, c FROM points WHERE id = ?";
  // The remainder is 0 to rows - 1 and the ids in points run from 1, so with 20000 rows this gives
  // 1 to 20000 and the read finds a row each time.
  s.p = {std::int64_t(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows)) + 1)};
  return s;
}

// The list is made ahead of time so that the relay and both baselines run the same ids. Each
// connection has a generator of its own, seeded seed + c, so its ids don't depend on how many
// steps the others get.
Workload pointReads(int conns, std::size_t total, std::int64_t rows, std::uint64_t seed) {
  Workload w;
  w.name = fmt::format("W1 point reads, {} connection{}", conns, conns == 1 ? "" : "s");
  w.window = 16;
  w.conns.resize(static_cast<std::size_t>(conns));
  for (std::size_t c = 0; c < w.conns.size(); ++c) {
    std::mt19937_64 rng(seed + c);
    for (std::size_t k = 0; k < total / w.conns.size(); ++k) {
      w.conns[c].push_back(pointRead(rng, rows));
      finish(w.conns[c].back(), connName(c));
    }
  }
  return w;
}

// One logical connection sending its next request only once the last is answered: the round trip.
Workload roundTrips(std::size_t total, std::int64_t rows, std::uint64_t seed) {
  // The steps don't depend on the window, so the one pointReads() set can simply be overwritten:
  // with 1, the next request goes out from the answer to the last.
  Workload w = pointReads(1, total, rows, seed);
  w.name = "W1 round trip, 1 connection, one request at a time";
  w.window = 1;
  return w;
}

// Two steps on one connection: the insert, which also opens the transaction, and its commit. The
// window stays at its default of 1, so the commit is sent after the insert is answered.
Workload bulkInsert(std::int64_t lists) {
  Workload w;
  w.name = fmt::format("W2 bulk insert, one many of {} lists of 4 values in a transaction", lists);
  w.conns.resize(1);
  Step m;
  m.kind = Step::Many;
  m.sql = "INSERT INTO bulk (a, b, c, d) VALUES (?, ?, ?, ?)";
  m.begin = true;
  for (std::int64_t k = 0; k < lists; ++k) {
    m.ps.push_back({Param(k), Param(static_cast<double>(k) + 0.5), Param(fmt::format("item {}", k)), Param(Null{})});
  }
  finish(m, connName(0));
  Step c;
  c.kind = Step::Commit;
  finish(c, connName(0));
  w.conns[0].push_back(std::move(m));
  w.conns[0].push_back(std::move(c));
  // Rows per second are printed as rowsPerStep times requests per second. With 100000 lists, two
  // requests in T seconds give 50000 * 2 / T, which is the 100000 / T wanted.
  w.rowsPerStep = static_cast<std::size_t>(lists) / 2;  // two steps carry the lists
  return w;
}

// The same statement `repeats` times on one connection with the default window of 1, so a single
// answer is under way at a time and its latency holds no waiting behind another.
Workload largeRead(const std::string& name, const std::string& sql, int repeats, std::size_t rows) {
  Workload w;
  w.name = name;
  w.conns.resize(1);
  for (int k = 0; k < repeats; ++k) {
    Step s;
    s.sql = sql;
    finish(s, connName(0));
    w.conns[0].push_back(std::move(s));
  }
  w.rowsPerStep = rows;
  return w;
}

// The 80 and 20 percent are shares of the draws, not of the requests. A write adds two steps, so
// 100 draws give about 80 reads and 40 write requests: two thirds of the requests are reads.
Workload mixed(std::size_t total, std::int64_t rows, std::uint64_t seed) {
  Workload w;
  w.name = "W4 mixed, 8 connections: 80% point reads, 20% write transactions (update + commit)";
  w.window = 16;
  w.conns.resize(8);
  for (std::size_t c = 0; c < w.conns.size(); ++c) {
    std::mt19937_64 rng(seed + 100 + c);
    auto& list = w.conns[c];
    // A write drawn when one place is left still adds both its steps, so a list may end one over
    // its share: 10001 steps where 80000 / 8 is 10000. The steps are therefore counted from the
    // lists and not from `total`.
    while (list.size() < total / w.conns.size()) {
      if (rng() % 10 < 8) {
        list.push_back(pointRead(rng, rows));
        finish(list.back(), connName(c));
        continue;
      }
      Step u;
      u.sql = "UPDATE points SET a = a + 1, b = ? WHERE id = ?";
      // Values inside braces are evaluated left to right, so the new b is drawn before the id in
      // any build and the seed keeps giving the same workload. Eighths from 0 to 124.875 are exact
      // in binary.
      u.p = {Param(static_cast<double>(rng() % 1000) / 8.0),
             Param(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows)) + 1)};
      u.begin = true;
      finish(u, connName(c));
      Step k;
      k.kind = Step::Commit;
      finish(k, connName(c));
      // The update and its commit must stay next to each other in the list. With 16 in flight the
      // commit may be sent before the update is answered, and the list's order is what puts it
      // behind.
      list.push_back(std::move(u));
      list.push_back(std::move(k));
    }
  }
  return w;
}

// A shorter copy of a workload for its warm-up: the first steps of every connection.
Workload warmupOf(const Workload& w, std::size_t perConn) {
  Workload u = w;
  for (auto& c : u.conns) {
    // A list shorter than the warm-up is taken whole. With perConn 200 and a commit at index 200,
    // the loop below goes on to 201, so the update at index 199 keeps its commit and no
    // transaction is left open before the measured run.
    std::size_t n = std::min(perConn, c.size());
    // Never cut a write transaction between its update and its commit.
    while (n < c.size() && c[n].kind == Step::Commit) ++n;
    c.resize(n);
  }
  return u;
}

// ---- the relay run ------------------------------------------------------------------------------

// Drives one workload over the WebSocket from the driver's thread: each logical connection keeps up
// to `window` requests in flight; answers are matched by id and must come back in order.
class RelayRun {
 public:
  // The driver and the workload are held by reference and must stay alive while answers can come.
  // Each step gets a slot, and its id is firstId + slot. sent and owner get their full size here,
  // and latencyNs its room, so that none of them grows while the clock runs.
  RelayRun(Driver& endpoint, const Workload& workload, std::uint64_t firstId, double limitSeconds)
      : ep(endpoint), w(workload), base(firstId), limit(limitSeconds) {
    conns.resize(w.conns.size());
    const auto total = w.steps();
    sent.resize(total);
    owner.resize(total);
    f.latencyNs.reserve(total);
    // Starts as the number of all steps and is lowered in issue() when time runs out; the run is
    // over when `answered` reaches it.
    for (std::size_t c = 0; c < w.conns.size(); ++c) expected += w.conns[c].size();
  }

  // The first id this run hasn't used. Starting the next run above it lets answer() tell a late
  // answer of an earlier run by its id, which then lies below `base`.
  std::uint64_t nextId() const { return base + issued; }

  // Starts the run on the driver's thread and sleeps here until the last answer fulfils
  // `finished`. A promise gives out its future once, so each object serves a single run.
  Figures run(int serverPid) {
    // The counters are read before t0 and again after the wait, and the figures are the
    // differences, so what the server spent in start-up and earlier runs drops out.
    const double cpu0 = cpuSeconds(serverPid);
    const double tool0 = cpuSeconds(0);
    resetPeak(serverPid);
    const auto sw0 = contextSwitches(serverPid);
    const auto rss0 = rssBytes(serverPid);
    const auto t0 = SteadyClock::now();
    // Checked in issue() before each request: past it nothing new is sent, while requests already
    // in flight may still be answered.
    deadline = t0 + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limit));
    auto all = finished.get_future();
    // Posted because send() and the counters belong to the driver's thread. This fills each
    // connection's window, and from then on each accepted answer issues one more request, so the
    // number in flight holds steady until the steps run out: 64 connections with 16 each keep 1024
    // under way.
    ep.post([this] {
      for (std::size_t c = 0; c < conns.size(); ++c) {
        for (int k = 0; k < w.window; ++k) issue(c);
      }
      // With no steps no answer would come, and nothing else would end the wait.
      if (expected == 0) finished.set_value();
    });
    // The 60 seconds beyond the limit are for answers still in flight at the deadline. The wait
    // also runs out when the connection ended, or when an answer was refused by fail(), since that
    // one isn't counted as answered.
    if (all.wait_for(std::chrono::duration<double>(limit + 60)) != std::future_status::ready) {
      const std::string why = ep.ended();
      throw std::runtime_error(w.name + ": answers stopped coming" + (why.empty() ? "" : " (" + why + ")"));
    }
    f.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    f.cpu = cpuSeconds(serverPid) - cpu0;
    f.toolCpu = cpuSeconds(0) - tool0;
    f.switches = contextSwitches(serverPid) - sw0;
    f.peak = peakRssBytes(serverPid);
    f.peakAbove = f.peak - rss0;
    // Counts the answers received, which is fewer than the workload's steps when the deadline cut
    // the run short.
    f.requests = f.latencyNs.size();
    return f;
  }

  // The handler of every answer, on the driver's thread.
  void answer(std::string_view msg) {
    static constexpr std::string_view head = "{\"id\":";
    if (msg.substr(0, head.size()) != head) return fail("an answer without an id first");
    std::uint64_t id = 0;
    std::size_t i = head.size();
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') id = id * 10 + static_cast<std::uint64_t>(msg[i++] - '0');
    // With base 1 and 16 requests issued, ids 1 to 16 pass. An answer with no digits reads as 0,
    // which is below any base, since ids start at 1. The check also keeps the subtraction below
    // from wrapping and the slot inside `owner`.
    if (id < base || id >= base + issued) return fail("an answer to an unknown id");
    const auto slot = id - base;
    auto& c = conns[owner[slot]];
    // inflight holds the ids in sending order, so the oldest must be the one answered. Other
    // connections' answers may come in between without harm, since each connection has its own
    // queue.
    if (c.inflight.empty() || c.inflight.front() != id) return fail("answers of one connection out of order");
    c.inflight.pop_front();
    // Counted from just before the request was queued in the driver, so with a window of 16 it
    // includes the wait behind up to 15 earlier requests of the same connection.
    f.latencyNs.push_back(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - sent[slot]).count()));
    f.bytes += msg.size();
    // An answer reporting an error still counts as answered and keeps its latency, so the run goes
    // on to its end and the errors are reported beside the figures.
    if (msg.substr(i, 10) != ",\"ok\":true") {
      ++f.errors;
      if (f.firstError.empty()) f.firstError = std::string(msg.substr(0, 300));
    }
    ++answered;
    issue(owner[slot]);
    if (answered == expected) finished.set_value();
  }

 private:
  struct ConnState {
    std::size_t next = 0;
    std::deque<std::uint64_t> inflight;
  };

  // Sends the next step of connection c, or nothing when its list is used up, which is how a list
  // shorter than the window is handled. Runs on the driver's thread, like everything that touches
  // this state after the constructor.
  void issue(std::size_t c) {
    auto& st = conns[c];
    const auto& steps = w.conns[c];
    if (st.next >= steps.size()) return;
    if (SteadyClock::now() > deadline) {
      // Out of time: this connection stops here; the run ends when what's in flight is answered.
      expected -= steps.size() - st.next;
      st.next = steps.size();
      if (answered == expected && !done) {
        done = true;
        finished.set_value();
      }
      return;
    }
    const auto id = base + issued;
    // issued is raised after the id is taken, so id - base is this slot, the index answer() works
    // out again.
    const auto slot = issued++;
    owner[slot] = c;
    // The head is 6 characters and at most 20 digits, so 32 bytes hold any id. That matters
    // because made.size is the full length even if the text had been cut.
    char head[32];
    const auto made = fmt::format_to_n(head, sizeof head, "{{\"id\":{}", id);
    st.inflight.push_back(id);
    sent[slot] = SteadyClock::now();
    // The body was built by finish() and starts with the comma after the id, so the two parts join
    // into one object: {"id":17 followed by ,"op":...}. Only the head is formatted while the clock
    // runs.
    ep.send(std::string_view(head, made.size), steps[st.next++].body);
  }

  void fail(const char* what) {
    ++f.errors;
    if (f.firstError.empty()) f.firstError = what;
  }

  Driver& ep;
  const Workload& w;
  std::uint64_t base;
  double limit;
  SteadyClock::time_point deadline;
  std::vector<ConnState> conns;
  // sent and owner are indexed by slot, which is the id minus `base`.
  std::vector<SteadyClock::time_point> sent;
  std::vector<std::size_t> owner;
  std::size_t issued = 0, answered = 0, expected = 0;
  bool done = false;
  Figures f;
  std::promise<void> finished;
};

// ---- reporting ----------------------------------------------------------------------------------

double pct(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The unit is chosen before rounding: 1500 gives 1.5us, and 999.6 still prints as 1000ns.
std::string dur(double ns) {
  if (ns < 1e3) return fmt::format("{:.0f}ns", ns);
  if (ns < 1e6) return fmt::format("{:.1f}us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::string mib(double b) { return fmt::format("{:.1f}MiB", b / 1048576.0); }

struct Row {
  // Times are in nanoseconds, cpuPerReq included; bps is answer bytes per second.
  double rps = 0, p50 = 0, p99 = 0, p999 = 0, bps = 0, cpuPerReq = 0;
};

// Takes a copy of the figures because pct() reorders the latencies.
Row rowOf(Figures f) {
  Row r;
  r.rps = f.seconds > 0 ? static_cast<double>(f.requests) / f.seconds : 0;
  r.p50 = pct(f.latencyNs, 0.50);
  r.p99 = pct(f.latencyNs, 0.99);
  r.p999 = pct(f.latencyNs, 0.999);
  r.bps = f.seconds > 0 ? static_cast<double>(f.bytes) / f.seconds : 0;
  // CPU seconds turned into nanoseconds per request: 2 seconds over 100000 requests is 20000,
  // printed as 20.0us.
  r.cpuPerReq = f.requests ? f.cpu / static_cast<double>(f.requests) * 1e9 : 0;
  return r;
}

// A dash stands for a ratio to zero, as when a baseline measured nothing.
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : std::string("-"); }

struct Summary {
  std::string name;
  Row relay, bare, enc;
  // Kept whole because the targets at the end need the tool's CPU time, the peak memory and the
  // errors, which a Row doesn't hold.
  Figures relayF;
};

void print(const Workload& w, const Figures& rf, const Figures& bf, const Figures& ef, std::vector<Summary>& all) {
  const Row r = rowOf(rf), b = rowOf(bf), e = rowOf(ef);
  std::printf("\n%s  (%zu requests)\n", w.name.c_str(), rf.requests);
  std::printf("  %-22s %11s %10s %10s %10s %11s %12s\n", "", "req/s", "p50", "p99", "p99.9", "answer B/s",
              "CPU/req");
  // The bare baseline builds no answers, so its byte rate is shown as a dash.
  auto line = [](const char* label, const Row& x, bool bytes) {
    std::printf("  %-22s %11.0f %10s %10s %10s %11s %12s\n", label, x.rps, dur(x.p50).c_str(), dur(x.p99).c_str(),
                dur(x.p999).c_str(), bytes ? (mib(x.bps) + "/s").c_str() : "-", dur(x.cpuPerReq).c_str());
  };
  line("relay (server CPU)", r, true);
  line("in-process, bare", b, false);
  line("in-process, encoder", e, true);
  std::printf("  %-22s %11s %10s %10s %10s %11s %12s\n", "relay / encoder", ratio(r.rps, e.rps).c_str(),
              ratio(r.p50, e.p50).c_str(), ratio(r.p99, e.p99).c_str(), ratio(r.p999, e.p999).c_str(),
              ratio(r.bps, e.bps).c_str(), ratio(r.cpuPerReq, e.cpuPerReq).c_str());
  std::printf("  %-22s %11s %10s %10s %10s %11s %12s\n", "relay / bare", ratio(r.rps, b.rps).c_str(),
              ratio(r.p50, b.p50).c_str(), ratio(r.p99, b.p99).c_str(), ratio(r.p999, b.p999).c_str(), "-",
              ratio(r.cpuPerReq, b.cpuPerReq).c_str());
  if (w.rowsPerStep) {
    std::printf("  rows/s: relay %.0f, bare %.0f, encoder %.0f\n",
                static_cast<double>(w.rowsPerStep) * r.rps, static_cast<double>(w.rowsPerStep) * b.rps,
                static_cast<double>(w.rowsPerStep) * e.rps);
  }
  std::printf("  server context switches/req %.1f; ", rf.requests ? static_cast<double>(rf.switches) / static_cast<double>(rf.requests) : 0.0);
  std::printf("server peak RSS %s (%s above its RSS before the run); load tool CPU/req %s (%.0f%% of wall)\n",
              mib(static_cast<double>(rf.peak)).c_str(), mib(static_cast<double>(rf.peakAbove)).c_str(),
              dur(rf.requests ? rf.toolCpu / static_cast<double>(rf.requests) * 1e9 : 0).c_str(),
              rf.seconds > 0 ? rf.toolCpu / rf.seconds * 100 : 0.0);
  for (const auto* x : {&rf, &bf, &ef}) {
    if (x->errors) std::printf("  ERRORS: %zu, first: %s\n", x->errors, x->firstError.c_str());
  }
  // Shows a finished workload's figures at once, even when stdout is a pipe or a file and so fully
  // buffered.
  std::fflush(stdout);
  all.push_back({w.name, r, b, e, rf});
}

// ---- the run --------------------------------------------------------------------------------------

std::string findServer(const char* argv0) {
  // Looks beside the tool's real path, then one and two folders up. /proc/self/exe also gives the
  // right place when the tool was started through a link or by bare name; if it can't be read, the
  // folder part of argv[0] is used.
  std::error_code ec;
  const auto self = fs::canonical("/proc/self/exe", ec);
  const fs::path dir = ec ? fs::path(argv0).parent_path() : self.parent_path();
  for (const auto& cand : {dir / "velnor-server", dir / ".." / "velnor-server", dir / ".." / ".." / "velnor-server"}) {
    if (fs::exists(cand)) return fs::weakly_canonical(cand).string();
  }
  return "velnor-server";
}

int usage() {
  std::fprintf(stderr,
               "usage: velnor-load [--quick] [--server PATH] [--data DIR] [--keep] [--only NAME] [--limit SECONDS]\n"
               "                   [--idle SECONDS] [--copy FOLDER]\n"
               "  --quick    fewer rows and requests (a minute or two on a small machine)\n"
               "  --server   the velnor-server binary (default: found beside this tool)\n"
               "  --data     the data folder to make (default: a new folder under /tmp, removed at the end)\n"
               "  --keep     keep the data folder\n"
               "  --only     run only the workloads whose name starts with this text (\"W1\", \"W3 large\")\n"
               "  --limit    time limit of each measured run in seconds (default 120)\n"
               "  --idle     first measure the connected server's CPU and wake-ups at rest for this long\n"
               "  --copy     run the server with its continuous copy into FOLDER (made first) and print the delays\n"
               "             from commit to copy after each workload\n");
  return 2;
}

// ---- the continuous copy ---------------------------------------------------------------------

// The delays from commit to copy of the commits copied since the last call: each segment's
// commits against the time its file was last written (just before its rename), and the log's
// largest size seen.
void copyDelays(const std::string& folder, const std::string& data) {
  // Kept between calls so that each segment counts once, for the workload after which it was first
  // listed. Segments already in the folder when the tool started fall into the first call.
  static std::set<std::string> seen;
  std::this_thread::sleep_for(2s);  // the last commits reach the folder (a benchmark, not a test)
  std::vector<double> ms;
  for (const auto& g : velnor::store::listGenerations(folder)) {
    for (const auto& s : g.segments) {
      // insert() both tests and marks. The mark comes before the file is read, so a segment that
      // can't be read now isn't tried again in a later call.
      if (!seen.insert(s.path).second) continue;
      std::error_code ec;
      const auto written = fs::last_write_time(s.path, ec);
      if (ec) continue;
      // The file clock may count from another epoch than the system clock, so the time is
      // converted before the commit's microseconds are taken from it. A difference of 12500
      // becomes 12.5 ms.
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::file_clock::to_sys(written).time_since_epoch())
                          .count();
      auto commits = velnor::store::segmentCommits(s);
      if (!commits) continue;
      for (const auto& c : *commits) ms.push_back(static_cast<double>(at - c.us) / 1000.0);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::error_code ec;
  const auto wal = fs::file_size(fs::path(data) / "records.db-wal", ec);
  if (ms.empty()) {
    std::printf("  continuous copy: no commits copied\n");
    return;
  }
  // Needs ms sorted and not empty, both seen to above. The rank is rounded down: of ten delays,
  // p50 is the sixth and p99 the tenth.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))]; };
  std::printf("  continuous copy: %zu commits, commit to copy p50 %.1f ms, p99 %.1f ms, max %.1f ms; log file %s\n",
              ms.size(), pct(0.5), pct(0.99), ms.back(), ec ? "none" : mib(static_cast<double>(wal)).c_str());
}

int mainRun(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    // An option missing its value fails its `k + 1 < argc` test and falls through to usage(). A
    // value that isn't a number makes std::stod throw, which main() turns into exit code 1.
    const std::string a = argv[k];
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--server" && k + 1 < argc) {
      o.server = argv[++k];
    } else if (a == "--data" && k + 1 < argc) {
      o.data = argv[++k];
    } else if (a == "--only" && k + 1 < argc) {
      o.only = argv[++k];
    } else if (a == "--limit" && k + 1 < argc) {
      o.limitSeconds = std::stod(argv[++k]);
    } else if (a == "--copy" && k + 1 < argc) {
      o.copyFolder = argv[++k];
    } else if (a == "--idle" && k + 1 < argc) {
      o.idleSeconds = std::stod(argv[++k]);
    } else {
      return usage();
    }
  }
  if (o.server.empty()) o.server = findServer(argv[0]);
  if (!o.copyFolder.empty()) {
    fs::create_directories(o.copyFolder);
    // The path goes into the server's configuration, so it is made absolute to keep its meaning
    // whatever folder it is later read from.
    o.copyFolder = fs::absolute(o.copyFolder).string();
  }
  Sizes z;
  // Applied after the whole command line is read, so the place of --quick among the options
  // doesn't matter.
  if (o.quick) {
    z.points = 20000;
    z.bigRows = 50000;
    z.bulkLists = 20000;
    z.w1Requests = 20000;
    z.roundTrips = 5000;
    z.w4Requests = 16000;
    z.w3Repeats = 3;
    z.hugeRepeats = 2;
  }
  bool madeDir = false;
  if (o.data.empty()) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/velnor-load-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("can't make a data folder");
    o.data = tmpl;
    madeDir = true;
  } else {
    fs::create_directories(o.data);
  }
  // Removes the folder on every return and on a throw, but only one the tool made itself, never a
  // folder given with --data. It is declared before the driver and the server, so it is destroyed
  // after them. The error code form of remove_all is used because a throw from a destructor would
  // end the program.
  struct Cleanup {
    std::string dir;
    bool on;
    ~Cleanup() {
      std::error_code ec;
      if (on) fs::remove_all(dir, ec);
    }
  } cleanup{o.data, madeDir && !o.keep};

  std::printf("velnor-load: %u cores online, server %s, data %s%s\n", std::thread::hardware_concurrency(),
              o.server.c_str(), o.data.c_str(), o.quick ? " (quick)" : "");
  const std::string db = (fs::path(o.data) / "records.db").string();
  auto t = SteadyClock::now();
  // Done before the server starts, so the server opens a finished file.
  makeDatabase(db, z);
  std::printf("database made in %.1fs: points %lld rows, big %lld rows, huge %lld rows of 1000 bytes\n",
              std::chrono::duration<double>(SteadyClock::now() - t).count(), static_cast<long long>(z.points),
              static_cast<long long>(z.bigRows), static_cast<long long>(kHugeRows));

  // The web application's end of the connection; the tool answers its messages on its thread.
  Driver ep("Load Test Clinic");
  {
    // Written after the driver is made, since it needs the driver's port, and before the server
    // starts. The rename puts the file in place whole, so config.json is never there half written.
    const auto cfgTmp = (fs::path(o.data) / "config.json.tmp").string();
    std::ofstream cfg(cfgTmp);
    cfg << fmt::format(
        "{{\n  \"server\": \"http://127.0.0.1:{0}\",\n  \"link_token\": \"t\",\n  \"connect\": "
        "\"ws://127.0.0.1:{0}/ws\",\n  \"backup_copy_folder\": {1}\n}}\n",
        ep.port(), boost::json::serialize(boost::json::value(o.copyFolder)));
    cfg.close();
    fs::rename(cfgTmp, fs::path(o.data) / "config.json");
  }
  test::Process server(o.server, {"run", "--data", o.data, "--port", "0"});
  std::unique_ptr<RelayRun> current;  // touched only on the driver's thread
  // Between runs, and before the first one, there is no run to take a message, and it is dropped.
  ep.onMessage([&current](std::string_view msg) {
    if (current) current->answer(msg);
  });
  const auto hello = ep.waitHello(30s);  // the driver answers it with the welcome
  if (!hello) {
    std::fprintf(stderr, "velnor-load: the server didn't connect; its output:\n%s%s\n", server.out().c_str(),
                 server.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);  // lets the server settle to idle before the first measure
  // Taken before any workload; the 60 MiB answer's memory target is measured against it at the
  // end.
  const auto idleRss = rssBytes(server.pid());
  std::printf("server pid %d connected; hello %zu bytes; idle RSS %s\n", server.pid(), hello->size(),
              mib(static_cast<double>(idleRss)).c_str());

  if (o.idleSeconds > 0) {
    // At rest the server should neither spend CPU nor wake: its pings and idle checks are all.
    // The start's last work, the first nightly-backup check (within 30 s: with no backup of the day
    // yet it makes one) and the threads that end once idle (after 10 s) are let pass first:
    // the wake-ups are summed over the threads alive, so one ending would take its count along.
    std::this_thread::sleep_for(40s);
    const double cpu0 = cpuSeconds(server.pid());
    const auto sw0 = contextSwitches(server.pid());
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
    // The time that really passed is the divisor, since sleep_for may sleep longer than asked.
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = cpuSeconds(server.pid()) - cpu0;
    const auto sw = contextSwitches(server.pid()) - sw0;
    std::printf("idle for %.1fs: server CPU %.1fms (%.3f%% of one core), %.2f context switches/s, threads %d\n", secs,
                cpu * 1e3, cpu / secs * 100, static_cast<double>(sw) / secs, threadCount(server.pid()));
    std::fflush(stdout);
  }

  // Goes on rising through all runs, warm-ups included, so no id is used twice on the connection.
  std::uint64_t nextId = 1;
  auto relay = [&](const Workload& w) {
    Figures f;
    std::promise<void> swapped;
    // Built here, handed over on the driver's thread. The posted function refers to `run` and
    // `swapped` on this stack, so the wait must come before this scope can end, and also before
    // run() posts its first requests, whose answers need `current` in place. The assignment
    // destroys the previous run on the driver's thread too.
    auto run = std::make_unique<RelayRun>(ep, w, nextId, o.limitSeconds);
    // The handler reads `current` on the driver's thread, so it is swapped there.
    ep.post([&] {
      current = std::move(run);
      swapped.set_value();
    });
    swapped.get_future().wait();
    f = current->run(server.pid());
    nextId = current->nextId() + 1;
    return f;
  };

  std::vector<Summary> all;
  auto measure = [&](const Workload& w, std::size_t warmPerConn, bool bulk) {
    // rfind with position 0 matches at the start of the name and nowhere else. Without --only the
    // prefix is empty and fits every workload.
    if (w.name.rfind(o.only, 0) != 0) return;
    // The relay and both baselines each run a short copy first, with the figures thrown away, so
    // that caches are warm for all three before anything is measured.
    const Workload warm = warmupOf(w, warmPerConn);
    if (bulk) clearBulk(db);
    (void)relay(warm);
    (void)runBaseline(o.data, warm, false);
    (void)runBaseline(o.data, warm, true);
    // The bulk table is emptied before each measured run, so that all three insert into an empty
    // table and not on top of the rows the last one left.
    if (bulk) clearBulk(db);
    const Figures rf = relay(w);
    if (bulk) clearBulk(db);
    const Figures bf = runBaseline(o.data, w, false);
    if (bulk) clearBulk(db);
    const Figures ef = runBaseline(o.data, w, true);
    print(w, rf, bf, ef, all);
    if (!o.copyFolder.empty()) copyDelays(o.copyFolder, o.data);
    // A wait of zero just asks whether the server has exited. Stopping here avoids sending the
    // next workload to a dead connection and waiting out its time limit.
    if (server.wait(0ms)) throw std::runtime_error("the server ended during " + w.name);
  };

  measure(roundTrips(z.roundTrips, z.points, 41), 200, false);
  for (int conns : {1, 8, 64}) {
    const auto w = pointReads(conns, z.w1Requests, z.points, 42);
    // The warm-up is a tenth of a connection's steps but at least 200: 10000 for the single
    // connection, and 200 at 64 connections, where a tenth would be 156.
    measure(w, std::max<std::size_t>(200, w.conns[0].size() / 10), false);
  }
  // Two steps are the whole workload, the insert and its commit, so the warm-up is a full run.
  measure(bulkInsert(z.bulkLists), 2, true);
  measure(largeRead(fmt::format("W3 large read, {} rows of six columns", z.bigRows), "SELECT i, r, s, e, bl, n FROM big",
                    z.w3Repeats, static_cast<std::size_t>(z.bigRows)),
          1, false);
  measure(largeRead("W3 large read, one answer of about 60 MiB", "SELECT x FROM huge", z.hugeRepeats,
                    static_cast<std::size_t>(kHugeRows)),
          1, false);
  // Keeps requests at 0 when --only left this workload out, and the memory target below is then
  // skipped.
  Figures hugeRelay;
  for (const auto& s : all) {
    if (s.name.rfind("W3 large read, one answer", 0) == 0) hugeRelay = s.relayF;
  }
  // A tenth of each connection's share, given eight connections: 80000 / 80 = 1000 of 10000.
  measure(mixed(z.w4Requests, z.points, 7), std::max<std::size_t>(200, z.w4Requests / 80), false);
  {
    // Last, so that the memory of its connections (closed only once idle) doesn't count in the
    // 60 MiB answer's figure.
    const auto w = pointReads(256, z.w1Requests, z.points, 42);
    measure(w, std::max<std::size_t>(200, w.conns[0].size() / 10), false);
  }

  // The handler refers to `current`, which is destroyed before the driver and its thread. So the
  // handler is taken off first, and then the run is destroyed on the driver's thread, where no
  // answer can be using it.
  ep.onMessage(nullptr);
  {
    std::promise<void> gone;
    ep.post([&] {
      current.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
  // Asks for an orderly stop and gives it 15 seconds before killing the process. The exit code
  // shown is -1 if the server hasn't been seen to end even then.
  server.signal(SIGINT);
  auto exited = server.wait(15s);
  if (!exited) {
    server.signal(SIGKILL);
    exited = server.wait(5s);
  }
  const int rc = exited.value_or(-1);

  // The targets, each a ratio against the same run's in-process figures.
  std::printf("\ntargets (%u cores online):\n", std::thread::hardware_concurrency());
  // Gives null for a workload --only left out, so each target is checked before it is printed. The
  // pointers reach into `all`, which must not grow from here on.
  auto find = [&](std::string_view prefix) -> const Summary* {
    for (const auto& s : all) {
      if (s.name.rfind(prefix, 0) == 0) return &s;
    }
    return nullptr;
  };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  const auto* rt = find("W1 round trip");
  const auto* w4 = find("W4 ");
  // The space after the number ends it, so the prefix can't match a longer number that starts with
  // the same digit.
  const auto* w1x1 = find("W1 point reads, 1 ");
  const auto* w1x8 = find("W1 point reads, 8 ");
  const auto* w1x64 = find("W1 point reads, 64 ");
  if (w1x1) {
    const double q = w1x1->relay.rps / w1x1->enc.rps;
    std::printf("  W1 x1 requests/s, relay / in-process encoder: %.2f (target >= 0.40) %s\n", q, verdict(q >= 0.4));
  }
  if (rt) {
    std::printf("  W1 x1 round trip: p50 %s, p99 %s (in-process encoder p50 %s, p99 %s)\n", dur(rt->relay.p50).c_str(),
                dur(rt->relay.p99).c_str(), dur(rt->enc.p50).c_str(), dur(rt->enc.p99).c_str());
  }
  if (w4) {
    std::printf("  W4 round trip with 16 in flight per connection: p50 %s, p99 %s\n", dur(w4->relay.p50).c_str(),
                dur(w4->relay.p99).c_str());
  }
  if (w1x8) {
    const double q = w1x8->relay.rps / w1x8->enc.rps;
    std::printf("  W1 x8 requests/s, relay / in-process encoder: %.2f (target >= 0.30) %s\n", q, verdict(q >= 0.3));
    const double c = w1x8->relay.cpuPerReq / w1x8->enc.cpuPerReq;
    std::printf("  W1 x8 server CPU/request, relay / in-process encoder: %.2f (target <= 2) %s; / bare: %.2f\n", c,
                verdict(c <= 2), w1x8->relay.cpuPerReq / w1x8->bare.cpuPerReq);
  }
  if (w1x8 && w1x64) {
    // Compares the relay with itself: eight times the connections should not lower the total rate.
    const double q = w1x64->relay.rps / w1x8->relay.rps;
    std::printf("  W1 x64 requests/s / W1 x8 requests/s: %.2f (target >= 1) %s\n", q, verdict(q >= 1));
  }
  for (const auto* s : {rt, w1x1, w1x8, w1x64}) {
    if (!s || s->relay.rps <= 0) continue;
    // What the tool spent per request says how far beyond the measured rate one thread of it goes.
    const double toolPerReq = s->relayF.requests ? s->relayF.toolCpu / static_cast<double>(s->relayF.requests) : 0;
    // If the tool spends 2us of CPU on a request, one thread could send 500000 a second; against a
    // measured 100000 that is 5.0x. A low figure means the tool itself may have held the rate
    // down.
    const double reach = toolPerReq > 0 ? 1.0 / toolPerReq / s->relay.rps : 0;
    std::printf("  %s: load tool could drive %.1fx the measured rate (target >= 4) %s\n", s->name.c_str(), reach,
                verdict(reach >= 4));
  }
  // The row count is part of the name and differs with --quick, so the prefix is built from the
  // size in use.
  if (const auto* s = find("W3 large read, " + std::to_string(z.bigRows))) {
    const double q = s->relay.bps / s->enc.bps;
    std::printf("  W3 answer bytes/s, relay / in-process encoder: %.2f (target >= 0.70) %s\n", q, verdict(q >= 0.7));
  }
  if (const auto* s = find("W3 large read, one answer")) {
    const double q = s->relay.bps / s->enc.bps;
    std::printf("  W3 60 MiB answer bytes/s, relay / in-process encoder: %.2f (target >= 0.70) %s\n", q,
                verdict(q >= 0.7));
  }
  if (hugeRelay.requests) {
    // The average size of one answer. For 60 MiB the target of 1.5 allows a peak of 90 MiB above
    // the idle server.
    const double answer = static_cast<double>(hugeRelay.bytes) / static_cast<double>(hugeRelay.requests);
    const double above = static_cast<double>(hugeRelay.peak - idleRss);
    std::printf(
        "  60 MiB answer (%s), after W1's 64 connections: server peak RSS above idle %s = %.2f x the answer "
        "(target <= 1.5) %s; above its RSS just before: %s = %.2f x\n",
        mib(answer).c_str(), mib(above).c_str(), above / answer, verdict(above / answer <= 1.5),
        mib(static_cast<double>(hugeRelay.peakAbove)).c_str(), static_cast<double>(hugeRelay.peakAbove) / answer);
  }
  std::size_t errors = 0;
  // Only errors of the relay runs decide the exit code. A missed target is printed and leaves it
  // at 0.
  for (const auto& s : all) errors += s.relayF.errors;
  std::printf("server stopped (exit %d); %zu relay errors\n", rc, errors);
  return errors ? 1 : 0;
}

}  // namespace
}  // namespace velnor::load

int main(int argc, char** argv) {
  // Catching here lets the stack unwind, so the destructors in mainRun() run and a folder the tool
  // made is removed after a failure too. The exit code is 1 for a failure or relay errors and 2
  // for a wrong command line.
  try {
    return velnor::load::mainRun(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velnor-load: %s\n", e.what());
    return 1;
  }
}
