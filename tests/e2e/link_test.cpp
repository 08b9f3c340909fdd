// The real binary's link command: piped answers, a real pseudo-terminal, and a running server on the
// same data folder that picks the new link up and connects. Nothing secret is shown or logged.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

#include "base/crashpoint.h"
#include "config/config.h"
#include "support/fakecloud.h"
#include "support/process.h"
#include "support/records.h"
#ifndef _WIN32
#include "support/pty.h"
#endif
#include "support/target.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using test::Process;
#ifndef _WIN32
using test::PtyProcess;
#endif
using test::TempDir;
using velnor::test::FakeAccount;
using velnor::test::FakeApp;
using velnor::test::FakeCloud;

class LinkCommand : public ::testing::Test {
 protected:
  LinkCommand() {
    std::filesystem::create_directories(data_);
    // Spaces at both ends would vanish if the command trimmed what it reads. PipedAnswersLink
    // looks for them in the login request.
    account_.password = " pass word ";
    cloud_.addAccount(account_);
  }
  // Static, because fake_ calls it from its member initializer, before the fixture is fully built.
  static FakeApp::Options tls() {
    FakeApp::Options o;
    o.tls = true;
    o.ca = &velnor::test::testCa();
    o.clinic = "Harbour Vets";  // the welcome names the clinic the link was made for
    return o;
  }
  // The data folder must stay at index 2: the crash test overwrites args[2]. The port is one where
  // no page answers, so the command can't reach a running server through it and ends by saying the
  // service isn't running.
  std::vector<std::string> linkArgs() const {
    return {"link", "--data", data_, "--port", std::to_string(noPage_), "--server", fake_.serverUrl("localhost")};
  }
  std::map<std::string, std::string> env() const { return {{"SSL_CERT_FILE", velnor::test::testCa().caFile().string()}}; }
  std::string intro() const {
    return "Link this computer to your clinic in Velnor (" + fake_.serverUrl("localhost") +
           ").\nSign in with your clinic admin account.\n\n";
  }
  // A server running on the data folder, linked to the stand-in and connected; its page on `port`.
  void startLinkedServer(std::unique_ptr<Process>& run, int& port) {
    // The values are positional, in the order Config declares its fields, so moving a field there
    // changes what these strings mean. The clinic id c-1 appears twice: as the linked clinic and,
    // last, as the owner of the records. A false result means the save went well.
    ASSERT_FALSE(saveConfig(data_, Config{fake_.serverUrl("localhost"), "lt", fake_.wsUrl("localhost"), "c-1",
                                          "Harbour Vets", "2026-01-01T00:00:00Z", "", "c-1"}));
    // Port 0 lets the system choose a free port, which is read back from the output below. The
    // process and the port go out through reference parameters because ASSERT macros need a
    // function that returns void.
    run = std::make_unique<Process>(VELNOR_SERVER_BIN, std::vector<std::string>{"run", "--data", data_, "--port", "0"},
                                    env());
    ASSERT_TRUE(run->waitForOut("connected to Velnor (Harbour Vets)")) << run->out() << run->err();
    const std::string out = run->out();
    const auto at = out.find(" page at http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << out;
    port = std::stoi(out.substr(at + 26));
  }
  // The password, every token handed out, and the link token saved.
  std::vector<std::string> secrets() const {
    std::vector<std::string> s = cloud_.secretsIssued();
    s.push_back(account_.password);
    return s;
  }

  // The order of these members matters: data_ is built from dir_, and cloud_ from fake_.
  // Destruction runs the other way, so cloud_ goes before the fake_ it refers to, and the folder
  // goes last.
  TempDir dir_;
  const std::string data_ = (dir_ / "data").string();
  FakeApp fake_{tls()};
  FakeCloud cloud_{fake_};
  FakeAccount account_;
  // The temporary FakeApp takes a port, and its destructor at the end of the lambda gives it up.
  // Just the number is kept.
  const int noPage_ = [] {
    FakeApp gone;  // a port where no server's page answers
    return gone.port();
  }();
};

TEST_F(LinkCommand, PipedAnswersLink) {
  Process p(VELNOR_SERVER_BIN, linkArgs(), env(), account_.email + "\n" + account_.password + "\n");
  ASSERT_EQ(p.wait(), 0) << p.err();
  // Both prompts land on one line because piped answers aren't echoed; the line break after
  // "Password: " comes from the command itself.
  EXPECT_EQ(p.out(), intro() + "Email: Password: \nLinked to Harbour Vets.\n"
                               "The Velnor Server service isn't running: it will connect when it starts.\n");
  EXPECT_EQ(p.err(), "");
  EXPECT_TRUE(loadConfig(data_)->linked());
  if (test::kPosixModes) {
    // Exactly 0600: the file holds the link token, so group and others get no access. The mask
    // leaves out the bits above 0777.
    EXPECT_EQ(std::filesystem::status(data_ + "/config.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(fake_.requests()[0].body, R"({"email":"admin@clinic.example","password":" pass word "})")
      << "the piped password keeps its spaces";
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

// The web application's names and sentences reach the administrator's terminal escaped: it can't
// clear the screen, set the title or forge a line.
TEST_F(LinkCommand, TextFromTheWebApplicationIsEscapedOnThePipe) {
  // The name carries a terminal sequence that sets the window title, then a line break. A \x
  // escape takes in as many hex digits as follow it, so the character right after one must not be
  // a hex digit; here "]" and "\r" end them.
  account_.clinicName = "Harbour\x1b]0;owned\x07\r\nVets";
  // A clinic that is already linked elsewhere brings one more question, answered by the extra "y"
  // in the input below.
  account_.linkedTo = "PC\x1b[2J";
  cloud_.addAccount(account_);
  Process p(VELNOR_SERVER_BIN, linkArgs(), env(), account_.email + "\n" + account_.password + "\ny\n");
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), intro() + "Email: Password: \nYour clinic is already linked to PC\\x1b[2J.\n"
                               "Make this computer the clinic's server instead? [y/N]: \n"
                               "Linked to Harbour\\x1b]0;owned\\a\\r\\nVets.\n"
                               "The Velnor Server service isn't running: it will connect when it starts.\n");
  // The saved name keeps its raw characters: escaping belongs to display, not to storage.
  EXPECT_EQ(loadConfig(data_)->ClinicName, account_.clinicName);

  // Without this the second run would be turned away as already linked and would never reach the
  // login.
  std::filesystem::remove(data_ + "/config.json");
  cloud_.force("/api/auth/login", test::jsonReply(401, R"({"detail":"No.\u001b[31m\r\nTry again."})"));
  Process refused(VELNOR_SERVER_BIN, linkArgs(), env(), account_.email + "\n" + account_.password + "\n");
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.err(), "No.\\x1b[31m\\r\\nTry again.\n");
}

TEST_F(LinkCommand, PipedFailuresSayOneLineAndSaveNothing) {
  // An empty email ends the command before the password is asked; a wrong password gets as far as
  // the login.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "No email given.\n"},
      {account_.email + "\nwrong\n", "Wrong email or password.\n"},
  };
  for (const auto& [input, want] : cases) {
    Process p(VELNOR_SERVER_BIN, linkArgs(), env(), input);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), want);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/config.json"));
  }
  // A flag that can't be parsed exits with 2, which tells it apart from the 1 of a link that was
  // tried and failed.
  Process badFlag(VELNOR_SERVER_BIN, {"link", "--port", "x"});
  EXPECT_EQ(badFlag.wait(), 2);
}

TEST_F(LinkCommand, PipedUnlinkAndTheRunningServerLetsTheLinkGo) {
  std::unique_ptr<Process> server;
  int port = 0;
  // A failed ASSERT inside the helper returns from the helper alone. This wrapper stops the test
  // as well, before the null server is dereferenced.
  ASSERT_NO_FATAL_FAILURE(startLinkedServer(server, port));
  Process& run = *server;
  // Here the port is the one the server's page is really on, so the command can report that the
  // running server let the link go. Answering "n" exits with 1 and leaves the link in place.
  Process no(VELNOR_SERVER_BIN, {"unlink", "--data", data_, "--port", std::to_string(port)}, {}, "n\n");
  EXPECT_EQ(no.wait(), 1);
  EXPECT_EQ(no.err(), "Not unlinked.\n");
  EXPECT_TRUE(loadConfig(data_)->linked());

  Process yes(VELNOR_SERVER_BIN, {"unlink", "--data", data_, "--port", std::to_string(port)}, {}, "y\n");
  ASSERT_EQ(yes.wait(), 0) << yes.err();
  EXPECT_EQ(yes.out(), "Unlink this computer from Harbour Vets? Its records stay in " + data_ +
                           ". [y/N]: \nUnlinked from Harbour Vets. Its records stay in " + data_ +
                           ".\nThe Velnor Server here has let the link go.\n");
  EXPECT_TRUE(run.waitForOut("config.json changed: not linked\n")) << run.out();
  const auto end = fake_.waitEnd();
  EXPECT_TRUE(end) << "the connection was closed";
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  // Read after the server has exited, so a link written back during its shutdown would be caught
  // too.
  EXPECT_FALSE(loadConfig(data_)->linked());
}

// The link command killed at each step of moving another clinic's records aside, then the server
// started on the folder: either nothing is linked and the old clinic's records are where they were,
// or the new link is saved and those records are whole in `previous`. No row is lost or doubled.
TEST_F(LinkCommand, KilledAtEachStepOfMovingTheRecordsAsideLosesNoRow) {
  struct Step {
    const char* crashAt;  // "" runs to the end
    bool linked;          // the state the restart must find
  };
  // Saving the new link is the turning point. A kill before it must bring back the old clinic,
  // even with the records already set aside; from "link-saved" on, the restart must end up with
  // the new one.
  const Step steps[] = {{"records-folded", false},
                        {"records-set-aside", false},
                        {"link-saved", true},
                        {"records-settled", true},
                        {"", true}};
  constexpr int kRows = 2000;
  // The record ids expected at the end, 1 to 2000 in order, wherever the rows are by then.
  std::vector<std::int64_t> every(kRows);
  std::iota(every.begin(), every.end(), 1);
  for (const auto& step : steps) {
    SCOPED_TRACE(*step.crashAt ? step.crashAt : "not killed");
    // A folder for each step, such as "data-link-saved", so nothing left by one kill can affect
    // the next round.
    const std::filesystem::path data = dir_ / (std::string("data-") + step.crashAt);
    std::filesystem::create_directories(data);
    Config old;
    old.ClinicID = "c-0";
    old.ClinicName = "Old Clinic";
    old.UnlinkedAt = "2026-01-01T00:00:00Z";
    old.DBClinicID = "c-0";  // the records' owner; the account links clinic c-1
    ASSERT_FALSE(saveConfig(data.string(), old));
    test::makeRecords(data / "records.db", kRows, kRows / 2);

    // The input below ends with a "y" for the question about replacing an existing link. In the
    // first round that question doesn't come and the line is left over.
    auto args = linkArgs();
    args[2] = data.string();
    auto linkEnv = env();
    if (*step.crashAt) linkEnv["VELNOR_TEST_CRASH_AT"] = step.crashAt;
    // After the first round the clinic is linked here already: the link is made again over it.
    Process link(VELNOR_SERVER_BIN, args, linkEnv, account_.email + "\n" + account_.password + "\ny\n");
    // The special exit code proves that the process died at the named point. A name the command
    // never reaches would end in 0 and fail here.
    EXPECT_EQ(link.wait(), *step.crashAt ? kCrashPointExit : 0) << link.out() << link.err();

    // This start has to finish or undo the interrupted move. It is stopped again before the
    // databases are read.
    Process run(VELNOR_SERVER_BIN, {"run", "--data", data.string(), "--port", "0"}, env());
    ASSERT_TRUE(run.waitForOut(step.linked ? "linked to Harbour Vets" : "not linked")) << run.out() << run.err();
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(), 0) << run.err();

    const Config now = *loadConfig(data.string());
    EXPECT_EQ(now.linked(), step.linked);
    EXPECT_EQ(now.DBClinicID, step.linked ? "c-1" : "c-0");
    std::vector<std::int64_t> found = test::recordsIn(data / "records.db");
    EXPECT_EQ(found.size(), step.linked ? 0u : kRows) << "records.db holds the linked clinic's records only";
    std::vector<std::string> aside;
    std::error_code ec;
    // With an error code passed in, a missing `previous` folder gives an empty loop instead of an
    // exception, which is the expected case when nothing is linked.
    for (const auto& e : std::filesystem::directory_iterator(data / "previous", ec)) {
      const std::string name = e.path().filename().string();
      aside.push_back(name);
      if (!name.ends_with(".db")) continue;  // nothing else belongs there: counted below
      const auto rows = test::recordsIn(e.path());
      found.insert(found.end(), rows.begin(), rows.end());
    }
    // Counts files of any kind, so a stray one beside the set-aside database fails too.
    EXPECT_EQ(aside.size(), step.linked ? 1u : 0u) << testing::PrintToString(aside);
    for (const auto& name : aside) EXPECT_TRUE(name.starts_with("records-c-0-") && name.ends_with(".db")) << name;
    std::sort(found.begin(), found.end());
    // The message is built only on failure, after the comparison, so unique() may reorder `found`.
    // It needs the sort above: with row 7 there twice and nothing lost, it reports 2001 rows, 2000
    // of them different.
    EXPECT_EQ(found, every) << "every row exactly once; found " << found.size() << " rows, "
                            << std::unique(found.begin(), found.end()) - found.begin() << " of them different";
  }
}

#ifdef _WIN32
// The tests' terminal driver is a POSIX pseudo-terminal; Windows would need a pseudo-console one.
TEST_F(LinkCommand, OnATerminalThePasswordIsHiddenAndTheRunningServerConnects) {
  // These four names match the tests in the other branch, so a Windows run lists them as skipped
  // rather than leaving them out.
  GTEST_SKIP() << "no pseudo-console driver for the Windows tests yet";
}
TEST_F(LinkCommand, OnATerminalARefusedPasswordIsAskedAgainHidden) {
  GTEST_SKIP() << "no pseudo-console driver for the Windows tests yet";
}
TEST_F(LinkCommand, CtrlCAtThePasswordPromptGivesTheEchoBack) {
  GTEST_SKIP() << "no pseudo-console driver for the Windows tests yet";
}
TEST_F(LinkCommand, UnlinkOnATerminalAsksAndKeepsTheRecords) {
  GTEST_SKIP() << "no pseudo-console driver for the Windows tests yet";
}
#else
TEST_F(LinkCommand, UnlinkOnATerminalAsksAndKeepsTheRecords) {
  std::unique_ptr<Process> server;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startLinkedServer(server, port));
  Process& run = *server;
  ASSERT_TRUE(std::filesystem::exists(data_ + "/records.db"));
  PtyProcess unlink(VELNOR_SERVER_BIN, {"unlink", "--data", data_, "--port", std::to_string(port)}, env());
  ASSERT_TRUE(unlink.waitFor("Unlink this computer from Harbour Vets? Its records stay in " + data_ + ". [y/N]: "))
      << unlink.screen();
  EXPECT_TRUE(unlink.echoes()) << "the answer is typed in the open";
  unlink.type("y\n");
  ASSERT_EQ(unlink.wait(), 0) << unlink.screen();
  // The first \r\n is the echo of the typed Enter, the second the command's own line break. On a
  // pipe only the second appears. The terminal turns each \n written into \r\n.
  EXPECT_NE(unlink.screen().find("[y/N]: y\r\n\r\nUnlinked from Harbour Vets. Its records stay in " + data_ +
                                 ".\r\nThe Velnor Server here has let the link go.\r\n"),
            std::string::npos)
      << unlink.screen();
  EXPECT_TRUE(run.waitForOut("config.json changed: not linked\n")) << run.out();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  const Config c = *loadConfig(data_);
  EXPECT_FALSE(c.linked());
  EXPECT_EQ(c.UnlinkedBy, "this_computer");
  // The owner of the records outlives the link, so a later link to a different clinic can tell
  // that they aren't its own.
  EXPECT_EQ(c.DBClinicID, "c-1");
  EXPECT_TRUE(std::filesystem::exists(data_ + "/records.db")) << "the records stay";

  // A linked computer's link names both ways out.
  ASSERT_FALSE(saveConfig(data_, Config{"", "lt", "wss://x/ws", "", "Harbour Vets", "", "", ""}));
  // No input is given, as the refusal comes before any question. The port passed here is the one
  // in the address the message shows.
  Process link(VELNOR_SERVER_BIN, {"link", "--data", data_, "--port", "8760"}, env(), "");
  EXPECT_EQ(link.wait(), 1);
  EXPECT_EQ(link.err(), "This computer is already linked to Harbour Vets. To link it to another clinic, choose \"Link "
                        "to another clinic\" on http://127.0.0.1:8760, or run velnor-server unlink and then "
                        "velnor-server link.\n");
}

TEST_F(LinkCommand, OnATerminalThePasswordIsHiddenAndTheRunningServerConnects) {
  Process run(VELNOR_SERVER_BIN, {"run", "--data", data_, "--port", "0"}, env());
  ASSERT_TRUE(run.waitForOut("not linked")) << run.out() << run.err();

  // linkArgs() names a port without a page, not the running server's, so the server can learn of
  // the link only from config.json.
  PtyProcess link(VELNOR_SERVER_BIN, linkArgs(), env());
  ASSERT_TRUE(link.waitFor("Email: ")) << link.screen();
  link.type(account_.email + "\n");
  ASSERT_TRUE(link.waitFor("Password: ")) << link.screen();
  // Marks the end of the prompt. An echoed password would show up from exactly this position,
  // which is why the two characters found there are compared below.
  const std::size_t atPassword = link.screen().size();
  link.type(account_.password + "\n");
  ASSERT_EQ(link.wait(), 0) << link.screen();
  const std::string screen = link.screen();
  EXPECT_NE(screen.find("Email: " + account_.email + "\r\n"), std::string::npos) << "the e-mail is echoed";
  EXPECT_EQ(screen.substr(atPassword, 2), "\r\n") << "only the line break follows the password prompt";
  EXPECT_NE(screen.find("Linked to Harbour Vets.", atPassword), std::string::npos) << screen;

  // The running server's watcher takes the new link and connects with its token.
  const Config cfg = *loadConfig(data_);
  ASSERT_TRUE(cfg.linked());
  ASSERT_TRUE(fake_.waitConnections(1));
  EXPECT_EQ(fake_.lastHandshake()->header("Authorization"), "Bearer " + cfg.LinkToken);
  ASSERT_TRUE(run.waitForOut("connected to Velnor (Harbour Vets)")) << run.out();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(), 0);

  // No secret is shown, logged or stored anywhere but config.json.
  std::vector<std::pair<std::string, std::string>> shown = {
      {"link screen", screen}, {"run output", run.out() + run.err()}};
  // Scanned after the server has stopped, so its log and database are in their final state.
  // config.json is left out because it is where the link token belongs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
    if (entry.is_regular_file() && entry.path().filename() != "config.json") {
      shown.emplace_back(entry.path().string(), test::readFile(entry.path()));
    }
  }
  for (const auto& secret : secrets()) {
    for (const auto& [where, text] : shown) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

// A refused password is asked again, hidden again each time; the third refusal ends it.
TEST_F(LinkCommand, OnATerminalARefusedPasswordIsAskedAgainHidden) {
  PtyProcess link(VELNOR_SERVER_BIN, linkArgs(), env());
  ASSERT_TRUE(link.waitFor("Email: ")) << link.screen();
  link.type(account_.email + "\n");
  ASSERT_TRUE(link.waitFor("Password: ")) << link.screen();
  // Moves forward after each refusal. Waiting from here matters, since the same text from the
  // round before is still on the screen and would match at once.
  std::size_t at = link.screen().size();
  const std::string again = "\r\nWrong email or password.\r\nPassword: ";
  for (const std::string typed : {"wrong one", "wrong two"}) {
    EXPECT_FALSE(link.echoes());
    link.type(typed + "\n");
    ASSERT_TRUE(link.waitFor(again, std::chrono::seconds(30), at)) << link.screen();
    // Compares everything since the last prompt, so a single echoed character or mask sign would
    // fail it.
    EXPECT_EQ(link.screen().substr(at), again) << "nothing typed is shown";
    at = link.screen().size();
  }
  link.type(account_.password + "\n");
  ASSERT_EQ(link.wait(), 0) << link.screen();
  // The terminal outlives the command, so this shows that the echo was switched back on before it
  // exited.
  EXPECT_TRUE(link.echoes());
  EXPECT_NE(link.screen().find("Linked to Harbour Vets."), std::string::npos) << link.screen();
  EXPECT_TRUE(loadConfig(data_)->linked());
}

TEST_F(LinkCommand, CtrlCAtThePasswordPromptGivesTheEchoBack) {
  PtyProcess link(VELNOR_SERVER_BIN, linkArgs(), env());
  ASSERT_TRUE(link.waitFor("Email: ")) << link.screen();
  link.type(account_.email + "\n");
  ASSERT_TRUE(link.waitFor("Password: ")) << link.screen();
  EXPECT_FALSE(link.echoes());
  link.type("\x03");  // Ctrl+C
  // The terminal turns the typed byte into SIGINT. The result follows the shell's convention for a
  // signal: 128 + 2 = 130.
  EXPECT_EQ(link.wait(), 128 + SIGINT);
  EXPECT_TRUE(link.echoes());
  EXPECT_FALSE(std::filesystem::exists(data_ + "/config.json"));
}
#endif

}  // namespace
}  // namespace velnor
