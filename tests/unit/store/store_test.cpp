/*
 * Runs Store against real files and SQLite connections in a temporary folder: creating, opening,
 * sizing, wiping, moving a database aside and putting a copy in place. The fixture owns the
 * folder, the store and the time the store reads, so names that carry a time are predictable. A
 * move takes two calls: moveAside returns the final path but leaves the file there with .moving
 * appended, and settleMoves then gives it that name or puts it back. An Error that tests true is a
 * failure, hence ASSERT_FALSE around calls that should succeed; a Result tests true on success.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/limits.h"
#include "platform/clock.h"
#include "sqlite/memory.h"
#include "store/policy.h"
#include "support/clock.h"
#include "support/records.h"
#include "support/synchook.h"
#include "support/tempdir.h"
#include "support/target.h"

namespace velnor::store {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

using test::localAt;

class StoreTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir / name; }

  // Declared before the store, which takes its path while being built: members are initialised in
  // the order they are declared.
  TempDir dir;
  // Local time, stamped into the names of files moved aside as 20250305-130709.
  Clock::time_point clock = localAt(2025, 3, 5, 13, 7, 9);
  // The lambda reads the member at the moment of the call, so a test can set the clock after the
  // store is built. 20000 is the busy timeout in milliseconds that open() must pass on.
  Store store{dir.str(), 20000, [this] { return clock; }};
};

// Gives the first column of the first row as text. Failures come back as text too, so a comparison
// prints them; a failed step and an empty result both read "no row".
std::string pragma(sqlite::Conn& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  if (!st) return "error: " + st.error().text();
  auto row = st->Step();
  if (!row || !row.value()) return "no row";
  return st->Text(0);
}

TEST_F(StoreTest, CreateLeavesAnEmptyDatabaseInWalMode) {
  EXPECT_FALSE(store.exists());
  ASSERT_FALSE(store.create());
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(store.path(), (dir / "records.db").string());
  // Opened without the store, so that the mode read below comes from the file itself: SQLite keeps
  // WAL mode in the database.
  auto c = sqlite::Conn::Open(store.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(pragma(*c.value(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(*c.value(), "SELECT count(*) FROM sqlite_master"), "0");
}

TEST_F(StoreTest, OpenAppliesTheConnectionSettings) {
  auto c = store.open();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(pragma(*c.value(), "PRAGMA journal_mode"), "wal");
  // SQLite reports synchronous as a number; 1 is NORMAL.
  EXPECT_EQ(pragma(*c.value(), "PRAGMA synchronous"), "1");
  EXPECT_EQ(pragma(*c.value(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma(*c.value(), "PRAGMA busy_timeout"), "20000");
}

// The descriptors of this process that refer to `p` (Linux only; elsewhere the check is skipped).
int openDescriptorsOf(const fs::path& p) {
  std::error_code ec;
  int n = 0;
  // Where there is no /proc/self/fd, ec is set and the loop ends before it begins, giving 0. A
  // caller must therefore check for the folder before it takes 0 as an answer.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    // A link that can't be read sets its own error code, so it neither counts nor ends the walk.
    // The links hold resolved paths, so p must be canonical to match.
    if (fs::read_symlink(it->path(), lec) == p) ++n;
  }
  return n;
}

TEST_F(StoreTest, TheAppsConnectionsCanBuildNoValueTooLongToAnswer) {
  auto c = store.openForApp();
  ASSERT_TRUE(c) << c.error().text();
  // Returns the length or the error's text, so one comparison covers both the size that fits and
  // the one that doesn't.
  const auto length = [](sqlite::Conn& conn, std::size_t n) -> std::string {
    auto st = conn.Prepare("SELECT length(zeroblob(" + std::to_string(n) + "))");
    if (!st) return st.error().text();
    auto row = st->Step();
    if (!row) return row.error().text();
    return std::to_string(st->Int64(0));
  };
  // The bound is inclusive: a value of exactly maxAnswer bytes is still built, and one byte more
  // is refused by SQLite.
  EXPECT_EQ(length(**c, maxAnswer), std::to_string(maxAnswer));
  EXPECT_EQ(length(**c, maxAnswer + 1), "string or blob too big");
  // The store's own connections (backups) are not bound by it.
  auto own = store.open();
  ASSERT_TRUE(own);
  EXPECT_EQ(length(**own, maxAnswer + 1), std::to_string(maxAnswer + 1));
}

TEST_F(StoreTest, TheAppsConnectionsKeepASmallCacheWhereTheStoresOwnKeepTheEngineDefault) {
  ASSERT_FALSE(store.create());
  {
    auto w = store.open();
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Exec("CREATE TABLE t(v)"));
    // 4000 rows of 1000 bytes are far more than the app's cache may hold, so a scan fills it and
    // the two caches show their difference.
    ASSERT_FALSE((*w)->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 4000) "
                            "INSERT INTO t SELECT randomblob(1000) FROM n"));
  }
  // What a connection holds after reading every page of a 4 MB table.
  const auto heldAfterAScan = [](const std::function<Result<std::unique_ptr<sqlite::Conn>>()>& open) {
    // A budget of 1 TiB can't be what limits the memory; the scope is there to measure.
    Budget ledger(std::int64_t{1} << 40);
    sqlite::MemoryScope scope(ledger, std::int64_t{1} << 40, std::int64_t{1} << 40);
    auto c = open();
    EXPECT_TRUE(c);
    if (!c) return std::int64_t{0};
    EXPECT_FALSE((*c)->Exec("SELECT sum(length(v)) FROM t"));
    // Read while the connection is still open, as its page cache would be freed with it.
    return scope.added();
  };
  const std::int64_t app = heldAfterAScan([&] { return store.openForApp(); });
  const std::int64_t own = heldAfterAScan([&] { return store.open(); });
  // The 128 KiB on top leave room for what a connection holds besides its page cache.
  EXPECT_LT(app, static_cast<std::int64_t>(limits::kAppCacheKiB * limits::KiB + 128 * limits::KiB)) << app;
  EXPECT_GT(own, 2 * app) << own;
}

TEST_F(StoreTest, AFailingSettingLeavesNoConnectionOpen) {
  // A file that is not a database makes the first setting fail.
  writeFile(file("records.db"), std::string(4096, 'x'));
  auto c = store.open();
  ASSERT_FALSE(c);
  const auto* e = errorAs<sqlite::Err>(c.error());
  ASSERT_NE(e, nullptr);
  // 26 is SQLITE_NOTADB.
  EXPECT_EQ(e->Code, 26);
  EXPECT_EQ(e->Msg, "file is not a database");
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to look for open files";
  EXPECT_EQ(openDescriptorsOf(fs::canonical(file("records.db"))), 0);
  EXPECT_FALSE(store.openForApp());
  EXPECT_EQ(openDescriptorsOf(fs::canonical(file("records.db"))), 0);
}

TEST_F(StoreTest, SizeCountsTheDatabaseAndItsLog) {
  // Files that don't exist count as nothing.
  EXPECT_EQ(store.size(), 0);
  writeFile(file("records.db"), std::string(4096, 'a'));
  writeFile(file("records.db-shm"), std::string(100, 'c'));
  EXPECT_EQ(store.size(), 4096);
  writeFile(file("records.db-wal"), std::string(8192, 'b'));
  // 4096 for the database and 8192 for the log; the 100 bytes of the -shm file are left out.
  EXPECT_EQ(store.size(), 12288);
}

TEST_F(StoreTest, WipeOfAnEmptyFolderIsNoError) { EXPECT_FALSE(store.wipe()); }

TEST_F(StoreTest, WipeRemovesEveryFileItCanAndReportsTheOneItCannot) {
  // A non-empty folder in the database's place can't be removed as a file.
  fs::create_directory(file("records.db"));
  // Without a file inside, the folder could be removed like a file and the wipe would succeed.
  writeFile(file("records.db") / "inside", "x");
  for (const char* s : {"records.db-wal", "records.db-shm", "records.db-journal"}) writeFile(file(s), "x");
  const auto err = store.wipe();
  ASSERT_TRUE(err);
  ASSERT_NE(errorAs<std::error_code>(err), nullptr);
#ifdef _WIN32
  // Windows refuses to delete a folder as a file with "access denied".
  EXPECT_EQ(*errorAs<std::error_code>(err), std::errc::permission_denied);
#else
  EXPECT_EQ(*errorAs<std::error_code>(err), std::errc::directory_not_empty);
#endif
  EXPECT_NE(err.text().find("records.db"), std::string::npos) << err.text();
  // The database's failure must not end the wipe early: its companions go all the same.
  for (const char* s : {"records.db-wal", "records.db-shm", "records.db-journal"}) {
    EXPECT_FALSE(fs::exists(file(s))) << s;
  }
  EXPECT_TRUE(fs::exists(file("records.db")));
}

TEST_F(StoreTest, WipeDeletesARealDatabase) {
  ASSERT_FALSE(store.create());
  ASSERT_FALSE(store.wipe());
  EXPECT_FALSE(store.exists());
  EXPECT_FALSE(fs::exists(file("records.db-wal")));
}

struct SanitiseCase {
  std::string id;
  std::string kept;
};

// Lets gtest name a failing case by its id, with unprintable bytes escaped.
std::ostream& operator<<(std::ostream& o, const SanitiseCase& c) { return o << testing::PrintToString(c.id); }

class MoveAsideName : public StoreTest, public ::testing::WithParamInterface<SanitiseCase> {};

TEST_P(MoveAsideName, KeepsOnlySafeBytesOfTheClinicID) {
  writeFile(file("records.db"), "db");
  auto moved = store.moveAside(GetParam().id);
  ASSERT_TRUE(moved) << moved.error().text();
  const auto want = dir / "previous" / ("records-" + GetParam().kept + "-20250305-130709.db");
  EXPECT_EQ(moved.value(), want.string());
  EXPECT_EQ(readFile(want.string() + ".moving"), "db");  // pending until settled
  EXPECT_FALSE(store.exists());
  auto settled = store.settleMoves("");
  ASSERT_TRUE(settled) << settled.error().text();
  // The list holds the final paths of the moves that were completed.
  EXPECT_EQ(*settled, std::vector<std::string>{want.string()});
  EXPECT_EQ(readFile(want), "db");
  EXPECT_FALSE(fs::exists(want.string() + ".moving"));
}

// The cut to 40 bytes comes after the filtering: of "../../" and 45 z's, 40 z's remain, not 34. An
// id of which nothing remains becomes "clinic", and bytes outside ASCII are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveAsideName,
    ::testing::Values(SanitiseCase{"c3/9:a b", "c39ab"}, SanitiseCase{"Clinic-7_x", "Clinic-7_x"},
                      SanitiseCase{std::string(50, 'q'), std::string(40, 'q')},
                      SanitiseCase{"../../" + std::string(45, 'z'), std::string(40, 'z')}, SanitiseCase{"", "clinic"},
                      SanitiseCase{"/:. ..\\", "clinic"}, SanitiseCase{"\xc3\xa9\xc3\xa8\xff", "clinic"}));

TEST_F(StoreTest, MoveAsideWithoutADatabaseDoesNothing) {
  auto moved = store.moveAside("c1");
  ASSERT_TRUE(moved);
  // Nothing to move is a success with an empty path, and the folder for moved files isn't made.
  EXPECT_EQ(moved.value(), "");
  EXPECT_FALSE(fs::exists(dir / "previous"));
}

TEST_F(StoreTest, MoveAsideFoldsTheLogIntoTheOneFileItMoves) {
  test::makeRecords(file("records.db"), 2000, 1000);
  // With an empty log the count of records below would prove nothing about folding.
  ASSERT_GT(fs::file_size(file("records.db-wal")), 0u);
  clock = localAt(2025, 12, 31, 23, 59, 58);
  auto moved = store.moveAside("c1");
  ASSERT_TRUE(moved) << moved.error().text();
  const std::string target = (dir / "previous" / "records-c1-20251231-235958.db").string();
  EXPECT_EQ(moved.value(), target);
  ASSERT_TRUE(store.settleMoves(""));
  for (const std::string& db : {store.path(), target}) {
    // No log may stay at either name, so the 2000 records counted next can come from the moved
    // file alone.
    for (const char* companion : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(db + companion)) << db << companion;
  }
  EXPECT_EQ(test::recordsIn(target).size(), 2000u);
  if (test::kPosixModes) {
    EXPECT_EQ(fs::status(dir / "previous").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(StoreTest, MoveAsideLeavesTheJournal) {
  writeFile(file("records.db"), "db");
  writeFile(file("records.db-journal"), "journal");
  auto moved = store.moveAside("c1");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(store.settleMoves(""));
  // The rollback journal is neither taken along nor deleted.
  EXPECT_FALSE(fs::exists(moved.value() + "-journal"));
  EXPECT_EQ(readFile(file("records.db-journal")), "journal");
}

TEST_F(StoreTest, MoveAsideOfALiveDatabaseKeepsItsRecords) {
  {
    // The connection must be gone before the move: one still open makes moveAside fail.
    auto c = store.open();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(a)"));
    ASSERT_FALSE(c.value()->Exec("INSERT INTO t VALUES ('kept')"));
  }
  auto moved = store.moveAside("c1");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(store.settleMoves(""));
  auto c = sqlite::Conn::Open(moved.value());
  ASSERT_TRUE(c);
  EXPECT_EQ(pragma(*c.value(), "SELECT a FROM t"), "kept");
}

TEST_F(StoreTest, MoveAsideWhileAnotherConnectionHasTheDatabaseOpenMovesNothing) {
  test::makeRecords(file("records.db"), 2000, 1000);
  // A second store on the same folder with a 50 ms timeout, so the refusal doesn't take the
  // fixture's 20 seconds.
  Store quick{dir.str(), 50, [this] { return clock; }};
  auto other = quick.open();
  ASSERT_TRUE(other);
  ASSERT_EQ(pragma(*other.value(), "SELECT count(*) FROM pets"), "2000");
  auto moved = quick.moveAside("c1");
  ASSERT_FALSE(moved);
  EXPECT_NE(errorAs<sqlite::Err>(moved.error()), nullptr) << moved.error().text();
  ASSERT_FALSE(other.value()->Close());
  // is_empty throws on a missing path, so this also shows that the folder was made before the move
  // failed.
  EXPECT_TRUE(fs::is_empty(dir / "previous"));
  EXPECT_EQ(test::recordsIn(file("records.db")).size(), 2000u);
}

// What a restart makes of a move left pending, by whether config.json still names the records'
// clinic (the link wasn't saved) and whether a records.db has appeared since.
TEST_F(StoreTest, SettlingPutsBackOnlyTheOwnersRecordsAndOnlyIntoTheirEmptyPlace) {
  // putBackFor goes to settleMoves, newDatabase has a records.db created after the move, and
  // putBack is the outcome expected.
  struct Case {
    const char* name;
    std::string putBackFor;
    bool newDatabase;
    bool putBack;
  };
  const Case cases[] = {
      {"the link wasn't saved", "c1", false, true},
      {"the link was saved", "", false, false},
      {"another clinic owns records.db now", "c2", false, false},
      {"an id that sanitises to the same bytes", "c/1", false, true},
      {"an id that only begins the same", "c", false, false},
      {"a new records.db is in the way", "c1", true, false},
  };
  // Ids are compared as they appear in the file name, and whole: "c/1" sanitises to "c1" and
  // matches records-c1-, while "c" doesn't, though the name begins with it. A match still isn't
  // put back over a new records.db.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A folder of its own for each case, as settleMoves would also find moves left by an earlier
    // one.
    TempDir d;
    Store st{d.str(), 20000, [this] { return clock; }};
    test::makeRecords(d / "records.db", 20, 10);
    auto moved = st.moveAside("c1");
    ASSERT_TRUE(moved) << moved.error().text();
    if (tc.newDatabase) {
      ASSERT_FALSE(st.create());
    }
    auto settled = st.settleMoves(tc.putBackFor);
    ASSERT_TRUE(settled) << settled.error().text();
    // A move put back isn't listed, since its final path was never taken.
    EXPECT_EQ(settled->empty(), tc.putBack);
    EXPECT_EQ(test::recordsIn(tc.putBack ? d / "records.db" : fs::path(*moved)).size(), 20u);
    EXPECT_EQ(fs::exists(*moved), !tc.putBack);
    EXPECT_FALSE(fs::exists(*moved + ".moving"));
    EXPECT_EQ(st.exists(), tc.putBack || tc.newDatabase);
  }
}

// The ids 1 to n, in the order recordsIn gives them for a database of n records.
std::vector<std::int64_t> upTo(int n) {
  std::vector<std::int64_t> out;
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// A restore's copy is on the disk before it takes the name records.db, and that rename after it;
// a copy whose flush fails never takes the name.
TEST_F(StoreTest, ACopyPutInPlaceIsFlushedBeforeItTakesTheNameAndTheNameAfter) {
  TempDir other;
  test::makeRecords(other / "backup.db", 10, 0);
  const fs::path records = file("records.db"), part = file("records.db.part");
  {
    std::vector<std::string> seen;
    // Called at each flush asked for, so it catches which names exist at that moment. The Error it
    // returns becomes the flush's result.
    test::SyncHook hook([&](const platform::syncAsked& a) {
      seen.push_back(fmt::format("{} {}: records.db {}, .part {}", a.folder ? "folder" : "file",
                                 fs::path(a.path).lexically_relative(dir.path()).string(),
                                 fs::exists(records) ? "there" : "none", fs::exists(part) ? "there" : "none"));
      return Error();
    });
    ASSERT_FALSE(store.placeCopy((other / "backup.db").string()));
    // The order is the point: the file is flushed under its .part name, then renamed, then the
    // folder is flushed so the new name lasts.
    EXPECT_EQ(seen, (std::vector<std::string>{"file records.db.part: records.db none, .part there",
                                              "folder .: records.db there, .part none"}));
  }
  EXPECT_EQ(test::recordsIn(records), upTo(10));
  // Frees the name, so that a records.db found after the failing copy could only have come from
  // it.
  ASSERT_FALSE(store.wipe());

  // Fails the flush of the file and lets that of the folder pass.
  test::SyncHook failing([](const platform::syncAsked& a) { return a.folder ? Error() : Error("no disk"); });
  EXPECT_EQ(store.placeCopy((other / "backup.db").string()).text(), "no disk");
  EXPECT_FALSE(fs::exists(records));
  // The part file is cleaned up too, not left for the next attempt.
  EXPECT_FALSE(fs::exists(part));
}

// A log left beside the name belongs to records that were there before (set aside, or lost with
// a disk), not to the copy: played into it, the copy would read as those records.
TEST_F(StoreTest, ACopyPutInPlaceTakesNoLogLeftBesideTheName) {
  TempDir other;
  test::makeRecords(other / "backup.db", 10, 0);
  test::makeRecords(file("records.db"), 100, 50);
  ASSERT_TRUE(fs::exists(file("records.db-wal")));
  // Moves the database alone, so its log stays beside the free name.
  fs::rename(file("records.db"), other / "aside.db");
  ASSERT_FALSE(store.placeCopy((other / "backup.db").string()));
  // 10 records are the copy's; the old database had 100.
  EXPECT_EQ(test::recordsIn(file("records.db")), upTo(10));
}

TEST(FreeBytes, OfAMissingFolderIsZero) {
  TempDir dir;
  EXPECT_EQ(freeBytes((dir / "missing").string()), 0);
  // Shows that the 0 above comes from the missing folder and isn't the answer for any path.
  EXPECT_GT(freeBytes(dir.str()), 0);
}

}  // namespace
}  // namespace velnor::store
