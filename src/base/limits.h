// Every bound on what the server holds in memory, and how the bounds follow from one another. The
// unit is the largest exec answer, maxAnswer: the engine may build no value longer on the web
// application's connections, a request may carry one that long, and the rest is counted in it.
//
// - One request: what its thread holds in the engine and in its answer may grow by
//   kRequestMemory while it runs (sqlite::MemoryScope). A value the engine makes is held twice at
//   its largest, as it is made and as the row's copy (the buffer it is made in may take the whole
//   of maxAnswer; measured), and the answer holds it once more: three answer limits, and
//   kStatementMemory for the statement, the row around the value and the connection's cache. So
//   on an idle server any one value whose answer fits is answered: a text of up to kLargestText
//   bytes (less what its id, its column name and its escapes take beyond the shortest answer),
//   a blob of three quarters of that (it is sent as base64).
//   One longer is answered "answer too large"; a statement that needs more than its bound (one
//   that holds several such values at once) fails as needing more memory than one request may
//   use, which trying again doesn't change.
// - All requests: what the web application's connections hold in the engine, running or idle,
//   and the exec answers made for it until they have been written, share one ledger of
//   kAppMemory. A request books on it as it grows; past kSmallRequest it books its whole
//   kRequestMemory at once, so one that has been let past can always finish, and waits up to
//   kRoomWait for that room while others finish. When the ledger has no room the request fails
//   with class "busy" ("the server is at its memory limit, try again"): a peer that sends without
//   reading fills the ledger, not the computer.
// - Reserved: the server's own work (backups, creating the database) and the status run outside
//   that ledger, so whatever the web application holds open can't take their room; backups run
//   one at a time.
// - Idle: a logical connection's page cache is at most kAppCacheKiB while it runs and is given
//   back when its queue empties with more than kIdleCache in it; it keeps its schema, a small
//   lookaside and up to kStatementCache of prepared statements. A session holds at most
//   kMaxConnections of them, fewer when the process may have few descriptors open.
// - Reading: a request message is at most kMaxMessage; the requests waiting to run at most about
//   kBacklogBound (the reader stops past it); answers waiting to be written past kWriteQueueBound
//   stop the reader too.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velnor::limits {

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// The largest exec answer: 64 MiB less 4 KiB for the frame around it and the closing bytes.
inline constexpr std::size_t maxAnswer = 64 * MiB - 4 * KiB;
// The largest request message: a value as long as the largest answer with room for the statement
// and the JSON around it.
inline constexpr std::size_t kMaxMessage = maxAnswer + 68 * KiB;
// Answers waiting to be written past which the connection reads no more.
inline constexpr std::size_t kWriteQueueBound = 64 * MiB;
// Requests waiting in all queues of a session past which it reads no more.
inline constexpr std::size_t kBacklogBound = 16 * MiB;

// The statement, the row around its largest value and the connection's cache, besides the value.
inline constexpr std::size_t kStatementMemory = 1 * MiB;
// What one request may add while it runs, in the engine and in its answer.
inline constexpr std::size_t kRequestMemory = 3 * maxAnswer + kStatementMemory;
// The longest text value answered: the largest answer less the shortest head and tail around one
// value, {"id":0,"ok":true,"cols":[""],"rows":[[" (40 bytes) and "] (2 bytes).
inline constexpr std::size_t kLargestText = maxAnswer - 42;
// What a request may book bit by bit before it books its whole kRequestMemory: requests up to it
// share the ledger as they grow; it holds two larger ones at a time.
inline constexpr std::size_t kSmallRequest = 16 * MiB;
// How long a larger request waits for its room, as long as a statement waits for a lock.
inline constexpr std::chrono::seconds kRoomWait{20};

// Logical connections one session may hold; the target is a thousand open at once.
inline constexpr std::size_t kMaxConnections = 1024;
// What one of the web application's connections takes of the process's descriptors: the database
// file and its write-ahead log (measured; the shared-memory file is shared), and one for a
// statement that spills to a temporary file.
inline constexpr std::uint64_t kConnectionDescriptors = 3;
// Descriptors kept for everything else, whatever the web application holds open: the page (its
// listener and up to 64 connections), the WebSocket, the log, a config.json save, a backup (its
// source, its copy, its journal, its check and the second copy), the server's own connection to
// the database, the network threads and the standard streams, with room to spare.
inline constexpr std::uint64_t kReservedDescriptors = 160;
// The logical connections a session may hold when the process may have `descriptors` open (none:
// no limit). A connection closed in the order of the requests still holds its descriptors until
// its close has run, so twice as many may be open for a moment; at least one is always allowed.
constexpr std::size_t connectionsWithin(std::optional<std::uint64_t> descriptors) {
  if (!descriptors) return kMaxConnections;
  const std::uint64_t spare = *descriptors > kReservedDescriptors ? *descriptors - kReservedDescriptors : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / (2 * kConnectionDescriptors), 1, kMaxConnections));
}
static_assert(connectionsWithin(std::nullopt) == kMaxConnections);
static_assert(connectionsWithin(1024) == 144 && connectionsWithin(1 << 20) == kMaxConnections);
// The page cache of one of the web application's connections, and what it may keep while idle.
inline constexpr int kAppCacheKiB = 256;
inline constexpr std::size_t kIdleCache = 64 * KiB;
// The lookaside of one of the web application's connections: slots of kAppLookasideSlot bytes.
inline constexpr int kAppLookasideSlot = 1200;
inline constexpr int kAppLookasideSlots = 16;
// The statements a connection keeps prepared for reuse: their engine memory together.
inline constexpr std::size_t kStatementCache = 32 * KiB;
// What an idle connection is planned to keep: its cache, its lookaside, its kept statements and
// the engine's own structures (about 15 KiB); a large schema adds its size.
inline constexpr std::size_t kIdleConnection =
    kIdleCache + std::size_t{kAppLookasideSlot} * kAppLookasideSlots + kStatementCache + 16 * KiB;

// The web application's ledger: two requests at their bound at once, and every connection a
// session may hold, idle.
inline constexpr std::size_t kAppMemory = 2 * kRequestMemory + kMaxConnections * kIdleConnection;

}  // namespace velnor::limits
