#include "sqlite/restrict.h"

#include <sqlite3.h>

#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "sqlite/sqlite.h"

namespace velnor::sqlite {

namespace {

static_assert(SQLITE_DBCONFIG_DEFENSIVE == 1010 && SQLITE_DBCONFIG_TRUSTED_SCHEMA == 1017 && SQLITE_LIMIT_ATTACHED == 7);

// The engine hands the callback only the handle it was given; this map leads back to the Conn.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<sqlite3*, Conn*> conns;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string_view text(const char* z) { return z ? std::string_view(z) : std::string_view(); }

}  // namespace

void registerConn(sqlite3* handle, Conn* conn) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.conns[handle] = conn;
}

void forget(sqlite3* handle) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.conns.erase(handle);
}

bool registered(sqlite3* handle) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  return r.conns.count(handle) != 0;
}

int authorizerTrampoline(void* userData, int action, const char* z1, const char* z2, const char* z3,
                         const char* z4) {
  auto& r = registry();
  // Held through the call so that the Conn can't leave the registry mid-decision; the policy is
  // pure and callbacks of other connections take the lock shared too.
  std::shared_lock lk(r.mu);
  const auto it = r.conns.find(static_cast<sqlite3*>(userData));
  if (it == r.conns.end() || !it->second->auth) return SQLITE_DENY;
  Conn* c = it->second;
  try {
    std::string phrase = c->auth(c->current, action, text(z1), text(z2), text(z3), text(z4));
    if (phrase.empty()) return SQLITE_OK;
    if (c->refused.empty()) c->refused = std::move(phrase);
  } catch (...) {
    // Nothing may unwind through the engine's frames; an action we couldn't decide is refused.
  }
  return SQLITE_DENY;
}

velnor::Error Conn::Restrict(Authorizer a) {
  if (!db) return makeErr(SQLITE_MISUSE, "the connection is closed", false);
  auto dbConfigBool = [this](int op, bool on) { return sqlite3_db_config(db, op, on ? 1 : 0, static_cast<int*>(nullptr)); };
  if (int rc = dbConfigBool(SQLITE_DBCONFIG_DEFENSIVE, true); rc != SQLITE_OK) return err(rc, false);
  if (int rc = dbConfigBool(SQLITE_DBCONFIG_TRUSTED_SCHEMA, false); rc != SQLITE_OK) return err(rc, false);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  auth = a;
  registerConn(db, this);
  if (int rc = sqlite3_set_authorizer(db, authorizerTrampoline, db); rc != SQLITE_OK) return err(rc, false);
  return {};
}

}  // namespace velnor::sqlite
