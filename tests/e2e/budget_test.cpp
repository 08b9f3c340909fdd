// The real binary's memory budget from the web application's side: a thousand logical connections
// held open leave room for a large answer, a backup and another connection; a session holds no
// more than its bound; large answers asked for all at once wait their turn, and to a peer that
// doesn't read are answered or refused as "busy", never "out of memory". These check behaviour
// only; the memory the server takes meanwhile is printed where Linux's /proc tells it, and bounded
// by the hostile tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/limits.h"
#include "config/config.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/limits.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::Process;
using test::TempDir;

const std::string kAtLimit = R"("err":"busy","msg":"the server is at its memory limit, try again"})";

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Server = fake.serverUrl();
    cfg.LinkToken = "budget";
    cfg.Connect = fake.wsUrl();
    ASSERT_FALSE(saveConfig(dir.str(), cfg));
    server = std::make_unique<Process>(VELNOR_SERVER_BIN,
                                       std::vector<std::string>{"run", "--data", dir.str(), "--port", "0"},
                                       std::map<std::string, std::string>{}, "", openFiles());
    ASSERT_TRUE(fake.nextHello()) << server->out() << server->err();
    ASSERT_TRUE(server->waitForOut("connected to Velnor")) << server->out();
  }

  // The server's limit of open descriptors; this process's unless a test lowers it.
  virtual test::OpenFiles openFiles() const { return {}; }

  static std::string exec(const std::string& id, const std::string& c, const std::string& sql) {
    return "{\"id\":" + id + ",\"op\":\"exec\",\"c\":\"" + c + "\",\"sql\":\"" + sql + "\"}";
  }
  std::string answer(const std::string& id) { return fake.waitAnswer(id, 2min).value_or("(no answer)"); }
  static std::string head(const std::string& s) { return s.substr(0, 300); }

  // Opens logical connections c<from> .. c<to - 1>, one SELECT 1 each, all sent before any answer
  // is read.
  void open(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(fake.sendAsync(exec(std::to_string(i), "c" + std::to_string(i), "SELECT 1")));
    for (int i = from; i < to; ++i) {
      const std::string id = std::to_string(i);
      ASSERT_EQ(answer(id), "{\"id\":" + id + R"(,"ok":true,"cols":["1"],"rows":[[1]],"n":-1,"last":null})");
    }
  }

  // The server's resident memory now and at its peak, where /proc tells them.
  void printMemory(const char* when) {
#ifdef __linux__
    std::ifstream in("/proc/" + std::to_string(server->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) std::cout << when << ": " << line << "\n";
    }
#else
    (void)when;
#endif
  }

  FakeApp fake;
  TempDir dir;
  std::unique_ptr<Process> server;
};

TEST_F(Budget, AThousandOpenConnectionsLeaveRoomForALargeAnswerABackupAndAnother) {
  printMemory("idle");
  open(0, 1000);
  printMemory("1000 connections open");

  ASSERT_TRUE(fake.send(exec("\"big\"", "c0", "SELECT printf('%.*c', 40000000, 'x') AS v")));
  const std::string big = answer("\"big\"");
  EXPECT_EQ(big.size(), std::string_view(R"({"id":"big","ok":true,"cols":["v"],"rows":[[""]],"n":-1,"last":null})").size() +
                            40000000)
      << head(big);
  EXPECT_TRUE(big.starts_with(R"({"id":"big","ok":true,"cols":["v"],"rows":[["xxxx)")) << head(big);

  ASSERT_TRUE(fake.send(R"({"id":"b","op":"backup"})"));
  const std::string backup = answer("\"b\"");
  EXPECT_TRUE(backup.starts_with(R"({"id":"b","ok":true,"bytes":)")) << backup;

  ASSERT_TRUE(fake.send(exec("\"new\"", "new", "SELECT 2")));
  EXPECT_EQ(answer("\"new\""), R"({"id":"new","ok":true,"cols":["2"],"rows":[[2]],"n":-1,"last":null})");
  printMemory("after the large answer, the backup and one more");
}

TEST_F(Budget, ASessionHoldsAtMostItsBoundOfConnections) {
  platform::raiseOpenFileLimit();  // as the server does: it has this process's hard limit
  const int bound = static_cast<int>(limits::connectionsWithin(platform::openFileLimit()));
  open(0, bound);
  // Past the bound a new name is refused; nothing else changes.
  ASSERT_TRUE(fake.send(exec("\"over\"", "over", "SELECT 1")));
  EXPECT_EQ(answer("\"over\""),
            R"({"id":"over","ok":false,"err":"busy","msg":"too many logical connections are open ()" +
                std::to_string(bound) + R"(): close one and try again"})");
  ASSERT_TRUE(fake.send(exec("\"old\"", "c7", "SELECT 7")));
  EXPECT_EQ(answer("\"old\""), R"({"id":"old","ok":true,"cols":["7"],"rows":[[7]],"n":-1,"last":null})");
  // A connection closed makes room for one more.
  ASSERT_TRUE(fake.send(R"({"id":"x","op":"close","c":"c7"})"));
  EXPECT_EQ(answer("\"x\""), R"({"id":"x","ok":true})");
  EXPECT_TRUE(test::eventually([&] {
    EXPECT_TRUE(fake.send(exec("\"again\"", "over", "SELECT 1")));
    return answer("\"again\"").starts_with(R"({"id":"again","ok":true)");
  }));
}

TEST_F(Budget, LargeAnswersToAPeerThatDoesntReadAreAnsweredOrRefusedAsBusy) {
  ASSERT_TRUE(fake.send(exec("1", "w", "CREATE TABLE t(v)")));
  ASSERT_TRUE(answer("1").starts_with(R"({"id":1,"ok":true)"));
  ASSERT_TRUE(fake.send(exec("2", "w", "INSERT INTO t VALUES(zeroblob(45000000))")));
  ASSERT_TRUE(answer("2").starts_with(R"({"id":2,"ok":true)"));

  constexpr std::size_t kAnswers = 40;
  fake.setReading(false);
  for (std::size_t i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(fake.sendAsync(exec(std::to_string(100 + i), "r" + std::to_string(i), "SELECT v FROM t")));
  }
  // No more answers than the ledger holds can wait for a peer that doesn't read: the others,
  // once they have waited for room in vain, are refused (and logged) meanwhile.
  const std::size_t held = limits::kAppMemory / 60000000;
  ASSERT_TRUE(test::eventually([&] {
    const std::string out = server->out();
    std::size_t n = 0;
    for (auto at = out.find("exec: busy error"); at != std::string::npos; at = out.find("exec: busy error", at + 1)) ++n;
    return n >= kAnswers - held;
  }, 2min)) << server->out();
  printMemory("large answers waiting for a peer that doesn't read");
  fake.setReading(true);

  const std::string ok = R"(,"ok":true,"cols":["v"],"rows":[[{"$b":")";
  int answered = 0, refused = 0;
  for (std::size_t i = 0; i < kAnswers; ++i) {
    const std::string id = std::to_string(100 + i);
    const std::string got = answer(id);
    if (got.starts_with("{\"id\":" + id + ok)) {
      ++answered;
      EXPECT_EQ(got.size(), ("{\"id\":" + id + ok).size() + 60000000 + std::string_view(R"("}]],"n":-1,"last":null})").size());
    } else {
      ++refused;
      EXPECT_EQ(got, "{\"id\":" + id + ",\"ok\":false," + kAtLimit) << head(got);
    }
  }
  std::cout << answered << " answered, " << refused << " refused as busy\n";
  EXPECT_GT(answered, 0);
  printMemory("after");
}

TEST_F(Budget, LargeAnswersAskedForAllAtOnceWaitTheirTurnOrAreRefusedAsBusy) {
  ASSERT_TRUE(fake.send(exec("1", "w", "CREATE TABLE t(v)")));
  ASSERT_TRUE(answer("1").starts_with(R"({"id":1,"ok":true)"));
  ASSERT_TRUE(fake.send(exec("2", "w", "INSERT INTO t VALUES(zeroblob(45000000))")));
  ASSERT_TRUE(answer("2").starts_with(R"({"id":2,"ok":true)"));
  // Two at a time fit; the others wait for their room, and only one that has waited longer than a
  // statement waits for a lock is refused.
  constexpr int kAnswers = 16;
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(fake.sendAsync(exec(std::to_string(100 + i), "r" + std::to_string(i), "SELECT v FROM t")));
  }
  const std::string ok = R"(,"ok":true,"cols":["v"],"rows":[[{"$b":")";
  int answered = 0;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string id = std::to_string(100 + i);
    const std::string got = answer(id);
    if (got.starts_with("{\"id\":" + id + ok)) {
      ++answered;
    } else {
      EXPECT_EQ(got, "{\"id\":" + id + ",\"ok\":false," + kAtLimit) << head(got);
    }
  }
  std::cout << answered << " of " << kAnswers << " answered\n";
  EXPECT_GE(answered, 2);
  printMemory("after large answers asked for all at once");
}

#ifndef _WIN32
// Under a low limit of descriptors a session holds only the connections the limit leaves room for
// and answers the rest "busy"; the backup, the status, the page and a save of config.json still
// have theirs (about 500 connections took every descriptor under a limit of 1,024: new ones
// failed "unable to open database file", the backup "Too many open files").
class FewDescriptors : public Budget {
 protected:
  static constexpr int kLimit = 512;
  test::OpenFiles openFiles() const override { return {kLimit, kLimit}; }
};

TEST_F(FewDescriptors, TheConnectionsLeaveTheServerItsOwn) {
  const int bound = static_cast<int>(limits::connectionsWithin(kLimit));
  ASSERT_LT(bound, static_cast<int>(limits::kMaxConnections));
  open(0, bound);
  const std::string busy = R"(,"ok":false,"err":"busy","msg":"too many logical connections are open ()" +
                           std::to_string(bound) + R"(): close one and try again"})";
  for (int i = bound; i < 4 * bound; ++i) ASSERT_TRUE(fake.sendAsync(exec(std::to_string(i), "c" + std::to_string(i), "SELECT 1")));
  for (int i = bound; i < 4 * bound; ++i) EXPECT_EQ(answer(std::to_string(i)), "{\"id\":" + std::to_string(i) + busy);

  ASSERT_TRUE(fake.send(R"({"id":"b","op":"backup"})"));
  const std::string backup = answer("\"b\"");
  EXPECT_TRUE(backup.starts_with(R"({"id":"b","ok":true,"bytes":)")) << backup;
  ASSERT_TRUE(fake.send(R"({"id":"s","op":"status"})"));
  EXPECT_TRUE(answer("\"s\"").starts_with(R"({"id":"s","ok":true,"version":)"));
  net::IoRuntime io(1);
  const int port = test::pagePort(*server);
  ASSERT_NE(port, 0) << server->out();
  auto page = page::fetchStatus(io, port);
  EXPECT_TRUE(page) << page.error().text();
  ASSERT_TRUE(fake.send(R"({"t":"welcome","clinic":"Renamed Clinic"})"));
  EXPECT_TRUE(test::eventually([&] {
    auto c = loadConfig(dir.str());  // may be caught between the temporary file and the rename
    return c && c->ClinicName == "Renamed Clinic";
  })) << server->out();
  // Every connection still works.
  ASSERT_TRUE(fake.send(exec("\"last\"", "c" + std::to_string(bound - 1), "SELECT 2")));
  EXPECT_EQ(answer("\"last\""), R"({"id":"last","ok":true,"cols":["2"],"rows":[[2]],"n":-1,"last":null})");
}
#endif

}  // namespace
}  // namespace velnor
