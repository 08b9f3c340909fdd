// A thin layer over SQLite's own C API: connections, exactly one statement at a time, binding the
// five SQL value kinds strictly by position, stepping and reading columns. Every engine failure
// becomes one error record, Err (code, message, whether it came from preparing or binding), carried
// in an Error (errorAs<sqlite::Err>). Nothing above this layer sees engine handles or raw codes.
//
// Statements: a Conn keeps a few of the statements it prepared (kCachedStatements, at most
// kCachedBytes of engine memory together), keyed by their exact text. Prepare of a text it keeps
// takes that statement out of the cache, reset and with no bindings; finalizing gives it back.
// The authorizer ran when it was first prepared, and the engine prepares it again (under the
// authorizer again) when the schema has changed since, so a kept statement is allowed exactly
// when a fresh one would be. A statement is never shared: it is either out, with one Stmt, or
// kept by the one connection that prepared it.
//
// Threading: a Conn and its statements are used by one thread at a time. Interrupt() may be called
// from any thread; it and Close() serialise on the connection's own lock.
// Memory: text and bytes values are copied once into engine memory (or moved in, or bound where
// the caller keeps them), bound without a further copy, and freed in one pass at Reset/Finalize.
// LimitLength caps the values a connection may build; sqlite/memory.h counts and bounds the
// engine's memory. A failed allocation inside a MemoryScope is an error like any other (see
// Err::memory); where this layer allocates for a copy it throws OutOfMemory, the one exception of
// the program, caught per request by the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/limits.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velnor::sqlite {

// The error record of the layer.
struct Err {
  int Code = 0;          // extended result code where it agrees with the failing call; 23 for a refusal
  std::string Msg;       // shown to the caller and, through the relay, to the web application
  bool Prepare = false;  // the failure came from preparing or binding
  const std::string& Error() const { return Msg; }
  int Primary() const { return Code & 0xFF; }

  // The kind of failure, by primary result code: the one place above the engine that names them.
  bool generic() const;     // SQLITE_ERROR: an SQL error (a bad statement when Prepare)
  bool busy() const;        // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock
  bool constraint() const;  // SQLITE_CONSTRAINT
  bool mismatch() const;    // SQLITE_MISMATCH: a value of the wrong type for the column
  bool misuse() const;      // SQLITE_MISUSE: a call the layer refuses (a second statement, a closed connection)
  bool refused() const;     // SQLITE_AUTH: the authorizer refused the statement
  bool range() const;       // SQLITE_RANGE: the parameters don't match the statement's
  // SQLITE_NOMEM: an allocation failed. Inside a MemoryScope refused by its ledger its text is
  // kAtMemoryLimit; a scope's own bound gives SQLITE_TOOBIG with kOverRequestMemory instead.
  bool memory() const;
  bool corrupt() const;     // SQLITE_CORRUPT or SQLITE_NOTADB: the file is damaged, or no database
};

inline constexpr const char* kAtMemoryLimit = "the server is at its memory limit, try again";
inline constexpr const char* kOverRequestMemory = "the statement needs more memory than one request may use";

// Makes the Error that carries an Err (its text is Msg).
velnor::Error makeErr(int code, std::string msg, bool prepare);
// The Error of memory that the thread's MemoryScope refused, as the engine's own failures say it:
// kOverRequestMemory when the scope's own bound refused (trying again can't help), otherwise
// kAtMemoryLimit. For memory booked outside the engine (an answer's buffer).
velnor::Error memoryRefused();
// A refusal by the statement policy: "<phrase> is not allowed on a clinic server", SQLITE_AUTH.
velnor::Error refusal(std::string_view phrase, bool prepare);

// Engine allocation failure: "sqlite: out of memory (%d bytes)".
class OutOfMemory : public std::runtime_error {
 public:
  explicit OutOfMemory(std::size_t bytes);
};

// SQL values: null, integer, real, text (UTF-8, may hold zero bytes), bytes.
struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::string data;
  bool operator==(const Blob&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Column type codes of sqlite3_column_type.
enum ColumnType : int { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// The authorizer installed by Conn::Restrict: (SQL being prepared, action code, first argument,
// second argument, database name, trigger or view name) -> refusal phrase, or empty to allow.
using Authorizer = std::string (*)(std::string_view sql, int action, std::string_view arg1, std::string_view arg2,
                                   std::string_view database, std::string_view trigger);

class Stmt;

class Conn {
 public:
  static constexpr std::size_t kCachedStatements = 16;
  static constexpr std::size_t kCachedBytes = limits::kStatementCache;

  // Opens read-write, creating the file, serialized (flags 0x10006), extended result codes on.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // Opens an existing file for reading only (flags 0x10001): for checking a copy without
  // changing it.
  static Result<std::unique_ptr<Conn>> OpenReadOnly(const std::string& path);
  ~Conn();  // closes if still open
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  velnor::Error Close();  // "close failed" with the code; a second call does nothing
  // Any thread; nothing once closed. The statement running fails "interrupted", and so does every
  // later one (the engine forgets an interrupt that comes just before a statement starts): for a
  // connection whose work is over, on its way to be closed.
  void Interrupt();

  // Prepare, bind, step to the end, finalize. No statement in the text is no error.
  velnor::Error Exec(std::string_view sql, std::span<const Value> values = {});
  // One statement. An empty Stmt (no error) when the text holds none; a second statement is
  // "You can only execute one statement at a time." (21); the remainder is compiled too, under the
  // authorizer, so a refused second statement reports its refusal.
  Result<Stmt> Prepare(std::string_view sql);

  std::int64_t Changes() const;
  std::int64_t TotalChanges() const;  // rows changed since the connection opened
  std::int64_t LastInsertRowid() const;
  bool Autocommit() const;  // true when no transaction is open

  // DEFENSIVE on, TRUSTED_SCHEMA off, no attached databases, then `auth` as the authorizer.
  velnor::Error Restrict(Authorizer auth);
  // The longest text, blob or row the engine may build on this connection; anything longer fails
  // with "string or blob too big" before it is made.
  void LimitLength(std::size_t bytes);
  // The connection's lookaside: `slots` slots of `slotBytes` for its small allocations. Only
  // while no statement is open (SQLITE_BUSY otherwise).
  velnor::Error Lookaside(int slotBytes, int slots);
  // Gives the page cache back when it holds more than `keep` bytes; pages a transaction still
  // open has changed stay.
  void TrimCache(std::size_t keep);

  // The write-ahead log, which the server checkpoints itself (store/walcopy.h). After each commit
  // on this connection `fn(arg, frames)` runs on the committing thread with the number of frames
  // in the log; it may only note that number. It takes the place of the engine's checkpoint after
  // a commit, so a watched connection never checkpoints by itself; none (fn null) switches that
  // checkpoint off all the same.
  using CommitHook = void (*)(void* arg, int frames);
  void WatchCommits(CommitHook fn, void* arg);
  // The log stays as it is when this connection is the last to close, instead of being folded
  // into the database file and removed (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE).
  velnor::Error KeepLogOnClose();
  // A passive checkpoint (`truncate`: one that waits for readers and writers and leaves an empty
  // log): the frames in the log and those folded into the database file after it.
  struct checkpointed {
    int logFrames = 0;
    int folded = 0;
  };
  Result<checkpointed> Checkpoint(bool truncate = false);
  // While another connection holds a lock this one wants, it looks again and again, spinning for
  // the first two milliseconds, then every millisecond, for up to `limit` in all: for taking the
  // write lock for a moment between the transactions of busy writers, whose own waits are longer.
  void BusyPoll(std::chrono::milliseconds limit);
  // What the engine's hooks call: runs the CommitHook; says whether to look again for a lock.
  void noteCommit(int frames);
  bool busyAgain(int tries);

  // The Error for a failed call's result code (extended code when its low byte agrees; the
  // refusal text when the authorizer refused during this Prepare).
  velnor::Error err(int code, bool prepare) const;

  // The engine handle as an opaque key (none once closed); lets tests ask the authorizer registry.
  sqlite3* handle() const { return db; }
  // Statements kept for reuse now, and the engine memory they hold.
  std::size_t cachedStatements() const { return cache.size(); }
  std::size_t cachedBytes() const { return cacheBytes; }
  // Finalizes the statements kept for reuse, giving their memory back.
  void DropStatements() { dropCache(); }

 private:
  Conn() = default;
  static Result<std::unique_ptr<Conn>> openWith(const std::string& path, int flags);
  friend class Stmt;
  friend int authorizerTrampoline(void*, int, const char*, const char*, const char*, const char*);
  void* malloc(std::size_t n) const;  // throws OutOfMemory
  static void free(void* p);

  // A statement back from its Stmt: kept for its text when there is room, else finalized.
  void keep(std::string sql, sqlite3_stmt* p);
  void dropCache();

  struct Kept {
    std::string sql;
    sqlite3_stmt* p;
    std::size_t bytes;
  };

  std::mutex mu;  // serialises Close and Interrupt
  std::atomic<bool> interrupted{false};  // looked at by the engine's progress callback
  std::vector<Kept> cache;  // the most recently used last
  std::size_t cacheBytes = 0;
  sqlite3* db = nullptr;
  Authorizer auth = nullptr;
  std::string current;  // SQL most recently given to Prepare
  std::string refused;  // first refusal while compiling `current`
  std::chrono::milliseconds busyLimit{0};
  std::chrono::steady_clock::time_point busySince;
  CommitHook commitHook = nullptr;
  void* commitArg = nullptr;
};

class Stmt {
 public:
  Stmt() = default;  // no statement
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();  // finalizes

  bool empty() const { return p == nullptr; }

  // Binds values[k] to position k+1. A count mismatch is "Incorrect number of bindings supplied.
  // The current statement uses %d, and there are %d supplied." (25) and binds nothing.
  velnor::Error Bind(std::span<const Value> values);
  // Bind's two halves, for a caller that decodes its values one at a time: the count test, and
  // binding one value at a position (from 1).
  velnor::Error CheckCount(std::size_t supplied) const;
  velnor::Error BindAt(int position, const velnor::sqlite::Value& v);
  // Without a copy: a text or bytes value moved in is kept by the statement until Reset or
  // Finalize; text bound as a view must stay unchanged in the caller's hands until then.
  velnor::Error BindAt(int position, velnor::sqlite::Value&& v);
  velnor::Error BindText(int position, std::string_view text);
  // True when a row is ready.
  Result<bool> Step();

  int ColumnCount() const;
  std::vector<std::string> ColumnNames() const;
  std::string_view ColumnName(int i) const;
  int ParamCount() const;
  bool Readonly() const;
  int Type(int col) const;
  std::int64_t Int64(int col) const;
  double Float64(int col) const;
  std::string Text(int col) const;
  Blob Bytes(int col) const;
  velnor::sqlite::Value Value(int col) const;
  // The column's bytes without a copy, valid until the next Step, Reset or Finalize.
  std::string_view TextView(int col) const;
  std::string_view BytesView(int col) const;

  void Reset();     // reset, clear bindings, free the bound copies
  void Finalize();  // harmless twice; a statement of the cache goes back to it
  void Discard();   // finalizes without giving the statement back to the cache

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : c(conn), p(stmt) {}
  Stmt(Conn* conn, sqlite3_stmt* stmt, std::string key) : c(conn), p(stmt), sql(std::move(key)), reusable(true) {}
  void freeAllocs();

  Conn* c = nullptr;
  sqlite3_stmt* p = nullptr;
  std::string sql;          // its text, the key it goes back to the cache under
  bool reusable = false;    // goes back to its connection's cache when finalized
  std::vector<void*> allocs;
  std::deque<std::string> owned;  // values moved in by BindAt; a deque never moves them (a short
                                  // string keeps its bytes inside itself)
};

// The linked engine's version text (sqlite3_libversion).
std::string Version();

}  // namespace velnor::sqlite
