// The real binary's backups checked before they count, the restore command (listing, bringing a
// backup back, refusing beside a running server, a kill at each step), and the copy of every
// backup in a second folder.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/crashpoint.h"
#include "config/config.h"
#include "page/status.h"
#include "platform/install.h"
#include "store/store.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/eventually.h"
#include "support/records.h"
#include "support/serverfixture.h"
#ifndef _WIN32
#include "support/pty.h"
#endif
#include "support/target.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::Process;
using test::TempDir;
using test::upTo;

// Runs the real server binary as separate processes on temporary data folders, and judges it by
// exit codes, printed text and the files left behind. A typical test writes config.json, has the
// server back up numbered rows, stops it, and runs a command on the same folder. Rows are the
// numbers 1 to n, so a comparison with upTo shows which state of the records a file holds. Restore
// and backup refuse while a server holds the folder, so a test stops its server first unless that
// refusal is what it checks.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that can't be opened sets ec and yields no entries, so the result is an empty list
  // and no exception. A test expecting no names therefore passes for an absent folder as well as
  // for an empty one. The sort matters because directory order is unspecified and callers pick
  // entries by index.
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The files of a copy folder but the continuous copy's own folder.
std::vector<std::string> copiesIn(const fs::path& folder) {
  auto names = namesIn(folder);
  std::erase(names, "continuous");
  return names;
}

// Adds the steps these tests share to the server fixture. The helpers work on data_, so a test may
// point that at another folder first. link must come before the server starts, and backupOf leaves
// the server stopped, so a restore can follow it directly.
class BackupRestore : public test::ServerFixture {
 protected:

  // config.json linked to the stand-in, the records owned by clinic c-1.
  void link(const std::string& copyFolder = "") {
    Config c;
    c.Server = fake_.serverUrl();
    c.LinkToken = "restore";
    c.Connect = fake_.wsUrl();
    c.ClinicID = "c-1";
    c.DBClinicID = "c-1";
    c.BackupCopyFolder = copyFolder;
    // A failed assertion in a void helper returns from the helper only: the failure is recorded,
    // but the calling test goes on.
    ASSERT_FALSE(saveConfig(data_.string(), c));
  }
  // A backup of the clinic's rows 1..rows, made by the server; its name.
  std::string backupOf(int rows, const fs::path& copies = {}) {
    link(copies.string());
    auto server = start();
    // EXPECT and not ASSERT here, because a fatal assertion can't be used in a function that
    // returns a value. On failure the method still ends and may return an empty name, which some
    // callers check.
    EXPECT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"),
              std::string::npos);
    insert(1, rows);
    const auto made = ask(R"~("op":"backup")~");
    EXPECT_NE(made.find("\"ok\":true"), std::string::npos) << made;
    const auto at = made.find("records-");
    // The name has a fixed length: "records-" is 8 characters, a date such as 2020-01-08 is 10 and
    // ".db" is 3, together 21. An answer without a name gives an empty string.
    const std::string name = at == std::string::npos ? "" : made.substr(at, 21);
    if (!copies.empty()) {
      // The copy is made apart from the answer, which can arrive while the copy is still under
      // way. Stopping the server then would cut the copy short, so its line is awaited first.
      EXPECT_TRUE(server->waitForOut(" copied to " + copies.string() + "\n")) << server->out();
    }
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(), 0) << server->err();
    return name;
  }
  std::vector<std::string> restoreArgs(const std::string& name, int port = 0) const {
    // Port 0 stands for noPage_, where no server page is expected to answer. The data folder is at
    // index 2, which the test of the kill steps relies on when it puts in another folder. An empty
    // name leaves the command to list the backups.
    std::vector<std::string> a{"restore", "--data", data_.string(), "--port", std::to_string(port ? port : noPage_)};
    if (!name.empty()) a.push_back(name);
    return a;
  }

};

TEST_F(BackupRestore, ACopyThatFailsItsCheckIsRefusedAndReported) {
  link();
  auto server = start({{"VELNOR_TEST_CORRUPT_BACKUP", "1"}});
  ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"), std::string::npos);
  insert(1, 2000);
  const auto failed = ask(R"~("op":"backup")~");
  // Compared only up to the point where the check's own findings begin, as their wording depends
  // on the damage.
  EXPECT_NE(failed.find(R"~("ok":false,"err":"operational","msg":"the backup was damaged as it was written, and removed; )~"
                        R"~(the records themselves are fine (its check found: )~"),
            std::string::npos)
      << failed;
  EXPECT_EQ(namesIn(data_ / "backups"), std::vector<std::string>{}) << "neither the copy nor its companions stay";

  // Status is asked while the server is up and through its real page port. It must exit with 0
  // although the last backup failed: the failure is something it reports, not a failure of the
  // command.
  Process status(VELNOR_SERVER_BIN, {"status", "--data", data_.string(), "--port", std::to_string(test::pagePort(*server))});
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(status.out().find("              The last backup failed: the backup was damaged as it was written, and "
                              "removed; the records themselves are fine (its check found: "),
            std::string::npos)
      << status.out();
  EXPECT_NE(status.out().find("Backups:      none yet"), std::string::npos) << status.out();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(BackupRestore, RestoreBringsBackExactlyTheBackedUpRowsAndKeepsTheOldOnes) {
  const std::string name = backupOf(300);
  ASSERT_FALSE(name.empty());
  {
    // The extra rows make the two states tell apart: after the restore, records.db must hold 1 to
    // 300 and the file set aside 1 to 450.
    auto server = start();
    insert(301, 450);  // after the backup: in the records now in use only
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }

  Process listing(VELNOR_SERVER_BIN, restoreArgs(""));
  ASSERT_EQ(listing.wait(), 0) << listing.err();
  EXPECT_TRUE(listing.out().starts_with("Backups in " + (data_ / "backups").string() + ", newest first:\n  " + name +
                                        "  "))
      << listing.out();

  // The last argument is the child's standard input, here the answer to the question restore asks
  // before it replaces anything.
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name), {}, "y\n");
  ASSERT_EQ(restore.wait(), 0) << restore.out() << restore.err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(300));
  const auto previous = namesIn(data_ / "previous");
  // Fatal, because the lines below index the first entry. Exactly one file means the old records
  // were set aside once, in a single database, without a log file left beside it.
  ASSERT_EQ(previous.size(), 1u) << testing::PrintToString(previous);
  EXPECT_TRUE(previous[0].starts_with("records-c-1-") && previous[0].ends_with(".db")) << previous[0];
  EXPECT_EQ(test::recordsIn(data_ / "previous" / previous[0]), upTo(450));
  // The path is built from the file found on disk, so the printed message and the log line are
  // checked against where the records really are.
  const std::string aside = (data_ / "previous" / previous[0]).string();
  EXPECT_NE(restore.out().find("\nRecords restored from " + name + ". The records before it are in " + aside + ".\n"),
            std::string::npos)
      << restore.out();
  EXPECT_NE(test::readFile(data_ / "velnor-server.log")
                .find(" records restored from " + name + "; the records before it are in " + aside + "\n"),
            std::string::npos);

  // The server serves what was restored.
  auto server = start();
  // Count and maximum are both 300 only when the later rows, 301 to 450, are gone from what the
  // server serves.
  EXPECT_NE(ask(R"~("op":"exec","c":"m","sql":"SELECT count(*), max(n) FROM pets")~").find("\"rows\":[[300,300]]"),
            std::string::npos);
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(BackupRestore, RestoreRefusesBesideARunningServerFoundByItsLock) {
  const std::string name = backupOf(10);
  auto server = start();
  const int port = test::pagePort(*server);
  // Whoever may write the data folder may delete the lock file, or rename another over it, while
  // the server runs (on Windows the system refuses both): the server is still found by the lock.
  const fs::path lockFile = data_ / "velnor-server.lock";
  // All three cases meet the same running server. Errors of the removal and the rename go into ec
  // and are ignored: where the system refuses them the lock file simply stays, and the same
  // expectations hold.
  for (const std::string fate : {"kept", "deleted", "replaced"}) {
    SCOPED_TRACE("the lock file " + fate);
    std::error_code ec;
    if (fate == "deleted") fs::remove(lockFile, ec);
    if (fate == "replaced") {
      test::writeFile(dir_ / "planted", "9.9.9\n");
      fs::rename(dir_ / "planted", lockFile, ec);
    }
    // By the lock alone (the page asked is elsewhere), and with the server's own page.
    for (const int asked : {noPage_, port}) {
      // A yes is supplied although no question should come. The empty output below shows that the
      // refusal is decided before anything is asked.
      Process restore(VELNOR_SERVER_BIN, restoreArgs(name, asked), {}, "y\n");
      EXPECT_EQ(restore.wait(), 1);
      // How to stop it names what applies: the service only where there is one.
      EXPECT_EQ(restore.err(),
                platform::canInstall()
                    ? "Velnor Server is running on this data folder. Stop it first (the service: net stop "
                      "VelnorServer; a server run in the foreground: press Ctrl+C in its window), then restore "
                      "again.\n"
                    : "Velnor Server is running on this data folder. Stop it first (press Ctrl+C where "
                      "velnor-server run runs, or send that process SIGTERM), then restore again.\n");
      EXPECT_EQ(restore.out(), "") << "nothing is asked";
    }
    Process second(VELNOR_SERVER_BIN, {"run", "--data", data_.string(), "--port", "0"});
    // A second server must be turned away too, whatever became of the lock file's name, or two
    // processes would work on the same records. The text is compared only up to the version, which
    // this test leaves open.
    EXPECT_EQ(second.wait(), 1) << second.out();
    EXPECT_TRUE(second.err().starts_with("Velnor Server is already running for " + data_.string() + " (version "))
        << second.err();
    // Asked at a port where the page doesn't answer, so "running" can only have been learned from
    // the data folder. The exit code isn't part of what is checked here.
    Process status(VELNOR_SERVER_BIN, {"status", "--data", data_.string(), "--port", std::to_string(noPage_)});
    (void)status.wait();
    EXPECT_NE(status.out().find("running, but its page isn't answering"), std::string::npos) << status.out();
  }
  // None of the six refused restores, three fates with two ports each, may have begun to set the
  // records aside.
  EXPECT_FALSE(fs::exists(data_ / "previous"));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

TEST_F(BackupRestore, RestoreRefusesADamagedBackupAndWrongNames) {
  const std::string name = backupOf(10);
  {
    // The backup's second page turned into no b-tree page at all.
    auto text = test::readFile(data_ / "backups" / name);
    // Two pages of 4096 bytes are needed for the damage below to land inside the file.
    ASSERT_GE(text.size(), 8192u);
    // With 4096-byte pages this is the first byte of page two, which holds the page's type.
    // SQLite's b-tree pages have 2, 5, 10 or 13 there, so 0x6b (107) fails the check, while the
    // file's header on page one stays intact.
    text[4096] = 0x6b;
    test::writeFile(data_ / "backups" / name, text);
  }
  Process damaged(VELNOR_SERVER_BIN, restoreArgs(name), {}, "y\n");
  EXPECT_EQ(damaged.wait(), 1);
  EXPECT_TRUE(damaged.err().starts_with("The backup " + name + " can't be used: the copy failed its check: "))
      << damaged.err();
  // The backup is checked before the records in use are touched, so a refusal leaves them in place
  // and creates no previous folder.
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(10)) << "the records in use stay";
  EXPECT_FALSE(fs::exists(data_ / "previous"));

  // This name has the right form but no file behind it, so the command fails with 1. The calls
  // below are wrong in themselves and end with 2: names that aren't a backup's, two names at once,
  // and a port that isn't a number.
  Process missing(VELNOR_SERVER_BIN, restoreArgs("records-1999-01-01.db"), {}, "y\n");
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err(), "There is no backup records-1999-01-01.db in " + (data_ / "backups").string() +
                               ". Run velnor-server restore to list them.\n");
  for (const std::vector<std::string>& usage :
       {restoreArgs("records.db"), restoreArgs("notes.txt"), {"restore", name, name}, {"restore", "--port", "x"}}) {
    Process p(VELNOR_SERVER_BIN, usage);
    EXPECT_EQ(p.wait(), 2) << testing::PrintToString(usage);
  }
}

TEST_F(BackupRestore, RestoreIntoAFolderWithoutRecordsSaysSo) {
  const std::string name = backupOf(25);
  // The log and shared-memory files go together with the database, since a log left behind would
  // belong to a database that no longer exists. Removing a file that isn't there is no error.
  for (const char* file : {"records.db", "records.db-wal", "records.db-shm"}) fs::remove(data_ / file);
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name), {}, "y\n");
  ASSERT_EQ(restore.wait(), 0) << restore.err();
  EXPECT_TRUE(restore.out().ends_with("\nRecords restored from " + name + ". There were no records before it.\n"))
      << restore.out();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(25));
  EXPECT_FALSE(fs::exists(data_ / "previous"));
}

TEST_F(BackupRestore, AnAnswerOtherThanYesRestoresNothing) {
  const std::string name = backupOf(10);
  // An empty line takes the default, which the capital N in the prompt announces. Declining ends
  // with 1, so a script can tell it from a restore that was done.
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name), {}, "\n");
  EXPECT_EQ(restore.wait(), 1);
  EXPECT_TRUE(restore.out().starts_with("Replace the clinic's records with the backup of ")) << restore.out();
  EXPECT_TRUE(restore.out().ends_with("? The records now in use are kept in previous/. [y/N] ")) << restore.out();
  EXPECT_EQ(restore.err(), "Not restored.\n");
  EXPECT_FALSE(fs::exists(data_ / "previous"));
}

// The restore killed at each of its steps, then the server started on the folder: records.db holds
// either the records it had or exactly the backup's, and every row it had is still somewhere.
TEST_F(BackupRestore, RestoreKilledAtEachStepLosesNothing) {
  const std::string name = backupOf(500);
  const fs::path backup = dir_ / "backup.db";
  fs::copy_file(data_ / "backups" / name, backup);
  struct Step {
    const char* crashAt;  // "" runs to the end
    bool restored;        // what records.db holds after the restart
  };
  // In the order the restore reaches them. Up to "restore-copied" the backup isn't in place yet,
  // so the next start must return to the old records, even where they were already set aside. From
  // "restore-placed" on, records.db is the backup and must stay so.
  const Step steps[] = {{"records-folded", false}, {"records-set-aside", false}, {"restore-copied", false},
                        {"restore-placed", true},  {"restore-settled", true},    {"", true}};
  constexpr int kRows = 3000;
  for (const auto& step : steps) {
    SCOPED_TRACE(*step.crashAt ? step.crashAt : "not killed");
    // Each step gets a folder of its own, such as data-restore-placed, so what one kill leaves
    // can't affect the next.
    const fs::path data = dir_ / (std::string("data-") + step.crashAt);
    fs::create_directories(data / "backups");
    Config c;
    // No link is set, so the restarted server needs no web application. The clinic's id is still
    // needed: it appears in the name of the file set aside, records-c-1-.
    c.DBClinicID = "c-1";
    ASSERT_FALSE(saveConfig(data.string(), c));
    // 3000 / 3 = 1000 rows are in the log only. A restore that set aside the main file without
    // folding the log in would lose them, and the row check at the end would show it.
    test::makeRecords(data / "records.db", kRows, kRows / 3);  // some rows in the log only
    fs::copy_file(backup, data / "backups" / name);

    std::map<std::string, std::string> env;
    if (*step.crashAt) env["VELNOR_TEST_CRASH_AT"] = step.crashAt;
    auto args = restoreArgs(name);
    args[2] = data.string();
    Process restore(VELNOR_SERVER_BIN, args, env, "y\n");
    // The special exit code proves that the crash point was reached. A 0 here would mean that the
    // restore ran past the step without being killed.
    EXPECT_EQ(restore.wait(), *step.crashAt ? kCrashPointExit : 0) << restore.out() << restore.err();

    Process run(VELNOR_SERVER_BIN, {"run", "--data", data.string(), "--port", "0"});
    // The checks below are about what a start leaves, so the server is stopped only after it has
    // announced its page.
    ASSERT_TRUE(run.waitForOut(" page at http://127.0.0.1:")) << run.out() << run.err();
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(), 0) << run.err();

    EXPECT_FALSE(fs::exists(data / "records.db.part")) << "the start removed the copy the kill cut short";
    EXPECT_EQ(test::recordsIn(data / "records.db"), upTo(step.restored ? 500 : kRows));
    // Gathers all the old rows wherever they are. Without a restore they must be in records.db
    // itself; after one, records.db holds the backup and they must be in previous. Joined and
    // sorted, they equal 1 to 3000 only if none is lost and none is there twice.
    std::vector<std::int64_t> before = step.restored ? std::vector<std::int64_t>{} : test::recordsIn(data / "records.db");
    const auto aside = namesIn(data / "previous");
    for (const auto& n : aside) {
      EXPECT_TRUE(n.starts_with("records-c-1-") && n.ends_with(".db")) << n;
      const auto rows = test::recordsIn(data / "previous" / n);
      before.insert(before.end(), rows.begin(), rows.end());
    }
    // A kill before the backup was placed must leave nothing in previous after the start: the
    // records set aside went back to their place, not into a second copy.
    EXPECT_EQ(aside.size(), step.restored ? 1u : 0u) << testing::PrintToString(aside);
    std::sort(before.begin(), before.end());
    EXPECT_EQ(before, upTo(kRows)) << "every row the records had, exactly once";
    EXPECT_EQ(namesIn(data / "backups"), std::vector<std::string>{name}) << "the backup stays as it was";
  }
}

// What status prints for a folder. With the server's page port the answer can come from the
// running server; with noPage_ it has to come from the folder alone. The exit code is ignored, as
// callers look at the text only.
std::string statusOf(const fs::path& data, int port) {
  Process status(VELNOR_SERVER_BIN, {"status", "--data", data.string(), "--port", std::to_string(port)});
  (void)status.wait();
  return status.out();
}

TEST_F(BackupRestore, EveryBackupIsCopiedAndFourteenAreKeptInBothPlaces) {
  const fs::path copies = dir_ / "share" / "velnor";
  link();
  // Without --create a folder that doesn't exist is refused, since it may be a drive that isn't
  // connected. The same call with --create then makes the folder, its missing parent included.
  Process missing(VELNOR_SERVER_BIN, {"backup-copy", "--data", data_.string(), copies.string()});
  ASSERT_EQ(missing.wait(), 1) << missing.err();
  EXPECT_EQ(missing.err(), copies.string() + " doesn't exist: is its drive or share connected?\n");
  Process set(VELNOR_SERVER_BIN, {"backup-copy", "--create", "--data", data_.string(), copies.string()});
  ASSERT_EQ(set.wait(), 0) << set.err();
  EXPECT_EQ(set.out(), "Each backup is now copied to " + copies.string() + " as well; the newest 14 are kept there.\n");
  EXPECT_EQ(loadConfig(data_.string())->BackupCopyFolder, copies.string());
  ASSERT_TRUE(fs::is_directory(copies));
  // Twenty older days in both places, and a file that is no backup.
  for (const fs::path& folder : {data_ / "backups", copies}) {
    fs::create_directories(folder);
    // The day is padded to two digits, so sorting by name also sorts by date.
    for (int day = 1; day <= 20; ++day) test::writeFile(folder / fmt::format("records-2020-01-{:02}.db", day), "old");
    test::writeFile(folder / "notes.txt", "mine");
  }
  auto server = start();
  ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"), std::string::npos);
  insert(1, 100);
  const auto made = ask(R"~("op":"backup")~");
  ASSERT_NE(made.find("\"ok\":true"), std::string::npos) << made;
  const std::string name = made.substr(made.find("records-"), 21);
  ASSERT_TRUE(server->waitForOut("backup " + name + " copied to " + copies.string() + "\n")) << server->out();
  std::vector<std::string> want{"notes.txt"};
  // Fourteen backups stay: the new one and the thirteen newest old ones, days 8 to 20 (20 - 8 + 1
  // = 13), so days 1 to 7 are removed. The text file neither counts nor is deleted.
  for (int day = 8; day <= 20; ++day) want.push_back(fmt::format("records-2020-01-{:02}.db", day));
  want.push_back(name);
  want.push_back(name + ".clinic.json");  // the clinic whose records it holds
  std::sort(want.begin(), want.end());
  for (const fs::path& folder : {data_ / "backups", copies}) EXPECT_EQ(copiesIn(folder), want) << folder;
  EXPECT_EQ(test::readFile(copies / name), test::readFile(data_ / "backups" / name));
  const std::string status = statusOf(data_, test::pagePort(*server));
  EXPECT_NE(status.find("\nBackup copy:  " + copies.string() + "\nContinuous:   Continuous copy to " + copies.string() +
                        ": "),
            std::string::npos)
      << status;
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->err();

  // Asked once the server has stopped, so the copy folder and the state of the continuous copy
  // must be told without a page to ask.
  const std::string offline = statusOf(data_, noPage_);
  EXPECT_NE(offline.find("\nBackup copy:  " + copies.string() + "\nContinuous:   nothing is copied while the server is "
                         "stopped; the copy in " + copies.string() + " can restore "),
            std::string::npos)
      << offline;

  Process off(VELNOR_SERVER_BIN, {"backup-copy", "--off", "--data", data_.string()});
  ASSERT_EQ(off.wait(), 0) << off.err();
  EXPECT_EQ(off.out(), "Backups are no longer copied to another folder.\n");
  // Turning the copy off removes the key from config.json altogether; it isn't kept with an empty
  // value.
  EXPECT_EQ(test::readFile(data_ / "config.json").find("backup_copy_folder"), std::string::npos);
  EXPECT_EQ(statusOf(data_, noPage_).find("Backup copy:"), std::string::npos);
  // No folder, --off together with a folder, and two folders are each wrong usage. They end with
  // 2, unlike the 1 for a folder that isn't there.
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"backup-copy", "--data", data_.string()},
                                                {"backup-copy", "--off", "x", "--data", data_.string()},
                                                {"backup-copy", "a", "b", "--data", data_.string()}}) {
    Process p(VELNOR_SERVER_BIN, usage);
    EXPECT_EQ(p.wait(), 2) << testing::PrintToString(usage);
  }
}

#ifdef __linux__
// Sets or clears the folder's immutable flag: what keeps even root from writing into it.
bool immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first so that the others are written back unchanged. False means that the
  // file system has no such flags or that the process may not change them; the test then skips its
  // case.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}
#endif

// A copy folder that is gone, full or closed to writing: the backup is made and answered as
// always, the copy's failure is said apart from it, and the next backup tries the copy again.
TEST_F(BackupRestore, ACopyThatFailsIsReportedApartAndTriedAgainAtTheNextBackup) {
  // One way for the copy to fail. spoil runs before the server starts and mend while it runs. mend
  // is null where the cause lies in the server's environment, which can't be changed after the
  // start; such a case ends without a second backup.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<bool(const fs::path&)> spoil;  // false: can't be made here
    std::function<void(const fs::path&)> mend;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"vanished", {}, [](const fs::path& f) { return fs::remove_all(f) > 0; },
       [](const fs::path& f) { fs::create_directories(f); },
       "the folder isn't there (is its drive or share connected?)"},
      {"full", {{"VELNOR_TEST_COPY_ROOM", "4096"}}, [](const fs::path&) { return true; }, nullptr,
       std::error_code(ENOSPC, std::generic_category()).message()},
#ifdef __linux__
      {"read-only",
       {},
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec);
         // Taking away the write permission is enough for an ordinary user. Root passes over
         // permissions, so the immutable flag is needed as well, and the case counts as made only
         // if the flag could be set.
         return ::geteuid() != 0 || immutable(f, true);
       },
       [](const fs::path& f) {
         (void)immutable(f, false);
         // Comes after the flag is cleared, because an immutable folder refuses a change of its
         // permissions.
         fs::permissions(f, fs::perms::owner_all);
       },
       ""},
#endif
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    const fs::path data = d / "data", copies = d / "copies";
    fs::create_directories(copies);
    data_ = data;  // the fixture's helpers work on this case's folder
    fs::create_directories(data_);
    link(copies.string());
    if (!tc.spoil(copies)) {
      std::cout << "the case " << tc.name << " can't be made on this file system: not tried\n";
      continue;
    }
    auto server = start(tc.env);
    ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"),
              std::string::npos);
    insert(1, 2000);
    const auto made = ask(R"~("op":"backup")~");
    ASSERT_NE(made.find("\"ok\":true"), std::string::npos) << made;
    const std::string name = made.substr(made.find("records-"), 21);
    // The backup and its clinic's note are complete although the copy can't succeed, and the
    // answer above was a plain ok.
    EXPECT_EQ(namesIn(data / "backups"), (std::vector<std::string>{name, name + ".clinic.json"}));
    const std::string said = "backup copy to " + copies.string() + " failed: " + tc.why;
    ASSERT_TRUE(server->waitForOut(said)) << server->out();
    const std::string status = statusOf(data, test::pagePort(*server));
    EXPECT_NE(status.find("\n              Last copy to " + copies.string() + " failed: " + tc.why), std::string::npos)
        << status;
    EXPECT_NE(status.find(", at "), std::string::npos) << status;
    // The copy's failure must not be shown as a failure of the backup, which would suggest that
    // there is no fresh backup at all.
    EXPECT_EQ(status.find("The last backup failed"), std::string::npos) << status;
    // mend runs once for each case that has one: here when the folder is still there, in the next
    // block when it vanished. A vanished folder has nothing to list until then.
    if (fs::exists(copies)) {
      if (tc.mend) tc.mend(copies);
      EXPECT_EQ(copiesIn(copies), std::vector<std::string>{}) << "no .part is left";
    }
    if (tc.mend) {
      if (!fs::exists(copies)) tc.mend(copies);
      // A second backup on the same day takes the same name, so the line awaited next names the
      // same file. The first attempt never printed that line, so finding it means that the new
      // copy succeeded.
      ASSERT_NE(ask(R"~("op":"backup")~").find("\"ok\":true"), std::string::npos);
      EXPECT_TRUE(server->waitForOut("backup " + name + " copied to " + copies.string() + "\n")) << server->out();
      EXPECT_EQ(copiesIn(copies), (std::vector<std::string>{name, name + ".clinic.json"}));
      // A copy that succeeds also clears the earlier failure from the status.
      EXPECT_EQ(statusOf(data, test::pagePort(*server)).find("Last copy to"), std::string::npos);
    }
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(), 0) << server->err();
  }
}

TEST_F(BackupRestore, RestoreListsTheCopiesAndBringsOneBackFromThere) {
  const fs::path copies = dir_ / "copies";
  fs::create_directories(copies);
  const std::string name = backupOf(40, copies);
  ASSERT_FALSE(name.empty());
  // Only the database goes; its note, the .clinic.json file, stays in the folder. The listing must
  // still say "none", so a note alone doesn't count as a backup.
  fs::remove(data_ / "backups" / name);  // the disk that held the backups was lost
  Process listing(VELNOR_SERVER_BIN, restoreArgs(""));
  ASSERT_EQ(listing.wait(), 0) << listing.err();
  EXPECT_TRUE(listing.out().starts_with("Backups in " + (data_ / "backups").string() + ": none\nCopies in " +
                                        copies.string() + ", newest first:\n  " + name + "  "))
      << listing.out();
  {
    // Rows made after the backup, which the restore sets aside.
    auto server = start();
    insert(41, 60);
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }
  // The command is the same as for a local backup: with the file gone from the backups folder, the
  // name is found in the copy folder.
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name), {}, "y\n");
  ASSERT_EQ(restore.wait(), 0) << restore.out() << restore.err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(40));
  const auto previous = namesIn(data_ / "previous");
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(test::recordsIn(data_ / "previous" / previous[0]), upTo(60));
}

// `backup` makes a backup now and its copy, saying each outcome, and refuses beside a running
// server, which makes its own; what it met is what the server shows once it starts.
TEST_F(BackupRestore, TheBackupCommandMakesOneAndItsCopyAndSaysEach) {
  const fs::path copies = dir_ / "copies";
  link(copies.string());
  test::makeRecords(data_ / "records.db", 120, 20);
  const std::vector<std::string> args{"backup", "--data", data_.string(), "--port", std::to_string(noPage_)};

  Process noFolder(VELNOR_SERVER_BIN, args);
  // The command ends with 1 although the backup was made, because its copy failed. The two
  // outcomes are kept apart: the backup is reported on standard output, the copy's failure on
  // standard error.
  EXPECT_EQ(noFolder.wait(), 1);
  const auto made = namesIn(data_ / "backups");
  ASSERT_EQ(made.size(), 2u) << "the backup and its clinic's note";
  // The backup's name is the beginning of its note's name, so it sorts first.
  const std::string name = made[0];
  const std::string size = page::humanBytes(static_cast<std::int64_t>(fs::file_size(data_ / "backups" / name)));
  EXPECT_EQ(noFolder.out(), "Backup " + name + " made (" + size + ") in " + (data_ / "backups").string() + ".\n");
  EXPECT_EQ(noFolder.err(), "The copy to " + copies.string() +
                                " failed: the folder isn't there (is its drive or share connected?).\n");
  // Of the 120 rows, 20 were in the log only, so a backup made from the main file alone would fall
  // short here.
  EXPECT_EQ(test::recordsIn(data_ / "backups" / name), upTo(120));
  {
    // The server started afterwards shows the copy's failure, not "Copied to ... too".
    auto server = start();
    const std::string status = statusOf(data_, test::pagePort(*server));
    EXPECT_NE(status.find("\n              Last copy to " + copies.string() +
                          " failed: the folder isn't there (is its drive or share connected?), "),
              std::string::npos)
        << status;
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }

  fs::create_directories(copies);
  // The same command again, now with the folder in place. The backup gets the same name as the
  // first and replaces it, and with both parts done the command ends with 0.
  Process copied(VELNOR_SERVER_BIN, args);
  EXPECT_EQ(copied.wait(), 0) << copied.err();
  EXPECT_EQ(copied.out(), "Backup " + name + " made (" + size + ") in " + (data_ / "backups").string() +
                              ".\nCopied to " + copies.string() + " too.\n");
  EXPECT_EQ(copied.err(), "");
  EXPECT_EQ(test::recordsIn(copies / name), upTo(120));
  const std::string log = test::readFile(data_ / "velnor-server.log");
  EXPECT_NE(log.find(" backup " + name + " copied to " + copies.string() + "\n"), std::string::npos) << log;

  auto server = start();
  Process beside(VELNOR_SERVER_BIN, args);
  EXPECT_EQ(beside.wait(), 1);
  EXPECT_EQ(beside.err(),
            platform::canInstall()
                ? "Velnor Server is running on this data folder, and makes its backups itself. To make one now, stop "
                  "it first (the service: net stop VelnorServer; a server run in the foreground: press Ctrl+C in its "
                  "window), then run velnor-server backup again.\n"
                : "Velnor Server is running on this data folder, and makes its backups itself. To make one now, stop "
                  "it first (press Ctrl+C where velnor-server run runs, or send that process SIGTERM), then run "
                  "velnor-server backup again.\n");
  EXPECT_EQ(beside.out(), "");
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->err();

  for (const char* file : {"records.db", "records.db-wal", "records.db-shm"}) fs::remove(data_ / file);
  // Without a database the command fails with 1 and doesn't make an empty backup. The extra word
  // in the next call is wrong usage and ends with 2.
  Process nothing(VELNOR_SERVER_BIN, args);
  EXPECT_EQ(nothing.wait(), 1);
  EXPECT_EQ(nothing.err(), "The backup failed: there is no database to back up.\n");
  Process usage(VELNOR_SERVER_BIN, {"backup", "now", "--data", data_.string()});
  EXPECT_EQ(usage.wait(), 2);
}

// A `backup` killed at each step of writing a backup's clinic note, its copy's, or the outcomes'
// file: each backup is there with its own clinic's note, before the start and after it (the
// backup before with the clinic before, or the new one with the new clinic), and the start
// leaves no unfinished file behind.
TEST_F(BackupRestore, AKillAtEachStepOfABackupsNoteOrItsOutcomesLeavesTheOldOrTheNew) {
  const fs::path copies = dir_ / "copies";
  const std::vector<std::string> args{"backup", "--data", data_.string(), "--port", std::to_string(noPage_)};
  struct Step {
    const char* crashAt;  // "<part note>" stands for the name of the ".part"'s note
    // Whether the new backup, and its copy, already stand under their final names when the kill
    // comes. Where one is false, that folder must still hold the earlier backup.
    bool backupPlaced, copyPlaced;
  };
  // In the order the command reaches them. The first kill leaves both folders old, the second
  // leaves a new backup beside an old copy, and from the third on both are new.
  const Step steps[] = {
      {"<part note>", false, false},
      {"backup-placed", true, false},
      {"copy-placed", true, true},
      {"new-file-written:backup-state.json", true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.crashAt);
    // Every step begins with empty folders, since the kill before it left both changed.
    fs::remove_all(data_);
    fs::remove_all(copies);
    fs::create_directories(data_);
    link(copies.string());
    test::makeRecords(data_ / "records.db", 30, 1);
    // The copy before fails, so that the outcome the killed one saves is new; the copy folder then
    // holds that backup (with its note) from elsewhere.
    Process first(VELNOR_SERVER_BIN, args);
    ASSERT_EQ(first.wait(), 1) << first.err();
    const std::string name = namesIn(data_ / "backups").at(0);
    fs::create_directories(copies);
    for (const std::string& file : {name, name + ".clinic.json"}) {
      fs::copy_file(data_ / "backups" / file, copies / file);
    }
    const std::string outcomesBefore = test::readFile(data_ / "backup-state.json");
    ASSERT_FALSE(outcomesBefore.empty());

    // The second backup belongs to another clinic and has another size: 30 rows of c-1 before, 60
    // rows of c-2 now. Made on the same day it takes the same name, so it has to replace the first
    // one, and the kill falls into that replacement.
    auto c = loadConfig(data_.string()).value();
    c.ClinicID = "c-2";
    c.DBClinicID = "c-2";
    ASSERT_FALSE(saveConfig(data_.string(), c));
    for (const char* file : {"records.db", "records.db-wal", "records.db-shm"}) fs::remove(data_ / file);
    test::makeRecords(data_ / "records.db", 60, 1);
    // The note's file is named after the backup, whose name holds the day, so this crash point is
    // put together at run time, for example
    // new-file-written:records-2020-01-08.db.part.clinic.json.
    const std::string crashAt = std::string_view(step.crashAt) == "<part note>"
                                    ? "new-file-written:" + name + ".part.clinic.json"
                                    : step.crashAt;
    Process killed(VELNOR_SERVER_BIN, args, {{"VELNOR_TEST_CRASH_AT", crashAt}});
    ASSERT_EQ(killed.wait(), kCrashPointExit) << killed.out() << killed.err();

    auto expectOwnNotes = [&](const std::string& when) {
      for (const auto& [folder, placed] :
           {std::pair{data_ / "backups", step.backupPlaced}, std::pair{copies, step.copyPlaced}}) {
        const auto rows = test::recordsIn(folder / name);
        EXPECT_EQ(rows, upTo(placed ? 60 : 30)) << folder << " " << when;
        const auto noted = store::clinicOf((folder / name).string());
        // The expected clinic follows from the rows really found, not from the step. A new backup
        // beside the old note, or the reverse, therefore fails by itself; such a pair would give
        // one clinic's records out as another's.
        EXPECT_EQ(noted ? noted->id : "none", rows.size() == 60 ? "c-2" : "c-1") << folder << " " << when;
      }
    };
    // Checked on both sides of a start: the pair must match right after the kill, without any
    // repair, and the start must not break it while it clears up.
    expectOwnNotes("after the kill");
    auto server = start();
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
    expectOwnNotes("after the start");
    EXPECT_EQ(namesIn(data_ / "backups"), (std::vector<std::string>{name, name + ".clinic.json"}));
    for (const auto& left : namesIn(data_)) EXPECT_FALSE(left.ends_with(".new")) << left;
    // Every kill came before the new outcome was in place.
    EXPECT_EQ(test::readFile(data_ / "backup-state.json"), outcomesBefore);
  }
}

// Each backup notes the clinic whose records it holds; restore lists it, and bringing back another
// clinic's records (the backups kept from before a link to another clinic) asks a second question.
class OtherClinicsBackup : public BackupRestore {
 protected:
  void SetUp() override {
    // The backup is made first, while the folder belongs to c-1, and backupOf has stopped the
    // server before the config is changed below.
    name_ = backupOf(30);
    ASSERT_FALSE(name_.empty());
    auto c = loadConfig(data_.string()).value();
    // The server may have saved a name for the clinic while it was connected. The messages use
    // that name, and otherwise fall back to the id, as in "clinic c-1".
    clinic_ = c.ClinicName.empty() ? "clinic c-1" : c.ClinicName;
    // Linked to another clinic since: its records are the ones in use now.
    c.ClinicID = "c-2";
    c.DBClinicID = "c-2";
    c.ClinicName = "Other Vets";
    ASSERT_FALSE(saveConfig(data_.string(), c));
  }
  // The exact second question. It ends at the prompt without a line break, so a test can look for
  // it at the very end of the output.
  std::string second() const {
    return "This backup holds the records of another clinic (" + clinic_ +
           "), not of Other Vets. Bring that clinic's records back on this computer all the same? [y/N] ";
  }
  std::string name_, clinic_;
};

TEST_F(OtherClinicsBackup, IsListedAsSuchAndAnswerOtherThanYesToTheSecondQuestionRestoresNothing) {
  Process listing(VELNOR_SERVER_BIN, restoreArgs(""));
  ASSERT_EQ(listing.wait(), 0) << listing.err();
  const auto line = listing.out().find("\n  " + name_ + "  ");
  ASSERT_NE(line, std::string::npos) << listing.out();
  // line is the position of the line break before the row, so the row starts one further. With
  // that break at 40 and the next at 100, the row has 100 - 40 - 1 = 59 characters.
  const std::string shown = listing.out().substr(line + 1, listing.out().find('\n', line + 1) - line - 1);
  // Date and size vary from run to run, so only their form is fixed, such as "Tue 14 Jan, 3:05 pm"
  // and a whole number of KB. The clinic and the remark after it must match in full.
  EXPECT_TRUE(std::regex_match(shown, std::regex("  " + name_ + R"(  \w{3} \d+ \w{3}, \d+:\d\d [ap]m +\d+ KB +)" +
                                                  clinic_ + R"( \(another clinic's records\))")))
      << shown;

  // Yes to the first question and no to the second. Input from a pipe isn't echoed, so in the
  // output the second question directly follows the first prompt.
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name_), {}, "y\nn\n");
  EXPECT_EQ(restore.wait(), 1);
  EXPECT_TRUE(restore.out().ends_with("? The records now in use are kept in previous/. [y/N] " + second()))
      << restore.out();
  EXPECT_EQ(restore.err(), "Not restored.\n");
  EXPECT_FALSE(fs::exists(data_ / "previous"));
}

#ifndef _WIN32
TEST_F(OtherClinicsBackup, OnATerminalBothQuestionsAreAskedAndAnswered) {
  test::PtyProcess restore(VELNOR_SERVER_BIN, restoreArgs(name_));
  // Each answer is typed only after its question has appeared, so the second yes can't be taken
  // for an answer to the first question.
  ASSERT_TRUE(restore.waitFor("? The records now in use are kept in previous/. [y/N] ")) << restore.screen();
  restore.type("y\n");
  ASSERT_TRUE(restore.waitFor(second())) << restore.screen();
  restore.type("y\n");
  ASSERT_EQ(restore.wait(), 0) << restore.screen();
  // The terminal echoes the typed y and turns each line feed into \r\n, so the expected text
  // differs from what a pipe would receive.
  EXPECT_NE(restore.screen().find("[y/N] y\r\n\r\nRecords restored from " + name_ + "."), std::string::npos)
      << restore.screen();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(30));
}
#endif

#ifndef _WIN32
// A copy folder whose writes hang in the system (here: the copy's first write waits on a pipe
// that nobody writes to, as a write to a share that stopped answering waits): the next backup is
// made and answered all the same, the server stops at once, and a restore goes through.
TEST_F(BackupRestore, AShareThatHangsHoldsBackNeitherTheNextBackupNorTheStopNorARestore) {
  const fs::path pipe = dir_ / "hang";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opened for reading and writing, so that this open doesn't wait for another process. It has to
  // stay open until the end: with no writer left, the server's read would meet the end of the file
  // and the copy would go on.
  const int held = ::open(pipe.c_str(), O_RDWR);  // a writer that never writes: reads of it block
  ASSERT_GE(held, 0);
  const fs::path copies = dir_ / "copies";
  fs::create_directories(copies);
  link(copies.string());
  auto server = start({{"VELNOR_TEST_COPY_BLOCK", pipe.string()}});
  ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"), std::string::npos);
  insert(1, 50);
  const auto first = ask(R"~("op":"backup")~");
  ASSERT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  const std::string name = first.substr(first.find("records-"), 21);
  // Without this wait the steps below could run before the copy has begun, and would pass without
  // ever meeting a copy that hangs.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(copies / (name + ".part")); })) << "the copy is under way";

  // The later rows tell the two backups apart: the first holds 50 rows, the second 80.
  insert(51, 80);
  const auto second = ask(R"~("op":"backup")~");
  EXPECT_NE(second.find("\"ok\":true"), std::string::npos) << second;
  server->signal(SIGINT);
  // The wait returns only if the server gives up the copy that hangs; a stop that waited for the
  // copy's write would never end.
  EXPECT_EQ(server->wait(), 0) << server->err();
  EXPECT_NE(server->out().find("backup copy to " + copies.string() + " failed: the server stopped before the copy "
                               "was done; the next backup copies again\n"),
            std::string::npos)
      << server->out();

  // The config still names the copy folder, where the unfinished copy was going on. The backup in
  // the data folder is enough, and its 80 rows show that the second backup replaced the first
  // under the same name.
  Process restore(VELNOR_SERVER_BIN, restoreArgs(name), {}, "y\n");
  EXPECT_EQ(restore.wait(), 0) << restore.out() << restore.err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(80));
  ::close(held);
}
#endif

#ifdef _WIN32
// The tests' terminal driver is a POSIX pseudo-terminal; Windows would need a pseudo-console one.
TEST_F(BackupRestore, OnATerminalRestoreAsksAndSaysWhatItDid) {
  GTEST_SKIP() << "no pseudo-console driver for the Windows tests yet";
}
#else
TEST_F(BackupRestore, OnATerminalRestoreAsksAndSaysWhatItDid) {
  const std::string name = backupOf(20);
  test::PtyProcess restore(VELNOR_SERVER_BIN, restoreArgs(name));
  ASSERT_TRUE(restore.waitFor("? The records now in use are kept in previous/. [y/N] ")) << restore.screen();
  EXPECT_NE(restore.screen().find("Replace the clinic's records with the backup of "), std::string::npos);
  // The answer isn't a secret, so the terminal must go on showing what is typed at this prompt.
  EXPECT_TRUE(restore.echoes());
  restore.type("y\n");
  ASSERT_EQ(restore.wait(), 0) << restore.screen();
  EXPECT_NE(restore.screen().find("[y/N] y\r\n\r\nRecords restored from " + name + ". The records before it are in "),
            std::string::npos)
      << restore.screen();
}
#endif

}  // namespace
}  // namespace velnor
