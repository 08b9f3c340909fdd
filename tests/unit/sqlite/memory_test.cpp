// The engine's memory booked on ledgers: by the scope of the thread that allocates, back to the
// same ledger on whatever thread frees it, refused past a scope's bound or its ledger's limit, with
// errors that say which.
#include "sqlite/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "sqlite/sqlite.h"
#include "support/tempdir.h"

namespace velnor::sqlite {
namespace {

using test::TempDir;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLots = std::int64_t{1} << 40;

std::unique_ptr<Conn> open(const TempDir& dir) {
  auto c = Conn::Open((dir / "t.db").string());
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(c).value() : nullptr;
}

// (code, message) of a failed statement.
std::pair<int, std::string> failure(Conn& c, const std::string& sql) {
  const Error err = c.Exec(sql);
  const auto* e = errorAs<Err>(err);
  return e ? std::pair{e->Code, e->Msg} : std::pair{0, err.text()};
}

// book() itself: within `small` the ledger is asked a chunk at a time, past it for the whole
// bound at once; past the bound it refuses as the scope's own, without room as the ledger's, and
// a refusal changes nothing. What the scope booked and didn't use goes back when it ends.
TEST(Memory, BookAsksTheLedgerAheadInChunksThenForTheWholeBound) {
  constexpr std::int64_t kKiB = 1024;
  Budget ledger(kLots);
  {
    MemoryScope scope(ledger, kMiB, 4 * kMiB);
    ASSERT_TRUE(scope.book(1));
    EXPECT_EQ(scope.added(), 1);
    EXPECT_EQ(ledger.used(), 64 * kKiB);  // a chunk ahead
    ASSERT_TRUE(scope.book(64 * kKiB - 1));
    EXPECT_EQ(ledger.used(), 64 * kKiB) << "within what was booked ahead: the ledger isn't asked";
    ASSERT_TRUE(scope.book(1));
    EXPECT_EQ(ledger.used(), 128 * kKiB);
    ASSERT_TRUE(scope.book(600 * kKiB));  // a large one is booked as it is
    EXPECT_EQ(ledger.used(), 64 * kKiB + 1 + 600 * kKiB);
    scope.unbook(100 * kKiB);  // given back to the scope, not yet to the ledger
    EXPECT_EQ(scope.added(), 564 * kKiB + 1);
    EXPECT_EQ(ledger.used(), 664 * kKiB + 1);
    ASSERT_TRUE(scope.book(kMiB));  // past `small`: the whole bound at once
    EXPECT_EQ(ledger.used(), 4 * kMiB);
    EXPECT_EQ(scope.booked(), 4 * kMiB);

    EXPECT_FALSE(scope.book(4 * kMiB - scope.added() + 1));
    EXPECT_EQ(scope.refusal(), MemoryScope::Refusal::own);
    EXPECT_EQ(scope.added(), 1588 * kKiB + 1) << "a refusal books nothing";
    EXPECT_TRUE(scope.book(4 * kMiB - scope.added())) << "up to the bound itself";
  }
  EXPECT_EQ(ledger.used(), 4 * kMiB) << "what was used stays booked until its blocks are freed";
  ledger.give(4 * kMiB);

  ledger.setLimit(2 * kMiB);
  MemoryScope scope(ledger, kMiB, 4 * kMiB);
  ASSERT_TRUE(scope.book(512 * kKiB));
  EXPECT_FALSE(scope.book(kMiB));  // the whole bound doesn't fit: refused, and nothing waits
  EXPECT_EQ(scope.refusal(), MemoryScope::Refusal::ledger);
  EXPECT_EQ(ledger.used(), 512 * kKiB);
  EXPECT_EQ(scope.booked(), 512 * kKiB);
  scope.unbook(scope.added());  // freed: the scope's end gives it all back
}

TEST(Memory, BlocksGoBackToTheLedgerOfTheScopeThatMadeThemOnAnyThread) {
  TempDir dir;
  Budget ledger(kLots);
  std::unique_ptr<Conn> c;
  std::int64_t held;
  {
    MemoryScope scope(ledger, kLots, kLots);
    c = open(dir);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Exec("CREATE TABLE t(v)"));
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES(1)"));
    held = scope.added();
    EXPECT_GT(held, 0);
    EXPECT_EQ(ledger.used(), scope.booked());  // booked ahead of use
  }
  EXPECT_EQ(ledger.used(), held);  // what wasn't used went back with the scope
  // Memory the server's own work makes is booked nowhere.
  ASSERT_FALSE(c->Exec("SELECT count(*) FROM t"));
  EXPECT_EQ(ledger.used(), held);
  std::thread([&] { ASSERT_FALSE(c->Close()); }).join();
  EXPECT_EQ(ledger.used(), 0);
}

TEST(Memory, PastItsOwnBoundAStatementFailsAsTooBigAndHoldsNothing) {
  TempDir dir;
  Budget ledger(kLots);
  MemoryScope scope(ledger, 4 * kMiB, 16 * kMiB);
  auto c = open(dir);
  ASSERT_TRUE(c);
  EXPECT_EQ(failure(*c, "SELECT randomblob(8000000), randomblob(8000000), randomblob(8000000)"),
            (std::pair<int, std::string>{18, kOverRequestMemory}));  // SQLITE_TOOBIG
  EXPECT_EQ(scope.refusal(), MemoryScope::Refusal::own);
  // Past `small` the whole bound was booked ahead, and stays booked while the scope lasts.
  EXPECT_EQ(ledger.used(), 16 * kMiB);
  EXPECT_FALSE(c->Exec("SELECT randomblob(2000000)"));
}

TEST(Memory, WithoutRoomOnTheLedgerAStatementFailsAsAtTheMemoryLimit) {
  TempDir dir;
  Budget ledger(kLots);
  auto c = [&] {
    MemoryScope scope(ledger, kLots, kLots);
    auto opened = open(dir);
    EXPECT_FALSE(opened->Exec("SELECT 1"));  // the connection's cache and schema are in place
    return opened;
  }();
  ASSERT_TRUE(c);
  ledger.setLimit(ledger.used() + 2 * kMiB);
  c->DropStatements();  // a statement kept for reuse stays booked where it was made
  const std::int64_t before = ledger.used();
  {
    // A request past `small` needs its whole bound at once: refused, it takes nothing.
    MemoryScope scope(ledger, kMiB, 64 * kMiB);
    const auto [code, msg] = failure(*c, "SELECT randomblob(3000000)");
    EXPECT_EQ(code & 0xFF, 7);  // SQLITE_NOMEM
    EXPECT_EQ(msg, kAtMemoryLimit);
    EXPECT_TRUE(errorAs<Err>(c->Exec("SELECT randomblob(3000000)"))->memory());
    EXPECT_EQ(scope.refusal(), MemoryScope::Refusal::ledger);
    EXPECT_LT(scope.booked(), kMiB);
    // What fits within `small` is booked as it grows and still runs.
    EXPECT_FALSE(c->Exec("SELECT randomblob(500000)"));
  }
  EXPECT_GT(ledger.used(), before);  // the statement that ran is kept, and its memory with it
  c->DropStatements();
  EXPECT_EQ(ledger.used(), before);
  // Outside a scope nothing is refused.
  EXPECT_FALSE(c->Exec("SELECT randomblob(3000000)"));
}

TEST(Memory, AnIdleConnectionKeepsOnlyASmallCache) {
  TempDir dir;
  Budget ledger(kLots);
  MemoryScope scope(ledger, kLots, kLots);
  auto c = open(dir);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(v)"));
  ASSERT_FALSE(c->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 2000) "
                       "INSERT INTO t SELECT randomblob(1000) FROM n"));
  ASSERT_FALSE(c->Exec("SELECT sum(length(v)) FROM t"));  // reads every page into the cache
  const std::int64_t warm = scope.added();
  c->TrimCache(64 * 1024);
  EXPECT_LT(scope.added(), warm - kMiB);
  const std::int64_t trimmed = scope.added();
  ASSERT_FALSE(c->Exec("SELECT 1"));
  c->TrimCache(64 * 1024);  // a cache within the bound is kept
  EXPECT_GE(scope.added(), trimmed);
}

TEST(Memory, ALargeRequestWaitsForItsRoomWhileOthersFinish) {
  TempDir dir;
  Budget ledger(kLots);
  auto c = [&] {
    MemoryScope scope(ledger, kLots, kLots);
    auto opened = open(dir);
    EXPECT_FALSE(opened->Exec("SELECT 1"));
    return opened;
  }();
  ASSERT_TRUE(c);
  ledger.setLimit(ledger.used() + 64 * kMiB);
  Budget::Hold other(ledger);  // another request's answer, until it has been written
  ASSERT_TRUE(other.resize(40 * kMiB));
  std::thread written([&] {
    while (ledger.waiting() == 0) std::this_thread::yield();
    other.release();
  });
  {
    MemoryScope scope(ledger, kMiB, 32 * kMiB, std::chrono::minutes(5));
    EXPECT_FALSE(c->Exec("SELECT randomblob(3000000)"));
  }
  written.join();

  // Cut short by its stop, it is refused like any request without room.
  ASSERT_TRUE(other.resize(40 * kMiB));
  std::atomic<bool> stop{false};
  std::thread closing([&] {
    while (ledger.waiting() == 0) std::this_thread::yield();
    stop = true;
    ledger.wake();
  });
  {
    MemoryScope scope(ledger, kMiB, 32 * kMiB, std::chrono::minutes(5), &stop);
    EXPECT_EQ(failure(*c, "SELECT randomblob(3000000)").second, kAtMemoryLimit);
  }
  closing.join();
}

}  // namespace
}  // namespace velnor::sqlite
