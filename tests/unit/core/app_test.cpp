#include "core/app.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "base/json.h"
#include "base/version.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/folderlock.h"
#include "support/capture.h"
#include "support/controltext.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/readonly.h"
#include "support/tempdir.h"
#include "support/target.h"

namespace velnor {
namespace {

using test::CaptureWriter;
using test::TempDir;

Settings quick() {
  Settings s;
  s.configPoll = std::chrono::milliseconds(10);
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  TempDir dir;
  CaptureWriter console;
  std::unique_ptr<App> make(Settings s = quick()) {
    auto a = App::newApp(dir.str(), 0, "", &console, std::move(s));
    EXPECT_TRUE(a) << a.error().text();
    return std::move(a).value();
  }
};

TEST_F(AppTest, SameStateKeepsItsTime) {
  auto app = make();
  app->setState("connecting");
  const auto first = app->linkState();
  app->setState("connecting");
  EXPECT_EQ(app->linkState().since, first.since);
  EXPECT_EQ(app->linkState().state, "connecting");
}

TEST_F(AppTest, OnlyConnectingAfreshOrLeavingConnectedMovesTheTime) {
  auto app = make();
  app->startTrying();
  const auto began = app->linkState().since;
  for (const char* s : {"offline", "connecting", "offline", "connecting"}) {
    app->setState(s);
    EXPECT_EQ(app->linkState().since, began) << s;
  }
  // The clock must have moved on for a new time to show.
  auto later = [](Clock::time_point t) { return test::eventually([t] { return Clock::now() > t; }); };
  ASSERT_TRUE(later(began));
  app->setState("connected");
  const auto connected = app->linkState().since;
  EXPECT_GT(connected, began);
  ASSERT_TRUE(later(connected));
  app->setState("offline");
  const auto lost = app->linkState().since;
  EXPECT_GT(lost, connected);
  app->setState("connecting");
  EXPECT_EQ(app->linkState().since, lost);
  // Every "offline" ends an attempt, also when the state already was offline.
  ASSERT_TRUE(app->linkState().attemptEnded);
  const auto ended = *app->linkState().attemptEnded;
  ASSERT_TRUE(later(ended));
  app->setState("offline");
  app->setState("offline");
  EXPECT_GT(*app->linkState().attemptEnded, ended);
}

TEST_F(AppTest, WelcomeConnectsAndSavesANewName) {
  auto app = make();
  app->setLastError("Can't reach Velnor.", "unreachable");
  app->welcomed("Harbour Vets");
  EXPECT_EQ(app->linkState().state, "connected");
  EXPECT_EQ(app->linkState().lastError, "");
  EXPECT_EQ(app->linkState().cause, "");
  EXPECT_TRUE(console.has("connected to Velnor (Harbour Vets)"));
  EXPECT_EQ(loadConfig(dir.str())->ClinicName, "Harbour Vets");

  const auto before = std::filesystem::last_write_time(dir / "config.json");
  app->welcomed("");
  EXPECT_TRUE(console.has("connected to Velnor (clinic not named)"));
  EXPECT_EQ(app->config().ClinicName, "Harbour Vets");  // an empty name never clears it
  app->welcomed("Harbour Vets");
  EXPECT_EQ(std::filesystem::last_write_time(dir / "config.json"), before);  // same name: nothing written
}

TEST_F(AppTest, StatusAndHelloShareTheirBytes) {
  auto app = make();
  // Free space is read afresh at every call and may move between the two.
  const std::regex freeBytes(R"("free_bytes":\d+)");
  const std::string status = std::regex_replace(app->statusJSON(), freeBytes, "\"free_bytes\":0");
  const std::string hello = std::regex_replace(app->helloJSON(), freeBytes, "\"free_bytes\":0");
  EXPECT_EQ(hello.substr(0, 13), R"({"t":"hello",)");
  EXPECT_EQ(hello.substr(13), status.substr(1));
  EXPECT_TRUE(status.starts_with(R"({"version":"1.0.4","name":)")) << status;
  EXPECT_NE(status.find(R"("backups":[],"backup_error":null})"), std::string::npos) << status;
  auto v = boost::json::parse(status).as_object();
  EXPECT_EQ(v["platform"].as_string(), test::kTargetPlatform);
  EXPECT_EQ(v["started_at"].as_string().size(), 20u);
}

TEST_F(AppTest, WatcherIgnoresOwnWritesAndTakesOverOthers) {
  auto app = make();
  app->goBG([&] { app->watchConfig(); });
  ASSERT_FALSE(app->updateConfig([](Config& c) {
    c.LinkToken = "mine";
    c.Connect = "wss://relay.example/ws";
  }));
  // Another process writes a new token: it is reported within a poll or two. File times have a
  // coarse clock, so the other process's write is given a time of its own, as it would have.
  const auto path = dir / "config.json";
  auto otherWrite = [&](const Config& c) {
    const auto before = std::filesystem::last_write_time(path);
    ASSERT_FALSE(saveConfig(dir.str(), c));
    std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
  };
  Config other = app->config();
  other.LinkToken = "theirs";
  other.ClinicName = "Elsewhere";
  otherWrite(other);
  EXPECT_TRUE(console.waitFor("config.json changed: linked to Elsewhere"));
  EXPECT_EQ(app->config().LinkToken, "theirs");
  EXPECT_FALSE(console.has("config.json changed: linked to a clinic"));  // our own write was not reported

  other.LinkToken.clear();
  otherWrite(other);
  EXPECT_TRUE(console.waitFor("config.json changed: not linked"));

  // A change within one tick of the file clock (an editor that empties the file and then fills
  // it): the time stays, the size tells. Put in place whole, with the time it replaces.
  const auto before = std::filesystem::last_write_time(path);
  other.LinkToken = "again";
  other.ClinicName = "Same Tick";
  TempDir scratch;
  ASSERT_FALSE(saveConfig(scratch.str(), other));
  const auto made = dir / "config.json.same";
  std::filesystem::copy_file(scratch / "config.json", made);
  std::filesystem::last_write_time(made, before);
  std::filesystem::rename(made, path);
  EXPECT_TRUE(console.waitFor("config.json changed: linked to Same Tick"));
  app->stop->fire();
  app->bg.wait();
}

// A config.json that was broken and is mended into a file with the very time and size of the last
// good read (file times may count whole seconds) is read again: the problem goes, and what the
// mended file holds is taken over.
TEST_F(AppTest, ABrokenFileMendedWithTheLastGoodTimeAndSizeIsReadAgain) {
  auto app = make();
  const auto path = dir / "config.json";
  const auto put = [&](const std::string& text, std::filesystem::file_time_type at) {
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << text;
    }
    std::filesystem::last_write_time(path, at);
  };
  const std::string first = R"({"link_token":"first-token","clinic_name":"North"})";
  const std::string mended = R"({"link_token":"other-token","clinic_name":"South"})";
  ASSERT_EQ(first.size(), mended.size());
  const auto at = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  put(first, at);
  app->pollConfig();
  ASSERT_EQ(app->config().LinkToken, "first-token");

  put(std::string(first.size(), '{'), at + std::chrono::seconds(1));
  app->pollConfig();
  ASSERT_NE(app->configProblem(), "");

  put(mended, at);
  app->pollConfig();
  EXPECT_EQ(app->configProblem(), "");
  EXPECT_EQ(app->config().LinkToken, "other-token");
  EXPECT_EQ(app->config().ClinicName, "South");
}

// Another process's change, read by the watcher and then overtaken by a save of this process
// (the web application's unlink) before it is taken over: the save is newer and stays, and the
// link that was read is not brought back.
TEST_F(AppTest, AReadOvertakenByOurOwnSaveIsDropped) {
  auto app = make();
  ASSERT_FALSE(app->updateConfig([](Config& c) {
    c.LinkToken = "mine";
    c.Connect = "ws://127.0.0.1:1/ws";
  }));
  const auto path = dir / "config.json";
  const auto before = std::filesystem::last_write_time(path);
  Config other = app->config();
  other.LinkToken = "theirs";
  ASSERT_FALSE(saveConfig(dir.str(), other));
  std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
  app->pollConfig([&] {
    ASSERT_FALSE(app->updateConfig([](Config& c) {
      c.LinkToken.clear();
      c.Connect.clear();
    }));
  });
  EXPECT_EQ(app->config().LinkToken, "");
  EXPECT_FALSE(console.has("config.json changed")) << console.text();
  app->pollConfig();  // the file holds that save: nothing to take over
  EXPECT_EQ(app->config().LinkToken, "");
  EXPECT_EQ(loadConfig(dir.str())->LinkToken, "");
}

TEST_F(AppTest, StatisticsLine) {
  auto app = make();
  for (int i = 0; i < 2; ++i) app->noteRequest("close", std::chrono::milliseconds(1), "");
  for (int i = 0; i < 120; ++i) app->noteRequest("exec", std::chrono::milliseconds(1), i == 0 ? "busy" : "");
  for (int i = 0; i < 3; ++i) app->noteRequest("many", std::chrono::milliseconds(1), "");
  app->logStats();
  EXPECT_TRUE(console.has("requests in the last hour: close 2, exec 120, exec busy 1, many 3\n"));
  EXPECT_TRUE(console.has("exec: busy error (1ms)\n"));
  const auto lines = console.messages().size();
  app->logStats();  // the next hour starts from zero and writes nothing
  EXPECT_EQ(console.messages().size(), lines);
}

TEST_F(AppTest, SlowFailedAndUnknownRequests) {
  auto app = make();
  app->noteRequest("exec", std::chrono::seconds(2), "");
  app->noteRequest("exec", std::chrono::milliseconds(2001), "");
  app->noteRequest("X", std::chrono::nanoseconds(0), "unknown_op");
  app->noteRequest("exec", std::chrono::milliseconds(5), "integrity");  // debug only
  EXPECT_FALSE(console.has("exec took 2s"));
  EXPECT_TRUE(console.has("exec took 2.001s\n"));
  EXPECT_TRUE(console.has("X: unknown_op error (0s)\n"));
  EXPECT_FALSE(console.has("integrity"));
  app->logStats();
  EXPECT_TRUE(console.has("X 1, X unknown_op 1, exec 3, exec integrity 1"));
}

// Another program may hold config.json for a moment: on Windows one renaming it into place has
// it open with the right to delete it, which a reader that doesn't share deleting can't open past.
// A file that can't be opened is said only when the next look finds it so again. Elsewhere a socket
// in its place stands for it: no one can open that for reading.
TEST_F(AppTest, AFileThatCantBeOpenedIsSaidWhenTheNextLookFindsItSoAgain) {
  const auto path = dir / "config.json";
  const auto link = [](std::string_view token) {
    return fmt::format(R"({{"link_token": "{}", "connect": "ws://127.0.0.1:1/ws"}})", token);
  };
  test::writeFile(path, link("old"));
  auto app = make();
  // The tokens differ in length: a file time may not have moved between two writes.
  std::string content;  // what the file holds once let go
#ifdef _WIN32
  HANDLE held = INVALID_HANDLE_VALUE;
  const auto hold = [&] {
    held = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  };
  const auto letGo = [&] { CloseHandle(held); };
#else
  boost::asio::io_context io;
  const auto hold = [&] {
    std::filesystem::remove(path);
    boost::asio::local::stream_protocol::acceptor bound(io, path.string());  // its file outlives it
  };
  const auto letGo = [&] {
    std::filesystem::remove(path);
    test::writeFile(path, content);
  };
#endif
  const auto put = [&](std::string_view token) {
    content = link(token);
    test::writeFile(path, content);
    hold();
  };

  put("newer");
  app->pollConfig();
  EXPECT_EQ(app->configProblem(), "");
  letGo();
  app->pollConfig();
  EXPECT_EQ(app->config().LinkToken, "newer");
  EXPECT_FALSE(console.has("can't be read")) << console.text();

  put("newest");
  app->pollConfig();
  EXPECT_FALSE(console.has("can't be read")) << console.text();
  app->pollConfig();
  app->pollConfig();
  const std::string said = "config.json can't be read: open " + configPath(dir.str()) + ": ";
  EXPECT_EQ(console.count(said), 1) << console.text();
  EXPECT_TRUE(app->pageStatus().ConfigError.starts_with("The settings file can't be read: open "));
  EXPECT_EQ(app->config().LinkToken, "newer");
  letGo();
  app->pollConfig();
  EXPECT_EQ(app->config().LinkToken, "newest");
  EXPECT_EQ(app->configProblem(), "");
}

TEST_F(AppTest, UnreadableConfigStartsNotLinked) {
  test::writeFile(dir / "config.json", "{not json");
  auto app = make();
  EXPECT_TRUE(console.has("config.json couldn't be read ("));
  EXPECT_TRUE(console.has("): starting not linked"));
  EXPECT_FALSE(app->config().linked());
}

// config.json as Windows tools and careless edits leave it, found at start and while running:
// what is taken, what is said (once per change), what is kept in memory, what the page says, and
// that an unreadable file is never written over.
TEST(AppConfig, FilesThatCantBeReadAreSaidOnceKeptAndNeverWrittenOver) {
  const std::string link = R"({"link_token": "lt", "connect": "ws://127.0.0.1:1/ws", "clinic_name": "Harbour Vets")";
  std::string utf16 = "\xFF\xFE";
  for (char c : link + "}") utf16 += std::string{c, '\0'};
  struct Case {
    const char* name;
    std::string content;  // "folder": a folder in its place
    std::string why;      // empty: it reads
    bool linked = true;
  };
  const Case cases[] = {
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + link + "}\r\n", ""},
      {"a trailing comma", link + ",\n}\n", ""},
      {"null", "null", "", false},
      {"UTF-16 with its byte-order mark", utf16, ""},
      {"ANSI", "{\"clinic_name\": \"Zo\xEB\"}", "it isn't saved as UTF-8 text (at line 1, column 20): save it as UTF-8 (in "
                                           "Notepad: File, Save as, Encoding UTF-8)"},
      {"garbage", "{\n  not json", "syntax error at line 2, column 3"},
      {"a folder", "folder", "it is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows refuses to remove a file while the watcher reads it: that passes.
    const auto remove = [](const std::filesystem::path& path) {
      ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return !ec;
      }));
    };
    // Puts the case's content in place; `running`, when given, is the server whose watcher looks on.
    const auto put = [&](const TempDir& dir, App* running) {
      const auto path = dir / "config.json";
      std::error_code ec;
      const auto before = std::filesystem::last_write_time(path, ec);
      remove(path);
      if (c.content == "folder") {
        // A folder's time can't be set everywhere: the watcher sees the file gone first instead.
        if (running) {
          ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lk(running->cfgMu);
            return !running->cfgAt;
          }));
        }
        std::filesystem::create_directory(path);
        return;
      }
      // Made whole, with its time, under another name first: a watcher that read it half-written,
      // or before its time was set, would rightly say so twice.
      const auto made = dir / "config.json.put";
      test::writeFile(made, c.content);
      // File times have a coarse clock: the change gets a time of its own, as a later edit would.
      if (!ec) std::filesystem::last_write_time(made, before + std::chrono::seconds(1));
      std::filesystem::rename(made, path);
    };
    for (const bool atStart : {true, false}) {
      SCOPED_TRACE(atStart ? "at start" : "while running");
      TempDir dir;
      CaptureWriter log;
      if (atStart) {
        put(dir, nullptr);
      } else {
        test::writeFile(dir / "config.json", R"({"link_token": "old", "connect": "ws://127.0.0.1:1/ws"})");
      }
      auto made = App::newApp(dir.str(), 0, "", &log, quick());
      ASSERT_TRUE(made) << made.error().text();
      auto& app = **made;
      app.goBG([&] { app.watchConfig(); });
      const std::shared_ptr<void> stopped(nullptr, [&](void*) { app.shutdown(); });  // on every way out
      const std::string said = atStart ? "config.json couldn't be read (" + c.why + "): starting not linked\n"
                                       : "config.json can't be read: " + c.why + "\n";
      if (!atStart) {
        put(dir, &app);
        if (c.why.empty()) {
          ASSERT_TRUE(test::eventually([&] { return app.config().LinkToken != "old"; }));
        } else {
          ASSERT_TRUE(log.waitFor(said)) << log.text();
        }
      }
      const std::string file = c.content == "folder" ? "" : test::readFile(dir / "config.json");
      if (c.why.empty()) {
        EXPECT_EQ(app.config().linked(), c.linked);
        EXPECT_EQ(app.pageStatus().ConfigError, "");
        EXPECT_FALSE(log.has("can't be read")) << log.text();
        continue;
      }
      EXPECT_EQ(log.count(said), 1);
      EXPECT_FALSE(test::eventually([&] { return log.count(said) > 1; }, std::chrono::milliseconds(200)))
          << "said again without a change";
      // Memory keeps what it had: nothing at start, the old link while running.
      EXPECT_EQ(app.config().LinkToken, atStart ? "" : "old");
      const auto st = app.pageStatus();
      EXPECT_TRUE(st.ConfigError.starts_with("The settings file can't be read: " + c.why + " (" + configPath(dir.str()) +
                                             "). Open " + configPath(dir.str()) + " in "))
          << st.ConfigError;
      EXPECT_TRUE(st.ConfigError.ends_with(", or run velnor-server unlink and link again.")) << st.ConfigError;
      EXPECT_EQ(st.Linked, !atStart);
      EXPECT_TRUE(app.updateConfig([](Config& cfg) { cfg.ClinicName = "New"; }));
      app.welcomed("Another Name");
      EXPECT_TRUE(log.has("config.json couldn't be saved: it can't be read (" + c.why + "), so it isn't written over\n"));
      EXPECT_EQ(c.content == "folder" ? "" : test::readFile(dir / "config.json"), file) << "never written over";
      // Linked in memory, no sign-in replaces that link (the file may hold another); not linked, a
      // sign-in sets the file aside (FlowTest.LinkingWhileTheSettingsFileCantBeReadSetsItAside).
      if (!atStart) {
        EXPECT_EQ(app.flowLogin("a@b.c", "pw").Error, st.ConfigError) << "no sign-in over the link in memory";
      }

      // Mended: taken over, and saving works again.
      remove(dir / "config.json");
      test::writeFile(dir / "config.json", link + "}");
      // Its time may be the last good read's (file times may count whole seconds): read all the same.
      ASSERT_TRUE(test::eventually([&] { return app.config().ClinicName == "Harbour Vets"; })) << log.text();
      EXPECT_EQ(app.pageStatus().ConfigError, "");
      EXPECT_FALSE(app.updateConfig([](Config& cfg) { cfg.ClinicName = "New"; }));
    }
  }
}

// A welcome's name, an unknown op and a name another process saved reach the log, and the page's
// status, with their control characters escaped: no forged line, nothing for a terminal to obey.
TEST(AppText, TextFromOutsideIsEscapedInLogLinesAndTheStatus) {
  for (const auto& c : test::controlCases()) {
    SCOPED_TRACE(quote(c.raw));
    TempDir dir;
    CaptureWriter log;
    auto made = App::newApp(dir.str(), 0, "", &log, quick());
    ASSERT_TRUE(made) << made.error().text();
    auto& app = **made;
    app.goBG([&] { app.watchConfig(); });

    app.welcomed(c.raw);
    EXPECT_TRUE(log.has(" connected to Velnor (" + c.escaped + ")\n")) << log.text();
    EXPECT_EQ(app.config().ClinicName, c.raw) << "the name itself is kept as it came";
    EXPECT_EQ(app.pageStatus().Clinic, c.escaped);

    app.noteRequest(c.raw, std::chrono::nanoseconds(0), "unknown_op");
    EXPECT_TRUE(log.has(" " + c.escaped + ": unknown_op error (0s)\n"));
    app.logStats();
    EXPECT_TRUE(log.has(" requests in the last hour: " + c.escaped + " 1, " + c.escaped + " unknown_op 1\n"))
        << log.text();

    if (c.utf8) {  // another process's config.json, which only carries UTF-8
      Config other;
      other.Server = "http://127.0.0.1:1";  // nothing listens there: the connector's dial fails at once
      other.LinkToken = "lt";
      other.Connect = "ws://127.0.0.1:1/ws";
      other.ClinicName = c.raw;
      const auto before = std::filesystem::last_write_time(dir / "config.json");
      ASSERT_FALSE(saveConfig(dir.str(), other));
      std::filesystem::last_write_time(dir / "config.json", before + std::chrono::seconds(1));
      EXPECT_TRUE(log.waitFor(" config.json changed: linked to " + c.escaped + "\n")) << log.text();
    }
    app.shutdown();
    EXPECT_TRUE(test::onlyWholeLines(log.text())) << log.text();
    EXPECT_TRUE(test::onlyWholeLines(test::readFile(dir / "velnor-server.log")));
  }
}

// A task that throws is said in the log and counted out like one that ends: the stop doesn't wait
// for it, and the pool runs the next one.
TEST_F(AppTest, ATaskThatThrowsIsLoggedAndHoldsNothingUp) {
  auto app = make();
  app->goShort([] { throw std::runtime_error("the status broke"); });
  app->goBG([] { throw std::runtime_error("the loop broke"); });
  WaitGroup next;
  next.add();
  app->goShort([&] { next.done(); });
  next.wait();
  EXPECT_TRUE(console.waitFor("a task failed: the status broke\n")) << console.text();
  EXPECT_TRUE(console.waitFor("a background task failed: the loop broke\n")) << console.text();
  app->shutdown();
  EXPECT_TRUE(console.has("stopped\n")) << console.text();
}

// The welcome's name is kept to its first 200 characters, and the log says so once.
TEST_F(AppTest, AHugeWelcomeNameIsCutOnce) {
  auto app = make();
  const std::string huge = std::string(199, 'x') + "\xC3\xA9" + std::string(30 * 1000 * 1000, 'y');
  const std::string kept = std::string(199, 'x') + "\xC3\xA9";
  app->welcomed(huge);
  app->welcomed(huge);  // every reconnect sends it again
  EXPECT_EQ(app->config().ClinicName, kept);
  EXPECT_EQ(loadConfig(dir.str())->ClinicName, kept);
  EXPECT_EQ(console.count("the clinic's name was cut to 200 characters\n"), 1);
  EXPECT_EQ(console.count("connected to Velnor (" + kept + ")\n"), 2);
  EXPECT_LT(console.text().size(), 2000u);
  EXPECT_LT(std::filesystem::file_size(dir / "config.json"), 1000u);
  EXPECT_EQ(app->pageStatus().Clinic, kept);
}

TEST(RandomHex, LowercaseDigitsOfTheAskedLength) {
  const std::string a = randomHex(24), b = randomHex(24);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

TEST(AppStart, RefusesToRunBesideAServerOfTheSameDataFolder) {
  TempDir dir;
  test::FakeApp other;
  std::string answerDir = dir.str();
  other.onHttp([&](const test::Asked& a) {
    test::HttpReply r;
    if (a.target != "/status.json") {
      r.status = 404;
      return r;
    }
    r.body = R"({"version":"9.9.9","data_dir":)" + json::writeString(answerDir) + "}";
    return r;
  });
  CaptureWriter console;
  auto app = App::newApp(dir.str(), other.port(), "", &console, quick());
  ASSERT_TRUE(app);
  Error err = (*app)->run(StopSignal());
  EXPECT_EQ(err.text(), "Velnor Server is already running for " + dir.str() + " (version 9.9.9)");
  EXPECT_TRUE(console.has(" starting; data folder " + dir.str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "records.db"));  // nothing else was touched

  answerDir = "/somewhere/else";  // a server for another folder is no obstacle
  auto second = App::newApp(dir.str(), other.port(), "", &console, quick());
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->start());
  (*second)->shutdown();
}

// The folder's lock tells of a server for it on any port (here none answers at all); the App
// holds it from start to its end, and a failed start lets it go.
TEST(AppStart, RefusesWhileAnotherHoldsTheDataFolder) {
  TempDir dir;
  auto other = platform::FolderLock::take(dir.str(), "9.9.8");
  ASSERT_TRUE(other) << other.error().text();
  CaptureWriter console;
  auto app = App::newApp(dir.str(), 0, "", &console, quick());
  ASSERT_TRUE(app);
  StopSignal cancelled;  // a start that wrongly succeeded stops again at once
  cancelled.fire();
  EXPECT_EQ((*app)->run(cancelled).text(), "Velnor Server is already running for " + dir.str() + " (version 9.9.8)");
  EXPECT_FALSE(std::filesystem::exists(dir / "records.db"));
  other->reset();

  auto second = App::newApp(dir.str(), 0, "", &console, quick());
  ASSERT_TRUE(second);
  ASSERT_FALSE((*second)->start());
  EXPECT_EQ(test::readFile(dir / "velnor-server.lock"), "1.0.4\n");
  (*second)->shutdown();
  EXPECT_TRUE(platform::isFolderLocked(dir.str())) << "held to the App's end";
  second->reset();
  EXPECT_FALSE(platform::isFolderLocked(dir.str()));
}

// The page's "Velnor" is the address the server dials: the saved link's while linked, whatever the
// command line names; the command line's (for the next sign-in) while not.
TEST(AppStatus, VelnorIsTheAddressInUse) {
  TempDir dir;
  test::writeFile(dir / "config.json",
                  R"({"server": "https://saved.example", "link_token": "lt", "connect": "wss://saved.example/ws"})");
  CaptureWriter console;
  auto app = App::newApp(dir.str(), 0, "https://flag.example", &console, quick());
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->pageStatus().Server, "https://saved.example");
  ASSERT_FALSE((*app)->updateConfig([](Config& c) { c.LinkToken.clear(); }));
  EXPECT_EQ((*app)->pageStatus().Server, "https://flag.example");
}

// A records.db that can be read and not written is found at start, before any request fails on
// it, said on the page's first line, and found mended by the next look.
TEST(AppStart, ChecksThatTheRecordsCanBeWritten) {
  TempDir dir;
  const auto db = dir / "records.db";
  {
    CaptureWriter first;
    auto made = App::newApp(dir.str(), 0, "", &first, quick());
    ASSERT_TRUE(made);
    ASSERT_FALSE((*made)->start());
    (*made)->shutdown();
  }
  if (!test::makeReadOnly(db)) GTEST_SKIP() << "no read-only file can be made here";
  const std::shared_ptr<void> undo(nullptr, [&](void*) { test::makeWritable(db); });
  Settings s = quick();
  s.recordsRecheck = std::chrono::milliseconds(10);
  CaptureWriter console;
  auto app = App::newApp(dir.str(), 0, "", &console, s);
  ASSERT_TRUE(app);
  ASSERT_FALSE((*app)->start());
  EXPECT_TRUE(console.has(" records.db can't be used: attempt to write a readonly database (" + db.string() + ")\n"))
      << console.text();
  const std::string todo = kPlatform == "windows/amd64" ? "Clear \"Read-only\" in the file's Properties."
                                                         : "Make the file writable for the user this server runs as.";
  EXPECT_EQ((*app)->pageStatus().RecordsError, "The clinic's records can't be saved: attempt to write a readonly "
                                               "database (" + db.string() + "). " + todo +
                                                   " This server tries again by itself.");
  test::makeWritable(db);
  EXPECT_TRUE(console.waitFor(" records.db works again (attempt to write a readonly database before)\n"));
  EXPECT_EQ((*app)->pageStatus().RecordsError, "");
  (*app)->shutdown();
}

// A restore, a backup or a config save killed part way leaves its temporary files; the next start
// removes them, but only once it holds the folder: a live server's (or restore's) are its own.
TEST(AppStart, RemovesWhatAnOperationCutShortLeftOnceItHoldsTheFolder) {
  TempDir dir;
  const std::filesystem::path left[] = {dir / "records.db.part", dir / "config.json.new",
                                        dir / "backup-state.json.new",
                                        dir / "backups" / "records-2027-01-03.db.part",
                                        dir / "backups" / "records-2027-01-03.db.part-journal",
                                        dir / "backups" / "records-2027-01-03.db.part.clinic.json",
                                        dir / "backups" / "records-2027-01-03.db.part.clinic.json.new",
                                        dir / "backups" / "records-2027-01-02.db.clinic.json.new"};
  const std::filesystem::path kept[] = {dir / "backups" / "notes.part", dir / "backups" / "records.db.part",
                                        dir / "backups" / "records-2027-01-02.db",
                                        dir / "backups" / "records.db.clinic.json.new"};
  std::filesystem::create_directories(dir / "backups");
  for (const auto& p : left) test::writeFile(p, "left");
  for (const auto& p : kept) test::writeFile(p, "kept");
  // A backup that took its name before its note took the note's: the ".part"'s note is its own.
  const auto placed = dir / "backups" / "records-2027-01-01.db";
  test::writeFile(placed, "placed");
  test::writeFile(placed.string() + ".clinic.json", "the note of the backup before");
  test::writeFile(placed.string() + ".part.clinic.json", "its own note");
  CaptureWriter console;
  {
    auto other = platform::FolderLock::take(dir.str(), "9.9.8");
    ASSERT_TRUE(other) << other.error().text();
    auto refused = App::newApp(dir.str(), 0, "", &console, quick());
    ASSERT_TRUE(refused);
    StopSignal cancelled;  // a start that wrongly succeeded stops again at once
    cancelled.fire();
    EXPECT_TRUE((*refused)->run(cancelled));
    for (const auto& p : left) EXPECT_TRUE(std::filesystem::exists(p)) << p << " of the live server";
  }
  auto app = App::newApp(dir.str(), 0, "", &console, quick());
  ASSERT_TRUE(app);
  ASSERT_FALSE((*app)->start());
  for (const auto& p : left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(test::readFile(p), "kept") << p;
  EXPECT_EQ(test::readFile(placed.string() + ".clinic.json"), "its own note");
  EXPECT_FALSE(std::filesystem::exists(placed.string() + ".part.clinic.json"));
  (*app)->shutdown();
}

TEST(AppStart, RetriesThePageWhileItsPortIsTaken) {
  TempDir dir;
  auto holder = std::make_unique<net::IoRuntime>(1);
  // Bound but not listening: the port is taken, and the start's check for a running server is
  // refused at once instead of waiting for an answer.
  auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(holder->context());
  taken->open(boost::asio::ip::tcp::v4());
  taken->bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = taken->local_endpoint().port();
  Settings s = quick();
  s.pageRetry = std::chrono::milliseconds(20);
  CaptureWriter console;
  auto app = App::newApp(dir.str(), port, "", &console, s);
  ASSERT_TRUE(app);
  ASSERT_FALSE((*app)->start());
  EXPECT_TRUE(console.has("the local page couldn't start (listen tcp 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(console.has("); trying again every 30 s\n"));
  EXPECT_FALSE(console.has(" page at "));
  // Not linked, the log doesn't send anyone to a port that isn't this server's page.
  EXPECT_TRUE(console.has(" not linked: run `velnor-server link` on this computer (the local page isn't available: "
                          "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "))
      << console.text();
  EXPECT_FALSE(console.has("not linked: open"));

  taken.reset();  // the other program lets go of the port
  ASSERT_TRUE(console.waitFor(" page at http://127.0.0.1:" + std::to_string(port) + "\n"));
  net::IoRuntime io(1);
  auto st = page::fetchStatus(io, port);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->DataDir, dir.str());
  (*app)->shutdown();
  EXPECT_FALSE(page::fetchStatus(io, port));
}

TEST_F(AppTest, ThePageAnswersWhileTheRelaysNetworkThreadIsBusy) {
  auto app = make();
  ASSERT_FALSE(app->start());
  ASSERT_TRUE(console.waitFor(" page at "));
  int port;
  {
    std::lock_guard lk(app->pageMu);
    port = app->port;
  }
  // The relay's one network thread is held until the page has answered.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(app->io()->context(), [held, &holding] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  net::IoRuntime io(1);
  auto st = page::fetchStatus(io, port);
  release.set_value();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->DataDir, dir.str());
  app->shutdown();
}

TEST(AppStart, NoPageComesUpOnceTheServerStops) {
  TempDir dir;
  auto holder = std::make_unique<net::IoRuntime>(1);
  auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(holder->context());
  taken->open(boost::asio::ip::tcp::v4());
  taken->bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const int port = taken->local_endpoint().port();
  CaptureWriter console;
  auto app = App::newApp(dir.str(), port, "", &console, quick());
  ASSERT_TRUE(app);
  ASSERT_FALSE((*app)->start());
  (*app)->shutdown();

  // The retry may be inside startPage when the stop comes: a page made then would serve sign-ins
  // that nothing signs out, and shutdown has already passed the point where it stops the page.
  taken.reset();
  EXPECT_TRUE((*app)->startPage());
  EXPECT_FALSE(console.has(" page at "));
  net::IoRuntime io(1);
  EXPECT_FALSE(page::fetchStatus(io, port));
}

}  // namespace
}  // namespace velnor
