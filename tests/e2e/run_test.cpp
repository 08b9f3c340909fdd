// The real binary: command dispatch, flag errors, a foreground run stopped by Ctrl+C, and one
// server per data folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "cli/commands.h"
#include "platform/install.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/target.h"

namespace velnor {
namespace {

using test::Process;
using test::TempDir;

// The binary is run for real and its output compared with usageText() from the linked code, so a
// wording change in the usage passes here; UsageText pins the wording itself.
TEST(Dispatch, WordsAndExitCodes) {
  const std::string usage = cli::usageText();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Asked-for text goes to standard output with code 0, an unknown word to standard error with
  // code 2. Words after "version" or "help" are ignored, and command words are case-sensitive:
  // "Run" is not "run".
  const Case cases[] = {
      {{"-v"}, 0, "1.0.4\n", ""},
      {{"version", "extra"}, 0, "1.0.4\n", ""},
      {{"help", "me", "please"}, 0, usage, ""},
      {{"/?"}, 0, usage, ""},
      {{"Run"}, 2, "", "Unknown command \"Run\".\n\n" + usage},
      {{"STATUS"}, 2, "", "Unknown command \"STATUS\".\n\n" + usage},
  };
  for (const auto& c : cases) {
    Process p(VELNOR_SERVER_BIN, c.args);
    EXPECT_EQ(p.wait(), c.code) << c.args[0];
    EXPECT_EQ(p.out(), c.out) << c.args[0];
    EXPECT_EQ(p.err(), c.err) << c.args[0];
  }
}

// Where nothing installs, the start without a word shows what the program does, and install and
// uninstall each say what applies instead.
TEST(Dispatch, WithoutAServiceManager) {
  // The texts below hold only where canInstall() is false, so the skip comes before any process is
  // started.
  if (platform::canInstall()) GTEST_SKIP() << "this build installs (tests/e2e/install_test.cpp)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, cli::usageText()},
      {{"install"}, 1,
       "Installing Velnor Server as a service is not available in this build: use \"velnor-server run\".\n"},
      {{"uninstall"}, 1,
       "This build installs no service, so there is nothing to uninstall: a server started with \"velnor-server "
       "run\" stops with Ctrl+C, and its data folder stays.\n"},
  };
  for (const auto& c : cases) {
    Process p(VELNOR_SERVER_BIN, c.args);
    // The message uses c.err because the first case has no arguments, so args[0] would read past
    // an empty vector.
    EXPECT_EQ(p.wait(), c.code) << c.err;
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(Dispatch, UsageText) {
  EXPECT_TRUE(cli::usageText().starts_with("Velnor Clinic Server 1.0.4\n\nKeeps your clinic's Velnor records"));
  EXPECT_TRUE(cli::usageText().ends_with("Testing flags (run, link, unlink, status): --data DIR  --port N  --server URL\n"));
  // The leading newline in the searched text ties the entry to the start of a line, and the spaces
  // pin the column layout, so realigning the usage text means updating these strings.
  EXPECT_NE(cli::usageText().find("\n  velnor-server unlink       end this computer's link; its records stay (as an "
                                  "administrator)\n"),
            std::string::npos);
  EXPECT_NE(cli::usageText().find("\n  velnor-server restore      list the backups (as an administrator)\n"
                                  "  velnor-server restore records-YYYY-MM-DD.db\n"
                                  "                             bring that backup back; the records in use are kept "
                                  "(as an administrator)\n"
                                  "  velnor-server restore --at \"YYYY-MM-DD HH:MM:SS\"\n"
                                  "                             bring the records back as they were then, from the "
                                  "continuous copy\n"
                                  "  velnor-server backup       make a backup now, and its copy (as an administrator)\n"
                                  "  velnor-server backup-copy FOLDER\n"
                                  "                             copy every backup to FOLDER too, another drive or a "
                                  "share (--create makes\n"
                                  "                             it); --off stops it\n"),
            std::string::npos);
}

TEST(Run, FlagErrorsCreateNothing) {
  TempDir dir;
  // Only the path is built here. The folder must not exist beforehand, or the exists() check in
  // the loop would prove nothing.
  const std::string data = (dir / "data").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--data", data, "--port", "x"},
           {"run", "--data", data, "--port", "99999"},
           {"run", "--data", data, "--port=-5"},
           {"run", "--data", data, "--port"},
           {"run", "--data", data, "-h"},
           {"run", "--data", data, "status"},
       }) {
    Process p(VELNOR_SERVER_BIN, args);
    EXPECT_EQ(p.wait(), 2) << args.back();
    EXPECT_FALSE(p.err().empty());
    // Flags have to be checked before the data folder is created. The cases share one path, so a
    // folder left by one of them also fails the ones after it.
    EXPECT_FALSE(std::filesystem::exists(data)) << args.back();
  }
  // The last case again, this time for the exact message, which names the leftover word.
  Process leftover(VELNOR_SERVER_BIN, {"run", "--data", data, "status"});
  leftover.wait();
  EXPECT_EQ(leftover.err(), "unexpected \"status\" (see velnor-server help)\n");
}

TEST(Run, ForegroundRunStopsOnInterrupt) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  Process p(VELNOR_SERVER_BIN, {"run", "--data", data, "--port", "0"});
  // The "not linked" line comes after the "page at" line, so once it has arrived a single copy of
  // the output holds both. ASSERT ends the test here if the server never came up.
  ASSERT_TRUE(p.waitForOut("or run `velnor-server link`\n")) << p.out() << p.err();
  EXPECT_NE(p.out().find(" Velnor Clinic Server 1.0.4 (" + std::string(test::kTargetPlatform) + ", SQLite 3.54.1) starting; data folder " + data +
                         "\n"),
            std::string::npos)
      << p.out();
  // Port 0 picks a free port: the log names the one bound, and the "not linked" line repeats it.
  std::smatch m;
  // The match results keep iterators into the searched string, so it needs a name and must outlive
  // m, which is read again further down.
  const std::string out0 = p.out();
  ASSERT_TRUE(std::regex_search(out0, m, std::regex(R"( page at http://127\.0\.0\.1:(\d+)\n)"))) << out0;
  EXPECT_NE(m[1], "0");
  EXPECT_NE(out0.find(" not linked: open http://127.0.0.1:" + m[1].str() +
                      " on this computer, or run `velnor-server link`\n"),
            std::string::npos)
      << out0;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data) / "records.db"));
  p.signal(SIGINT);
  p.signal(SIGINT);  // a second interrupt during the shut-down is absorbed
  EXPECT_EQ(p.wait(), 0) << p.err();
  const std::string out = p.out();
  const auto stopping = out.find(" stopping\n");
  ASSERT_NE(stopping, std::string::npos);
  // The search starts at the "stopping" line, so "stopped" has to come after it.
  EXPECT_NE(out.find(" stopped\n", stopping), std::string::npos);
  // Read only after wait() has returned, when the process can no longer add lines to either side
  // of the comparison.
  const std::string log = test::readFile(std::filesystem::path(data) / "velnor-server.log");
  EXPECT_EQ(log, out);  // the console and the log file get the same lines
}

// The port a server started with --port 0 logged; 0 when it logged none.
int boundPort(Process& p) {
  // Waiting for the later "not linked" line means the port line is already in the output when it
  // is searched. A 0 cannot be mistaken for a bound port, so callers test for it.
  if (!p.waitForOut("velnor-server link`\n")) return 0;
  std::smatch m;
  const std::string out = p.out();
  return std::regex_search(out, m, std::regex(R"( page at http://127\.0\.0\.1:(\d+)\n)")) ? std::stoi(m[1]) : 0;
}

#ifdef _WIN32
constexpr int kKill = 9;  // Windows has no SIGKILL: any other signal ends the child at once
#else
constexpr int kKill = SIGKILL;
#endif

// One server per data folder: a second one is refused on any port and under any spelling of the
// folder, and the lock of a killed server is free for the next one.
TEST(Run, OneServerPerDataFolder) {
  // The second folder holds the symbolic link, which keeps it outside the data folder it points
  // to.
  TempDir dir, links;
  const std::string data = dir.str();
  Process first(VELNOR_SERVER_BIN, {"run", "--data", data, "--port", "0"});
  const int port = boundPort(first);
  ASSERT_NE(port, 0) << first.out() << first.err();

  // The second case in both lists asks for the port the first server holds. Its expected error is
  // still the one about the folder, so the folder check has to come before a failure to bind.
  struct Case {
    std::string data, port;
    std::string named;  // the folder as the refusal names it: the spelling given, made absolute and clean
  };
#ifdef _WIN32
  std::string upper = data, slashes = data;
  // toupper is undefined for negative values, and a plain char can be negative for non-ASCII
  // letters in the path, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  const std::vector<Case> cases = {
      {data, "0", data},
      {upper, std::to_string(port), upper},
      {slashes + "/", "0", data},
  };
#else
  // The refusal names the link's own path, not its target, although both lead to the same locked
  // folder. By contrast "/tmp/x/./" is cleaned to "/tmp/x".
  std::filesystem::create_directory_symlink(dir.path(), links / "data");
  const std::vector<Case> cases = {
      {data, "0", data},
      {(links / "data").string(), std::to_string(port), (links / "data").string()},
      {data + "/./", "0", data},
  };
#endif
  for (const auto& c : cases) {
    Process second(VELNOR_SERVER_BIN, {"run", "--data", c.data, "--port", c.port});
    // Code 1 is a refused start, unlike the 2 given for bad flags.
    EXPECT_EQ(second.wait(), 1) << c.data << " " << c.port << "\n" << second.out();
    EXPECT_EQ(second.err(), "Velnor Server is already running for " + c.named + " (version 1.0.4)\n");
    EXPECT_EQ(second.out().find(" page at "), std::string::npos) << second.out();
  }
  EXPECT_EQ(first.out().find(" stopping\n"), std::string::npos) << "the first server is untouched";

  first.signal(kKill);
  // Only the end of the process matters, since the exit code of a killed one differs by platform.
  // Waiting for it ensures that the lock is released before the next server starts.
  ASSERT_TRUE(first.wait().has_value());
  // cases[1] is the other spelling of the folder on both platforms, upper case or symbolic link,
  // so keep it in second place when adding cases.
  Process next(VELNOR_SERVER_BIN, {"run", "--data", cases[1].data, "--port", "0"});
  ASSERT_NE(boundPort(next), 0) << next.out() << next.err();
  next.signal(SIGINT);
  EXPECT_EQ(next.wait(), 0) << next.err();
}

TEST(Run, TerminateAlsoStops) {
  TempDir dir;
  Process p(VELNOR_SERVER_BIN, {"run", "--data", (dir / "d").string(), "--port", "0"});
  // The signal must wait for this line: on POSIX, a SIGTERM that arrives before the program
  // handles it ends the process by default, with no "stopped" line and no code 0.
  ASSERT_TRUE(p.waitForOut("velnor-server link`\n"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find(" stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace velnor
