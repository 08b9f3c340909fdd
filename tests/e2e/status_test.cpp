// The real binary's status command against a running server and against none, and start-up's
// refusal of a second server for the same data folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <tuple>
#include <regex>

#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "net/io.h"
#include "page/status.h"
#include "support/clock.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using test::Process;
using test::pagePort;
using test::TempDir;
using test::FakeApp;

// A port on which nothing listens: one the system just gave out and that is closed again.
int freePort() {
  // Port 0 makes the system choose a free port when the acceptor binds. The acceptor is declared
  // after io, so it is destroyed first, while its context still exists, and the port is closed by
  // the time the caller gets the number.
  net::IoRuntime io(1);
  boost::asio::ip::tcp::acceptor a(io.context(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// An empty data folder pins the whole report word for word, including the lines for things that
// don't exist yet: no link, no database, no backups, and the default Velnor address.
TEST(Status, NothingRunningNeverLinked) {
  TempDir dir;
  const int port = freePort();
  Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(port)});
  // Throughout these tests the exit code follows the page on the port asked: 1 when no Velnor page
  // answers there, 0 when one does. Finding nothing is still a full report, so it goes to standard
  // output and standard error stays empty.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "Velnor Clinic Server 1.0.4\n\n"
                     "Service:      not running (nothing answers at http://127.0.0.1:" + std::to_string(port) + ")\n"
                     "Linked:       no\n"
                     "Connected:    no\n"
                     "Velnor:       https://app.velnor.example\n"
                     "Database:     none\n"
                     "Backups:      none yet  (" + (dir / "backups").string() + ")\n"
                     "Data folder:  " + dir.str() + "\n"
                     "Log file:     " + (dir / "velnor-server.log").string() + "\n"
                     "Version:      1.0.4\n");
  EXPECT_EQ(p.err(), "");
}

// With no server to ask, link, database and backups all have to come from what lies in the data
// folder, so the test lays out a config, a database file and five backups by hand.
TEST(Status, NothingRunningWithALinkAndFiveBackups) {
  TempDir dir;
  Config c;
  c.Server = "https://app.example";
  // The link token is set but no clinic name, which is why the report below says "yes, to a
  // clinic" rather than naming one.
  c.LinkToken = "t";
  c.Connect = "wss://app.example/ws";
  // The moment is built in local time, stored as UTC and expected back in local time, so "2:07 am"
  // holds whatever time zone the machine is in.
  c.LinkedAt = rfc3339UTC(test::localAt(2024, 7, 5, 2, 7, 0));
  // saveConfig's result tests true on failure, so ASSERT_FALSE means the file was written.
  ASSERT_FALSE(saveConfig(dir.str(), c));
  // Only the file's size matters to the expected report: 2500 bytes are shown as 2 KB, though the
  // content is no database at all.
  test::writeFile(dir / "records.db", std::string(2500, 'x'));
  std::filesystem::create_directories(dir / "backups");
  for (int d = 1; d <= 5; ++d) {
    const auto path = dir / "backups" / ("records-2026-07-0" + std::to_string(d) + ".db");
    // The sizes grow with the day, 1000 bytes for the 1st up to 5000 for the 5th, so each listed
    // line can be matched to its own file: 5000 bytes read "5 KB", 3000 read "3 KB".
    test::writeFile(path, std::string(1000 * d, 'b'));
    // The names carry only a date, so the "2:07 am" in the listing has to come from the file's
    // write time. That time must be set after writing, which would otherwise stamp it with the
    // present, and be converted to the clock last_write_time takes.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(test::localAt(2026, 7, d, 2, 7, 0)));
  }
  Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(freePort())});
  EXPECT_EQ(p.wait(), 1);
  const std::string out = p.out();
  // The comparison starts at "Linked:" because the Service line above it holds a port that was
  // picked inline and not kept. The assertion comes first since substr throws when given npos.
  const auto from = out.find("Linked:");
  ASSERT_NE(from, std::string::npos) << out;
  // All five backups are counted, but only the newest three are listed, newest first: the 5th, 4th
  // and 3rd.
  EXPECT_EQ(out.substr(from), "Linked:       yes, to a clinic\n"
                              "Linked since: 5 Jul 2024, 2:07 am\n"
                              "Connected:    no\n"
                              "Velnor:       https://app.example\n"
                              "Database:     2 KB  (" + (dir / "records.db").string() + ")\n"
                              "Backups:      5 kept in " + (dir / "backups").string() + "\n"
                              "              records-2026-07-05.db  5 KB  Sun 5 Jul, 2:07 am\n"
                              "              records-2026-07-04.db  4 KB  Sat 4 Jul, 2:07 am\n"
                              "              records-2026-07-03.db  3 KB  Fri 3 Jul, 2:07 am\n"
                              "Data folder:  " + dir.str() + "\n"
                              "Log file:     " + (dir / "velnor-server.log").string() + "\n"
                              "Version:      1.0.4\n");
}

// There is no link token here, only the record of an unlinking. UnlinkedBy "velnor" and
// UnlinkedRecords "wiped" lead to the sentence under "Linked: no", which says who unlinked, when,
// and that the backups remain.
TEST(Status, NothingRunningUnlinkedByVelnorWithAWipe) {
  TempDir dir;
  Config c;
  c.ClinicName = "Harbour Vets";
  c.UnlinkedAt = rfc3339UTC(test::localAt(2024, 7, 5, 2, 7, 0));
  c.UnlinkedBy = "velnor";
  c.UnlinkedRecords = "wiped";
  ASSERT_FALSE(saveConfig(dir.str(), c));
  Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(freePort())});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.out().find("Linked:       no\n"
                         "              Velnor unlinked this computer on 5 Jul 2024, 2:07 am. Velnor had its records "
                         "deleted; the backups are still in " + (dir / "backups").string() + ".\n"
                         "Connected:    no\n"),
            std::string::npos)
      << p.out();
}

TEST(Status, NothingRunningAndABrokenConfig) {
  TempDir dir;
  test::writeFile(dir / "config.json", "{not json");
  Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(freePort())});
  EXPECT_EQ(p.wait(), 1);
  // The wording of the reason is left open, but it must fit on one line directly between the
  // report's other parts. The link state can't be known from a broken file, so no "Linked:" line
  // may appear, not even "no".
  EXPECT_TRUE(std::regex_search(p.out(), std::regex("\nConfig:       [^\n]+\nConnected:    no\n"))) << p.out();
  EXPECT_EQ(p.out().find("Linked:"), std::string::npos);
}

// A config.json that can't be read is said with what and where, by a running server (which keeps
// it as it is) and without one, never as "not linked".
TEST(Status, SettingsFileThatCantBeRead) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"{\"clinic_name\": \"Zo\xEB\"}",
       "it isn't saved as UTF-8 text (at line 1, column 20): save it as UTF-8 (in Notepad: File, Save as, Encoding "
       "UTF-8)",
       "correct line 1"},
      {"{\n  \"link_token\": \"lt\"\n  \"connect\": \"wss://x/ws\"\n}", "syntax error at line 3, column 3",
       "correct line 3"},
      {"folder", "it is a folder, not a file", "correct it"},
  };
  const std::string editor = kPlatform == "windows/amd64" ? "Notepad" : "a text editor";
  for (const auto& [content, why, fix] : cases) {
    SCOPED_TRACE(why);
    TempDir dir;
    const auto path = dir / "config.json";
    if (content == "folder") {
      std::filesystem::create_directory(path);
    } else {
      test::writeFile(path, content);
    }
    // These two lines are the same with and without a server; only their surroundings differ.
    // Offline they follow the Service line and lead straight to "Database:", while a running
    // server puts them right under the title and follows them with "Velnor:".
    const std::string said = "Config:       The settings file can't be read: " + why + " (" + path.string() + "). Open " +
                             path.string() + " in " + editor + " and " + fix +
                             ", or run velnor-server unlink and link again.\n"
                             "Connected:    no\n";
    // This has to run before the server starts: with a server running for the folder, the Service
    // line would have another text, one that doesn't end in the bracket expected below.
    Process offline(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(freePort())});
    EXPECT_EQ(offline.wait(), 1);
    EXPECT_NE(offline.out().find(")\n" + said + "Database:"), std::string::npos) << offline.out();

    Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"});
    const int port = pagePort(server);
    ASSERT_NE(port, 0) << server.out() << server.err();
    // No data folder is passed, so the settings file's path in this report can only come from the
    // server's page.
    Process running(VELNOR_SERVER_BIN, {"status", "--port", std::to_string(port)});
    EXPECT_EQ(running.wait(), 0);
    EXPECT_TRUE(running.out().starts_with("Velnor Clinic Server 1.0.4\n\n" + said + "Velnor:")) << running.out();
    server.signal(SIGINT);
    // Waiting for the exit before reading the files means that the checks see what the server left
    // behind, not a state halfway through its run.
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(content == "folder" ? "folder" : test::readFile(path), content) << "left as it was";
    EXPECT_NE(test::readFile(dir / "velnor-server.log").find(" config.json couldn't be read (" + why +
                                                            "): starting not linked\n"),
              std::string::npos);
  }
}

// The config names no clinic, so "Test Clinic" in the report shows that the name came over the
// connection. The link time is 14:07, the afternoon counterpart of the 2:07 am used elsewhere.
TEST(Status, RunningLinkedAndConnected) {
  FakeApp fake;
  TempDir dir;
  Config c;
  c.Server = fake.serverUrl();
  c.LinkToken = "any";
  c.Connect = fake.wsUrl();
  c.LinkedAt = rfc3339UTC(test::localAt(2024, 7, 5, 14, 7, 0));
  ASSERT_FALSE(saveConfig(dir.str(), c));
  Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"});
  const int port = pagePort(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  // The page may answer before the link is up, so the test waits for this line; otherwise the
  // state fetched next could be something other than "connected".
  ASSERT_TRUE(server.waitForOut("connected to Velnor (Test Clinic)\n")) << server.out();

  net::IoRuntime io(1);
  // The connection time and database size vary from run to run, so they are taken from the page
  // itself and put into the expected text; the rest is fixed.
  auto s = page::fetchStatus(io, port);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->State, "connected");
  Process p(VELNOR_SERVER_BIN, {"status", "--port", std::to_string(port)});
  EXPECT_EQ(p.wait(), 0);
  // With a page answering, the Service line moves from the top to the end and carries the version,
  // in place of the separate Version line.
  EXPECT_EQ(p.out(), "Velnor Clinic Server 1.0.4\n\n"
                     "Linked:       yes, to Test Clinic\n"
                     "Linked since: 5 Jul 2024, 2:07 pm\n"
                     "Connected:    yes, since " + s->Since + "\n"
                     "Velnor:       " + fake.serverUrl() + "\n"
                     "Database:     " + s->DBSize + "  (" + (dir / "records.db").string() + ")\n"
                     "Backups:      none yet  (" + (dir / "backups").string() + ")\n"
                     "Continuous:   The records and their backups are only on this computer's disk. To keep a "
                     "copy of every change on another drive or a share as well, run velnor-server backup-copy "
                     "FOLDER as an administrator.\n"
                     "Data folder:  " + dir.str() + "\n"
                     "Log file:     " + (dir / "velnor-server.log").string() + "\n"
                     "Service:      running (version 1.0.4)\n");

  // A second server for the same folder refuses to start and leaves the first alone.
  Process second(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", std::to_string(port)});
  // Both the port and the folder are taken, and the message must name the folder: that refusal has
  // to come before any complaint about the port.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), "Velnor Server is already running for " + dir.str() + " (version 1.0.4)\n");
  // The first server's page must still answer after the second has given up.
  EXPECT_TRUE(page::fetchStatus(io, port));

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  const std::string log = test::readFile(dir / "velnor-server.log");
  // The refusal is also written to the folder's log, the same file the first server uses.
  EXPECT_NE(log.find(" Velnor Server is already running for " + dir.str() + " (version 1.0.4)\n"), std::string::npos);
}

TEST(Status, RunningNotLinkedNamesThePort) {
  TempDir dir;
  Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"});
  const int port = pagePort(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  EXPECT_TRUE(server.waitForOut(" not linked: open http://127.0.0.1:" + std::to_string(port) +
                                " on this computer, or run `velnor-server link`\n"))
      << server.out();
  // The folder given here is not the one the answering server uses. The page's answer wins: the
  // end of the report must show the server's own folder and log, not "/elsewhere".
  Process p(VELNOR_SERVER_BIN, {"status", "--data", "/elsewhere", "--port", std::to_string(port)});
  EXPECT_EQ(p.wait(), 0);
  const std::string out = p.out();
  EXPECT_TRUE(out.starts_with("Velnor Clinic Server 1.0.4\n\n"
                              "Linked:       no (link it: velnor-server link, or open http://127.0.0.1:" +
                              std::to_string(port) + ")\n"
                              "Connected:    no\n"
                              "Velnor:       https://app.velnor.example\n"
                              "Database:     "))
      << out;
  EXPECT_TRUE(out.ends_with("Data folder:  " + dir.str() + "\nLog file:     " + (dir / "velnor-server.log").string() +
                            "\nService:      running (version 1.0.4)\n"))
      << out;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
}

// Whatever holds the status command's port, with and without a server for the data folder that
// runs shut out of it: the report says what answers there and whether that server runs.
TEST(Status, SomethingElseOnThePort) {
  enum class On { webServer, silent, otherFolder };
  TempDir elsewhere;
  struct Case {
    const char* name;
    On on;
    // When true, a server for the case's folder is started on the port already held, so it runs on
    // without a page.
    bool serverRuns;
    // Another folder's Velnor page still gives 0, while a server that runs without its page gives
    // 1.
    int code;
    std::string service;  // with {port}; for another folder's page, the line after the report
  };
  const std::string notVelnor = "another program, not a Velnor Server, is using port {port}";
  const Case cases[] = {
      {"a web server", On::webServer, false, 1, "not running (" + notVelnor + ": the page can't start there)"},
      {"a web server, the folder's server shut out", On::webServer, true, 1,
       "running, but its page couldn't start: " + notVelnor},
      {"a program that says nothing", On::silent, false, 1,
       "not running (" + notVelnor + ": the page can't start there)"},
      {"a program that says nothing, the folder's server shut out", On::silent, true, 1,
       "running, but its page couldn't start: " + notVelnor},
      {"another folder's server", On::otherFolder, false, 0, ""},
      {"another folder's server, the folder's server shut out", On::otherFolder, true, 0,
       "The server for {dir} is running too, but its page couldn't start on port {port}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeApp holder;
    // The handler captures by reference, so it relies on the case and both folders being declared
    // before the holder and outliving it.
    holder.onHttp([&](const test::Asked&) {
      test::HttpReply r;
      if (c.on == On::otherFolder) {
        r.body = boost::json::serialize(boost::json::object{{"version", "1.0.4"},
                                                            {"db_size", "none"},
                                                            {"db_path", elsewhere.str() + "/records.db"},
                                                            {"data_dir", elsewhere.str()},
                                                            {"backups_dir", elsewhere.str() + "/backups"}});
      } else if (c.on == On::webServer) {
        r.status = 404;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = "<html>Not here</html>";
      } else {
        // The request is taken but never answered, so the status command has to give up by itself
        // for its wait below to return.
        r.stall = test::HttpReply::Stall::beforeAnswer;
      }
      return r;
    });
    const std::string port = std::to_string(holder.port());
    // Puts the case's port and folder into the expected text, so "port {port}" becomes, say, "port
    // 40123". Each search starts again from the front, so the loop ends only because no value
    // contains its own placeholder.
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{port}", port}, {"{dir}", dir.str()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    std::optional<Process> server;
    if (c.serverRuns) {
      // The vector's type is spelled out because emplace can't deduce it from a braced list.
      server.emplace(VELNOR_SERVER_BIN, std::vector<std::string>{"run", "--data", dir.str(), "--port", port});
      // Status may only be asked once the server has failed to get its page; earlier, the report
      // could catch it still starting.
      ASSERT_TRUE(server->waitForOut(" the local page couldn't start (")) << server->out() << server->err();
    }
    Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", port});
    EXPECT_EQ(p.wait(), c.code);
    const std::string out = p.out();
    // A Velnor page answers here, so the report is about its folder, not the one passed. The
    // shut-out server is only mentioned in an indented line after the Service line, and an empty
    // text checks that the report ends without one.
    if (c.on == On::otherFolder) {
      EXPECT_NE(out.find("\nData folder:  " + elsewhere.str() + "\n"), std::string::npos) << out;
      const std::string tail = "Service:      running (version 1.0.4)\n";
      EXPECT_TRUE(out.ends_with(c.service.empty() ? tail : tail + "              " + fill(c.service) + "\n")) << out;
    } else {
      EXPECT_TRUE(out.starts_with("Velnor Clinic Server 1.0.4\n\nService:      " + fill(c.service) + "\n")) << out;
      // A server that runs without a page may or may not be connected, so the report says
      // "unknown"; with no server at all it is plainly "no".
      EXPECT_NE(out.find(c.serverRuns ? "\nConnected:    unknown (its page doesn't answer)\n" : "\nConnected:    no\n"),
                std::string::npos)
          << out;
    }
    if (server) {
      server->signal(SIGINT);
      EXPECT_EQ(server->wait(), 0) << server->err();
    }
  }
}

// The folder's server runs with its page on another port than the one asked.
TEST(Status, TheFoldersServerOnAnotherPort) {
  TempDir dir;
  Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"});
  ASSERT_NE(pagePort(server), 0) << server.out() << server.err();
  // The port is picked while the server already listens on its own, so the system can't hand out
  // that same one.
  const int port = freePort();
  Process p(VELNOR_SERVER_BIN, {"status", "--data", dir.str(), "--port", std::to_string(port)});
  // The server does run, but the code is still 1, since nothing answers on the port asked. The
  // wording also differs from the case where another program holds the port.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(p.out().starts_with("Velnor Clinic Server 1.0.4\n\n"
                                  "Service:      running, but its page isn't answering at http://127.0.0.1:" +
                                  std::to_string(port) + "\n"))
      << p.out();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace velnor
