/*
 * Runs the install, uninstall and no-argument commands against a scripted system, and checks their
 * exit codes, exact sentences and the calls they made. A test sets the answers on a FakeSystem,
 * takes an installSystem of callbacks from it, runs one command and then reads the record the
 * callbacks left. Nothing is installed and no service is started that way. The wait for the
 * server's page is tested apart, with real local sockets and a real folder lock, as are option
 * parsing and version comparison.
 */
#include "cli/install.h"

#include <gtest/gtest.h>

#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  // The default answers describe an elevated process in which every step succeeds, so a test sets
  // just what differs. An empty version stands for nothing installed.
  bool elevated = true;
  // A value is the exit code of the elevated copy, whatever the number. An error means that the
  // copy didn't get as far as an exit code, as when permission was declined.
  Result<int> elevatedResult = 0;
  Error installError;
  Result<bool> uninstalled = true;
  std::string version;
  platform::serviceRun state = platform::serviceRun::running;
  // A default Error means no failure and tests as false, here and in installError.
  Error startError;
  // In order: the page is this server's own, the folder of another server that answered, another
  // program answered, and this folder's server runs.
  platform::pageAnswer page{true, "", false, false};
  // What the elevated install leaves installed and how it leaves the service.
  std::string versionAfterInstall = "1.0.4";
  platform::serviceRun stateAfterInstall = platform::serviceRun::running;
  // A folder of its own for each FakeSystem, so its path is known only at run time and expected
  // texts hold a placeholder for it.
  test::TempDir data;

  // Stays empty as long as no elevated copy was asked for, which tests use as proof that no
  // permission prompt would have appeared.
  std::vector<std::string> elevatedArgs;
  int installs = 0, uninstalls = 0, enterPauses = 0, starts = 0;
  bool noStart = false;
  // Pauses and page waits are recorded in seconds and return at once, so the limits can be checked
  // without spending the time.
  std::vector<int> pauses;
  std::vector<int> pageWaits;
  std::vector<std::string> opened;
  test::CaptureWriter out, err;

  // The callbacks hold `this`, and out and err point into this object, so the FakeSystem must
  // outlive the installSystem and must not be moved. Answers changed after this call still count,
  // because the callbacks read the fields when they run. The folder and log paths are set once
  // here, and a test that wants others changes them on the returned object.
  installSystem sys() {
    installSystem s;
    s.elevated = [this] { return elevated; };
    s.runElevated = [this](const std::vector<std::string>& a) {
      elevatedArgs = a;
      // True for any exit code, including 1: the version and service state then change as they do
      // after an install that failed late. An error leaves both as they were.
      if (elevatedResult) {
        version = versionAfterInstall;
        state = stateAfterInstall;
      }
      return elevatedResult;
    };
    s.install = [this](bool ns, Writer&) {
      ++installs;
      noStart = ns;
      return installError;
    };
    s.uninstall = [this] {
      ++uninstalls;
      return uninstalled;
    };
    s.installedVersion = [this] { return version; };
    s.serviceState = [this] { return state; };
    s.startService = [this] {
      ++starts;
      // A successful start changes the state too, so a command that asks again afterwards sees the
      // service running.
      if (!startError) state = platform::serviceRun::running;
      return startError;
    };
    s.waitForPage = [this](std::chrono::seconds d) {
      pageWaits.push_back(int(d.count()));
      return page;
    };
    s.openBrowser = [this](const std::string& a) { opened.push_back(a); };
    s.pause = [this](std::chrono::seconds d) { pauses.push_back(int(d.count())); };
    s.pauseForEnter = [this] { ++enterPauses; };
    s.dataDir = data.str();
    s.logFile = data.str() + "/velnor-server.log";
    s.out = &out;
    s.err = &err;
    return s;
  }
};

// `text` with each "DATA" put as `dir`.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text. A replacement that itself contains the
  // placeholder, such as a folder path with DATA in it, is therefore not replaced again, and the
  // loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// What a declined permission prompt gives: 1223 is Windows' ERROR_CANCELLED. The commands answer
// it with a sentence of their own, whereas another error from the elevated start is printed with
// its own text.
Error declinedError() {
  return Error::of(std::error_code(1223, std::system_category()), "The operation was canceled by the user.");
}

TEST(InstallCommand, NotElevatedRunsTheElevatedCopyAndPassesItsExitCode) {
  struct Case {
    Result<int> result;
    int code;
    std::string err;
  };
  // The copy's exit code passes through unchanged and adds no text, so 3 stays 3 with nothing
  // printed. With an error there is no exit code to pass on, and the command ends with 1 and a
  // sentence on the error output.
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
      const std::vector<std::string> args = {"--no-start"};
      const int code = std::string(command) == "install" ? cmdInstall(s, args) : cmdUninstall(s, args);
      EXPECT_EQ(code, c.code) << command;
      // The command's name comes first, then --from-setup, then the caller's own options. Losing
      // the last part would start a service that --no-start was meant to keep stopped.
      EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{command, "--from-setup", "--no-start"}));
      EXPECT_EQ(f.err.text(), c.err);
      EXPECT_EQ(f.out.text(), "");
      // The process without rights must leave the work to the copy; doing it here too would run it
      // twice.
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
  // The hint to link belongs to an install typed at a console and is left out with --from-setup.
  // Waiting for Enter is the reverse: it happens with --from-setup, and then just for a failure.
  // Success goes to the output, failure to the error output, and they aren't mixed.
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
    // The option must reach the install callback as well as change the sentence; args[0] is read
    // only after the list is known to have an entry.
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
    Result<bool> result;
    int code;
    std::string out, err;
    int enterPauses;
    std::vector<int> pauses;
  };
  const std::string removed = "Velnor Clinic Server is removed. The clinic's records and backups are still in DATA.\n";
  // The result has three outcomes: true for removed, false for nothing there to remove, and an
  // error. The first two both end with 0, so removing twice is no failure. With --from-setup a
  // success pauses 5 seconds and a failure waits for Enter; without it there is neither.
  // --no-start is accepted and changes nothing.
  const Case cases[] = {
      {{}, true, 0, removed, "", 0, {}},
      {{"--no-start"}, true, 0, removed, "", 0, {}},
      {{"--from-setup"}, true, 0, removed, "", 0, {5}},
      {{}, false, 0,
       "Velnor Clinic Server isn't installed on this computer: there was nothing to remove. The clinic's records and "
       "backups are in DATA.\n",
       "", 0, {}},
      {{}, Error("removing the service: x"), 1, "", "Couldn't remove it: removing the service: x\n", 0, {}},
      {{"--from-setup"}, Error("the service manager: x"), 1, "", "Couldn't remove it: the service manager: x\n", 1, {}},
  };
  for (const auto& c : cases) {
    FakeSystem f;
    f.uninstalled = c.result;
    auto s = f.sys();
    EXPECT_EQ(cmdUninstall(s, c.args), c.code);
    EXPECT_EQ(f.uninstalls, 1);
    // The folder is put in here because each row's FakeSystem makes a new one.
    EXPECT_EQ(f.out.text(), replaceAll(c.out, "DATA", f.data.str()));
    EXPECT_EQ(f.err.text(), c.err);
    EXPECT_EQ(f.enterPauses, c.enterPauses);
    EXPECT_EQ(f.pauses, c.pauses);
  }
}

// The uninstall names the data folder only when it is there, and says when the computer stays
// linked to its clinic and how to end that.
TEST(UninstallCommand, TheDataFolderAndTheLinkThatStay) {
  struct Case {
    const char* name;
    bool installed;
    bool folder;
    std::string config;  // config.json in it; empty: none
    std::string out;
  };
  // The object is left open on purpose: a row closes it with a brace, or adds the clinic's name
  // first and closes it then.
  const std::string link = R"({"link_token": "lt", "connect": "wss://relay.example/ws")";
  // Whether the computer still counts as linked depends on the token and address in config.json,
  // not on the clinic's name: the last row has a name but no token, and nothing is said of a link.
  // The reminder appears whether or not there was something to remove.
  const Case cases[] = {
      {"nothing anywhere", false, false, "",
       "Velnor Clinic Server isn't installed on this computer: there was nothing to remove.\n"},
      {"removed, no data folder", true, false, "", "Velnor Clinic Server is removed.\n"},
      {"removed, linked", true, true, link + R"(, "clinic_name": "Harbour Vets"})",
       "Velnor Clinic Server is removed. The clinic's records and backups are still in DATA.\nThis computer is still "
       "linked to Harbour Vets: installing it again takes the link up; to end the link, run velnor-server unlink.\n"},
      {"not installed, linked to a clinic without a name", false, true, link + "}",
       "Velnor Clinic Server isn't installed on this computer: there was nothing to remove. The clinic's records and "
       "backups are in DATA.\nThis computer is still linked to its clinic: installing it again takes the link up; to "
       "end the link, run velnor-server unlink.\n"},
      {"removed, the link ended", true, true, R"({"clinic_name": "Harbour Vets"})",
       "Velnor Clinic Server is removed. The clinic's records and backups are still in DATA.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem f;
    f.uninstalled = c.installed;
    auto s = f.sys();
    // A folder inside the temporary one, because the temporary one itself exists from the start
    // and couldn't show the case of a missing data folder.
    const std::string folder = (f.data / "Velnor Server").string();
    s.dataDir = folder;
    if (c.folder) std::filesystem::create_directory(folder);
    if (!c.config.empty()) test::writeFile(std::filesystem::path(folder) / "config.json", c.config);
    EXPECT_EQ(cmdUninstall(s, {}), 0);
    EXPECT_EQ(f.out.text(), replaceAll(c.out, "DATA", folder));
  }
}

TEST(InstallCommand, OptionErrorsEndWithTwoAndTouchNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-h"}, {"--no-start=maybe"}, {"extra"}}) {
    for (const char* command : {"install", "uninstall"}) {
      FakeSystem f;
      // Without rights, a command that got past its options would ask for the elevated copy and
      // leave its arguments behind, so this also proves that options are checked before permission
      // is asked for.
      f.elevated = false;
      auto s = f.sys();
      // The usage text goes to the process's own error stream and not to the writer in the
      // FakeSystem, so it has to be caught there.
      testing::internal::CaptureStderr();
      const int code = std::string(command) == "install" ? cmdInstall(s, args) : cmdUninstall(s, args);
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, 2) << args[0];
      EXPECT_TRUE(f.elevatedArgs.empty());
      EXPECT_EQ(f.installs + f.uninstalls, 0);
      // The leftover word isn't an option error in this sense, and no usage text is required for
      // it.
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
  // The flags are booleans, so a value can only be attached: =false switches one off explicitly. A
  // lone -- ends the options and leaves no word over.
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
  // Caught and dropped, to keep printed usage out of the test's output; the error value is what
  // counts here.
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
  // A status counts as the server's own by the folder it names, compared as a folder and not as
  // text: the same path with /. added still matches. One that names no folder can't be told from a
  // foreign program and is reported as such. In the last two rows nobody answers, so neither
  // another folder nor another program is named.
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
    // Nothing answers on a port held by a socket that is bound but doesn't listen: a port freed
    // instead could be taken by another test meanwhile.
    boost::asio::io_context io;
    // Declared outside the branch so that the port stays taken until the wait is over.
    boost::asio::ip::tcp::socket held(io);
    if (c.on == On::nothing) {
      held.open(boost::asio::ip::tcp::v4());
      // Port 0 lets the system choose a free port, which is read back below.
      held.bind({boost::asio::ip::address_v4::loopback(), 0});
      port = held.local_endpoint().port();
    } else {
      page.emplace();
      page->onHttp([&c](const test::Asked&) {
        test::HttpReply r;
        if (c.on == On::status) {
          boost::json::object o{{"version", "1.0.4"}};
          // Leaving the key out, rather than sending it empty, makes the status that names no
          // folder.
          if (!c.dataDir.empty()) o["data_dir"] = c.dataDir;
          r.body = boost::json::serialize(o);
        } else if (c.on == On::webServer) {
          r.headers = {{"Content-Type", "text/html"}};
          r.body = "<html>router login</html>";
        } else {
          // The connection is accepted but no answer comes, so the wait must have a limit for a
          // single request and can't hang on it.
          r.stall = test::HttpReply::Stall::beforeAnswer;
        }
        return r;
      });
      port = page->port();
    }
    // Lives to the end of the row and is then released, so that the next locked row can take the
    // same folder's lock again.
    std::unique_ptr<platform::FolderLock> lock;
    if (c.locked) {
      auto taken = platform::FolderLock::take(dir.str(), "1.0.4");
      ASSERT_TRUE(taken) << taken.error().text();
      lock = std::move(taken).value();
    }
    // Its own server shut out of the port by another: the page won't come, and the wait says so at
    // once (an hour's limit would otherwise outlast the test's).
    const bool shutOut = c.locked && !c.ours && (!c.otherDir.empty() || c.otherProgram);
    const auto seen = waitForPage(dir.str(), port, shutOut ? std::chrono::hours(1) : std::chrono::seconds(1),
                                  std::chrono::milliseconds(10));
    EXPECT_EQ(seen.ours, c.ours);
    EXPECT_EQ(seen.otherDir, c.otherDir);
    EXPECT_EQ(seen.otherProgram, c.otherProgram);
    EXPECT_EQ(seen.serverRuns, !c.ours && c.locked);
  }
}

// Where the folder's lock can't be read, the caller's own answer to whether the server runs
// (the service manager's) ends the wait just the same.
TEST(WaitForPage, AServerKnownToRunByOtherMeansEndsTheWaitToo) {
  // No lock is taken here, so the true in serverRuns can come only from the callback given last.
  // The limit of an hour makes a wait that ignores the callback plain to see.
  test::TempDir dir;
  test::FakeApp page;
  page.onHttp([](const test::Asked&) {
    test::HttpReply r;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<html>router login</html>";
    return r;
  });
  const auto seen = waitForPage(dir.str(), page.port(), std::chrono::hours(1), std::chrono::milliseconds(10),
                                [] { return true; });
  EXPECT_FALSE(seen.ours);
  EXPECT_TRUE(seen.otherProgram);
  EXPECT_TRUE(seen.serverRuns);
}

TEST(NoArgs, SameVersionInstalledOpensThePageWithoutElevating) {
  FakeSystem f;
  f.version = "1.0.4";
  auto s = f.sys();
  // Service running and version equal: neither a start nor an install is called for, and the
  // command goes straight to the page. It allows 20 seconds for the page, opens the browser once
  // and pauses 2 seconds instead of waiting for Enter.
  EXPECT_EQ(noArgs(s), 0);
  EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nOpening http://127.0.0.1:8760 ...\n");
  EXPECT_EQ(f.starts, 0);
  EXPECT_TRUE(f.elevatedArgs.empty());
  EXPECT_EQ(f.pageWaits, std::vector<int>{20});
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:8760"});
  EXPECT_EQ(f.pauses, std::vector<int>{2});
}

TEST(NoArgs, OtherVersionRunsTheElevatedInstall) {
  struct Case {
    std::string installed;
    Result<int> result;
    std::string versionAfter;  // what the elevated install leaves installed
    int code;
    std::string said;  // after "Installing...\n"
  };
  const std::string opening = "Opening http://127.0.0.1:8760 ...\n";
  // The outcome is judged by the version found afterwards and not by the exit code alone. Exit
  // code 1 with 1.0.3 still installed is a failure, while the same code with 1.0.4 installed goes
  // on to the page. A declined prompt and a copy that couldn't start have sentences of their own.
  const Case cases[] = {
      {"", 0, "1.0.4", 0, opening},
      {"1.0.3", 0, "1.0.4", 0, opening},
      {"0.9.99", 0, "1.0.4", 0, opening},
      {"", declinedError(), "", 1, "Installing needs an administrator's permission. Nothing was changed.\n"},
      {"", Error("no shell"), "", 1, "Couldn't install: no shell\n"},
      {"", 1, "", 1, "The install didn't finish.\n"},
      {"1.0.3", 1, "1.0.3", 1, "The install didn't finish.\n"},
      // It failed late, but this version is installed and runs: what is true is said below.
      {"1.0.3", 1, "1.0.4", 0, opening},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " then " + c.versionAfter);
    FakeSystem f;
    f.version = c.installed;
    f.elevatedResult = c.result;
    f.versionAfterInstall = c.versionAfter;
    auto s = f.sys();
    EXPECT_EQ(noArgs(s), c.code);
    EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nInstalling...\n" + c.said);
    // The elevated copy is used although this FakeSystem is already elevated: the no-argument run
    // doesn't install within its own process.
    EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{"install", "--from-setup"}));
    EXPECT_EQ(f.enterPauses, c.code == 0 ? 0 : 1);
    EXPECT_EQ(f.opened.size(), c.code == 0 ? 1u : 0u);
  }
}

TEST(NewerVersion, NumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.5", "1.0.4", true},   {"1.0.10", "1.0.4", true}, {"1.1", "1.0.4", true},   {"2", "1.0.4", true},
      {"1.0.4.1", "1.0.4", true}, {"1.0.4", "1.0.4", false}, {"1.0.3", "1.0.4", false}, {"0.9.99", "1.0.4", false},
      {"", "1.0.4", false},       {"1.0.x", "1.0.4", false}, {"1..5", "1.0.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " " << c.b;
}

// An older program never replaces a newer one unasked, by double-click or install; --downgrade
// asks for it.
TEST(Downgrade, IsRefusedSayingBothVersions) {
  // The same sentence goes to the output for the no-argument run and to the error output for the
  // install command.
  const std::string refusal = "Velnor Clinic Server 1.0.10 is installed on this computer, newer than this program "
                              "(1.0.4): nothing was changed. To install 1.0.4 over it all the same, run velnor-server "
                              "install --downgrade.\n";
  {
    FakeSystem f;
    f.version = "1.0.10";
    auto s = f.sys();
    EXPECT_EQ(noArgs(s), 1);
    EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\n" + refusal);
    EXPECT_TRUE(f.elevatedArgs.empty());
    EXPECT_EQ(f.enterPauses, 1);
    EXPECT_TRUE(f.opened.empty());
  }
  // The refusal must come before the question of rights, so it is the same for both.
  for (const bool elevated : {true, false}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--from-setup"}}) {
      FakeSystem f;
      f.version = "1.0.10";
      f.elevated = elevated;
      auto s = f.sys();
      EXPECT_EQ(cmdInstall(s, args), 1);
      EXPECT_EQ(f.err.text(), refusal);
      EXPECT_EQ(f.out.text(), "");
      EXPECT_EQ(f.installs, 0);
      EXPECT_TRUE(f.elevatedArgs.empty()) << "no permission is asked for a refusal";
      EXPECT_EQ(f.enterPauses, args.empty() ? 0 : 1);
    }
  }
  // The option has to be handed on, or the elevated copy would meet the newer version and refuse
  // in its turn.
  FakeSystem f;
  f.version = "1.0.10";
  f.elevated = false;
  auto s = f.sys();
  EXPECT_EQ(cmdInstall(s, {"--downgrade"}), 0);
  EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{"install", "--from-setup", "--downgrade"}));
  // With rights already there, the install runs in this process instead.
  FakeSystem g;
  g.version = "1.0.10";
  auto t = g.sys();
  EXPECT_EQ(cmdInstall(t, {"-downgrade"}), 0);
  EXPECT_EQ(g.installs, 1);
}

// Installed but stopped: the double-click starts the service, and where it may not, the
// administrator's install does.
TEST(NoArgs, AStoppedServiceIsStarted) {
  {
    FakeSystem f;
    f.version = "1.0.4";
    f.state = platform::serviceRun::stopped;
    auto s = f.sys();
    EXPECT_EQ(noArgs(s), 0);
    EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nIts service isn't running: starting it...\n"
                            "Opening http://127.0.0.1:8760 ...\n");
    EXPECT_EQ(f.starts, 1);
    EXPECT_TRUE(f.elevatedArgs.empty());
    EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:8760"});
  }
  // The version is already right here, so the refused start alone leads to the elevated install,
  // which the FakeSystem lets leave the service running.
  FakeSystem f;
  f.version = "1.0.4";
  f.state = platform::serviceRun::stopped;
  f.startError = Error("starting the service: Access is denied.");
  auto s = f.sys();
  EXPECT_EQ(noArgs(s), 0);
  EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nIts service isn't running: starting it...\nInstalling...\n"
                          "Opening http://127.0.0.1:8760 ...\n");
  EXPECT_EQ(f.elevatedArgs, (std::vector<std::string>{"install", "--from-setup"}));
}

// The browser opens only on this server's own page; otherwise what is true is said, and the
// window stays until Enter.
TEST(NoArgs, APageThatIsntOursIsNeverOpened) {
  struct Case {
    const char* name;
    platform::pageAnswer page;
    platform::serviceRun state;
    std::string said;  // after "Opening http://127.0.0.1:8760 ...\n"
  };
  // Another program and another folder's server both get the promise of a new try every 30 s,
  // since the service itself runs. An empty answer is explained by the service state: running
  // means not answering yet, stopped sends the reader to the event log.
  const Case cases[] = {
      {"another program on the port", {false, "", true, true}, platform::serviceRun::running,
       "Velnor Clinic Server 1.0.4 is installed and running, but its page couldn't start: another program, not a "
       "Velnor Server, is using port 8760. It tries again every 30 s; see LOG.\n"},
      {"another folder's server", {false, "D:\\Other", false, true}, platform::serviceRun::running,
       "Velnor Clinic Server 1.0.4 is installed and running, but its page couldn't start: another Velnor Server (data "
       "folder D:\\Other) answers at http://127.0.0.1:8760. It tries again every 30 s; see LOG.\n"},
      {"nothing yet", {}, platform::serviceRun::running,
       "Velnor Clinic Server 1.0.4 is installed and running, but its page isn't answering yet; see LOG.\n"},
      {"stopped again", {}, platform::serviceRun::stopped,
       "Velnor Clinic Server 1.0.4 is installed, but its service isn't running: see the Application event log "
       "(source \"Velnor Server\") and LOG.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem f;
    f.version = "1.0.4";
    f.page = c.page;
    auto s = f.sys();
    // The state changes during the wait. Set before the run, a stopped service would first be
    // started and the text would differ; changed here, it shows that the state is read again after
    // the wait.
    s.waitForPage = [&](std::chrono::seconds) {
      f.state = c.state;
      return c.page;
    };
    EXPECT_EQ(noArgs(s), 1);
    EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4\n\nOpening http://127.0.0.1:8760 ...\n" +
                                replaceAll(c.said, "LOG", s.logFile));
    EXPECT_TRUE(f.opened.empty());
    EXPECT_EQ(f.enterPauses, 1);
  }
}

// Installed and running with the page's port held by something else: the install is done, and
// it says what keeps the page away.
TEST(InstallCommand, ThePagesPortHeldIsNoFailedInstall) {
  FakeSystem f;
  // The detail of type pageShutOut is what marks this as a finished install. Its text goes into
  // the sentence, while the error's own message, given second, isn't printed.
  f.installError = Error::of(platform::pageShutOut{"another program, not a Velnor Server, is using port 8760"},
                             "the service is running, but its page couldn't start: ...");
  auto s = f.sys();
  EXPECT_EQ(cmdInstall(s, {}), 0);
  EXPECT_EQ(f.out.text(), "Velnor Clinic Server 1.0.4 is installed and running, but its page couldn't start: another "
                          "program, not a Velnor Server, is using port 8760. It tries again every 30 s; see " +
                              s.logFile + ".\n");
  EXPECT_EQ(f.err.text(), "");
}

}  // namespace
}  // namespace velnor::cli
