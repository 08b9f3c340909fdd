/*
 * Checks the install and uninstall commands, the start without arguments, their flags, and the
 * wait for the server's page. The commands reach the computer only through the functions in an
 * installSystem, so FakeSystem can hand them set answers and record what they asked for, and
 * nothing is really installed. Each case sets the answers, calls sys(), runs one command, and
 * compares exit code, printed text and records. The test of waitForPage instead uses a local test
 * server and a real folder lock.
 */
#include "cli/install.h"

#include <gtest/gtest.h>

#include <system_error>

#include <boost/json.hpp>

#include <optional>

#include "cli/flags.h"
#include "platform/folderlock.h"
#include "support/capture.h"
#include "support/fakeapp.h"
#include "support/tempdir.h"

namespace velnor::cli {
namespace {

// A system that records what the commands asked of it and answers as each case says.
struct FakeSystem {
  // The answers come first. Left alone they describe an elevated process on which each step
  // succeeds and no version is installed.
  bool elevated = true;
  Result<int> elevatedResult = 0;
  Error installError;
  Error uninstallError;
  std::string version;

  // What the commands did. Empty lists and zero counts are how the tests show that a step was not
  // taken.
  std::vector<std::string> elevatedArgs;
  int installs = 0, uninstalls = 0, enterPauses = 0;
  bool noStart = false;
  std::vector<int> pauses;
  std::vector<int> pageWaits;
  std::vector<std::string> opened;
  test::CaptureWriter out, err;

  // The functions hold this, and out and err are passed by address, so the FakeSystem must stay in
  // place for as long as the returned value is used. Answers are read at the call, not copied
  // here.
  installSystem sys() {
    installSystem s;
    s.elevated = [this] { return elevated; };
    s.runElevated = [this](const std::vector<std::string>& a) {
      elevatedArgs = a;
      return elevatedResult;
    };
    s.install = [this](bool ns, Writer&) {
      ++installs;
      noStart = ns;
      return installError;
    };
    s.uninstall = [this] {
      ++uninstalls;
      return uninstallError;
    };
    s.installedVersion = [this] { return version; };
    // The page is there at once; only the time allowed for it is recorded.
    s.waitForPage = [this](std::chrono::seconds d) {
      pageWaits.push_back(int(d.count()));
      return true;
    };
    s.openBrowser = [this](const std::string& a) { opened.push_back(a); };
    s.pause = [this](std::chrono::seconds d) { pauses.push_back(int(d.count())); };
    s.pauseForEnter = [this] { ++enterPauses; };
    s.dataDir = "C:\\ProgramData\\Velnor Server";
    s.out = &out;
    s.err = &err;
    return s;
  }
};

Error declinedError() {
  // Carries a system error code as its typed cause besides the text. The commands answer it with a
  // sentence of their own, where other errors are printed with their own text.
  return Error::of(std::error_code(1223, std::system_category()), "The operation was canceled by the user.");
}

TEST(InstallCommand, NotElevatedRunsTheElevatedCopyAndPassesItsExitCode) {
  struct Case {
    Result<int> result;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {0, 0, ""},
      {3, 3, ""},
      {declinedError(), 1, "That needs an administrator's permission. Nothing was changed.\n"},
      {Error("the installer didn't start"), 1, "the installer didn't start\n"},
  };
  for (const char* command : {"install", "uninstall"}) {
    for (const auto& c : cases) {
      FakeSystem f;
      f.elevated = false;
      f.elevatedResult = c.result;
      auto s = f.sys();
      // The elevated copy gets the command, then --from-setup, then the caller's arguments in
      // their order. Uninstall hands on --no-start as well.
      const std::vector<std::string> args = {"--no-start"};
      const int code = std::string(command) == "install" ? cmdInstall(s, args) : cmdUninstall(s, args);
      // When the copy ran, its exit code is passed on unchanged, 3 for 3. When it couldn't be run,
      // the code is 1 and the reason goes to err.
      EXPECT_EQ(code, c.code) << command;
      EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{command, "--from-setup", "--no-start"}));
      EXPECT_EQ(f.err.text(), c.err);
      EXPECT_EQ(f.out.text(), "");
      // Without elevation this process must leave the work to the copy; doing it here too would
      // run it twice.
      EXPECT_EQ(f.installs + f.uninstalls, 0);
    }
  }
}

TEST(InstallCommand, MessagesPausesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    Error failure;
    int code;
    std::string out, err;
    int enterPauses;
  };
  // The line with the link appears only when a person ran the command and the service was started.
  // Started by the setup program, a failure waits for Enter and a success doesn't. The version
  // printed is the program's own, since the fake reports none as installed.
  const Case cases[] = {
      {{}, Error(), 0,
       "Velnor Clinic Server 1.0.4 is installed and running.\nLink it: open http://127.0.0.1:8760 on this computer.\n",
       "", 0},
      {{"--from-setup"}, Error(), 0, "Velnor Clinic Server 1.0.4 is installed and running.\n", "", 0},
      {{"-no-start"}, Error(), 0, "Velnor Clinic Server 1.0.4 is installed. Its service isn't started.\n", "", 0},
      {{}, Error("creating the service: access denied"), 1, "", "Couldn't install: creating the service: access denied\n",
       0},
      {{"--from-setup"}, Error("starting the service: x"), 1, "", "Couldn't install: starting the service: x\n", 1},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    f.installError = c.failure;
    auto s = f.sys();
    EXPECT_EQ(cmdInstall(s, c.args), c.code);
    EXPECT_EQ(f.installs, 1);
    // Only one row passes this flag, as its first argument, so the expected value can be read from
    // the arguments.
    EXPECT_EQ(f.noStart, !c.args.empty() && c.args[0] == "-no-start");
    EXPECT_EQ(f.out.text(), c.out);
    EXPECT_EQ(f.err.text(), c.err);
    EXPECT_EQ(f.enterPauses, c.enterPauses);
    EXPECT_TRUE(f.elevatedArgs.empty());
  }
}

TEST(UninstallCommand, MessagesPausesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    Error failure;
    int code;
    std::string out, err;
    int enterPauses;
    std::vector<int> pauses;
  };
  // The folder named here is the dataDir that sys() sets, so the two texts have to change
  // together.
  const std::string removed =
      "Velnor Clinic Server is removed. The clinic's records and backups are still in C:\\ProgramData\\Velnor Server.\n";
  // Uninstall accepts --no-start and behaves the same with it. Under the setup program a success
  // pauses for 5 seconds and a failure waits for Enter instead; run by hand, neither happens.
  const Case cases[] = {
      {{}, Error(), 0, removed, "", 0, {}},
      {{"--no-start"}, Error(), 0, removed, "", 0, {}},
      {{"--from-setup"}, Error(), 0, removed, "", 0, {5}},
      {{}, Error("removing the service: x"), 1, "", "Couldn't remove it: removing the service: x\n", 0, {}},
      {{"--from-setup"}, Error("the service manager: x"), 1, "", "Couldn't remove it: the service manager: x\n", 1, {}},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    f.uninstallError = c.failure;
    auto s = f.sys();
    EXPECT_EQ(cmdUninstall(s, c.args), c.code);
    EXPECT_EQ(f.uninstalls, 1);
    EXPECT_EQ(f.out.text(), c.out);
    EXPECT_EQ(f.err.text(), c.err);
    EXPECT_EQ(f.enterPauses, c.enterPauses);
    EXPECT_EQ(f.pauses, c.pauses);
  }
}

TEST(InstallCommand, OptionErrorsEndWithTwoAndTouchNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-h"}, {"--no-start=maybe"}, {"extra"}}) {
    for (const char* command : {"install", "uninstall"}) {
      FakeSystem f;
      // Not elevated on purpose: if the options were read after the elevation, the bad ones would
      // show up in elevatedArgs.
      f.elevated = false;
      auto s = f.sys();
      // The usage goes to the process's own stderr, not to the err writer of the system, so it has
      // to be captured. The capture must be ended before the next round begins another.
      testing::internal::CaptureStderr();
      const int code = std::string(command) == "install" ? cmdInstall(s, args) : cmdUninstall(s, args);
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, 2) << args[0];
      EXPECT_TRUE(f.elevatedArgs.empty());
      EXPECT_EQ(f.installs + f.uninstalls, 0);
      // A leftover word is refused with the same code 2, but the usage is expected only for a bad
      // flag, a bad value or a request for help.
      if (args[0] != "extra") {
        EXPECT_NE(printed.find(std::string("Usage of ") + command +
                               ":\n  -from-setup\n    \tstarted by the setup program\n"
                               "  -no-start\n    \tinstall, but don't start the service\n"),
                  std::string::npos)
            << printed;
      }
    }
  }
}

TEST(InstallFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool fromSetup, noStart;
  };
  // A flag can be given a value after =, so =false leaves it off although it is named. A closing
  // -- with nothing behind it is allowed.
  const Case cases[] = {
      {{}, false, false},
      {{"-from-setup"}, true, false},
      {{"--from-setup", "--no-start"}, true, true},
      {{"-no-start=true", "--from-setup=false"}, false, true},
      {{"--no-start", "--"}, false, true},
  };
  for (const auto& c : cases) {
    auto f = parseInstallFlags("install", c.args);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fromSetup, c.fromSetup);
    EXPECT_EQ(f->noStart, c.noStart);
  }
  // Keeps what the parser prints out of the test's output; the message checked below comes from
  // the returned error.
  testing::internal::CaptureStderr();
  auto bad = parseInstallFlags("install", {"--no-start=maybe"});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid boolean value \"maybe\" for -no-start: parse error");
}

// Only the page of the data folder it waits for is a success, however that folder is spelled;
// otherwise it tells what held the port and whether the folder's server runs (its lock).
TEST(WaitForPage, OnlyThePageOfItsOwnDataFolderCounts) {
  test::TempDir dir, elsewhere;
  // What answers on the port: nobody, a server's status, an ordinary web page, or a program that
  // takes the request and stays silent.
  enum class On { nothing, status, webServer, silent };
  struct Case {
    const char* name;
    On on;
    std::string dataDir;  // the status's data_dir
    bool locked;          // a server holds the folder's lock
    bool ours;
    std::string otherDir;
    bool otherProgram;
  };
  // The first row adds "/." to the folder, so comparing the texts alone would fail it. A status
  // with another folder fills otherDir, while one without a folder counts as some other program.
  // The lock changes neither result, only whether the folder's server is reported as running.
  const Case cases[] = {
      {"its own folder, spelled otherwise", On::status, dir.str() + "/.", false, true, "", false},
      {"another folder", On::status, elsewhere.str(), false, false, elsewhere.str(), false},
      {"another folder, its own server shut out", On::status, elsewhere.str(), true, false, elsewhere.str(), false},
      {"a status that names no folder", On::status, "", false, false, "", true},
      {"another web server", On::webServer, "", false, false, "", true},
      {"another web server, its own server shut out", On::webServer, "", true, false, "", true},
      {"a program that says nothing", On::silent, "", true, false, "", true},
      {"nothing", On::nothing, "", false, false, "", false},
      {"nothing, its own server elsewhere", On::nothing, "", true, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::FakeApp> page;
    int port = 0;
    if (c.on == On::nothing) {
      // Made only for its port number. It ends with this block, so nothing of this test answers
      // there during the wait.
      test::FakeApp gone;
      port = gone.port();
    } else {
      page.emplace();
      page->onHttp([&c](const test::Asked&) {
        test::HttpReply r;
        if (c.on == On::status) {
          boost::json::object o{{"version", "1.0.4"}};
          // Leaves the key out altogether when there is no folder, instead of sending an empty
          // one.
          if (!c.dataDir.empty()) o["data_dir"] = c.dataDir;
          r.body = boost::json::serialize(o);
        } else if (c.on == On::webServer) {
          r.headers = {{"Content-Type", "text/html"}};
          r.body = "<html>router login</html>";
        } else {
          r.stall = test::HttpReply::Stall::beforeAnswer;
        }
        return r;
      });
      port = page->port();
    }
    // Held until the end of this round, past the wait below. It must be let go before the next
    // row, which may take the same folder again.
    std::unique_ptr<platform::FolderLock> lock;
    if (c.locked) {
      auto taken = platform::FolderLock::take(dir.str(), "1.0.4");
      ASSERT_TRUE(taken) << taken.error().text();
      lock = std::move(taken).value();
    }
    const auto seen = waitForPage(dir.str(), port, std::chrono::seconds(1), std::chrono::milliseconds(10));
    EXPECT_EQ(seen.ours, c.ours);
    EXPECT_EQ(seen.otherDir, c.otherDir);
    EXPECT_EQ(seen.otherProgram, c.otherProgram);
    // A page that is the folder's own reports false here whatever the lock says; in the other rows
    // it follows the lock.
    EXPECT_EQ(seen.serverRuns, !c.ours && c.locked);
  }
}

TEST(NoArgs, SameVersionInstalledOpensThePageWithoutElevating) {
  FakeSystem f;
  f.version = "1.0.4";
  auto s = f.sys();
  EXPECT_EQ(noArgs(s), 0);
  EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nOpening http://127.0.0.1:8760 ...\n");
  EXPECT_TRUE(f.elevatedArgs.empty());
  // The browser is opened after a wait of up to 20 seconds for the page, and then a pause of 2
  // seconds follows.
  EXPECT_EQ(f.pageWaits, std::vector<int>{20});
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:8760"});
  EXPECT_EQ(f.pauses, std::vector<int>{2});
}

TEST(NoArgs, OtherVersionRunsTheElevatedInstall) {
  struct Case {
    std::string installed;
    Result<int> result;
    int code;
    std::string said;  // after "Installing...\n"
  };
  // No version and an older one lead to the same install. An exit code of 1 from the copy is told
  // apart from a copy that couldn't be run: the first has no reason to show, the second prints it.
  const Case cases[] = {
      {"", 0, 0, "Opening http://127.0.0.1:8760 ...\n"},
      {"1.0.3", 0, 0, "Opening http://127.0.0.1:8760 ...\n"},
      {"", declinedError(), 1, "Installing needs an administrator's permission. Nothing was changed.\n"},
      {"", Error("no shell"), 1, "Couldn't install: no shell\n"},
      {"", 1, 1, "The install didn't finish.\n"},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    f.version = c.installed;
    f.elevatedResult = c.result;
    auto s = f.sys();
    // The fake is elevated here, yet the install still goes through runElevated. The version it
    // reports stays the old one afterwards, and the page is opened all the same.
    EXPECT_EQ(noArgs(s), c.code);
    EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nInstalling...\n" + c.said);
    EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{"install", "--from-setup"}));
    // Only a failure waits for Enter, and then no browser is opened.
    EXPECT_EQ(f.enterPauses, c.code == 0 ? 0 : 1);
    EXPECT_EQ(f.opened.size(), c.code == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velnor::cli
