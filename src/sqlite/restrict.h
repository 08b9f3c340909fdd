// The bridge from SQLite's authorizer callback to a restricted Conn's Authorizer. A process-wide
// registry maps engine handles to their Conn under a reader/writer lock: Conn::Restrict enters a
// handle, Conn::Close removes it (forget), and a callback for a handle not in the registry is denied.
// Only the first refusal per Prepare is recorded; it becomes "<phrase> is not allowed on a clinic
// server" with code 23.
#pragma once

struct sqlite3;

namespace velnor::sqlite {

class Conn;

void registerConn(sqlite3* handle, Conn* conn);
void forget(sqlite3* handle);
// Whether the registry holds the handle (for tests of forget).
bool registered(sqlite3* handle);

int authorizerTrampoline(void* userData, int action, const char* z1, const char* z2, const char* z3,
                         const char* z4);

}  // namespace velnor::sqlite
