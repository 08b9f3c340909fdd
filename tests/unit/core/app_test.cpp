#include "core/app.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "net/io.h"
#include "page/status.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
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
  app->stop->fire();
  app->bg.wait();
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

TEST_F(AppTest, UnreadableConfigStartsNotLinked) {
  test::writeFile(dir / "config.json", "{not json");
  auto app = make();
  EXPECT_TRUE(console.has("config.json couldn't be read ("));
  EXPECT_TRUE(console.has("): starting not linked"));
  EXPECT_FALSE(app->config().linked());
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

  taken.reset();  // the other program lets go of the port
  ASSERT_TRUE(console.waitFor(" page at http://127.0.0.1:" + std::to_string(port) + "\n"));
  net::IoRuntime io(1);
  auto st = page::fetchStatus(io, port);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->DataDir, dir.str());
  (*app)->shutdown();
  EXPECT_FALSE(page::fetchStatus(io, port));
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
