/*
 * Runs a Store over a temporary folder and checks it from outside: by the files it leaves, the
 * texts of its errors and what a second Store over the same folder remembers. A backup goes from
 * records.db through a ".part" to a file named after the day, copyBackup takes that file on to a
 * second folder, and moveAside, placeCopy and settleMoves, in that order, put one back as the
 * records. The fixture's clock is set by hand, since its day names the file. Copies that hang are
 * played by a hook that halts their write until it is released. An Error is true when something
 * failed, while a returned result is true on success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <vector>
#include <thread>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "platform/clock.h"
#include "store/store.h"
#include "support/clock.h"
#include "support/eventually.h"
#include "support/hangingshare.h"
#include "support/synchook.h"
#include "support/tempdir.h"
#include "support/target.h"

namespace velnor::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

using test::localAt;

// The names are sorted because a directory is iterated in no set order. With the error code given,
// a folder that can't be read yields an empty list instead of an exception.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a records database whose table t holds the one row 'first', so the contents of a
// backup tell when it was made: "first" before a test adds rows, "first,second" after.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store.open();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c.value()->Exec("CREATE TABLE t(a)"));
    ASSERT_FALSE(c.value()->Exec("INSERT INTO t VALUES ('first')"));
  }

  fs::path backups() const { return dir / "backups"; }

  // A failed ASSERT here returns from put alone: the test is marked as failed, but its body, or
  // the writer thread that called this, goes on.
  void put(sqlite::Conn& c, const std::string& v) {
    const sqlite::Value vals[] = {v};
    ASSERT_FALSE(c.Exec("INSERT INTO t VALUES (?)", vals));
  }

  // The values of t in a backup file, in order.
  static std::string contentOf(const fs::path& p) {
    // Opens the file by itself, apart from the store, and hands failures back as text, so that a
    // comparison with the expected rows fails with the reason in view.
    auto c = sqlite::Conn::Open(p.string());
    if (!c) return "can't open: " + c.error().text();
    // The inner query sorts by rowid before the values are joined, which gives insertion order:
    // "first,second".
    auto st = c.value()->Prepare("SELECT group_concat(a, ',') FROM (SELECT a FROM t ORDER BY rowid)");
    if (!st) return st.error().text();
    auto row = st->Step();
    return row && row.value() ? st->Text(0) : "no row";
  }

  // The order of these three matters: store is built from dir and reads clock through its lambda,
  // so it comes last and is destroyed first.
  TempDir dir;
  // The time is local, as is the day in a file's name: this one gives records-2025-03-05.db.
  // Moving clock is enough to move the store, which asks for the time through the lambda.
  Clock::time_point clock = localAt(2025, 3, 5, 13, 7, 9);
  Store store{dir.str(), 20000, [this] { return clock; }};
};

TEST_F(BackupTest, MakesTheDaysFileAndDescribesIt) {
  auto made = store.backup();
  ASSERT_TRUE(made) << made.error().text();
  const fs::path file = backups() / "records-2025-03-05.db";
  EXPECT_EQ(made->Name, "records-2025-03-05.db");
  // The size reported must be that of the finished file under its final name.
  EXPECT_EQ(made->Bytes, static_cast<std::int64_t>(fs::file_size(file)));
  // At is the text form of at, in UTC and whole seconds with a closing Z, whereas the day in the
  // name is the local one.
  EXPECT_TRUE(std::regex_match(made->At, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << made->At;
  EXPECT_EQ(made->At, rfc3339UTC(made->at));
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_EQ(contentOf(file), "first");
  // The folder holds copies of the records, so where modes exist it is open to its owner alone
  // (0700). The mask drops bits outside the permissions before comparing.
  if (test::kPosixModes) {
    EXPECT_EQ(fs::status(backups()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  const auto listed = store.backups();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, made->Name);
  EXPECT_EQ(listed[0].At, made->At);
  // No error is remembered after a success, so the optional is empty.
  EXPECT_FALSE(store.lastBackupError());
}

// Retention counts only names of the exact form records-YYYY-MM-DD.db. Each foreign name misses it
// by a little: no zero padding, something after the ending, a capital DB, a letter in front.
TEST_F(BackupTest, KeepsTheFourteenNewestAndLeavesForeignFilesAlone) {
  fs::create_directories(backups());
  for (int day = 1; day <= 20; ++day) writeFile(backups() / fmt::format("records-2025-02-{:02}.db", day), "old");
  const char* foreign[] = {"records-2025-3-5.db", "records-2025-03-05.db.bak", "notes.txt", "records-2025-01-01.DB",
                           "records-2025-01-01.db.part.old", "xrecords-2025-01-01.db"};
  for (const char* f : foreign) writeFile(backups() / f, "mine");

  ASSERT_TRUE(store.backup());

  std::vector<std::string> names;
  for (const auto& b : store.backups()) names.push_back(b.Name);
  // Fourteen are kept: today's and thirteen of the twenty from February, the 20th down to the 8th.
  // The 1st to the 7th go. The list is compared in order, newest first.
  std::vector<std::string> want = {"records-2025-03-05.db"};
  for (int day = 20; day >= 8; --day) want.push_back(fmt::format("records-2025-02-{:02}.db", day));
  EXPECT_EQ(names, want);
  for (int day = 1; day <= 7; ++day) {
    EXPECT_FALSE(fs::exists(backups() / fmt::format("records-2025-02-{:02}.db", day))) << day;
  }
  for (const char* f : foreign) EXPECT_EQ(test::readFile(backups() / f), "mine") << f;
}

TEST_F(BackupTest, ALeftOverPartIsRemovedFirst) {
  fs::create_directories(backups());
  // VACUUM INTO refuses to write to a file that already has content, so without the removal one
  // interrupted backup would make the later ones of that day fail.
  writeFile(backups() / "records-2025-03-05.db.part", "half a copy");
  auto made = store.backup();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(fs::exists(backups() / "records-2025-03-05.db.part"));
  EXPECT_EQ(contentOf(backups() / "records-2025-03-05.db"), "first");
}

// The engine's journal of an interrupted copy (one was left by a disk-full episode) goes like the
// .part: before the next copy, and with a copy that fails.
TEST_F(BackupTest, ALeftOverJournalIsRemovedLikeThePart) {
  const fs::path part = backups() / "records-2025-03-05.db.part";
  const fs::path journal = backups() / "records-2025-03-05.db.part-journal";
  // The failing round comes first: a ".part" that is a folder with something in it stops the
  // backup, and the journal must be gone all the same. The next round clears that folder and
  // expects a normal backup.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the next backup fails" : "the next backup is made");
    fs::remove_all(part);
    fs::create_directories(fails ? part / "blocker" : backups());
    writeFile(journal, "left by a full disk");
    EXPECT_EQ(store.backup().ok(), !fails);
    EXPECT_FALSE(fs::exists(journal));
  }
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(contentOf(backups() / "records-2025-03-05.db"), "first");
}

TEST_F(BackupTest, ASecondBackupOnTheSameDayReplacesTheFirst) {
  ASSERT_TRUE(store.backup());
  {
    auto c = store.open();
    ASSERT_TRUE(c);
    put(*c.value(), "second");
  }
  // From 13:07:09 to 18:07:09 is still the same day, so the second backup has the same name and
  // the list keeps one entry.
  clock += std::chrono::hours(5);
  ASSERT_TRUE(store.backup());
  const auto listed = store.backups();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(contentOf(backups() / "records-2025-03-05.db"), "first,second");
}

TEST_F(BackupTest, ListingANewDayComesFirst) {
  ASSERT_TRUE(store.backup());
  // One second past midnight is enough for a new name; the files are 13:07:09 and 00:00:01 of
  // following days, and the later day is listed first.
  clock = localAt(2025, 3, 6, 0, 0, 1);
  ASSERT_TRUE(store.backup());
  const auto listed = store.backups();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "records-2025-03-06.db");
  EXPECT_EQ(listed[1].Name, "records-2025-03-05.db");
}

TEST(Backups, OfAMissingFolderIsEmpty) {
  TempDir dir;
  Store store(dir.str(), 20000, [] { return Clock::now(); });
  EXPECT_TRUE(store.backups().empty());
}

TEST(Backups, WithoutADatabaseFailsAndIsRememberedUntilASuccess) {
  TempDir dir;
  // A fixed time, so that the moment remembered with the error can be compared exactly.
  const auto failedAt = test::localAt(2026, 7, 5, 2, 7, 0);
  Store store(dir.str(), 20000, [&] { return failedAt; });
  auto made = store.backup();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "there is no database to back up");
  EXPECT_EQ(store.lastBackupError(), "there is no database to back up");
  EXPECT_EQ(store.lastBackupErrorAt(), failedAt);
  // The missing database is noticed before anything is written, so not even the folder is made.
  EXPECT_FALSE(fs::exists(dir / "backups"));

  // create makes the database that was missing; the backup that then succeeds must clear both the
  // error and its time.
  ASSERT_FALSE(store.create());
  ASSERT_TRUE(store.backup());
  EXPECT_EQ(store.lastBackupError(), std::nullopt);
  EXPECT_EQ(store.lastBackupErrorAt(), std::nullopt);
}

TEST_F(BackupTest, NoFolderForBackupsFailsAndWritesNothing) {
  // A plain file under the folder's name keeps the folder from being made. The backup must fail
  // and leave that file's content as it was.
  writeFile(backups(), "a file where the folder should be");
  auto made = store.backup();
  ASSERT_FALSE(made);
  EXPECT_EQ(store.lastBackupError(), made.error().text());
  EXPECT_EQ(test::readFile(backups()), "a file where the folder should be");
}

TEST_F(BackupTest, AFailedCopyKeepsTheDaysEarlierFile) {
  ASSERT_TRUE(store.backup());
  // A folder in the place of the engine's journal for the copy makes VACUUM INTO fail.
  fs::create_directories(backups() / "records-2025-03-05.db.part-journal" / "blocker");
  auto made = store.backup();
  ASSERT_FALSE(made);
  // The error must carry the engine's own Err, which shows that the copying itself failed and not
  // a file step around it.
  EXPECT_NE(errorAs<sqlite::Err>(made.error()), nullptr) << made.error().text();
  // The day's earlier file may be replaced only by a finished copy, so it still opens and holds
  // its row.
  EXPECT_EQ(contentOf(backups() / "records-2025-03-05.db"), "first");
  EXPECT_FALSE(fs::exists(backups() / "records-2025-03-05.db.part"));
  EXPECT_TRUE(store.lastBackupError());
}

// A backup made while another connection keeps writing is one consistent snapshot.
TEST_F(BackupTest, ABackupBesideAWriterIsWholeAndConsistent) {
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto c = store.open();
    if (!c) return;
    // Rows go in pairs inside one transaction, so a consistent copy holds an odd count (with
    // the fixture's first row). The bound keeps the loop finite if the backup never ends.
    for (int i = 0; i < 200000 && !done.load(); ++i) {
      // A BEGIN that fails skips to the next pair, so no row is written outside a transaction,
      // where a single one could make the count even.
      if (c.value()->Exec("BEGIN IMMEDIATE")) continue;
      put(*c.value(), "a" + std::to_string(i));
      put(*c.value(), "b" + std::to_string(i));
      if (!c.value()->Exec("COMMIT")) ++written;
    }
  });
  // Wait until the writer is under way, so that the copy really runs beside it.
  for (int spins = 0; written.load() < 20 && spins < 10'000'000; ++spins) std::this_thread::yield();
  auto made = store.backup();
  // The writer is stopped and joined before the first ASSERT, because a failed one returns from
  // the test, and destroying a thread that is still joinable ends the whole program.
  done = true;
  writer.join();
  ASSERT_TRUE(made) << made.error().text();

  auto c = sqlite::Conn::Open((backups() / made->Name).string());
  ASSERT_TRUE(c);
  auto check = c.value()->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->Step().value());
  EXPECT_EQ(check->Text(0), "ok");
  auto count = c.value()->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count && count->Step().value());
  // One row from the fixture plus two for each committed pair is odd: 20 pairs give 41. An even
  // count would mean that the copy caught half a transaction.
  EXPECT_EQ(count->Int64(0) % 2, 1) << count->Int64(0);
  // More than the fixture's row must be there, or the copy did not see the writer's work and the
  // parity above proves nothing.
  EXPECT_GT(count->Int64(0), 1);
}

// ---- the nightly check ----

backupInfo madeAt(const std::string& name, Clock::time_point at) {
  backupInfo b;
  b.Name = name;
  b.at = at;
  b.At = rfc3339UTC(at);
  return b;
}

struct DueCase {
  const char* what;
  Clock::time_point now;
  std::vector<backupInfo> backups;
  bool due;
};

// A backup is due once the hour has come and none of today's was made at or after it. At 03:00,
// one made at 01:30 leaves it due, while one made at exactly 02:00:00 does not; yesterday's never
// counts for today.
TEST(NightlyDue, FollowsTheHourAndTodaysFile) {
  const auto today = [](int h, int m, int s) { return localAt(2025, 3, 5, h, m, s); };
  const DueCase cases[] = {
      {"before the hour", today(1, 59, 59), {}, false},
      {"at the hour, nothing made", today(2, 0, 0), {}, true},
      {"later, nothing made", today(23, 0, 0), {}, true},
      {"today's made after the hour", today(3, 0, 0), {madeAt("records-2025-03-05.db", today(2, 0, 30))}, false},
      {"today's made at the hour", today(3, 0, 0), {madeAt("records-2025-03-05.db", today(2, 0, 0))}, false},
      {"today's made before the hour", today(3, 0, 0), {madeAt("records-2025-03-05.db", today(1, 30, 0))}, true},
      {"only yesterday's", today(2, 0, 0),
       {madeAt("records-2025-03-04.db", localAt(2025, 3, 4, 2, 0, 30))}, true},
      {"before the hour with nothing yet today", today(0, 30, 0),
       {madeAt("records-2025-03-04.db", localAt(2025, 3, 4, 2, 0, 30))}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nightlyDue(c.now, 2, c.backups), c.due) << c.what;
}

TEST_F(BackupTest, TheCheckTellsASoundCopyFromADamagedOne) {
  auto made = store.backup();
  ASSERT_TRUE(made) << made.error().text();
  const fs::path good = backups() / made->Name;
  EXPECT_FALSE(checkCopy(good.string()));
  std::string bytes = test::readFile(good);
  // Two pages of 4096 bytes at least: the first holds the schema and the second starts at offset
  // 4096, where the cases below do their damage.
  ASSERT_GE(bytes.size(), 8192u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
  };
  const Case cases[] = {
      {"a table's page of no b-tree type", [](std::string& b) { b[4096] = 0x6b; }},
      {"cut short", [](std::string& b) { b.resize(4096 + 100); }},
      {"no database at all", [](std::string& b) { b.assign(8192, 'x'); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case spoils its own copy of the sound bytes, so no damage carries over to the next.
    std::string spoilt = bytes;
    tc.spoil(spoilt);
    const fs::path bad = dir / "bad.db";
    writeFile(bad, spoilt);
    const Error err = checkCopy(bad.string());
    EXPECT_TRUE(err);
    // The engine can report many findings for one file; the text is held to 400 bytes.
    EXPECT_LE(err.text().size(), 400u) << err.text();
    EXPECT_EQ(test::readFile(bad), spoilt) << "the check changes nothing";
  }
  EXPECT_TRUE(checkCopy((dir / "missing.db").string()));
}

TEST_F(BackupTest, ACopyPutInPlaceReplacesTheRecordsSetAsideForIt) {
  auto made = store.backup();
  ASSERT_TRUE(made);
  {
    auto c = store.open();
    ASSERT_TRUE(c);
    put(*c.value(), "after");
  }
  // placeCopy never overwrites: while records.db exists it returns an error, so moveAside has to
  // come first.
  EXPECT_TRUE(store.placeCopy((backups() / made->Name).string())) << "records.db is in the way";
  auto aside = store.moveAside("c1", true);
  ASSERT_TRUE(aside) << aside.error().text();
  // The marker beside the moved records says that a restore is under way; settleMoves has to
  // decide later whether they stay aside or go back.
  EXPECT_TRUE(fs::exists(*aside + ".restoring"));
  // A second restore within the same second leaves the first one's records alone.
  writeFile(dir / "records.db", "in the way");
  EXPECT_FALSE(store.moveAside("c1", true));
  fs::remove(dir / "records.db");

  ASSERT_FALSE(store.placeCopy((backups() / made->Name).string()));
  EXPECT_FALSE(fs::exists(dir / "records.db.part"));
  // The copy is in place, so the old records stay aside and their path is returned, although the
  // owner given here is not the "c1" that moved them.
  auto settled = store.settleMoves("someone else");
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, std::vector<std::string>{*aside});
  // The records are now the backup's, without the row added after it; that row lives on in the
  // file set aside.
  EXPECT_EQ(contentOf(dir / "records.db"), "first");
  EXPECT_EQ(contentOf(*aside), "first,after");
}

// With no copy placed after moveAside, settleMoves moves the records back and reports nothing set
// aside. That holds for no owner, the same owner and another one, since the clinic would otherwise
// be left without records.
TEST_F(BackupTest, RecordsSetAsideForARestoreGoBackWhenTheCopyNeverCameWhoeverOwnsThem) {
  for (const std::string owner : {"", "c1", "c2"}) {
    SCOPED_TRACE(owner);
    auto aside = store.moveAside("c1", true);
    ASSERT_TRUE(aside) << aside.error().text();
    auto settled = store.settleMoves(owner);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->empty());
    EXPECT_EQ(contentOf(dir / "records.db"), "first");
    EXPECT_FALSE(fs::exists(dir / "previous" / fs::path(*aside).filename()));
    clock += std::chrono::seconds(1);
  }
}


// Records whose own file is damaged: the backup says that it is records.db, not the copy, the damage
// is kept across a restart, and a backup from sound records again clears it.
TEST_F(BackupTest, DamagedRecordsAreSaidAsSuchAndKeptUntilSoundAgain) {
  const std::string sound = test::readFile(dir / "records.db");
  ASSERT_GE(sound.size(), 8192u);
  // All content must be in records.db itself: pages still in a write-ahead log would be read in
  // place of the one spoilt below, and the damage would go unseen.
  ASSERT_FALSE(fs::exists(dir / "records.db-wal"));
  std::string spoilt = sound;
  spoilt[4096] = 0x6b;  // the table's page, of no b-tree type
  writeFile(dir / "records.db", spoilt);

  auto made = store.backup();
  ASSERT_FALSE(made);
  const std::string said = made.error().text();
  EXPECT_TRUE(said.starts_with("records.db is damaged (its check found: ")) << said;
  EXPECT_TRUE(said.ends_with("); the backup made from it was removed")) << said;
  // The copy made from damaged records isn't kept, and neither is a ".part" or a note: the folder
  // is empty.
  EXPECT_EQ(namesIn(backups()), std::vector<std::string>{});
  const auto damage = store.damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ("records.db is damaged (its check found: " + damage->findings + "); the backup made from it was removed",
            said);

  // A second Store over the same folder stands for a restart: it can know of the damage only from
  // what the first one wrote to disk.
  Store restarted(dir.str(), 20000, [this] { return clock; });
  ASSERT_TRUE(restarted.damage());
  EXPECT_EQ(restarted.damage()->findings, damage->findings);

  writeFile(dir / "records.db", sound);
  ASSERT_TRUE(restarted.backup());
  EXPECT_EQ(restarted.damage(), std::nullopt);
  // A third Store shows that the damage was cleared on disk too, not just in the memory of the one
  // that made the sound backup.
  EXPECT_EQ(Store(dir.str(), 20000, [this] { return clock; }).damage(), std::nullopt);
}

// ---- the copy in a second folder ----

class CopyTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    fs::create_directories(share);
    store.setCopyFolder([this] { return share.string(); });
  }
  // Released first, since a copy still halted in the hook would keep its ".part" and the wait
  // below would fail.
  void TearDown() override {
    hanging->release();
    // The copy's thread lets go of the share's folder before the test removes it.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(share / "records-2025-03-05.db.part"); }));
  }
  void hang() {
    // The hook holds its own reference to the HangingShare, so a copy's thread can still be inside
    // it after a test has put a new one in the member.
    store.setBeforeCopyWrite([h = hanging](std::uint64_t n) { return h->before(n); });
  }

  fs::path share = dir / "share";
  std::shared_ptr<test::HangingShare> hanging = std::make_shared<test::HangingShare>();
};

// Each backup is noted with its clinic, in the backups folder and in the copy's; the day's second
// backup notes its own, and a pruned backup's note goes with it.
TEST_F(CopyTest, EachBackupAndItsCopyNoteTheirClinic) {
  clinicNote clinic{"c-1", "Harbour Vets"};
  // The lambda reads the local clinic at the time of each backup, so assigning to it below changes
  // what the next backup notes.
  store.setClinic([&] { return clinic; });
  auto made = store.backup();
  ASSERT_TRUE(made);
  ASSERT_FALSE(store.copyBackup(*made).second);
  for (const auto& folder : {backups(), share}) {
    const auto noted = clinicOf((folder / made->Name).string());
    ASSERT_TRUE(noted) << folder;
    EXPECT_EQ(noted->id, "c-1");
    EXPECT_EQ(noted->name, "Harbour Vets");
  }
  clinic = {"c-2", ""};
  ASSERT_TRUE(store.backup());
  EXPECT_EQ(clinicOf((backups() / made->Name).string())->id, "c-2");
  EXPECT_EQ(clinicOf((backups() / made->Name).string())->name, "");
  // An empty id means no clinic: nothing is noted, and the note left by the day's earlier backup
  // must go, or the new file would be ascribed to that clinic.
  clinic = {};
  ASSERT_TRUE(store.backup());
  EXPECT_EQ(clinicOf((backups() / made->Name).string()), std::nullopt) << "none noted, and the last one's is gone";

  clinic = {"c-1", "Harbour Vets"};
  ASSERT_TRUE(store.backup());
  // Fourteen more days, the 6th to the 19th, make fifteen files with the 5th's, so the 5th's is
  // pruned together with its note and the 6th's is now the oldest kept.
  for (int day = 6; day <= 19; ++day) {
    clock = localAt(2025, 3, day, 13, 0, 0);
    ASSERT_TRUE(store.backup());
  }
  EXPECT_FALSE(fs::exists(backups() / "records-2025-03-05.db"));
  EXPECT_FALSE(fs::exists(backups() / "records-2025-03-05.db.clinic.json"));
  EXPECT_TRUE(fs::exists(backups() / "records-2025-03-06.db.clinic.json"));
}

// A copy folder that hangs holds back neither the next backup nor a restore, and the copy's wait
// ends at its limit, or at the stop, with what happened said.
TEST_F(CopyTest, AShareThatHangsHoldsBackNoBackupAndNoRestore) {
  auto made = store.backup();
  ASSERT_TRUE(made);
  auto stop = std::make_shared<StopSignal>();
  store.setStop(stop);
  hang();
  auto copying = std::async(std::launch::async, [&] { return store.copyBackup(*made); });
  // Going on only once the copy is halted inside its write makes sure that the backup and restore
  // below really run beside it.
  ASSERT_TRUE(test::eventually([&] { return hanging->reached(); }));

  auto next = std::async(std::launch::async, [&] {
    {
      // The inner block closes this connection before the records are moved aside.
      auto c = store.open();
      if (c) put(*c.value(), "second");
    }
    auto again = store.backup();
    if (!again) return again.error().text();
    auto aside = store.moveAside("c1", true);
    if (!aside) return aside.error().text();
    if (auto err = store.placeCopy((backups() / again->Name).string())) return err.text();
    auto settled = store.settleMoves("c1");
    return settled ? std::string("done") : settled.error().text();
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "held back by the copy";
  EXPECT_EQ(next.get(), "done");
  EXPECT_EQ(contentOf(dir / "records.db"), "first,second");

  // The copy is still halted in its write; the stop must end the wait for it, not the write
  // itself.
  stop->fire();
  ASSERT_EQ(copying.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [folder, err] = copying.get();
  EXPECT_EQ(folder, share.string());
  EXPECT_EQ(err.text(), "the server stopped before the copy was done; the next backup copies again");
  EXPECT_EQ(store.lastCopy()->error, err.text());

  // While the abandoned copy is still stuck, no other is begun there.
  store.setStop(nullptr);
  EXPECT_EQ(store.copyBackup(*made).second.text(),
            "the copy before this one is still stuck there (is its drive or share answering?)");
  hanging->release();
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(share / "records-2025-03-05.db.part"); }));
  EXPECT_FALSE(fs::exists(share / made->Name)) << "an abandoned copy puts nothing in place";
  store.setBeforeCopyWrite({});
  // Asked repeatedly, as the abandoned copy may count as stuck for a moment after its ".part" has
  // gone.
  ASSERT_TRUE(test::eventually([&] { return !store.copyBackup(*made).second; }));
  // The name in made is the day's, and the second backup has since replaced that file, so the copy
  // holds both rows.
  EXPECT_EQ(contentOf(share / made->Name), "first,second");
}

// A copy asked once the stop has fired (one queued on its lane, or after a backup that finished
// then) begins nothing in the copy folder: it would be abandoned at once, perhaps left stuck on a
// share that hangs, and hold back the next start's first copy.
TEST_F(CopyTest, NoCopyIsBegunOnceTheStopHasFired) {
  auto made = store.backup();
  ASSERT_TRUE(made);
  std::mutex mu;
  // Counts the flushes of the copy's ".part", a trace of each copy that got as far as writing. The
  // mutex is there because the hook may run on the copy's thread.
  int partFlushes = 0;
  test::SyncHook flushes([&](const platform::syncAsked& a) {
    std::lock_guard lk(mu);
    if (!a.folder && a.path == (share / (made->Name + ".part")).string()) ++partFlushes;
    return Error();
  });
  auto stop = std::make_shared<StopSignal>();
  stop->fire();
  store.setStop(stop);
  // The halt stays set, so a copy that did begin would be left stuck, and the later one would be
  // refused.
  hang();
  EXPECT_EQ(store.copyBackup(*made).second.text(),
            "the server stopped before the copy was done; the next backup copies again");

  store.setStop(nullptr);
  store.setBeforeCopyWrite({});
  EXPECT_FALSE(store.copyBackup(*made).second) << "nothing of the one before is still there";
  EXPECT_EQ(contentOf(share / made->Name), "first");
  std::lock_guard lk(mu);
  EXPECT_EQ(partFlushes, 1) << "only the copy asked without a stop wrote there";
}

// A copy ends when a backup of the same day replaces the file it reads, but not for the next day's
// backup, which leaves that file be: the copy folder would lack that day's backup for good.
TEST_F(CopyTest, ACopyGoesOnBesideTheNextDaysBackupAndEndsWhenItsOwnFileIsReplaced) {
  auto made = store.backup();
  ASSERT_TRUE(made);
  const auto day = clock;
  for (const bool sameDay : {false, true}) {
    SCOPED_TRACE(sameDay ? "the same day's" : "the next day's");
    // A fresh one for each round, since the last round's has already been released and would halt
    // nothing.
    hanging = std::make_shared<test::HangingShare>();
    hang();
    auto copying = std::async(std::launch::async, [&] { return store.copyBackup(*made); });
    ASSERT_TRUE(test::eventually([&] { return hanging->reached(); }));
    // A day later the backup is named records-2025-03-06.db and leaves the file being copied
    // alone; without the step it replaces that file and the copy has to end.
    if (!sameDay) clock += std::chrono::hours(24);
    auto other = store.backup();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Name == made->Name, sameDay);
    hanging->release();
    const auto [folder, err] = copying.get();
    EXPECT_EQ(err.text(), sameDay ? "a newer backup replaced it while it was copied" : "");
    EXPECT_EQ(fs::exists(share / made->Name), !sameDay);
    // Back to the first day for the second round, and the copied file is removed so that its
    // presence afterwards can only come from that round.
    clock = day;
    fs::remove(share / made->Name);
  }
}

TEST_F(CopyTest, ACopyThatMakesNoProgressIsAbandonedAtItsLimit) {
  auto made = store.backup();
  ASSERT_TRUE(made);
  // The first limit, time without progress, is the one that runs out, and the message quotes it as
  // 50ms. An hour keeps the other from ending the copy first.
  store.setCopyLimits({std::chrono::milliseconds(50), std::chrono::hours(1)});
  hang();
  const auto [folder, err] = store.copyBackup(*made);
  EXPECT_EQ(err.text(),
            "nothing more could be written there for 50ms, so the copy was abandoned (is its drive or share answering?)");
  EXPECT_EQ(store.lastCopy()->error, err.text());
}

// The last outcomes of the backup and of its copy outlive the program: a restart shows them as
// they were, and the file keeps what other owners wrote in it.
TEST_F(CopyTest, TheLastOutcomesOutliveARestart) {
  // An entry that neither the backup nor its copy owns: both write their outcomes to the same file
  // afterwards and must leave it as it is.
  ASSERT_FALSE(store.saveState("continuous", boost::json::object{{"up_to", "somewhere"}}));
  auto made = store.backup();
  ASSERT_TRUE(made);
  fs::remove_all(share);
  const auto [folder, err] = store.copyBackup(*made);
  EXPECT_EQ(err.text(), "the folder isn't there (is its drive or share connected?)");
  fs::create_directories(backups() / "records-2025-03-05.db.part-journal" / "blocker");
  ASSERT_FALSE(store.backup());
  const auto backupErr = store.lastBackupError();

  // No copy folder is set on this one, so the folder, name and error of the last copy can come
  // only from the file.
  Store restarted(dir.str(), 20000, [this] { return clock; });
  EXPECT_EQ(restarted.lastBackupError(), backupErr);
  EXPECT_EQ(restarted.lastBackupErrorAt(), clock);
  const auto copy = restarted.lastCopy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->folder, share.string());
  EXPECT_EQ(copy->name, made->Name);
  EXPECT_EQ(copy->error, err.text());
  EXPECT_EQ(copy->at, clock);
  EXPECT_EQ(json::write(restarted.loadState().at("continuous")), R"({"up_to":"somewhere"})");
  // The state is written under this name first; none may be left behind once it is in place.
  EXPECT_FALSE(fs::exists(dir / "backup-state.json.new"));

  // A success clears each in the file as in memory.
  fs::remove_all(backups() / "records-2025-03-05.db.part-journal");
  fs::create_directories(share);
  ASSERT_TRUE(restarted.backup());
  restarted.setCopyFolder([this] { return share.string(); });
  ASSERT_FALSE(restarted.copyBackup(*made).second);
  Store again(dir.str(), 20000, [this] { return clock; });
  EXPECT_EQ(again.lastBackupError(), std::nullopt);
  // The last copy is still on record after its success, only without an error.
  EXPECT_EQ(again.lastCopy()->error, std::nullopt);
}

// A backup's name is on the disk once the backup is made: its folder is flushed after the rename,
// when the folder holds the whole file under its final name and no ".part".
TEST_F(BackupTest, TheBackupsFolderIsFlushedOnceItHoldsTheFileUnderItsName) {
  std::vector<std::string> seen;
  test::SyncHook hook([&](const platform::syncAsked& a) {
    std::string names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups(), ec)) names += " " + e.path().filename().string();
    // Each entry joins what was flushed with the names in the folder at that moment, so a flush
    // before the rename would show the ".part" in its text.
    seen.push_back((a.folder ? "folder " : "file ") + fs::path(a.path).lexically_relative(dir.path()).string() + ":" +
                   names);
    return Error();
  });
  auto made = store.backup();
  ASSERT_TRUE(made) << made.error().text();
  // The whole list is compared: exactly one flush passes through the hook, for the folder and not
  // a file, and by then the final name is the only one there.
  EXPECT_EQ(seen, std::vector<std::string>{"folder backups: records-2025-03-05.db"});
}

}  // namespace
}  // namespace velnor::store
