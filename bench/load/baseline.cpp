/*
 * Runs a workload's steps inside this process, with no socket between, and measures them. finish()
 * prepares a step beforehand, deriving both its JSON request text and its relay::request from the
 * SQL and parameters. runBaseline() gives each connection's list of steps a thread, which takes
 * them in order either through Bare, straight to SQLite, or through Encoded, which hands the
 * prepared request to relay's functions and gets an encoded answer. A step must therefore have
 * passed through finish() before Encoded can run it. The threads share the store and, under a
 * mutex, the figures and the first failure.
 */
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "load.h"
#include "proc.h"
#include "relay/exec.h"
#include "relay/values.h"
#include "store/store.h"

namespace velnor::load {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Numbers are carried as text, so the integer 42 becomes kind Number with text "42". A parameter
// of none of the three types leaves v as constructed; appendParam() writes that case as null.
relay::JsonValue toJson(const Param& p) {
  relay::JsonValue v;
  if (std::holds_alternative<std::int64_t>(p)) {
    v.kind = relay::JsonValue::Number;
    v.text = std::to_string(std::get<std::int64_t>(p));
  } else if (std::holds_alternative<double>(p)) {
    v.kind = relay::JsonValue::Number;
    v.text = relay::formatFloat(std::get<double>(p));
  } else if (std::holds_alternative<std::string>(p)) {
    v.kind = relay::JsonValue::String;
    v.text = std::get<std::string>(p);
  }
  return v;
}

// Must tell the same types apart as toJson() and Bare::bind(), or one step would carry different
// parameters on different paths.
void appendParam(std::string& out, const Param& p) {
  if (std::holds_alternative<std::int64_t>(p)) {
    relay::appendInt(out, std::get<std::int64_t>(p));
  } else if (std::holds_alternative<double>(p)) {
    relay::appendFloat(out, std::get<double>(p));
  } else if (std::holds_alternative<std::string>(p)) {
    relay::appendString(out, std::get<std::string>(p));
  } else {
    out += "null";
  }
}

void appendList(std::string& out, const std::vector<Param>& ps) {
  out += '[';
  for (std::size_t k = 0; k < ps.size(); ++k) {
    if (k) out += ',';
    appendParam(out, ps[k]);
  }
  out += ']';
}

// One thread's raw SQLite connection with its statements prepared once.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      throw std::runtime_error("can't open " + path);
    }
    // WAL mode stays with the database file, but the other three settings last only as long as the
    // connection, so each Bare sets them again. The timeout is in milliseconds: a thread that
    // finds the database locked keeps trying for up to 20 s before its step fails.
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                            "PRAGMA busy_timeout = 20000"}) {
      exec(sql);
    }
  }
  ~Bare() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    sqlite3_close(db);
  }

  void exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The text belongs to SQLite's allocator, so it is copied before being freed and thrown.
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(std::string(sql) + ": " + m);
    }
  }

  // Compiles each distinct SQL text once and then answers from the map. The statement stays owned
  // by stmts and is finalized in the destructor, so callers must not finalize it.
  sqlite3_stmt* prepared(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
    }
    stmts.emplace(sql, st);
    return st;
  }

  void bind(sqlite3_stmt* st, const std::vector<Param>& ps) {
    for (std::size_t k = 0; k < ps.size(); ++k) {
      // SQLite numbers parameters from 1, so ps[0] goes to parameter 1.
      const int i = static_cast<int>(k) + 1;
      const auto& p = ps[k];
      if (std::holds_alternative<std::int64_t>(p)) {
        sqlite3_bind_int64(st, i, std::get<std::int64_t>(p));
      } else if (std::holds_alternative<double>(p)) {
        sqlite3_bind_double(st, i, std::get<double>(p));
      } else if (std::holds_alternative<std::string>(p)) {
        const auto& s = std::get<std::string>(p);
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, i);
      }
    }
  }

  // Steps to the end, reading every column of every row; gives the bytes read, so the reads
  // can't be optimised away.
  std::size_t drain(sqlite3_stmt* st) {
    // The sum is a checksum of sorts, not an exact size: an integer adds its lowest bit, a float 1
    // if positive, text and blobs their length. A row of 7, 2.5 and "abc" adds 1 + 1 + 3 = 5.
    std::size_t sum = 0;
    const int n = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: sum += static_cast<std::size_t>(sqlite3_column_int64(st, c)) & 1; break;
          case SQLITE_FLOAT: sum += sqlite3_column_double(st, c) > 0 ? 1 : 0; break;
          case SQLITE_TEXT:
            // Asked for before the length, so that sqlite3_column_bytes gives the size of the
            // UTF-8 form just read.
            sqlite3_column_text(st, c);
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
            break;
          case SQLITE_BLOB:
            sqlite3_column_blob(st, c);
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
            break;
          default: break;
        }
      }
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db));
    // A statement that has been stepped takes no new bindings until it is reset. The reset keeps
    // the old values, so they are cleared as well; otherwise a shorter parameter list would
    // inherit the tail of the one before.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return sum;
  }

  std::size_t run(const Step& s) {
    switch (s.kind) {
      case Step::Commit:
        // Autocommit is on exactly when no transaction is open, and a COMMIT would then be an
        // error.
        if (!sqlite3_get_autocommit(db)) exec("COMMIT");
        return 0;
      case Step::Exec: {
        // IMMEDIATE takes the write lock here rather than at the first write. Inside an open
        // transaction the BEGIN is skipped, as SQLite doesn't nest them.
        if (s.begin && sqlite3_get_autocommit(db)) exec("BEGIN IMMEDIATE");
        auto* st = prepared(s.sql);
        bind(st, s.p);
        return drain(st);
      }
      case Step::Many: {
        if (s.begin && sqlite3_get_autocommit(db)) exec("BEGIN IMMEDIATE");
        auto* st = prepared(s.sql);
        std::size_t sum = 0;
        // One statement serves all the lists, which works because drain() leaves it reset and
        // unbound after each.
        for (const auto& list : s.ps) {
          bind(st, list);
          sum += drain(st);
        }
        return sum;
      }
    }
    return 0;
  }

 private:
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;
};

// One thread's connection opened like the server's, answering through the project's encoder.
class Encoded {
 public:
  explicit Encoded(store::Store& st) {
    auto c = st.openForApp();
    if (!c) throw std::runtime_error("can't open through the store: " + c.error().text());
    conn = std::move(c.value());
  }
  ~Encoded() { (void)conn->Close(); }

  std::size_t run(const Step& s, std::uint64_t id) {
    relay::request r = s.req;  // the copy mirrors the server, which owns each request it reads
    r.ID = std::to_string(id);
    if (s.kind == Step::Commit) {
      if (!conn->Autocommit()) check(conn->Exec("COMMIT"));
      return relay::answerPlain(*r.ID).size();
    }
    if (s.begin && conn->Autocommit()) check(conn->Exec("BEGIN IMMEDIATE"));
    // SQL and parameters come from r, as finish() filled it; s.sql serves only the error text.
    auto answer = s.kind == Step::Many ? relay::runMany(*conn, r) : relay::runExec(*conn, r);
    if (!answer) throw std::runtime_error("in-process " + s.sql.substr(0, 40) + ": " + answer.error().text());
    return answer.value().size();
  }

 private:
  static void check(const Error& e) {
    if (e) throw std::runtime_error(e.text());
  }
  std::unique_ptr<sqlite::Conn> conn;
};

}  // namespace

// Builds the request body without its start: it begins with a comma, so the sender puts the
// opening brace and a first member in front. An exec of "SELECT ?1" with parameter 5 on connection
// "a" gives ,"op":"exec","c":"a","sql":"SELECT ?1","p":[5]} and the matching fields in req. A
// commit returns early and fills just Op in req.
void finish(Step& s, const std::string& conn) {
  std::string cname;
  relay::appendString(cname, conn);
  // Both results start afresh, so a second call on the same step doesn't pile up parameters in
  // req.
  s.body.clear();
  s.req = relay::request{};
  switch (s.kind) {
    case Step::Commit:
      s.body = ",\"op\":\"commit\",\"c\":" + cname + "}";
      s.req.Op = "commit";
      return;
    case Step::Exec:
      s.body = ",\"op\":\"exec\",\"c\":" + cname + ",\"sql\":";
      relay::appendString(s.body, s.sql);
      s.body += ",\"p\":";
      appendList(s.body, s.p);
      s.req.Op = "exec";
      for (const auto& p : s.p) s.req.P.values.push_back(toJson(p));
      s.req.P.count = s.req.P.values.size();
      break;
    case Step::Many:
      s.body = ",\"op\":\"many\",\"c\":" + cname + ",\"sql\":";
      relay::appendString(s.body, s.sql);
      s.body += ",\"ps\":";
      // The lists are kept as JSON text, shared by req and body: lists (1, "a") and (2, null)
      // become [[1,"a"],[2,null]] with count 2.
      s.req.PS.json = "[";
      for (std::size_t k = 0; k < s.ps.size(); ++k) {
        if (k) s.req.PS.json += ',';
        appendList(s.req.PS.json, s.ps[k]);
      }
      s.req.PS.json += ']';
      s.req.PS.count = s.ps.size();
      s.body += s.req.PS.json;
      s.req.Op = "many";
      break;
  }
  if (s.begin) s.body += ",\"begin\":true";
  s.body += '}';
  s.req.C = conn;
  s.req.SQL = s.sql;
  s.req.Begin = s.begin;
}

// Times each step on its own and the run as a whole; the whole includes starting the threads and
// opening and closing their connections. With encode false, Figures::bytes stays 0.
Figures runBaseline(const std::string& dataDir, const Workload& w, bool encode) {
  store::Store st(dataDir, 20000, [] { return store::Clock::now(); });
  Figures f;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::string failure;
  const double cpu0 = cpuSeconds(0);
  const auto t0 = SteadyClock::now();
  for (std::size_t c = 0; c < w.conns.size(); ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> lat;
      lat.reserve(w.conns[c].size());
      std::size_t bytes = 0;
      try {
        std::unique_ptr<Bare> bare;
        std::unique_ptr<Encoded> enc;
        if (encode) {
          enc = std::make_unique<Encoded>(st);
        } else {
          bare = std::make_unique<Bare>(st.path());
        }
        std::uint64_t id = 0;
        for (const auto& s : w.conns[c]) {
          const auto a = SteadyClock::now();
          // The comma drops what Bare::run() returns, since that sum isn't a size in bytes.
          bytes += encode ? enc->run(s, ++id) : (bare->run(s), 0);
          lat.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - a).count()));
        }
      } catch (const std::exception& e) {
        // Ends with the catch block, before the same mutex is locked again below; std::mutex can't
        // be locked twice by one thread. The other threads carry on with their steps.
        std::lock_guard lk(mu);
        if (failure.empty()) failure = e.what();
      }
      // Reached after a failure too, so the steps finished before it still count in latencyNs and
      // requests.
      std::lock_guard lk(mu);
      f.latencyNs.insert(f.latencyNs.end(), lat.begin(), lat.end());
      f.bytes += bytes;
    });
  }
  for (auto& t : threads) t.join();
  f.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.cpu = cpuSeconds(0) - cpu0;
  f.requests = f.latencyNs.size();
  if (!failure.empty()) {
    // Tells that the run failed, not how many threads did.
    f.errors = 1;
    f.firstError = failure;
  }
  return f;
}

}  // namespace velnor::load
