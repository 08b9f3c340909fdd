#include "store/walcopy.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "store/segment.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/hangingshare.h"
#include "support/tempdir.h"

namespace velnor::store {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::TempDir;

using Rows = std::map<std::int64_t, std::string>;

Rows rowsIn(const std::string& db) {
  Rows out;
  auto c = sqlite::Conn::OpenReadOnly(db);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return out;
  }
  auto st = c.value()->Prepare("SELECT id, v FROM t ORDER BY id");
  if (!st) {
    ADD_FAILURE() << st.error().text();
    return out;
  }
  while (true) {
    auto r = st->Step();
    if (!r || !*r) break;
    out[st->Int64(0)] = st->Text(1);
  }
  return out;
}

std::string integrity(const std::string& db) {
  auto c = sqlite::Conn::OpenReadOnly(db);
  if (!c) return c.error().text();
  auto st = c.value()->Prepare("PRAGMA integrity_check");
  if (!st) return st.error().text();
  auto r = st->Step();
  return r && *r ? st->Text(0) : "no answer";
}

// The log's bound for the tests that pass it. Each of their commits inserts one row of 500 bytes
// and writes 4 pages to the log at most (the leaf; when it splits, the new one, their parent and
// page 1): the hundred commits at most they make while the copy is to keep up write 1.6 MiB at
// most, below the bound however slowly the folder takes them, and the 1450 they make to pass it
// write 5.7 MiB at least.
constexpr std::uint64_t kTestBound = std::uint64_t{2} << 20;

copySettings quick() {
  copySettings s;
  s.tick = std::chrono::milliseconds(20);
  s.retry = std::chrono::milliseconds(20);
  s.spacing = std::chrono::milliseconds(5);
  s.checkpointFrames = 40;  // folds, and logs begun anew, many times over
  s.nightly = false;
  return s;
}

class ContinuousCopyTest : public ::testing::Test {
 protected:
  ContinuousCopyTest() {
    fs::create_directories(share);
    EXPECT_FALSE(st.create());
    st.setBeforeCopyWrite([h = hanging](std::uint64_t n) { return h->before(n); });
  }
  ~ContinuousCopyTest() override { hanging->release(); }
  std::unique_ptr<ContinuousCopy> copy(copySettings s = quick()) {
    auto c = std::make_unique<ContinuousCopy>(
        st, s,
        [this] {
          std::lock_guard lk(mu);
          return folder;
        },
        [] { return std::string("c-1"); },
        [this](const std::string& line) {
          std::lock_guard lk(mu);
          log += line + "\n";
        });
    EXPECT_FALSE(c->start());
    // What is committed from here on is in the generation's segments, not in its snapshot.
    EXPECT_TRUE(eventually([&] { return !listGenerations(share.string()).empty(); })) << logText();
    return c;
  }
  // The rows the newest generation in the folder holds now.
  std::size_t copiedRows() {
    const auto gens = listGenerations(share.string());
    if (gens.empty()) return 0;
    const std::string out = (dir / "copied.db").string();
    if (!rebuild(gens.back(), rebuildTarget{toMicros(Clock::now()), std::nullopt}, out)) return 0;
    auto c = sqlite::Conn::OpenReadOnly(out);
    if (!c) return 0;
    auto q = c.value()->Prepare("SELECT count(*) FROM t");
    if (!q) return 0;
    auto row = q->Step();
    if (!row || !*row) return 0;
    return static_cast<std::size_t>(q->Int64(0));
  }
  std::string logText() {
    std::lock_guard lk(mu);
    return log;
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path share = dir / "share";
  Store st{(fs::create_directories(dir / "data"), (dir / "data").string()), 20000, [] { return Clock::now(); }};
  std::mutex mu;
  std::string folder = share.string();
  std::string log;
  std::shared_ptr<test::HangingShare> hanging = std::make_shared<test::HangingShare>(false);
};

void insertRows(sqlite::Conn& db, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const sqlite::Value vals[] = {std::int64_t{i}, std::string(500, 'a')};
    ASSERT_FALSE(db.Exec("INSERT INTO t(id, v) VALUES(?, ?)", vals));
  }
}

// Commits of known contents (inserts, updates, deletes, some of many pages) while the copy
// runs; then the records rebuilt at random moments between two commits hold exactly what was
// committed by then.
TEST_F(ContinuousCopyTest, ARestoreToAnyMomentHoldsExactlyWhatWasCommittedByThen) {
  auto running = copy();
  auto c = st.openForApp();
  ASSERT_TRUE(c) << c.error().text();
  auto& db = *c.value();
  ASSERT_FALSE(db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));

  std::mt19937 rng(20270104);
  constexpr int kCommits = 3000;
  std::uniform_int_distribution<int> pick(1, kCommits - 1);
  std::map<int, Rows> wanted;  // after commit i
  for (int i = 0; i < 25; ++i) wanted[pick(rng)];
  std::map<int, std::int64_t> after;
  Rows rows;
  std::int64_t next = 1;
  for (int i = 1; i <= kCommits; ++i) {
    ASSERT_FALSE(db.Exec("BEGIN IMMEDIATE"));
    const int op = static_cast<int>(rng() % 10);
    if (op < 6 || rows.empty()) {
      // Now and then a row of several pages, so that one commit spans many frames.
      const std::string v = std::to_string(i) + std::string(rng() % 20 == 0 ? 20000 : rng() % 200, 'x');
      const sqlite::Value vals[] = {next, v};
      ASSERT_FALSE(db.Exec("INSERT INTO t(id, v) VALUES(?, ?)", vals));
      rows[next++] = v;
    } else if (op < 9) {
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      const std::string v = "u" + std::to_string(i);
      const sqlite::Value vals[] = {v, it->first};
      ASSERT_FALSE(db.Exec("UPDATE t SET v = ? WHERE id = ?", vals));
      it->second = v;
    } else {
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      const sqlite::Value vals[] = {it->first};
      ASSERT_FALSE(db.Exec("DELETE FROM t WHERE id = ?", vals));
      rows.erase(it);
    }
    ASSERT_FALSE(db.Exec("COMMIT"));
    if (wanted.count(i)) {
      wanted[i] = rows;
      const auto t = toMicros(Clock::now());
      after[i] = t;
      // The next commit begins strictly later than this moment.
      while (toMicros(Clock::now()) <= t) {
      }
    }
  }
  const auto last = toMicros(Clock::now());
  ASSERT_FALSE(db.Close());
  running->finish();

  const auto gens = listGenerations(share.string());
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0].problem, "");
  EXPECT_GT(gens[0].segments.size(), 1u);
  EXPECT_GE(gens[0].lastUs(), after.rbegin()->second);
  for (const auto& [i, at] : after) {
    const std::string out = (dir / ("at-" + std::to_string(i) + ".db")).string();
    auto made = rebuild(gens[0], rebuildTarget{at, std::nullopt}, out);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_LE(made->us, at);
    EXPECT_EQ(integrity(out), "ok") << i;
    EXPECT_EQ(rowsIn(out), wanted[i]) << "after commit " << i;
  }
  const std::string out = (dir / "last.db").string();
  ASSERT_TRUE(rebuild(gens[0], rebuildTarget{last, std::nullopt}, out));
  EXPECT_EQ(rowsIn(out), rows);
}

// A copy folder that goes away: the copy falls behind and says so, the log is folded anyway past
// its bound, and once the folder is back a new generation starts from a fresh snapshot.
TEST_F(ContinuousCopyTest, AFolderThatGoesAwayEndsItsGenerationAndANewOneStartsWhenItIsBack) {
  auto s = quick();
  s.walBound = kTestBound;
  auto running = copy(s);
  auto c = st.openForApp();
  ASSERT_TRUE(c);
  auto& db = *c.value();
  ASSERT_FALSE(db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(db, 1, 50);
  ASSERT_TRUE(eventually([&] { return copiedRows() == 50; }));

  const fs::path away = dir / "share-unplugged";
  fs::rename(share, away);
  insertRows(db, 51, 1500);  // past the log's bound
  // Unreachable as the next write there finds it.
  ASSERT_TRUE(eventually([&] { return running->status().gapAt.has_value() && running->status().unreachable; }))
      << logText();
  const auto down = running->status();
  EXPECT_NE(down.problem, "");
  EXPECT_FALSE(down.copying);
  EXPECT_NE(logText().find("folded into the database before it was copied"), std::string::npos) << logText();

  fs::rename(away, share);
  // Below the log's bound however slowly the folder takes them: the new generation is the only one.
  insertRows(db, 1501, 1510);
  ASSERT_TRUE(eventually([&] { return listGenerations(share.string()).size() == 2 && running->status().problem.empty(); }))
      << logText();
  ASSERT_FALSE(db.Close());
  running->finish();
  const auto gens = listGenerations(share.string());
  ASSERT_EQ(gens.size(), 2u);
  const std::string out = (dir / "back.db").string();
  ASSERT_TRUE(rebuild(gens[1], rebuildTarget{toMicros(Clock::now()), std::nullopt}, out));
  EXPECT_EQ(rowsIn(out).size(), 1510u);

  EXPECT_NE(logText().find("a new generation begins"), std::string::npos) << logText();
}

// A share whose writes hang holds the copy's own thread only: past its bound the log is folded
// all the same, a wipe goes through, and once the share answers a new generation starts.
TEST_F(ContinuousCopyTest, AShareThatHangsHoldsBackNeitherTheLogsBoundNorAWipe) {
  auto s = quick();
  s.walBound = kTestBound;
  auto running = copy(s);
  auto c = st.openForApp();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(*c.value(), 1, 50);
  ASSERT_TRUE(eventually([&] { return copiedRows() == 50; }));

  hanging->arm();
  insertRows(*c.value(), 51, 51);
  ASSERT_TRUE(eventually([&] { return hanging->reached(); }));
  insertRows(*c.value(), 52, 1500);  // past the log's bound while the write hangs
  ASSERT_TRUE(eventually([&] {
    const auto now = running->status();
    return now.gapAt && now.walBytes <= s.walBound;
  })) << logText();
  EXPECT_FALSE(running->status().copying);
  EXPECT_NE(logText().find("folded into the database before it was copied"), std::string::npos) << logText();

  ASSERT_FALSE(c.value()->Close());
  ASSERT_FALSE(st.wipe());  // the write still hangs
  const Error made = st.create();
  ASSERT_FALSE(made) << made.text();
  auto again = st.openForApp();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(*again.value(), 1, 20);

  hanging->release();
  ASSERT_TRUE(eventually([&] {
    return listGenerations(share.string()).size() == 2 && running->status().problem.empty() && copiedRows() == 20;
  })) << logText();
  ASSERT_FALSE(again.value()->Close());
  running->finish();
}

// The stop doesn't wait for a share that hangs past the final copy's bound: the log is folded,
// and the log says what wasn't copied.
TEST_F(ContinuousCopyTest, AShareThatHangsDoesntHoldTheStop) {
  auto s = quick();
  s.lastCopy = std::chrono::milliseconds(50);
  auto running = copy(s);
  auto c = st.openForApp();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(*c.value(), 1, 10);
  ASSERT_TRUE(eventually([&] { return copiedRows() == 10; }));
  hanging->arm();
  insertRows(*c.value(), 11, 11);
  ASSERT_TRUE(eventually([&] { return hanging->reached(); }));
  insertRows(*c.value(), 12, 20);
  ASSERT_FALSE(c.value()->Close());

  running->finish();  // the write still hangs
  EXPECT_NE(logText().find("weren't copied there"), std::string::npos) << logText();
  EXPECT_EQ(rowsIn(st.path()).size(), 20u);

  // Once it answers, the write given up lands, whole, in the generation it ended.
  hanging->release();
  ASSERT_TRUE(eventually([&] {
    const auto gens = listGenerations(share.string());
    return gens.size() == 1 && gens[0].problem.empty() && copiedRows() == 11;
  }));
}

#ifndef _WIN32
// The nightly check reads the folder on a thread of its own: while a read there hangs (here the
// snapshot it opens is a pipe nobody writes to, as an open on a share that stopped answering
// waits), the check's read of the records is given up past the log's bound, for a wipe, and at
// the stop, and none of them waits for it.
TEST_F(ContinuousCopyTest, AShareThatHangsDuringTheCheckHoldsBackNeitherTheLogsBoundNorAWipeNorTheStop) {
  auto s = quick();
  s.walBound = kTestBound;
  auto running = copy(s);
  // Turns the newest generation's snapshot into a pipe and has the check begin on it.
  auto hangTheCheck = [&](std::size_t rows) {
    EXPECT_TRUE(eventually([&] { return copiedRows() == rows; })) << logText();
    const auto gens = listGenerations(share.string());
    const std::string snap = gens.back().snapshot;
    fs::rename(snap, snap + ".aside");
    EXPECT_EQ(::mkfifo(snap.c_str(), 0600), 0);
    running->checkSoon();
    // Under way once the day's new generation begins.
    EXPECT_TRUE(eventually([&] { return listGenerations(share.string()).size() == gens.size() + 1; })) << logText();
    return snap;
  };
  // Lets the open go on: the reads given up end.
  auto release = [&](const std::string& snap) {
    int w = -1;
    EXPECT_TRUE(eventually([&] { return (w = ::open(snap.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    if (w >= 0) ::close(w);
  };
  auto givenUp = [&](const std::string& why) {
    return logText().find("the nightly check was given up (" + why + ")") != std::string::npos;
  };

  auto c = st.openForApp();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(*c.value(), 1, 5);
  std::string hung = hangTheCheck(5);
  // Past the log's bound while the check holds its read, the copy keeping up meanwhile.
  for (int from = 6; from < 1506; from += 100) {
    insertRows(*c.value(), from, from + 99);
    ASSERT_TRUE(eventually([&] { return copiedRows() == static_cast<std::size_t>(from + 99); })) << logText();
  }
  EXPECT_TRUE(eventually([&] { return givenUp("the log passed 2 MiB"); })) << logText();
  release(hung);

  hung = hangTheCheck(1505);
  ASSERT_FALSE(c.value()->Close());
  ASSERT_FALSE(st.wipe());
  EXPECT_TRUE(givenUp("the records are being replaced")) << "before the wipe went on\n" << logText();
  release(hung);

  ASSERT_FALSE(st.create());
  auto again = st.openForApp();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  insertRows(*again.value(), 1, 3);
  hung = hangTheCheck(3);
  ASSERT_FALSE(again.value()->Close());
  auto stopped = std::async(std::launch::async, [&] { running->finish(); });
  EXPECT_TRUE(eventually([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  release(hung);
  stopped.wait();
  EXPECT_TRUE(givenUp("the server stopped")) << logText();
  EXPECT_EQ(running->status().checkError, "");  // never taken for a mismatch
}
#endif

// The nightly check rebuilds the newest state and compares it with records.db, and says when the
// copy doesn't match.
TEST_F(ContinuousCopyTest, TheCheckComparesTheRebuiltStateWithTheRecords) {
  auto running = copy();
  auto c = st.openForApp();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_FALSE(c.value()->Exec("INSERT INTO t(v) VALUES('one'), ('two')"));
  running->checkSoon();
  ASSERT_TRUE(eventually([&] { return running->status().checkedAt.has_value(); })) << logText();
  EXPECT_EQ(running->status().checkError, "");
  EXPECT_NE(logText().find("checked: it matches records.db as of "), std::string::npos) << logText();
  // The next check runs too (the first one's finished thread once barred every later one).
  const auto first = *running->status().checkedAt;
  ASSERT_FALSE(c.value()->Exec("INSERT INTO t(v) VALUES('three')"));
  running->checkSoon();
  ASSERT_TRUE(eventually([&] { return running->status().checkedAt != first; })) << logText();
  EXPECT_EQ(running->status().checkError, "");
  ASSERT_FALSE(c.value()->Close());
  running->finish();

  TempDir other;
  auto a = sqlite::Conn::Open((other / "a.db").string());
  auto b = sqlite::Conn::Open((other / "b.db").string());
  ASSERT_TRUE(a && b);
  for (auto* x : {a.value().get(), b.value().get()}) ASSERT_FALSE(x->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  ASSERT_FALSE(a.value()->Exec("INSERT INTO t VALUES(1, 'x'), (2, 'y')"));
  ASSERT_FALSE(b.value()->Exec("INSERT INTO t VALUES(1, 'x'), (2, 'z')"));
  EXPECT_EQ(sameContent(*a.value(), *b.value()).text(), "row 2 of the table t differs in the copy");
}

// A generation folder whose snapshot was never placed (a kill while it was written) holds nothing a
// restore uses: it goes once it is older than the days kept, as a generation would, and not before
// (a snapshot may be under way in it).
TEST(PruneGenerations, AFolderLeftWithoutItsSnapshotGoesOnceOlderThanTheDaysKept) {
  TempDir dir;
  const auto now = Clock::now();
  const auto keepFrom = now - std::chrono::hours(24 * 14);
  auto leftover = [&](Clock::time_point begun) {
    const fs::path gen = dir / std::string(kContinuousFolder) / generationName(begun);
    fs::create_directories(gen);
    std::ofstream(gen / (snapshotName(walPlace{}, toMicros(begun)) + ".part")) << "half a snapshot";
    return gen;
  };
  const auto old = leftover(keepFrom - std::chrono::hours(1));
  const auto recent = leftover(now - std::chrono::minutes(1));
  pruneGenerations(dir.str(), toMicros(keepFrom));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
}

// A segment whose bytes were damaged after it was placed is never used: the rebuild stops with
// the moment up to which the copy can be trusted.
TEST_F(ContinuousCopyTest, ADamagedSegmentIsNeverUsed) {
  auto running = copy();
  auto c = st.openForApp();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(c.value()->Exec(i == 0 ? "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)" : "INSERT INTO t(v) VALUES('row')"));
    ASSERT_TRUE(eventually([&] {
      auto g = listGenerations(share.string());
      return !g.empty() && g[0].segments.size() == static_cast<std::size_t>(i + 1);
    }));
  }
  ASSERT_FALSE(c.value()->Close());
  running->finish();
  auto gens = listGenerations(share.string());
  ASSERT_EQ(gens.size(), 1u);
  const auto& victim = gens[0].segments[1].path;
  {
    std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x5a');
  }
  const std::string out = (dir / "x.db").string();
  auto made = rebuild(gens[0], rebuildTarget{toMicros(Clock::now()), std::nullopt}, out);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("its checksum doesn't match); it can be trusted up to its commit of "),
            std::string::npos)
      << made.error().text();
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace velnor::store
