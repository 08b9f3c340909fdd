/*
 * Opens SQLite connections, compiles and runs statements on them, and turns engine failures into
 * velnor::Error values. Conn::Prepare takes a statement out of the connection's cache or compiles
 * it; the Stmt is then bound, stepped and read, and on Finalize a reusable one goes back through
 * Conn::keep. Bound values are handed to the engine without a copy of its own, so a statement must
 * be reset and unbound before their storage is released. Failures pass through err or engineErr,
 * where a recorded refusal or the thread's MemoryScope can replace the code and message. Close and
 * Interrupt share a mutex that the other methods don't take.
 */
#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <type_traits>

#include "sqlite/memory.h"
#include "sqlite/restrict.h"

namespace velnor::sqlite {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
// 0x2 (read-write) + 0x4 (create) + 0x10000 (full mutex) = 0x10006.
static_assert(kOpenFlags == 0x10006);

// The Error of a failed call: an allocation that a MemoryScope refused says which bound did.
velnor::Error engineErr(int code, std::string msg, bool prepare) {
  // Extended codes carry the primary code in their low byte, so the mask catches both forms.
  if ((code & 0xFF) == SQLITE_NOMEM) {
    if (const MemoryScope* s = MemoryScope::current()) {
      // A request past its own bound becomes SQLITE_TOOBIG, so Err::memory() is true only when the
      // shared ledger or the system had no room.
      if (s->refusal() == MemoryScope::Refusal::own) return makeErr(SQLITE_TOOBIG, kOverRequestMemory, prepare);
      return makeErr(SQLITE_NOMEM, kAtMemoryLimit, prepare);
    }
  }
  return makeErr(code, std::move(msg), prepare);
}

}  // namespace

// For memory booked outside the engine: call it on the thread whose scope refused, since engineErr
// reads the refusal from the scope in force there.
velnor::Error memoryRefused() { return engineErr(SQLITE_NOMEM, kAtMemoryLimit, false); }

velnor::Error makeErr(int code, std::string msg, bool prepare) {
  // Copied first because the next line moves msg, and the order in which its arguments are
  // evaluated isn't fixed.
  std::string text = msg;
  return velnor::Error::of(Err{code, std::move(msg), prepare}, std::move(text));
}

bool Err::generic() const { return Primary() == SQLITE_ERROR; }
// SQLITE_BUSY is a lock held by another connection; SQLITE_LOCKED is a conflict inside the same
// connection or a shared cache.
bool Err::busy() const { return Primary() == SQLITE_BUSY || Primary() == SQLITE_LOCKED; }
bool Err::constraint() const { return Primary() == SQLITE_CONSTRAINT; }
bool Err::mismatch() const { return Primary() == SQLITE_MISMATCH; }
bool Err::misuse() const { return Primary() == SQLITE_MISUSE; }
bool Err::refused() const { return Primary() == SQLITE_AUTH; }
bool Err::range() const { return Primary() == SQLITE_RANGE; }
bool Err::memory() const { return Primary() == SQLITE_NOMEM; }
bool Err::corrupt() const { return Primary() == SQLITE_CORRUPT || Primary() == SQLITE_NOTADB; }

// Uses SQLITE_AUTH, so Err::refused() recognizes it just as it does a denial by the engine.
velnor::Error refusal(std::string_view phrase, bool prepare) {
  return makeErr(SQLITE_AUTH, fmt::format("{} is not allowed on a clinic server", phrase), prepare);
}

OutOfMemory::OutOfMemory(std::size_t bytes)
    : std::runtime_error(fmt::format("sqlite: out of memory ({} bytes)", bytes)) {}

std::string Version() { return sqlite3_libversion(); }

// ---- Conn ----

namespace {
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
// 0x1 (read-only) + 0x10000 (full mutex) = 0x10001. Without the create flag, a missing file is an
// error.
static_assert(kReadOnlyFlags == 0x10001);
}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) { return openWith(path, kOpenFlags); }

Result<std::unique_ptr<Conn>> Conn::OpenReadOnly(const std::string& path) { return openWith(path, kReadOnlyFlags); }

Result<std::unique_ptr<Conn>> Conn::openWith(const std::string& path, int flags) {
  (void)CountMemory();  // before the engine's first use; without it nothing is counted
  std::unique_ptr<Conn> c(new Conn());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is read
    // before the handle is closed. The handle is null when the engine couldn't even allocate it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return engineErr(rc, std::move(msg), false);
  }
  // From here on, calls return detailed codes, which is why comparisons with a primary code mask
  // the low byte.
  sqlite3_extended_result_codes(db, 1);
  // Every so many steps of the engine's program, an interrupt that came is looked at again.
  sqlite3_progress_handler(db, 1000, [](void* conn) { return static_cast<Conn*>(conn)->interrupted.load() ? 1 : 0; },
                           c.get());
  // Handed over last: up to here the Conn has no handle, and its destructor would close nothing.
  c->db = db;
  return c;
}

// A destructor has no one to tell: callers that care about the outcome call Close() themselves.
Conn::~Conn() { (void)Close(); }

// Close calls this first, because sqlite3_close_v2 puts off releasing the connection while any
// statement is left unfinalized.
void Conn::dropCache() {
  for (auto& k : cache) sqlite3_finalize(k.p);
  cache.clear();
  cacheBytes = 0;
}

// Takes ownership of p on every path: it ends up either in the cache or finalized. The cache is
// ordered by last use, oldest at the front.
void Conn::keep(std::string sql, sqlite3_stmt* p) {
  // The Stmt outlived Close. Finalizing it lets the engine complete the close it had put off.
  if (!db) {
    sqlite3_finalize(p);
    return;
  }
  // The result is ignored because sqlite3_reset repeats the error of the last step, which Step has
  // already reported.
  sqlite3_reset(p);
  sqlite3_clear_bindings(p);
  // Clamped at zero so that a negative count can't turn into a huge unsigned size.
  const auto bytes = static_cast<std::size_t>(std::max(0, sqlite3_stmt_status(p, SQLITE_STMTSTATUS_MEMUSED, 0)));
  // Two live Stmts of the same text each have their own engine statement; the first to finish is
  // kept and the second is finalized here.
  const bool twin = std::any_of(cache.begin(), cache.end(), [&](const Kept& k) { return k.sql == sql; });
  if (bytes > kCachedBytes || twin) {
    sqlite3_finalize(p);
    return;
  }
  // The least recently used go first until it fits.
  std::size_t drop = 0;
  std::size_t freed = 0;
  // With the cache at kCachedStatements entries, one is dropped so that the new one brings it back
  // to the limit. The byte test ends at the latest with an empty cache, since a statement larger
  // than kCachedBytes was turned away above.
  while (drop < cache.size() &&
         (cache.size() - drop >= kCachedStatements || cacheBytes - freed + bytes > kCachedBytes)) {
    freed += cache[drop].bytes;
    sqlite3_finalize(cache[drop].p);
    ++drop;
  }
  cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(drop));
  cacheBytes -= freed;
  cache.push_back(Kept{std::move(sql), p, bytes});
  cacheBytes += bytes;
}

// Calling it again is harmless: with db null it returns no error. Holding mu keeps Interrupt from
// using a handle that is being released.
velnor::Error Conn::Close() {
  std::lock_guard lk(mu);
  if (!db) return {};
  dropCache();
  // Leave the registry before the handle is released: once freed, its address may be handed to
  // a connection another thread opens, and removing it afterwards could remove that one.
  forget(db);
  const int rc = sqlite3_close_v2(db);
  // Cleared even when the close failed, so it isn't tried twice and later calls see a closed
  // connection.
  db = nullptr;
  if (rc != SQLITE_OK) return makeErr(rc, "close failed", false);
  return {};
}

// May come from another thread while a statement runs; the lock keeps the handle alive until the
// engine has been told.
void Conn::Interrupt() {
  std::lock_guard lk(mu);
  if (!db) return;
  // sqlite3_interrupt reaches only statements running at that moment. The flag also stops one that
  // starts just afterwards, at its next progress check.
  interrupted = true;
  sqlite3_interrupt(db);
}

// Runs the statement to its end and drops any rows. Text without a statement succeeds before Bind
// is reached, so values given with it aren't counted.
velnor::Error Conn::Exec(std::string_view sql, std::span<const Value> values) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  Stmt& s = st.value();
  if (s.empty()) return {};
  if (auto err = s.Bind(values)) return err;
  for (;;) {
    auto row = s.Step();
    if (!row) return row.error();
    if (!row.value()) return {};
  }
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  // Every refusal from here until the next Prepare belongs to this text. `current` doubles as
  // the zero-terminated copy that the engine compiles, so the tail points into it.
  current.assign(sql.data(), sql.size());
  // err() lets a recorded refusal win over the engine's code, so an old one would mislabel
  // failures of this statement.
  refused.clear();
  if (!db) return makeErr(SQLITE_MISUSE, "the connection is closed", true);

  // Searched from the most recently used end. The entry leaves the cache while its Stmt lives, so
  // two Stmts never share one engine statement.
  for (auto it = cache.end(); it != cache.begin();) {
    --it;
    if (it->sql != sql) continue;
    Kept k = std::move(*it);
    cache.erase(it);
    cacheBytes -= k.bytes;
    return Stmt(this, k.p, std::move(k.sql));
  }

  // The engine takes the length as an int; checking here keeps the cast below from overflowing.
  if (current.size() > static_cast<std::size_t>(INT_MAX)) return makeErr(SQLITE_TOOBIG, "string or blob too big", true);
  const char* text = current.c_str();
  const int len = static_cast<int>(current.size());
  sqlite3_stmt* first = nullptr;
  const char* tail = nullptr;
  // Persistent: it may be kept, so it leaves the connection's lookaside to passing allocations.
  int rc = sqlite3_prepare_v3(db, text, len, SQLITE_PREPARE_PERSISTENT, &first, &tail);
  if (rc != SQLITE_OK) return err(rc, true);
  // The engine gives no statement, and no error, for text that holds only white space or comments.
  if (!first) return Stmt();

  // For "SELECT 1; SELECT 2" the tail starts after the semicolon, so 9 of 18 bytes are consumed
  // and the other 9 are checked below.
  const auto consumed = tail ? static_cast<int>(tail - text) : len;
  if (consumed < len) {
    // The remainder is compiled under the authorizer too, so a refused statement hidden behind an
    // allowed one reports its own refusal rather than the one-statement rule.
    sqlite3_stmt* second = nullptr;
    rc = sqlite3_prepare_v2(db, tail, len - consumed, &second, nullptr);
    if (rc != SQLITE_OK) {
      // The error is built before first is finalized, as a further call on the connection could
      // overwrite its message.
      velnor::Error e = err(rc, true);
      sqlite3_finalize(first);
      return e;
    }
    // A null second means that only white space or comments followed, which is allowed. The second
    // statement is compiled but never run.
    if (second) {
      sqlite3_finalize(second);
      sqlite3_finalize(first);
      return makeErr(SQLITE_MISUSE, "You can only execute one statement at a time.", true);
    }
  }
  // The copied text is the key under which keep() files the statement and a later Prepare finds
  // it.
  return Stmt(this, first, std::string(sql));
}

void Conn::LimitLength(std::size_t bytes) {
  // Clamped because a size above INT_MAX could become a negative int, which sqlite3_limit treats
  // as a query and changes nothing.
  if (db) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
}

velnor::Error Conn::Lookaside(int slotBytes, int slots) {
  if (!db) return makeErr(SQLITE_MISUSE, "the connection is closed", false);
  // With a null buffer the engine allocates the slots itself. It answers SQLITE_BUSY while
  // lookaside memory is in use, so call this before preparing statements.
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, slotBytes, slots);
  if (rc != SQLITE_OK) return engineErr(rc, sqlite3_errstr(rc), false);
  return {};
}

void Conn::TrimCache(std::size_t keep) {
  if (!db) return;
  int used = 0, highest = 0;
  if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK) return;
  // `keep` is a threshold, not a target: once it is exceeded, the engine frees as much as it can,
  // not just the excess.
  if (static_cast<std::size_t>(used) > keep) (void)sqlite3_db_release_memory(db);
}

namespace {
int walHookTrampoline(void* arg, sqlite3* /*db*/, const char* name, int frames) {
  auto* c = static_cast<Conn*>(arg);
  // Commits to attached databases are passed over. The hook runs after the commit, and a result
  // other than SQLITE_OK would make the committed statement report an error.
  if (std::strcmp(name, "main") == 0) c->noteCommit(frames);
  return SQLITE_OK;
}
}  // namespace

void Conn::noteCommit(int frames) {
  if (commitHook) commitHook(commitArg, frames);
}

namespace {
int busyPollHandler(void* arg, int tries) {
  auto* c = static_cast<Conn*>(arg);
  return c->busyAgain(tries) ? 1 : 0;
}
}  // namespace

// Decides whether the engine tries a lock again; tries is 0 at the start of each new wait, which
// restarts the clock. With a limit of 50 ms it yields for the first 2 ms, then sleeps 1 ms at a
// time, and from 50 ms on returns false, so the call fails with SQLITE_BUSY. A limit of 0 gives up
// at once.
bool Conn::busyAgain(int tries) {
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) busySince = now;
  const auto waited = now - busySince;
  if (waited >= busyLimit) return false;
  if (waited < std::chrono::milliseconds(2)) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Conn::BusyPoll(std::chrono::milliseconds limit) {
  if (!db) return;
  busyLimit = limit;
  // A connection has one busy handler, so this replaces any busy timeout set earlier.
  sqlite3_busy_handler(db, &busyPollHandler, this);
}

void Conn::WatchCommits(CommitHook fn, void* arg) {
  if (!db) return;
  commitHook = fn;
  commitArg = arg;
  // The engine's automatic checkpoint uses this same hook, so setting or clearing it turns that
  // off; the log is then folded back only by explicit checkpoints.
  sqlite3_wal_hook(db, fn ? &walHookTrampoline : nullptr, fn ? this : nullptr);
}

velnor::Error Conn::KeepLogOnClose() {
  if (!db) return makeErr(SQLITE_MISUSE, "the connection is closed", false);
  int set = 0;
  // Normally the last connection to close folds the log into the database and deletes it; this
  // leaves it in place.
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set);
  if (rc != SQLITE_OK) return engineErr(rc, sqlite3_errstr(rc), false);
  return {};
}

Result<Conn::checkpointed> Conn::Checkpoint(bool truncate) {
  if (!db) return makeErr(SQLITE_MISUSE, "the connection is closed", false);
  checkpointed out;
  // Passive waits for no one and may succeed with folded below logFrames. Truncate waits through
  // the busy handler for readers and writers, then cuts the log to zero bytes, or fails with
  // SQLITE_BUSY.
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                           &out.logFrames, &out.folded);
  if (rc != SQLITE_OK) return err(rc, false);
  return out;
}

std::int64_t Conn::Changes() const { return db ? sqlite3_changes64(db) : 0; }

std::int64_t Conn::TotalChanges() const { return db ? sqlite3_total_changes64(db) : 0; }

std::int64_t Conn::LastInsertRowid() const { return db ? sqlite3_last_insert_rowid(db) : 0; }

// A closed connection has no open transaction, hence true.
bool Conn::Autocommit() const { return db ? sqlite3_get_autocommit(db) != 0 : true; }

velnor::Error Conn::err(int code, bool prepare) const {
  const int ext = db ? sqlite3_extended_errcode(db) : code;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Comes first because a denied action otherwise surfaces as the engine's own general message.
  if (!refused.empty()) return refusal(refused, prepare);
  // The extended code is used only if it belongs to the same failure: for code 19 and extended
  // code 2067, 2067 & 0xFF is 19, so 2067 is reported. Otherwise the call's own code stands.
  const int use = (ext & 0xFF) == (code & 0xFF) ? ext : code;
  return engineErr(use, std::move(msg), prepare);
}

void* Conn::malloc(std::size_t n) const {
  // n must not be zero: the engine returns null for it, which would be thrown as out of memory.
  // BindAt asks for at least one byte.
  void* p = sqlite3_malloc64(n);
  if (!p) throw OutOfMemory(n);
  return p;
}

void Conn::free(void* p) {
  if (p) sqlite3_free(p);
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : c(o.c), p(o.p), sql(std::move(o.sql)), reusable(o.reusable), allocs(std::move(o.allocs)), owned(std::move(o.owned)) {
  // The source must let go of the statement, or both destructors would finalize or cache it.
  o.c = nullptr;
  o.p = nullptr;
  o.reusable = false;
  o.allocs.clear();
  o.owned.clear();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Done while c, p and sql still describe the old statement, so that it goes back to its own
    // connection's cache.
    Finalize();
    c = o.c;
    p = o.p;
    sql = std::move(o.sql);
    reusable = o.reusable;
    allocs = std::move(o.allocs);
    owned = std::move(o.owned);
    o.c = nullptr;
    o.p = nullptr;
    o.reusable = false;
    o.allocs.clear();
    o.owned.clear();
  }
  return *this;
}

Stmt::~Stmt() { Finalize(); }

velnor::Error Stmt::CheckCount(std::size_t supplied) const {
  // The engine reports the highest parameter number, not how many are written: a statement using
  // only ?5 wants 5 values.
  const int want = ParamCount();
  if (supplied == static_cast<std::size_t>(want)) return {};
  return makeErr(SQLITE_RANGE,
                 fmt::format("Incorrect number of bindings supplied. The current statement uses {}, and there "
                             "are {} supplied.",
                             want, supplied),
                 true);
}

velnor::Error Stmt::Bind(std::span<const velnor::sqlite::Value> values) {
  if (auto err = CheckCount(values.size())) return err;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters are numbered from 1. A failure leaves the earlier ones bound until Reset or
    // Finalize.
    if (auto err = BindAt(static_cast<int>(i) + 1, values[i])) return err;
  }
  return {};
}

velnor::Error Stmt::BindAt(int pos, const velnor::sqlite::Value& value) {
  const int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return sqlite3_bind_null(p, pos);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(p, pos, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(p, pos, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // One copy into engine memory, kept until Reset/Finalize; the engine binds it as is.
          char* buf = static_cast<char*>(c->malloc(v.size() + 1));
          if (!v.empty()) std::memcpy(buf, v.data(), v.size());
          buf[v.size()] = '\0';
          // Recorded before the bind, so the buffer is released even when the bind fails.
          allocs.push_back(buf);
          return sqlite3_bind_text64(p, pos, buf, v.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
          static_assert(std::is_same_v<T, Blob>);
          // Empty bytes stay a blob: binding a zero-length pointer would store NULL.
          if (v.data.empty()) return sqlite3_bind_zeroblob(p, pos, 0);
          void* buf = c->malloc(v.data.size());
          std::memcpy(buf, v.data.data(), v.data.size());
          allocs.push_back(buf);
          return sqlite3_bind_blob64(p, pos, buf, v.data.size(), SQLITE_STATIC);
        }
      },
      value);
  if (rc != SQLITE_OK) return c->err(rc, true);
  return {};
}

// Takes over the value's string instead of copying it; numbers, nulls and empty blobs go to the
// copying overload.
velnor::Error Stmt::BindAt(int pos, velnor::sqlite::Value&& value) {
  std::string* bytes = std::get_if<std::string>(&value);
  const bool blob = bytes == nullptr && std::holds_alternative<Blob>(value);
  if (blob) bytes = &std::get<Blob>(value).data;
  // The cast to const selects the copying overload; without it an rvalue could lead back here.
  if (!bytes || (blob && bytes->empty())) return BindAt(pos, static_cast<const velnor::sqlite::Value&>(value));
  // The engine keeps a pointer into this string, and a short string holds its bytes inside itself,
  // so elements of `owned` must stay at their address while bound.
  const std::string& kept = owned.emplace_back(std::move(*bytes));
  const int rc = blob ? sqlite3_bind_blob64(p, pos, kept.data(), kept.size(), SQLITE_STATIC)
                      : sqlite3_bind_text64(p, pos, kept.data(), kept.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return c->err(rc, true);
  return {};
}

velnor::Error Stmt::BindText(int pos, std::string_view text) {
  // An empty view may have no storage; the engine needs a pointer for empty text rather than NULL.
  const char* data = text.empty() ? "" : text.data();
  // Nothing is copied: the caller's text must stay unchanged until the parameter is bound again or
  // the statement is reset or finalized.
  const int rc = sqlite3_bind_text64(p, pos, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return c->err(rc, true);
  return {};
}

Result<bool> Stmt::Step() {
  // An empty statement behaves like one that has finished without rows.
  if (!p) return false;
  const int rc = sqlite3_step(p);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A statement that failed (refused when the engine prepared it again, among others) is not
  // kept: the next Prepare of its text starts afresh.
  reusable = false;
  return c->err(rc, false);
}

int Stmt::ColumnCount() const { return p ? sqlite3_column_count(p) : 0; }

std::vector<std::string> Stmt::ColumnNames() const {
  std::vector<std::string> names;
  const int n = ColumnCount();
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(ColumnName(i));
  return names;
}

std::string_view Stmt::ColumnName(int i) const {
  const char* name = p ? sqlite3_column_name(p, i) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

int Stmt::ParamCount() const { return p ? sqlite3_bind_parameter_count(p) : 0; }

bool Stmt::Readonly() const { return p ? sqlite3_stmt_readonly(p) != 0 : true; }

// This and the getters below don't check p; they are meaningful only after Step has returned true,
// for a column below ColumnCount().
int Stmt::Type(int col) const { return sqlite3_column_type(p, col); }

std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(p, col); }

double Stmt::Float64(int col) const { return sqlite3_column_double(p, col); }

// The view points into engine memory and ends with the next Step, Reset or Finalize, or a
// conversion of the same column. NULL and empty text both give an empty view; Type tells them
// apart.
std::string_view Stmt::TextView(int col) const {
  // The pointer first, then the length: asking for the length first could convert twice.
  const auto* s = reinterpret_cast<const char*>(sqlite3_column_text(p, col));
  const int n = sqlite3_column_bytes(p, col);
  if (!s || n <= 0) return {};
  return {s, static_cast<std::size_t>(n)};
}

std::string_view Stmt::BytesView(int col) const {
  const auto* b = static_cast<const char*>(sqlite3_column_blob(p, col));
  const int n = sqlite3_column_bytes(p, col);
  if (!b || n <= 0) return {};
  return {b, static_cast<std::size_t>(n)};
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

Blob Stmt::Bytes(int col) const { return Blob{std::string(BytesView(col))}; }

velnor::sqlite::Value Stmt::Value(int col) const {
  // The type is read before any getter runs, since a conversion leaves the engine's answer for the
  // type undefined.
  switch (Type(col)) {
    case kInteger:
      return Int64(col);
    case kFloat:
      return Float64(col);
    case kText:
      return Text(col);
    case kBlob:
      return Bytes(col);
    default:
      return Null{};
  }
}

// Makes the statement ready to run again. The bindings are cleared before freeAllocs, as they
// point into the storage it releases.
void Stmt::Reset() {
  if (p) {
    sqlite3_reset(p);
    sqlite3_clear_bindings(p);
  }
  freeAllocs();
}

void Stmt::Finalize() {
  if (p) {
    // keep() is called through c, so the Conn must outlive its reusable Stmts.
    if (reusable && c) {
      // Reset (and its bindings cleared) before the values bound in place are freed below.
      c->keep(std::move(sql), p);
    } else {
      sqlite3_finalize(p);
    }
    // Makes a second Finalize, such as the destructor's, do nothing.
    p = nullptr;
    reusable = false;
  }
  freeAllocs();
}

void Stmt::Discard() {
  // Cleared first so that Finalize destroys the statement rather than caching it.
  reusable = false;
  Finalize();
}

// Call only once the engine holds no pointers into these buffers: after a reset with cleared
// bindings, or after finalizing.
void Stmt::freeAllocs() {
  for (void* a : allocs) Conn::free(a);
  allocs.clear();
  owned.clear();
}

}  // namespace velnor::sqlite
