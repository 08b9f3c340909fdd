// The status report of a running server, for the states its status.json can carry.
#include "cli/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "config/config.h"
#include "net/io.h"
#include "page/server.h"
#include "support/capture.h"
#include "support/controltext.h"
#include "support/tempdir.h"

namespace velnor::cli {
namespace {

// Runs printStatus against a real in-process page server and checks the text it prints. report()
// gives a PageServer one hook that returns a fixed pageStatus, listens on port 0 so the system
// picks a free port, prints into a CaptureWriter and shuts the server down; the text is returned
// and the exit code goes out through code. linked() supplies the baseline status that tests change
// field by field before passing it on. The last test calls printStatus itself, on a port whose
// server has been shut down, so its report comes from files in a data folder.
std::string report(const page::pageStatus& s, int* code) {
  // Declared before srv so that it is destroyed after it: the server runs on this runtime.
  net::IoRuntime io(1);
  page::PageHooks h;
  // The hook holds its own copy of s, so it doesn't depend on the caller's object while the server
  // runs.
  h.status = [s] { return s; };
  auto srv = page::PageServer::listen(io, 0, h);
  EXPECT_TRUE(srv);
  // ASSERT_TRUE can't be used in a function that returns a value, so a failed listen is recorded
  // above and left here. *code then keeps the caller's -1.
  if (!srv) return "";
  (*srv)->serve();
  // The folder passed below is "/unused" because a server answers: paths in the report, such as
  // /d, come from the status it sends.
  test::CaptureWriter out;
  *code = printStatus(out, "/unused", (*srv)->port());
  (*srv)->shutdown(std::chrono::seconds(3));
  return out.text();
}

// A healthy linked server. Fields left at their defaults matter too: with no backups set the
// report says "none yet", and with no errors set it has no "Attention:" block.
page::pageStatus linked(const std::string& state) {
  page::pageStatus s;
  s.Version = "1.0.4";
  s.Linked = true;
  s.Clinic = "Harbour Vets";
  s.State = state;
  s.Since = "2:07 pm";
  s.DBSize = "1.2 MB";
  s.DBPath = "/d/records.db";
  s.DataDir = "/d";
  s.BackupsDir = "/d/backups";
  return s;
}

TEST(PrintStatus, RunningServerStates) {
  // head and tail are the same for every case, so the only part that varies is the "Connected:"
  // block between them. Labels are padded to 14 columns, and continuation lines are indented by
  // the same 14.
  const std::string head = "Velnor Clinic Server 1.0.4\n\nLinked:       yes, to Harbour Vets\n";
  const std::string tail =
      "Database:     1.2 MB  (/d/records.db)\n"
      "Backups:      none yet  (/d/backups)\n"
      "Data folder:  /d\n"
      "Service:      running (version 1.0.4)\n";
  // The first three go into State, Problem and ProblemCode; connected is the exact text expected
  // between head and tail.
  struct Case {
    std::string state, problem, cause, connected;
  };
  // "connecting" prints no time although linked() sets Since. A known cause replaces the problem
  // text, and gives its sentence even when that text is empty, as "no_welcome" shows.
  const Case cases[] = {
      {"connected", "", "", "Connected:    yes, since 2:07 pm\n"},
      {"connecting", "", "", "Connected:    connecting\n"},
      {"offline", "", "", "Connected:    no, since 2:07 pm\n"},
      {"offline", "Can't reach Velnor.", "", "Connected:    no, since 2:07 pm\n              Can't reach Velnor.\n"},
      // The cause's sentence says what to do; a cause this program doesn't know leaves the text.
      {"offline", "Can't reach Velnor.", "link_refused",
       "Connected:    no, since 2:07 pm\n"
       "              Velnor refused this computer's link. Link this computer again.\n"},
      {"offline", "", "no_welcome",
       "Connected:    no, since 2:07 pm\n"
       "              Velnor answered but hasn't let this server in yet. This server keeps trying.\n"},
      {"offline", "Can't reach Velnor.", "from_a_later_version",
       "Connected:    no, since 2:07 pm\n              Can't reach Velnor.\n"},
  };
  for (const auto& c : cases) {
    auto s = linked(c.state);
    s.Problem = c.problem;
    s.ProblemCode = c.cause;
    // Starts at a value no test expects, so the 0 checked below must have been written by
    // printStatus.
    int code = -1;
    EXPECT_EQ(report(s, &code), head + c.connected + tail) << c.state;
    EXPECT_EQ(code, 0);
  }
}

TEST(PrintStatus, UnlinkedSaysWhenByWhomAndWhereTheRecordsAre) {
  page::pageStatus s = linked("not_linked");
  // linked() sets Linked to true whatever state it is given, so an unlinked status has to clear it
  // as well.
  s.Linked = false;
  s.UnlinkedWhen = "2:07 pm";
  s.UnlinkedBy = "velnor";
  s.UnlinkedRecords = "kept";
  int code = -1;
  const std::string out = report(s, &code);
  // The port is chosen at run time, so the search stops just before it and the next one picks up
  // at the closing bracket after it.
  EXPECT_NE(out.find("Linked:       no (link it: velnor-server link, or open http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find(")\n              Velnor unlinked this computer at 2:07 pm. Its records were kept: they are in "
                     "/d.\nConnected:    no\n"),
            std::string::npos)
      << out;
}

// Compares the whole text, which fixes the order of the optional lines as well as their wording.
TEST(PrintStatus, TheFactsToActOn) {
  auto s = linked("offline");
  s.LinkedWhen = "5 Mar, 2:07 pm";
  s.Problem = "Can't reach Velnor.";
  // A cause with its own sentence: the certificate line is printed and "Can't reach Velnor." is
  // not. LastErrorAt follows on a line of its own.
  s.ProblemCode = "certificate";
  s.LastErrorAt = "2:41 pm";
  s.Server = "https://app.velnor.example";
  // Told twice: as a sentence under "Attention:" and again below "Backups:".
  s.BackupError = "disk full";
  s.BackupErrorAt = "2:07 am";
  s.LogPath = "/d/velnor-server.log";
  int code = -1;
  EXPECT_EQ(report(s, &code),
            "Velnor Clinic Server 1.0.4\n\n"
            "Attention:    Last backup failed: disk full. It failed at 2:07 am.\n"
            "Linked:       yes, to Harbour Vets\n"
            "Linked since: 5 Mar, 2:07 pm\n"
            "Connected:    no, since 2:07 pm\n"
            "              Velnor's certificate can't be trusted. Check this computer's date and time.\n"
            "              The last attempt failed at 2:41 pm.\n"
            "Velnor:       https://app.velnor.example\n"
            "Database:     1.2 MB  (/d/records.db)\n"
            "Backups:      none yet  (/d/backups)\n"
            "              The last backup failed: disk full\n"
            "              It failed at 2:07 am.\n"
            "Data folder:  /d\n"
            "Log file:     /d/velnor-server.log\n"
            "Service:      running (version 1.0.4)\n");
  EXPECT_EQ(code, 0);
}

// Whatever answers on the port may send control characters: the terminal never gets them.
TEST(PrintStatus, ControlCharactersInTheAnswerAreEscaped) {
  for (const auto& c : test::controlCases()) {
    if (!c.utf8) continue;  // status.json is JSON text
    SCOPED_TRACE(quote(c.raw));
    auto s = linked("offline");
    // The same raw text goes into a labelled line and an indented one, as the two are printed in
    // different places. ProblemCode stays empty, or its sentence could stand in for Problem.
    s.Clinic = c.raw;
    s.Problem = c.raw;
    int code = -1;
    const std::string out = report(s, &code);
    EXPECT_EQ(code, 0);
    // The line breaks at both ends make the escaped text fill its line to the end, so a raw break
    // or a leftover character would stop the match.
    EXPECT_NE(out.find("\nLinked:       yes, to " + c.escaped + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n              " + c.escaped + "\n"), std::string::npos) << out;
    EXPECT_TRUE(test::onlyWholeLines(out)) << out;
  }
}

// Records that can't be written come first; the records of the clinic before a new link are
// said where they went, below "Linked since".
TEST(PrintStatus, RecordsThatCantBeWrittenAndWhereTheLastClinicsWent) {
  auto s = linked("connected");
  s.LinkedWhen = "5 Mar, 2:07 pm";
  s.RecordsError = "The clinic's records can't be saved: attempt to write a readonly database (/d/records.db). Fix it.";
  s.PreviousRecords = "/d/previous/records-c-1-20260305-140700.db";
  int code = -1;
  const std::string out = report(s, &code);
  EXPECT_EQ(code, 0);
  // Matching from the first character proves that "Records:" comes ahead of "Linked:". The text
  // after "Connected:" is left to the other tests.
  EXPECT_TRUE(out.starts_with("Velnor Clinic Server 1.0.4\n\nRecords:      " + s.RecordsError +
                              "\nLinked:       yes, to Harbour Vets\nLinked since: 5 Mar, 2:07 pm\n              The "
                              "records of the clinic this computer was linked to before were moved to "
                              "/d/previous/records-c-1-20260305-140700.db.\nConnected:    yes, since 2:07 pm\n"))
      << out;
}

// A config.json the server can't read is said in place of "not linked", or beside the link it
// keeps in memory.
TEST(PrintStatus, SettingsFileThatCantBeRead) {
  const std::string said = "The settings file can't be read: syntax error at line 1, column 2 (/d/config.json).";
  auto s = linked("connected");
  s.ConfigError = said;
  int code = -1;
  std::string out = report(s, &code);
  // While the link is still held in memory, the message sits between "Connected:" and "Database:".
  EXPECT_NE(out.find("Connected:    yes, since 2:07 pm\nConfig:       " + said + "\nDatabase:"), std::string::npos) << out;
  // ConfigError is still set from above; only the link goes.
  s.Linked = false;
  s.State = "not_linked";
  out = report(s, &code);
  EXPECT_EQ(code, 0);
  // The blank line before "Config:" is the one under the heading, so the message stands first,
  // where "Linked:" would be.
  EXPECT_NE(out.find("\n\nConfig:       " + said + "\nConnected:    no\nDatabase:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Linked:"), std::string::npos) << out;
}

TEST(PrintStatus, BackupsAndTheirFailure) {
  auto s = linked("connected");
  // More than the two backups listed below, which shows that the printed count comes from this
  // field and not from the length of the list.
  s.BackupCount = 5;
  // Each entry is name, time, size, but the report prints name, size, time.
  s.Backups = {{"records-2026-07-05.db", "Sun 5 Jul, 2:07 am", "5 KB"}, {"records-2026-07-04.db", "Sat 4 Jul, 2:07 am", "4 KB"}};
  // BackupErrorAt is left empty, so no "It failed at" line comes between the failure and "Data
  // folder:".
  s.BackupError = "disk full";
  int code = -1;
  const std::string out = report(s, &code);
  EXPECT_NE(out.find("Backups:      5 kept in /d/backups\n"
                     "              records-2026-07-05.db  5 KB  Sun 5 Jul, 2:07 am\n"
                     "              records-2026-07-04.db  4 KB  Sat 4 Jul, 2:07 am\n"
                     "              The last backup failed: disk full\n"
                     "Data folder:  /d\n"),
            std::string::npos)
      << out;
}

// What the page's first panel shows comes first, in the same words: damaged records, then a failed
// backup and a failed copy (each also in its own place further down).
TEST(PrintStatus, ThePagesFirstPanelComesFirst) {
  auto s = linked("connected");
  // Already a full sentence, printed as it is. It appears once, under "Attention:", unlike the
  // backup and copy failures.
  s.RecordsDamage = "The clinic's records on this computer are damaged: records.db failed its check (page 3 is "
                    "never used). Stop using Velnor on this computer: there is no backup on it to bring back.";
  s.BackupError = "disk full";
  s.BackupErrorAt = "2:07 am";
  s.CopyFolder = "/f";
  s.CopyState = "failed";
  s.CopyError = "the folder isn't there (is its drive or share connected?)";
  // A time with a date reads "on 5 Mar, 2:09 am", where the bare time above reads "at 2:07 am".
  s.CopyErrorAt = "5 Mar, 2:09 am";
  int code = -1;
  EXPECT_EQ(report(s, &code),
            "Velnor Clinic Server 1.0.4\n\n"
            "Attention:    The clinic's records on this computer are damaged: records.db failed its check (page 3 is "
            "never used). Stop using Velnor on this computer: there is no backup on it to bring back.\n"
            "              Last backup failed: disk full. It failed at 2:07 am.\n"
            "              Last copy to /f failed: the folder isn't there (is its drive or share connected?), on 5 "
            "Mar, 2:09 am.\n"
            "Linked:       yes, to Harbour Vets\n"
            "Connected:    yes, since 2:07 pm\n"
            "Database:     1.2 MB  (/d/records.db)\n"
            "Backups:      none yet  (/d/backups)\n"
            "              The last backup failed: disk full\n"
            "              It failed at 2:07 am.\n"
            "Backup copy:  /f\n"
            "              Last copy to /f failed: the folder isn't there (is its drive or share connected?), on 5 "
            "Mar, 2:09 am.\n"
            "Data folder:  /d\n"
            "Service:      running (version 1.0.4)\n");
  EXPECT_EQ(code, 0);

  // One alone leads the block.
  s = linked("connected");
  // The error brings its own full stop, and the sentence must still end with just one.
  s.BackupError = "disk full.";
  const std::string out = report(s, &code);
  EXPECT_NE(out.find("\n\nAttention:    Last backup failed: disk full.\nLinked:"), std::string::npos) << out;
  // A status with nothing wrong has no "Attention:" block at all.
  EXPECT_EQ(report(linked("connected"), &code).find("Attention:"), std::string::npos);
}

// With no server answering, the outcomes it kept in the data folder are told the same way.
TEST(PrintStatus, WithoutAServerTheOutcomesItKeptAreTold) {
  test::TempDir dir;
  Config c;
  // The copy folder is the only setting saved, so this folder's config has no link.
  c.BackupCopyFolder = "/f";
  ASSERT_FALSE(saveConfig(dir.str(), c));
  // Thirty hours back is never today, whatever time the test runs. The expected wording is built
  // with the page's own helpers, so it follows the clock.
  const auto at = std::chrono::system_clock::now() - std::chrono::hours(30);
  const std::string when = page::atTime(page::humanTime(at, std::chrono::system_clock::now()));
  // Here damage holds just the finding, "page 3 is never used"; printStatus has to build the whole
  // sentence around it, whereas a server sends that sentence ready-made.
  test::writeFile(dir / "backup-state.json",
                  R"({"backup":{"at":")" + rfc3339UTC(at) + R"(","error":"disk full"},)" +
                      R"("records":{"at":")" + rfc3339UTC(at) + R"(","damage":"page 3 is never used"},)" +
                      R"("copy":{"folder":"/f","name":"records-2027-01-01.db","at":")" + rfc3339UTC(at) +
                      R"(","error":"no room"}})");
  // Listening on port 0 and shutting down again yields a port number that was just free, so
  // nothing should answer there. The number is read before the shutdown.
  net::IoRuntime io(1);
  auto unused = page::PageServer::listen(io, 0, page::PageHooks{});
  ASSERT_TRUE(unused);
  const int port = (*unused)->port();
  (*unused)->shutdown(std::chrono::seconds(3));
  test::CaptureWriter out;
  // 1 is the result without a server; the tests with one expect 0.
  EXPECT_EQ(printStatus(out, dir.str(), port), 1);
  // "Service:" follows the attention block directly here, while a running server's report ends
  // with it. when already carries its own "at" or "on", so none is written before it.
  EXPECT_NE(out.text().find("Velnor Clinic Server 1.0.4\n\n"
                            "Attention:    The clinic's records on this computer are damaged: records.db failed its "
                            "check (page 3 is never used). Stop using Velnor on this computer: there is no backup on "
                            "it to bring back.\n"
                            "              Last backup failed: disk full. It failed " + when + ".\n"
                            "              Last copy to /f failed: no room, " + when + ".\n"
                            "Service:      not running"),
            std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("Backups:      none yet  (" + (dir / "backups").string() + ")\n"
                            "              The last backup failed: disk full\n"
                            "              It failed " + when + ".\n"
                            "Backup copy:  /f\n"
                            "              Last copy to /f failed: no room, " + when + ".\n"),
            std::string::npos)
      << out.text();
}

}  // namespace
}  // namespace velnor::cli
