// The status record, its text formats and JSON, and the page made from the template.
#include "page/status.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "base/text.h"
#include "base/version.h"
#include "page/embedded.h"
#include "page/server.h"
#include "page/template.h"
#include "relay/host.h"
#include "support/controltext.h"
#include "support/clock.h"

namespace velnor::page {
namespace {

using namespace std::chrono_literals;

// The expected texts pin the rounding as well as the units. Exact halves go to the even digit:
// 2500 gives "2 KB" while 3500 gives "4 KB", and 1250000 gives "1.2 MB". The unit is picked from
// the unrounded count, so 999999 stays in KB and reads "1000 KB" instead of moving up to "1.0 MB".
TEST(HumanBytes, DecimalUnits) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 bytes"},         {999, "999 bytes"},      {1000, "1 KB"},         {2500, "2 KB"},
      {3500, "4 KB"},         {999499, "999 KB"},      {999999, "1000 KB"},    {1000000, "1.0 MB"},
      {1250000, "1.2 MB"},    {999999999, "1000.0 MB"}, {1000000000, "1.0 GB"}, {1500000000, "1.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

// humanTime drops whatever the reader can infer from now: the date when both fall on the same
// local day, the year when both fall in the same year. With now on 14 Jul 2026, 5 Mar 2026 reads
// "5 Mar, 2:07 pm" and 5 Mar 2024 keeps its year. The midnight and noon cases hold the 12-hour
// clock to 12, not 0.
TEST(HumanTime, TodayThisYearAndEarlier) {
  const auto now = test::localAt(2026, 7, 14, 16, 0, 0);
  EXPECT_EQ(humanTime(test::localAt(2026, 7, 14, 14, 7, 0), now), "2:07 pm");
  EXPECT_EQ(humanTime(test::localAt(2026, 7, 14, 0, 5, 0), now), "12:05 am");
  EXPECT_EQ(humanTime(test::localAt(2026, 7, 14, 12, 0, 0), now), "12:00 pm");
  EXPECT_EQ(humanTime(test::localAt(2026, 3, 5, 14, 7, 0), now), "5 Mar, 2:07 pm");
  EXPECT_EQ(humanTime(test::localAt(2024, 3, 5, 14, 7, 0), now), "5 Mar 2024, 2:07 pm");
  EXPECT_EQ(humanTime(test::localAt(2025, 7, 14, 14, 7, 0), now), "14 Jul 2025, 2:07 pm");  // same day, other year
}

// backupTime is given no current time to compare with, so its form is fixed: the date is written
// out and the year is left off, as the 2024 case shows.
TEST(BackupTime, WeekdayDayMonthAndClock) {
  EXPECT_EQ(backupTime(test::localAt(2024, 3, 5, 2, 7, 0)), "Tue 5 Mar, 2:07 am");
  EXPECT_EQ(backupTime(test::localAt(2026, 12, 20, 23, 59, 0)), "Sun 20 Dec, 11:59 pm");
}

// The baseline for most makeStatus and page tests here: linked and connected since 15:55, five
// minutes before now, which is where "3:55 pm" in the expectations comes from. Tests change single
// members, so a new default here can shift texts far below.
statusSource linkedSource() {
  statusSource src;
  src.computer = "front-desk";
  src.linked = true;
  src.clinicName = "Harbour Vets";
  src.now = test::localAt(2026, 7, 14, 16, 0, 0);
  src.stateAt = src.now - 5min;
  src.state = "connected";
  // Set even though the state is connected, so that tests can show a leftover error being held
  // back while there is no problem to report.
  src.lastError = "Can't reach Velnor.";
  src.dbExists = true;
  src.dbBytes = 1500;
  return src;
}

// Being unlinked is tested first and wins over a state of "connected". After that, "connecting" is
// believed for a short while only: at 9 seconds it still reads as connecting, at 11 it is reported
// as offline together with the last error.
TEST(MakeStatus, StateByTheOrderOfItsTests) {
  struct Case {
    bool linked;
    std::string state;
    std::chrono::seconds ago;
    std::string wantState, wantText, wantProblem;
  };
  // The times follow from now being 16:00:00. Going back 300 seconds gives 3:55 pm; going back 11
  // seconds gives 15:59:49, shown as 3:59 pm because seconds are cut off and not rounded.
  const Case cases[] = {
      {false, "connected", 300s, "not_linked", "Not linked", ""},
      {true, "connected", 300s, "connected", "Connected since 3:55 pm", ""},
      {true, "connecting", 9s, "connecting", "Connecting\u2026", ""},
      {true, "connecting", 11s, "offline", "Not connected since 3:59 pm", "Can't reach Velnor."},
      {true, "offline", 300s, "offline", "Not connected since 3:55 pm", "Can't reach Velnor."},
  };
  for (const auto& c : cases) {
    auto src = linkedSource();
    src.linked = c.linked;
    src.state = c.state;
    src.stateAt = src.now - c.ago;
    // The same cause is set in every case, so the ProblemCode check shows that makeStatus passes
    // it on when the outcome is offline and blanks it otherwise.
    src.lastCause = relay::cause::timeout;
    const auto s = makeStatus(src);
    EXPECT_EQ(s.State, c.wantState) << c.state << " " << c.ago.count();
    EXPECT_EQ(s.StateText, c.wantText) << c.state << " " << c.ago.count();
    EXPECT_EQ(s.Problem, c.wantProblem) << c.state << " " << c.ago.count();
    EXPECT_EQ(s.ProblemCode, c.wantState == "offline" ? "timeout" : "") << c.state << " " << c.ago.count();
    // Since is filled in for each outcome, the unlinked one included, and it uses the same wording
    // as humanTime so that it agrees with the time inside StateText.
    EXPECT_EQ(s.Since, humanTime(src.stateAt, src.now));
  }
}

// An offline server with neither an error text nor a cause still has to explain itself. makeStatus
// leaves Problem empty but puts in the code "waiting", and problemShown turns that code into a
// sentence, so the reader isn't left with a blank.
TEST(MakeStatus, NotConnectedAlwaysHasACauseWithASentence) {
  auto src = linkedSource();
  src.state = "offline";
  src.lastError = "";
  src.lastCause = "";
  auto s = makeStatus(src);
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(s.ProblemCode, "waiting");
  EXPECT_EQ(problemShown(s), "Velnor hasn't answered yet. This server keeps trying.");

  src.lastCause = relay::cause::noWelcome;  // a peer that accepts the connection and never welcomes
  s = makeStatus(src);
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(problemShown(s), "Velnor answered but hasn't let this server in yet. This server keeps trying.");
}

// unlinkedAt is stored as RFC 3339 text in UTC and makeStatus turns it back into local wording, so
// 14:07 local comes out as "2:07 pm". The notice depends on being unlinked now: the same stored
// values give an empty UnlinkedWhen while linked is true.
TEST(MakeStatus, HowTheLastLinkEndedWhileNotLinked) {
  auto src = linkedSource();
  src.unlinkedAt = rfc3339UTC(test::localAt(2026, 7, 14, 14, 7, 0));
  src.unlinkedBy = "velnor";
  src.unlinkedRecords = "kept";
  auto s = makeStatus(src);
  EXPECT_EQ(s.UnlinkedWhen, "") << "linked again: nothing to tell";
  src.linked = false;
  s = makeStatus(src);
  EXPECT_EQ(s.UnlinkedWhen, "2:07 pm");
  EXPECT_EQ(s.UnlinkedBy, "velnor");
  EXPECT_EQ(s.UnlinkedRecords, "kept");
  // Text that doesn't parse as a time counts as no time at all, and since unlinkedText returns
  // nothing for an empty time, the notice disappears with it.
  src.unlinkedAt = "not a time";
  EXPECT_EQ(makeStatus(src).UnlinkedWhen, "");
}

// These times are tied to the fact they describe: the link, the present problem, the backup
// failure. The second half of the test takes those facts away one by one while the stored times
// stay set, and expects the matching text to go empty.
TEST(MakeStatus, WhenLinkedTheLastAttemptTheBackupFailureAndTheLog) {
  auto src = linkedSource();
  src.linkedAt = rfc3339UTC(test::localAt(2026, 3, 5, 14, 7, 0));
  src.state = "offline";
  // The failure time comes from the end of the last attempt, one minute before 16:00, and not from
  // stateAt, which would give 3:55 pm.
  src.attemptEnded = src.now - 60s;
  src.backupError = "disk full";
  src.backupErrorAt = test::localAt(2026, 7, 14, 2, 7, 0);
  src.logPath = "/d/velnor-server.log";
  auto s = makeStatus(src);
  EXPECT_EQ(s.LinkedWhen, "5 Mar, 2:07 pm");
  EXPECT_EQ(s.LastErrorAt, "3:59 pm");
  EXPECT_EQ(lastErrorText(s.LastErrorAt), "The last attempt failed at 3:59 pm.");
  EXPECT_EQ(s.BackupErrorAt, "2:07 am");
  // A date is passed in directly to cover the other preposition: a text holding a date takes "on",
  // a bare clock time takes "at", as the "failed at 3:59 pm" line above shows.
  EXPECT_EQ(backupErrorAtText("5 Mar, 2:07 am"), "It failed on 5 Mar, 2:07 am.");
  EXPECT_EQ(s.LogPath, "/d/velnor-server.log");

  src.state = "connected";  // no problem, so no time of one
  EXPECT_EQ(makeStatus(src).LastErrorAt, "");
  src.linked = false;
  EXPECT_EQ(makeStatus(src).LinkedWhen, "");
  // backupErrorAt keeps its value here. The empty result shows that the error text decides whether
  // there is a failure to date.
  src.backupError.reset();
  EXPECT_EQ(makeStatus(src).BackupErrorAt, "");
}

// The sentence is put together from three independent parts. The time picks "at" or "on", the
// unlinking side picks the opening, and the fate of the records picks the ending. An empty side
// falls back to the neutral "This computer was unlinked", empty records leave the ending off, and
// an empty time yields no text whatever the rest says.
TEST(UnlinkedText, WhenByWhomAndTheRecords) {
  struct Case {
    std::string when, by, records, want;
  };
  const Case cases[] = {
      {"2:07 pm", "velnor", "kept",
       "Velnor unlinked this computer at 2:07 pm. Its records were kept: they are in /d."},
      {"5 Mar, 2:07 pm", "velnor", "wiped",
       "Velnor unlinked this computer on 5 Mar, 2:07 pm. Velnor had its records deleted; the backups are still in "
       "/d/backups."},
      {"2:07 pm", "velnor_forgot", "kept",
       "Velnor no longer knew this computer's link, so it was unlinked at 2:07 pm. Its records were kept: they are "
       "in /d."},
      {"2:07 pm", "this_computer", "kept",
       "This computer was unlinked with velnor-server unlink at 2:07 pm. Its records were kept: they are in /d."},
      {"5 Mar 2024, 2:07 pm", "", "", "This computer was unlinked on 5 Mar 2024, 2:07 pm."},  // an older file
      {"", "velnor", "kept", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unlinkedText(c.when, c.by, c.records, "/d", "/d/backups"), c.want);
}

// The sentences exist twice, in C++ for the rendered page and in web/page.js for updates in the
// browser, and nothing but this test keeps them equal. A new cause needs its constant in the list
// below, its sentence in problemSentence and the same entry in the script.
TEST(ProblemSentence, EveryCauseHasOneAndThePageScriptSaysTheSame) {
  namespace c = relay::cause;
  const char* causes[] = {c::linkRefused, c::appTrouble, c::certificate, c::notFound, c::timeout, c::noNetwork,
                          c::unreachable, c::takeover,   c::lost,        c::noWelcome, c::unsafeAddress, c::waiting};
  const auto script = embeddedFile("web/page.js");
  ASSERT_TRUE(script);
  std::set<std::string_view> seen;
  for (const char* cause : causes) {
    // Held as a view and kept in the set across iterations, so problemSentence has to return text
    // that outlives the call.
    const std::string_view sentence = problemSentence(cause);
    ASSERT_FALSE(sentence.empty()) << cause;
    EXPECT_TRUE(seen.insert(sentence).second) << "the same sentence twice: " << sentence;
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    // The script is searched as plain text, so the entry has to match to the character: the
    // unquoted cause, a colon, one space, then the sentence in double quotes. Reformatting page.js
    // with other quotes or spacing fails here even though the script would behave the same.
    const std::string entry = std::string(cause) + ": \"" + std::string(sentence) + "\"";
    EXPECT_NE(script->find(entry), std::string_view::npos) << "page.js lacks " << entry;
  }
  // An unknown cause gives an empty sentence instead of a general one. Callers depend on that to
  // tell that they should show the error text as it came.
  EXPECT_EQ(problemSentence("from_a_later_version"), "");
  EXPECT_EQ(problemSentence(""), "");
}

// Starts from a bare statusSource, not linkedSource, to see what fills the gaps: a missing clinic
// name becomes "your clinic" and a missing database reads "None", which sets it apart from an
// existing file of zero bytes.
TEST(MakeStatus, DefaultsDatabaseAndBackups) {
  statusSource src;
  src.now = src.stateAt = test::localAt(2026, 7, 14, 16, 0, 0);
  src.dbBytes = 0;
  src.dbExists = false;
  auto s = makeStatus(src);
  EXPECT_EQ(s.Clinic, "your clinic");
  EXPECT_EQ(s.DBSize, "None");
  EXPECT_EQ(s.DBBytes, 0);
  EXPECT_TRUE(s.Backups.empty());
  // With no backups the JSON holds an empty array, not null or a missing key. The search text
  // spans three keys, so it also fixes that they stand next to each other in this order.
  EXPECT_NE(encodeStatus(s).find(R"("backups":[],"backup_count":0,"backup_error":"")"), std::string::npos);

  src.dbExists = true;
  src.dbBytes = 999;
  // Counts down so that the list goes in newest first. makeStatus keeps three for display, here 5,
  // 4 and 3 July, while BackupCount still tells the full five.
  for (int d = 5; d >= 1; --d) {
    store::backupInfo b;
    b.Name = "records-2026-07-0" + std::to_string(d) + ".db";
    b.Bytes = 2500;
    b.at = test::localAt(2026, 7, d, 2, 7, 0);
    src.backups.push_back(b);
  }
  src.backupError = "disk full";
  s = makeStatus(src);
  EXPECT_EQ(s.DBSize, "999 bytes");
  EXPECT_EQ(s.BackupCount, 5);
  ASSERT_EQ(s.Backups.size(), 3u);
  EXPECT_EQ(s.Backups[0].Name, "records-2026-07-05.db");
  EXPECT_EQ(s.Backups[0].When, "Sun 5 Jul, 2:07 am");
  EXPECT_EQ(s.Backups[0].Size, "2 KB");
  EXPECT_EQ(s.Backups[2].Name, "records-2026-07-03.db");
  EXPECT_EQ(s.BackupError, "disk full");
}

// The order of the keys is part of what is tested, not just their presence. Other keys may stand
// between the listed ones without failing it.
TEST(EncodeStatus, EveryKeyInOrderAndDecodesBack) {
  auto src = linkedSource();
  src.clinicName = "<b>&";
  const auto s = makeStatus(src);
  const std::string j = encodeStatus(s);
  const char* keys[] = {"version", "computer", "linked", "clinic", "state", "state_text", "since", "problem", "db_bytes",
                        "db_size", "db_path", "data_dir", "backups_dir", "backups", "backup_count", "backup_error",
                        "server", "linked_at", "config_error", "problem_code", "unlinked_when", "unlinked_by",
                        "unlinked_records", "linked_when", "last_error_at", "backup_error_at", "log_path"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // Each search starts where the last key was found, so a key that comes too early isn't seen
    // again and the assertion fails. The closing quote and colon in the pattern keep "backups"
    // from matching "backups_dir", and "state" from matching "state_text".
    const auto pos = j.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k << " in " << j;
    at = pos;
  }
  EXPECT_NE(j.find(R"("clinic":"\u003cb\u003e\u0026")"), std::string::npos) << j;
  auto back = decodeStatus(j);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Clinic, "<b>&");
  EXPECT_EQ(back->StateText, s.StateText);
  EXPECT_TRUE(back->Linked);
}

// Every member, each with a value of its own, comes back from status.json as it went.
TEST(EncodeStatus, EveryMemberComesBackAsItWent) {
  pageStatus s;
  int n = 0;
  // The members are filled through the same visitor that knows their keys, so a string, bool,
  // 64-bit or backup-list member added to it is covered without touching this test. A member of
  // another type lands in the last branch and most likely won't compile until it gets a branch
  // here.
  forEachStatusField(s, [&n](const char* key, auto& member) {
    using T = std::decay_t<decltype(member)>;
    ++n;
    if constexpr (std::is_same_v<T, std::string>) {
      // The key and the running number make each string different, so two members swapped between
      // encoding and decoding would show. The angle brackets and the non-ASCII letter send every
      // value through the escaping too.
      member = std::string(key) + " <" + std::to_string(n) + "> \u00e9";
    } else if constexpr (std::is_same_v<T, bool>) {
      member = true;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      // From the third member on the product is over 2147483647 (3 gives 3000000021), so a value
      // squeezed through 32 bits on the way would come back changed.
      member = 1000000007LL * n;
    } else {
      member = {{"records-1.db", "Sun 5 Jul, 2:07 am", "2 KB"}, {"records-2.db", "Mon 6 Jul, 2:07 am", "3 MB"}};
    }
  });
  const auto back = decodeStatus(encodeStatus(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // Guards the comparison above: had the visitor filled nothing in, two default records would be
  // equal and the test would pass without proving anything.
  EXPECT_NE(*back, pageStatus());
}

// The members are given by position: the step comes first, the linked clinic second and the error
// last. The third is empty in all these cases. Empty members lose their key altogether, so an
// answer with nothing to say is "{}".
TEST(AnswerJSON, LeavesOutEmptyMembers) {
  EXPECT_EQ(answerJSON({}), "{}");
  EXPECT_EQ(answerJSON({"code", "", "", ""}), R"({"step":"code"})");
  EXPECT_EQ(answerJSON({"replace", "Front <Desk>", "", ""}), R"({"step":"replace","linked_to":"Front \u003cDesk\u003e"})");
  EXPECT_EQ(answerJSON({"", "", "", "Wrong."}), R"({"error":"Wrong."})");
}

// The clinic's name and the connection problem come from the web application: the page, status.json
// and so the status command show them with their control characters escaped.
TEST(MakeStatus, TextFromOutsideHasItsControlCharactersEscaped) {
  // loadTemplate and renderPage hand back something that tests true on failure, so ASSERT_FALSE
  // here means that the call worked. The tests that render a page load the template first.
  ASSERT_FALSE(loadTemplate());
  for (const auto& c : test::controlCases()) {
    SCOPED_TRACE(quote(c.raw));
    auto src = linkedSource();
    src.clinicName = c.raw;
    // Problem is empty in a connected record, so the state has to be offline for the raw error
    // text to reach it.
    src.state = "offline";
    src.lastError = c.raw;
    const auto s = makeStatus(src);
    // The escaping happens in makeStatus, before JSON or HTML is made. The later checks expect the
    // same escaped text from both, which shows that neither adds a second layer.
    EXPECT_EQ(s.Clinic, c.escaped);
    EXPECT_EQ(s.Problem, c.escaped);
    const auto back = decodeStatus(encodeStatus(s));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Clinic, c.escaped);
    std::string html;
    ASSERT_FALSE(renderPage(s, "t", html));
    EXPECT_NE(html.find("<strong data-f=\"clinic\">" + c.escaped + "</strong>"), std::string::npos);
    EXPECT_TRUE(test::onlyWholeLines(html));
  }
}

// Turns plain expected text into the page's form: "clinic's" becomes "clinic&apos;s". It handles
// the apostrophe alone, so text passed in must not hold other characters that the page escapes.
// Searching on from the replaced spot ends because the replacement holds no apostrophe.
std::string escapedQuote(std::string s) {
  for (auto at = s.find('\''); at != std::string::npos; at = s.find('\'', at)) s.replace(at, 1, "&apos;");
  return s;
}

// Damaged records are the page's first line, with what to do; the last backup's failure goes on
// the first panel too, not only in its row.
TEST(PageTemplate, DamagedRecordsAndAFailedBackupComeFirst) {
  ASSERT_FALSE(loadTemplate());
  const auto at = test::localAt(2026, 7, 5, 2, 7, 0);
  store::backupInfo b;
  b.Name = "records-2026-07-04.db";
  b.at = test::localAt(2026, 7, 4, 2, 7, 0);
  struct Case {
    const char* name;
    std::vector<store::backupInfo> backups;
    std::string want;
  };
  const std::string damaged = "The clinic's records on this computer are damaged: records.db failed its check (Tree 2 "
                              "page 2: btreeInitPage() returns error code 11). Stop using Velnor on this computer";
  // The two cases differ in the backup list alone. With one kept, the advice names its file and
  // its time; with none, the same opening ends by saying there is nothing to bring back, so no
  // restore command is offered.
  const Case cases[] = {
      {"a backup kept", {b},
       damaged + ", and bring back the newest good backup, of Sat 4 Jul, 2:07 am: stop the server, then run "
                 "velnor-server restore records-2026-07-04.db."},
      {"none kept", {}, damaged + ": there is no backup on it to bring back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = linkedSource();
    src.backups = c.backups;
    src.damage = store::Store::recordsDamage{"Tree 2 page 2: btreeInitPage() returns error code 11", at};
    src.backupError = "records.db is damaged (its check found: Tree 2 page 2: btreeInitPage() returns error code 11); "
                      "the backup made from it was removed";
    src.backupErrorAt = at;
    // Moves now to the moment of the failure. Otherwise it would be 14 July, and the alert would
    // read "on 5 Jul, 2:07 am" instead of the bare "at 2:07 am" expected below.
    src.now = at;
    const auto s = makeStatus(src);
    EXPECT_EQ(s.RecordsDamage, c.want);
    EXPECT_EQ(decodeStatus(encodeStatus(s))->RecordsDamage, c.want);
    std::string html;
    ASSERT_FALSE(renderPage(s, "t", html));
    // One unbroken piece of HTML from the heading to the backup alert, so it fixes the order and
    // that nothing comes between. The records_error line is expected in place but hidden, ahead of
    // the damage.
    const std::string first = "<h1>Velnor Clinic Server</h1>\n<section class=\"panel alerts\" data-f=\"alerts\" "
                              "role=\"status\">\n<p class=\"problem\" data-f=\"records_error\" hidden></p>\n"
                              "<p class=\"problem\" data-f=\"records_damage\">" +
                              escapedQuote(c.want) + "</p>\n<p class=\"problem\" data-f=\"backup_alert\">Last backup "
                              "failed: " + *src.backupError + ". It failed at 2:07 am.</p>\n";
    EXPECT_NE(html.find(first), std::string::npos) << html;
  }
}

// The copy folder and the last copy's failure, on the page and in status.json: "Copied to F too"
// only after a copy there succeeded, the failure in its row and on the first panel; a failure of
// another folder than the one set now (the setting changed since) is not shown.
TEST(PageTemplate, TheCopyFolderAndItsLastFailure) {
  ASSERT_FALSE(loadTemplate());
  struct Case {
    const char* name;
    std::string folder;
    std::optional<store::Store::copyOutcome> last;
    std::string wantState;
    std::string wantLine;  // the copy folder's line, "" when hidden
    std::string wantError;
  };
  const auto at = test::localAt(2026, 7, 14, 2, 7, 0);
  const std::string line = "<p class=\"muted\" data-f=\"copy_folder\"><span data-copy-before>";
  // The state comes from comparing the folder set now with the folder of the last outcome. No
  // folder gives an empty state; the same folder gives "copied" or "failed" by whether the outcome
  // has an error; a different folder gives "none_yet", so the old failure on E:\Copies isn't held
  // against F:\New.
  const Case cases[] = {
      {"no folder", "", std::nullopt, "", "", ""},
      {"copied", "E:\\Copies", store::Store::copyOutcome{"E:\\Copies", std::nullopt, at, "records-2026-07-14.db"},
       "copied", line + "Copied to </span><span class=\"path\">E:\\Copies</span><span data-copy-after> too</span></p>",
       ""},
      {"failed", "E:\\Copies", store::Store::copyOutcome{"E:\\Copies", "disk full", at, "records-2026-07-14.db"},
       "failed", "", "Last copy to E:\\Copies failed: disk full, at 2:07 am."},
      {"failed elsewhere", "F:\\New", store::Store::copyOutcome{"E:\\Copies", "disk full", at, "records-2026-07-14.db"},
       "none_yet",
       line + "Each backup is copied to </span><span class=\"path\">F:\\New</span><span data-copy-after> too; none has "
              "been yet.</span></p>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = linkedSource();
    src.copyFolder = c.folder;
    src.lastCopy = c.last;
    const auto s = makeStatus(src);
    EXPECT_EQ(s.CopyFolder, c.folder);
    EXPECT_EQ(s.CopyState, c.wantState);
    EXPECT_EQ(copyErrorText(s.CopyFolder, s.CopyError, s.CopyErrorAt), c.wantError);
    const auto back = decodeStatus(encodeStatus(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CopyError, s.CopyError);
    EXPECT_EQ(back->CopyErrorAt, s.CopyErrorAt);
    EXPECT_EQ(back->CopyState, s.CopyState);
    std::string html;
    ASSERT_FALSE(renderPage(s, "t", html));
    if (!c.wantLine.empty()) {
      EXPECT_NE(html.find(c.wantLine), std::string::npos) << html;
    }
    // Looks for the visible opening of the line, which has no hidden attribute, so this also
    // proves that the line is out of sight when there is no folder or the last copy failed.
    EXPECT_EQ(html.find(line) != std::string::npos, !c.wantLine.empty());
    // When no error is expected this searches for an empty paragraph without a hidden attribute
    // and wants it absent, so showing a blank error line would fail as well.
    EXPECT_EQ(html.find("<p class=\"problem\" data-f=\"copy_error\">" + c.wantError + "</p>") != std::string::npos,
              !c.wantError.empty());
    EXPECT_EQ(html.find("<p class=\"problem\" data-f=\"copy_alert\">" + c.wantError + "</p>") != std::string::npos,
              !c.wantError.empty())
        << "on the first panel too";
    // linkedSource sets no damage and no failed backup, so in these cases the copy error alone
    // decides whether the alerts panel is shown.
    EXPECT_EQ(html.find("<section class=\"panel alerts\" data-f=\"alerts\" role=\"status\">") != std::string::npos,
              !c.wantError.empty());
    EXPECT_TRUE(test::onlyWholeLines(html));
  }
}

// A config.json that can't be read is said at the top of the page; unlinked, the sign-in follows
// (a link made then sets the file aside); linked, the link in memory isn't replaced from the page.
TEST(PageTemplate, SettingsFileThatCantBeRead) {
  ASSERT_FALSE(loadTemplate());
  auto src = linkedSource();
  src.configError = "syntax error at line 1, column 2";
  src.configPath = "/data/config.json";
  const std::string editor = kPlatform == "windows/amd64" ? "Notepad" : "a text editor";
  const std::string said = "The settings file can't be read: syntax error at line 1, column 2 (/data/config.json). "
                           "Open /data/config.json in " + editor +
                           " and correct line 1, or run velnor-server unlink and link again.";
  // The same sentence as said, in the form the page gives it, with the apostrophe escaped. A
  // change of wording has to be made in both.
  const std::string line =
      R"(<p class="problem" data-f="config_error">The settings file can&apos;t be read: syntax error at line 1, column 2 )"
      R"((/data/config.json). Open /data/config.json in )" + editor +
      R"( and correct line 1, or run velnor-server unlink and link again.</p>)";
  // The order matters: the loop ends with linked false, and the checks after it count on that when
  // they expect the sign-in form.
  for (const bool linked : {true, false}) {
    src.linked = linked;
    const auto s = makeStatus(src);
    EXPECT_EQ(s.ConfigError, said);
    EXPECT_EQ(decodeStatus(encodeStatus(s))->ConfigError, s.ConfigError);
    std::string html;
    ASSERT_FALSE(renderPage(s, "t", html));
    EXPECT_NE(html.find(line), std::string::npos) << html;
    // With unreadable settings a linked page leaves the sign-in form out entirely. That differs
    // from an ordinary linked page, where the form's section is present but hidden.
    EXPECT_EQ(html.find("id=\"f-login\"") != std::string::npos, !linked);
    EXPECT_EQ(html.find("keeps that file beside the new one, as config.json.unreadable") != std::string::npos, !linked);
    EXPECT_EQ(html.find("Not linked to a clinic."), std::string::npos);
  }
  // An empty text means the settings were read. The paragraph stays in the page, hidden, and the
  // sign-in form is there as usual for an unlinked computer.
  src.configError.clear();
  std::string html;
  ASSERT_FALSE(renderPage(makeStatus(src), "t", html));
  EXPECT_NE(html.find(R"(<p class="problem" data-f="config_error" hidden></p>)"), std::string::npos);
  EXPECT_NE(html.find("id=\"f-login\""), std::string::npos);
}

// What is wrong with records.db and what to do, by SQLite's kind of failure, on this platform.
TEST(RecordsErrorText, SaysWhatToDoForEachKind) {
  const bool windows = kPlatform == "windows/amd64";
  const std::string f = "/d/records.db";
  struct Case {
    int code;
    std::string fault, want;
  };
  // The opening depends on the kind of failure: codes 8 and 13 stop writing, so the records "can't
  // be saved", while 14 and 10 make them impossible to use. Of these four, the advice for code 8
  // is the one that differs by platform.
  const std::vector<Case> cases = {
      {8, "attempt to write a readonly database",
       "The clinic's records can't be saved: attempt to write a readonly database (/d/records.db). " +
           std::string(windows ? "Clear \"Read-only\" in the file's Properties."
                               : "Make the file writable for the user this server runs as.") +
           " This server tries again by itself."},
      {13, "database or disk is full",
       "The clinic's records can't be saved: database or disk is full (/d/records.db). Free some space on that disk. "
       "This server tries again by itself."},
      {14, "unable to open database file",
       "The clinic's records can't be used: unable to open database file (/d/records.db). Check that the file and its "
       "folder are there and that this server may open them. This server tries again by itself."},
      {10, "disk I/O error",
       "The clinic's records can't be used: disk I/O error (/d/records.db). Check the disk it is on; if it keeps "
       "failing, restore the newest backup onto a sound disk. This server tries again by itself."},
  };
  for (const auto& c : cases) EXPECT_EQ(recordsErrorText(c.code, c.fault, f), c.want) << c.code;
  EXPECT_EQ(serverStoppedText("/d"), windows ? "Start Velnor Server in Services, or restart this computer."
                                             : "To start it again, run velnor-server run --data \"/d\" on this computer.");
}

// "Link this computer again" is offered for the causes that a new link of the same clinic mends.
TEST(RelinkAgain, OnlyForARefusedLinkOrAnUnsafeAddress) {
  for (const std::string cause : {"link_refused", "unsafe_address", "app_trouble", "certificate", "lost", ""}) {
    pageStatus s;
    s.Linked = true;
    s.State = "offline";
    s.ProblemCode = cause;
    EXPECT_EQ(relinkAgain(s), cause == "link_refused" || cause == "unsafe_address") << cause;
    // The cause is left in place, so this shows that being connected withdraws the offer even for
    // a cause that would otherwise earn it.
    s.State = "connected";
    EXPECT_FALSE(relinkAgain(s)) << cause;
  }
}

// The next step names the line the reader stopped at, when it names one.
TEST(ConfigErrorText, SaysWhatToDo) {
  const std::string editor = kPlatform == "windows/amd64" ? "Notepad" : "a text editor";
  // The number is taken from "line N" in the reason, not from any digits in it: "UTF-16 text, not
  // UTF-8" holds numbers and still gets "correct it".
  const std::pair<std::string, std::string> cases[] = {
      {"syntax error at line 12, column 3", "correct line 12"},
      {"it is saved as UTF-16 text, not UTF-8", "correct it"},
      {"config.json does not hold a JSON object", "correct it"},
  };
  for (const auto& [why, fix] : cases) {
    EXPECT_EQ(configErrorText(why, "C:\\d\\config.json"),
              "The settings file can't be read: " + why + " (C:\\d\\config.json). Open C:\\d\\config.json in " +
                  editor + " and " + fix + ", or run velnor-server unlink and link again.");
  }
}

// One record is taken through four renderings, with src changed in between and not reset: linked
// with an unknown cause, linked with a known one, unlinked, and unlinked with a notice. Reordering
// the steps changes what the later checks see.
TEST(PageTemplate, EscapesEveryValueForItsPlace) {
  ASSERT_FALSE(loadTemplate());
  auto src = linkedSource();
  src.clinicName = "<script>alert(1)</script>";
  src.state = "offline";
  src.lastError = "\"quoted\" & 'single'";
  src.lastCause = "from_a_later_version";  // a cause without a sentence here shows the text as it came
  src.backupsDir = "/data/<b>";
  auto s = makeStatus(src);
  std::string html;
  // The token goes into an attribute, so the quote in it has to be escaped or it would end the
  // content value early.
  ASSERT_FALSE(renderPage(s, "tok\"en", html));
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find(R"(<meta name="csrf" content="tok&quot;en">)"), std::string::npos);
  EXPECT_NE(html.find(R"(<body data-linked="true">)"), std::string::npos);
  EXPECT_NE(html.find(R"(class="state offline" data-f="state")"), std::string::npos);
  EXPECT_NE(html.find("&quot;quoted&quot; &amp; &apos;single&apos;"), std::string::npos);
  EXPECT_NE(html.find(R"(<p class="problem" data-f="problem">)"), std::string::npos);  // shown: not empty
  EXPECT_NE(html.find("/data/&lt;b&gt;"), std::string::npos);
  // A linked page's sign-in is there for "Link to another clinic", out of sight until asked for.
  EXPECT_NE(html.find("<section class=\"panel\" id=\"link\" hidden>"), std::string::npos);
  EXPECT_NE(html.find("<button type=\"button\" class=\"quiet\" data-relink>Link to another clinic</button>"),
            std::string::npos);

  // lastError still holds the quoted text from before. A cause with a sentence of its own takes
  // its place on the page.
  src.lastCause = relay::cause::certificate;
  // Emptied before each further rendering so that the searches can match nothing from the page
  // before it.
  html.clear();
  ASSERT_FALSE(renderPage(makeStatus(src), "t", html));
  EXPECT_NE(html.find("Velnor&apos;s certificate can&apos;t be trusted. Check this computer&apos;s date and time."),
            std::string::npos);

  src.linked = false;
  src.backupError = "disk full";
  s = makeStatus(src);
  html.clear();
  ASSERT_FALSE(renderPage(s, "t", html));
  EXPECT_NE(html.find(R"(<body data-linked="false">)"), std::string::npos);
  EXPECT_NE(html.find("<section class=\"panel\" id=\"link\">"), std::string::npos);
  EXPECT_EQ(html.find("data-relink"), std::string::npos);
  // Of the three sign-in forms the first is visible at the start, and those for the code and the
  // replacement are in the page but hidden.
  EXPECT_NE(html.find("id=\"f-login\" novalidate>"), std::string::npos);
  EXPECT_NE(html.find("id=\"f-code\" novalidate hidden>"), std::string::npos);
  EXPECT_NE(html.find("id=\"f-replace\" novalidate hidden>"), std::string::npos);
  EXPECT_NE(html.find(R"(<li class="muted">None yet</li>)"), std::string::npos);
  // No backupErrorAt was set, so the line ends right after the error text with no sentence about
  // when it failed.
  EXPECT_NE(html.find(R"(data-f="backup_error">Last backup failed: disk full</p>)"), std::string::npos);
  EXPECT_EQ(html.find(R"(data-f="unlinked")"), std::string::npos) << "never unlinked: no notice";

  src.unlinkedAt = rfc3339UTC(src.now);
  src.unlinkedBy = "velnor";
  src.unlinkedRecords = "kept";
  src.dataDir = "/d";
  html.clear();
  ASSERT_FALSE(renderPage(makeStatus(src), "t", html));
  EXPECT_NE(html.find(R"(<p class="panel notice" data-f="unlinked">Velnor unlinked this computer at 4:00 pm. )"
                      "Its records were kept: they are in /d.</p>"),
            std::string::npos)
      << html;
}

}  // namespace
}  // namespace velnor::page

namespace velnor::page {
namespace {

// The cases build on one another by copying, so each adds or alters a few members of an earlier
// one. Changing ok or gone changes the cases copied from it, and a member has to be set before the
// copy is taken to be carried over. Times in these lines use the 24-hour clock, unlike the rest of
// the page.
TEST(ContinuousLine, SaysWhereItStandsAndWhy) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  const auto now = test::localAt(2027, 1, 4, 14, 30, 0);
  const auto at = [&](int h, int m) { return test::localAt(2027, 1, 4, h, m, 0); };
  // Left at its defaults: without a folder the copy counts as off and the line explains how to set
  // one up.
  store::copyStatus off;
  store::copyStatus ok;
  ok.folder = "E:\\Velnor";
  ok.copying = true;
  ok.lastDelay = 0.4;
  ok.copiedAt = now;
  store::copyStatus checked = ok;
  checked.checkedAt = at(2, 11);
  store::copyStatus starting = ok;
  starting.copying = false;
  store::copyStatus busy = ok;
  busy.behindSince = now - std::chrono::seconds(12);
  store::copyStatus gone = ok;
  // The problem and the lag began at 14:02, which with now at 14:30 gives "28 min behind". The
  // unreachable flag picks the question about the drive or share; the next case clears it and gets
  // the error text instead.
  gone.problem = "E:\\Velnor isn't reachable";
  gone.unreachable = true;
  gone.problemSince = at(14, 2);
  gone.behindSince = at(14, 2);
  store::copyStatus full = gone;
  full.unreachable = false;
  full.problem = "write E:\\Velnor\\x.part: No space left on device";
  // Otherwise up to date and checked, so it shows that a failed check alone is enough for
  // "failing", and that checkedAt then dates the finding.
  store::copyStatus mismatch = checked;
  mismatch.checkError = "row 2 of the table t differs in the copy";
  const struct {
    // A reference to one of the locals above, not a copy, so those records have to stay in scope
    // while the cases are run.
    const store::copyStatus& in;
    std::string state, line;
  } cases[] = {
      {off, "off",
       "The records and their backups are only on this computer's disk. To keep a copy of every change on another "
       "drive or a share as well, run velnor-server backup-copy FOLDER as an administrator."},
      {ok, "ok", "Continuous copy to E:\\Velnor: up to date (0.4 s behind)"},
      {checked, "ok", "Continuous copy to E:\\Velnor: up to date (0.4 s behind), checked at 02:11"},
      {starting, "behind", "Continuous copy to E:\\Velnor: starting: a snapshot of the records is being copied there."},
      {busy, "behind", "Continuous copy to E:\\Velnor: 12 s behind, catching up."},
      {gone, "failing",
       "Continuous copy to E:\\Velnor: 28 min behind. E:\\Velnor isn't reachable since 14:02: is its drive or share "
       "connected?"},
      {full, "failing",
       "Continuous copy to E:\\Velnor: 28 min behind. Copying there has failed since 14:02: write "
       "E:\\Velnor\\x.part: No space left on device."},
      {mismatch, "failing",
       "Continuous copy to E:\\Velnor: the check at 02:11 found it doesn't match the records: row 2 of the table t "
       "differs in the copy."},
  };
  for (const auto& c : cases) {
    const auto [state, line] = continuousLine(c.in, now);
    EXPECT_EQ(state, c.state) << c.line;
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
}  // namespace velnor::page
