// The session and the connector in one process against the stand-in web application on loopback,
// with short settings: queues per logical connection, transactions, idle close, the end of a
// connection, unlink, close codes, back-off and reconnection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include "core/app.h"
#include "net/fault.h"
#include "net/ws/connection.h"
#include "page/status.h"
#include "relay/connector.h"
#include "relay/session.h"
#include "support/capture.h"
#include "support/fakeapp.h"
#include "support/rawpeer.h"
#include "support/readonly.h"
#include "support/silentpeer.h"
#include "support/tempdir.h"
#include "support/testca.h"
#include "support/target.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using test::CaptureWriter;
using test::eventually;
using test::TempDir;
using test::FakeApp;
using test::testCa;

Settings quick() {
  Settings s;
  s.backoffMin = 20ms;
  s.backoffMax = 160ms;
  s.takeoverWait = 30ms;
  s.configPoll = 10ms;
  s.idleCheck = 10ms;
  s.spreadRedials = false;  // the doubling rule's own waits, to read the series
  return s;
}

// The log line of the first connection lost (not a dial refused), once there is one.
std::string lossLine(const CaptureWriter& console) {
  std::string found;
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : console.messages()) {
      if (m.starts_with("not connected (") && !m.starts_with("not connected (the app answered")) {
        found = m;
        return true;
      }
    }
    return false;
  })) << console.text();
  return found;
}

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app) app->shutdown();
  }

  // Links the data folder to `fake` and starts the server.
  void start(Settings s = quick(), FakeApp* to = nullptr) {
    FakeApp& f = to ? *to : fake;
    startAt(f.serverUrl(), f.wsUrl(), std::move(s));
  }

  // Links the data folder to the web application at `server` with its WebSocket at `ws`, and
  // starts the server.
  void startAt(const std::string& server, const std::string& ws, Settings s) {
    Config c;
    c.Server = server;
    c.LinkToken = "tok";
    c.Connect = ws;
    ASSERT_FALSE(saveConfig(dir.str(), c));
    auto made = App::newApp(dir.str(), 0, "", &console, std::move(s));
    ASSERT_TRUE(made) << made.error().text();
    app = std::move(made).value();
    ASSERT_FALSE(app->start());
  }

  // Starts, takes the hello, and waits for the welcome to have been taken (its clinic name saved).
  void connect(Settings s = quick()) {
    start(std::move(s));
    ASSERT_TRUE(fake.nextHello());
    ASSERT_TRUE(eventually([&] { return app->linkState().state == "connected"; }));
    ASSERT_TRUE(eventually([&] { return app->config().ClinicName == "Test Clinic"; }));
  }

  // Sends a request and gives its answer.
  std::string ask(const std::string& id, const std::string& body) {
    EXPECT_TRUE(fake.send("{\"id\":" + id + "," + body + "}"));
    auto a = fake.waitAnswer(id);
    EXPECT_TRUE(a) << "no answer to " << id;
    return a.value_or("");
  }

  // Another process rewrites config.json (with a file time of its own, as it would have).
  void otherWrite(const Config& c) {
    const auto path = dir / "config.json";
    const auto before = std::filesystem::last_write_time(path);
    ASSERT_FALSE(saveConfig(dir.str(), c));
    std::filesystem::last_write_time(path, before + 1s);
  }

  TempDir dir;
  CaptureWriter console;
  FakeApp fake;
  std::unique_ptr<App> app;
};

TEST_F(RelayTest, HelloHeadersAndWelcome) {
  start();
  auto hello = fake.nextHello();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->starts_with(R"~({"t":"hello","version":"1.0.4","name":)~")) << *hello;
  EXPECT_NE(hello->find(R"~("backups":[],"backup_error":null})~"), std::string::npos) << *hello;
  auto hs = fake.lastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->header("Authorization"), "Bearer tok");
  EXPECT_EQ(hs->header("X-Velnor-Server"), "1.0.4");
  EXPECT_EQ(hs->header("User-Agent"), test::expectedUserAgent());
  EXPECT_FALSE(hs->header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(hs->header("Sec-WebSocket-Protocol"));
  ASSERT_TRUE(console.waitFor("connected to Velnor (Test Clinic)"));
  EXPECT_EQ(app->linkState().state, "connected");
  EXPECT_TRUE(eventually([&] {
    auto c = loadConfig(dir.str());  // may be caught between the temporary file and the rename
    return c && c->ClinicName == "Test Clinic";
  }));
}

TEST_F(RelayTest, AnswersByteForByte) {
  connect();
  const std::pair<std::string, std::string> cases[] = {
      {R"~("op":"exec","c":"a","sql":"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")~",
       R"~({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})~"},
      {R"~("op":"exec","c":"a","sql":"INSERT INTO t(v) VALUES(?)","p":["x"],"begin":true)~",
       R"~({"id":2,"ok":true,"cols":null,"rows":[],"n":1,"last":1})~"},
      {R"~("op":"commit","c":"a")~", R"~({"id":3,"ok":true})~"},
      {R"~("op":"many","c":"a","sql":"INSERT INTO t(v) VALUES(?)","ps":[["y"],["z"]],"begin":true)~",
       R"~({"id":4,"ok":true,"n":2})~"},
      {R"~("op":"rollback","c":"a")~", R"~({"id":5,"ok":true})~"},
      {R"~("op":"exec","c":"a","sql":"SELECT id, v FROM t")~",
       R"~({"id":6,"ok":true,"cols":["id","v"],"rows":[[1,"x"]],"n":-1,"last":null})~"},
      {R"~("op":"close","c":"a")~", R"~({"id":7,"ok":true})~"},
      {R"~("op":"close","c":"never")~", R"~({"id":8,"ok":true})~"},
      {R"~("op":"commit","c":"never")~", R"~({"id":9,"ok":true})~"},
      {R"~("op":"frobnicate")~", R"~({"id":10,"ok":false,"err":"unknown_op","msg":"unknown op: frobnicate"})~"},
      {R"~("op":"exec","c":"a","sql":"ATTACH 'x.db' AS x")~",
       R"~({"id":11,"ok":false,"err":"programming","msg":"ATTACH is not allowed on a clinic server"})~"},
      {R"~("op":"exec","c":"a","sql":"SELECT nope FROM t")~",
       R"~({"id":12,"ok":false,"err":"programming","msg":"no such column: nope"})~"},
  };
  int id = 0;
  for (const auto& [body, want] : cases) EXPECT_EQ(ask(std::to_string(++id), body), want);
  EXPECT_TRUE(console.has("exec refused: \"ATTACH is not allowed on a clinic server\""));
  EXPECT_TRUE(console.has("frobnicate: unknown_op error (0s)"));

  const std::string status = ask("\"s\"", R"~("op":"status")~");
  EXPECT_TRUE(status.starts_with(R"~({"id":"s","ok":true,"version":"1.0.4","name":)~")) << status;
  const std::string backup = ask("[1]", R"~("op":"backup")~");
  EXPECT_TRUE(backup.starts_with(R"~({"id":[1],"ok":true,"bytes":)~")) << backup;
  EXPECT_NE(backup.find(R"~(,"name":"records-)~"), std::string::npos) << backup;
  EXPECT_TRUE(console.has("backup records-"));
}

TEST_F(RelayTest, OneConnectionInOrderWhileAnotherIsAnsweredBetween) {
  connect();
  ask("1", R"~("op":"exec","c":"x","sql":"CREATE TABLE t(v)")~");
  // x holds the write lock, so a's first insert waits for it; b can still read meanwhile.
  ask("2", R"~("op":"exec","c":"x","sql":"INSERT INTO t VALUES(0)","begin":true)~");
  ASSERT_TRUE(fake.send(R"~({"id":"a1","op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)"})~"));
  ASSERT_TRUE(fake.send(R"~({"id":"a2","op":"exec","c":"a","sql":"SELECT count(*) FROM t"})~"));
  ASSERT_TRUE(fake.send(R"~({"id":"a3","op":"exec","c":"a","sql":"SELECT 3"})~"));
  ASSERT_TRUE(fake.send(R"~({"id":"b1","op":"status"})~"));
  ASSERT_TRUE(fake.send(R"~({"id":"b2","op":"exec","c":"b","sql":"SELECT count(*) FROM t"})~"));
  for (int seen = 0; seen < 2;) {
    auto m = fake.nextMessage();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->starts_with(R"~({"id":"a)~")) << "a answered while x held the lock: " << *m;
    seen += m->starts_with(R"~({"id":"b)~");
  }
  ASSERT_TRUE(fake.send(R"~({"id":"x3","op":"commit","c":"x"})~"));
  std::vector<std::string> order;
  while (order.size() < 3) {
    auto m = fake.nextMessage();
    ASSERT_TRUE(m);
    if (m->starts_with(R"~({"id":"a)~")) order.push_back(m->substr(7, 2));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3"}));
}

// A records.db that can't be written fails every write: that is said once when it begins, in
// SQLite's words with the file (the per-request lines go on), on the page's first line, and once
// when a write goes through again.
TEST_F(RelayTest, ARecordsFileThatCantBeWrittenIsSaidOnceWhenItBeginsAndEnds) {
  Settings s = quick();
  s.recordsRecheck = 24h;  // only the requests tell here
  connect(s);
  ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v)")~");
  const auto db = dir / "records.db";
  if (!test::makeReadOnly(db)) GTEST_SKIP() << "no read-only file can be made here";
  const std::shared_ptr<void> undo(nullptr, [&](void*) { test::makeWritable(db); });
  const std::string begins = " records.db can't be used: attempt to write a readonly database (" + db.string() + ")\n";
  for (const char* id : {"2", "3"}) {
    // A connection of its own, opened now: the one that made the table still has the file open for writing.
    EXPECT_EQ(ask(id, R"~("op":"exec","c":"b","sql":"INSERT INTO t VALUES(1)")~"),
              std::string(R"~({"id":)~") + id +
                  R"~(,"ok":false,"err":"operational","msg":"attempt to write a readonly database"})~");
  }
  EXPECT_EQ(ask("4", R"~("op":"exec","c":"b","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":4,"ok":true,"cols":["count(*)"],"rows":[[0]],"n":-1,"last":null})~");
  EXPECT_EQ(console.count(begins), 1) << console.text();
  const std::string shown = app->pageStatus().RecordsError;
  EXPECT_TRUE(shown.starts_with("The clinic's records can't be saved: attempt to write a readonly database (" +
                                db.string() + "). "))
      << shown;

  test::makeWritable(db);
  EXPECT_EQ(ask("5", R"~("op":"exec","c":"b","sql":"INSERT INTO t VALUES(1)")~"),
            R"~({"id":5,"ok":true,"cols":null,"rows":[],"n":1,"last":1})~");
  EXPECT_TRUE(console.has(" records.db works again (attempt to write a readonly database before)\n")) << console.text();
  EXPECT_EQ(app->pageStatus().RecordsError, "");
  EXPECT_EQ(console.count(begins), 1);
}

TEST_F(RelayTest, TransactionsBeginJoinAndSurviveAFailedStatement) {
  connect();
  ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v UNIQUE)")~");
  ask("2", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  // A "begin" while the transaction is open joins it: no second BEGIN, which would fail.
  EXPECT_EQ(ask("3", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(2)","begin":true)~"),
            R"~({"id":3,"ok":true,"cols":null,"rows":[],"n":1,"last":2})~");
  EXPECT_EQ(ask("\"3b\"", R"~("op":"exec","c":"a","sql":"SELECT count(*) FROM t","begin":true)~"),
            R"~({"id":"3b","ok":true,"cols":["count(*)"],"rows":[[2]],"n":-1,"last":null})~");
  EXPECT_EQ(ask("4", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)")~"),
            R"~({"id":4,"ok":false,"err":"integrity","msg":"UNIQUE constraint failed: t.v"})~");
  ask("5", R"~("op":"rollback","c":"a")~");
  EXPECT_EQ(ask("6", R"~("op":"exec","c":"a","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":6,"ok":true,"cols":["count(*)"],"rows":[[0]],"n":-1,"last":null})~");

  ask("7", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  ask("8", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)")~");  // fails, the transaction stays
  ask("9", R"~("op":"commit","c":"a")~");
  EXPECT_EQ(ask("10", R"~("op":"exec","c":"b","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":10,"ok":true,"cols":["count(*)"],"rows":[[1]],"n":-1,"last":null})~");
}

// A transaction that SQLite itself rolled back can't be committed: the web application would take
// rows for saved that are gone. One the web application ended itself is no such loss.
TEST_F(RelayTest, CommitAfterTheDatabaseRolledBackIsAnError) {
  connect();
  ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v UNIQUE)")~");
  ask("2", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  EXPECT_EQ(ask("3", R"~("op":"exec","c":"a","sql":"INSERT OR ROLLBACK INTO t VALUES(1)")~"),
            R"~({"id":3,"ok":false,"err":"integrity","msg":"UNIQUE constraint failed: t.v"})~");
  EXPECT_EQ(ask("4", R"~("op":"commit","c":"a")~"),
            R"~({"id":4,"ok":false,"err":"operational","msg":"the transaction was rolled back by the database: UNIQUE constraint failed: t.v"})~");
  EXPECT_EQ(ask("5", R"~("op":"commit","c":"a")~"), R"~({"id":5,"ok":true})~") << "said once";
  EXPECT_EQ(ask("6", R"~("op":"exec","c":"b","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":6,"ok":true,"cols":["count(*)"],"rows":[[0]],"n":-1,"last":null})~");

  // The same loss answered by a rollback is what the web application asked for.
  ask("7", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  ask("8", R"~("op":"exec","c":"a","sql":"INSERT OR ROLLBACK INTO t VALUES(1)")~");
  EXPECT_EQ(ask("9", R"~("op":"rollback","c":"a")~"), R"~({"id":9,"ok":true})~");
  EXPECT_EQ(ask("10", R"~("op":"commit","c":"a")~"), R"~({"id":10,"ok":true})~");

  // A new transaction after the loss commits as usual.
  ask("11", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  ask("12", R"~("op":"exec","c":"a","sql":"INSERT OR ROLLBACK INTO t VALUES(1)")~");
  ask("13", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(2)","begin":true)~");
  EXPECT_EQ(ask("14", R"~("op":"commit","c":"a")~"), R"~({"id":14,"ok":true})~");

  // Transactions the web application ends with statements of its own.
  ask("15", R"~("op":"exec","c":"a","sql":"BEGIN")~");
  ask("16", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(3)")~");
  ask("17", R"~("op":"exec","c":"a","sql":"COMMIT")~");
  EXPECT_EQ(ask("18", R"~("op":"commit","c":"a")~"), R"~({"id":18,"ok":true})~");
  EXPECT_EQ(ask("19", R"~("op":"exec","c":"b","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":19,"ok":true,"cols":["count(*)"],"rows":[[2]],"n":-1,"last":null})~");
}

// A logical connection whose worker has just ended (after "close", or an exec whose open failed)
// is answered by the reader itself for what follows; the worker's last answer must still go first.
TEST_F(RelayTest, AnswersOfOneConnectionNeverOvertakeEachOther) {
  connect();
  struct Race {
    const char* name;
    std::vector<std::string> ops;  // the request bodies after the id, sent together
  };
  const Race races[] = {
      {"close, then close", {R"("op":"exec","sql":"SELECT 1")", R"("op":"close")", R"("op":"close")"}},
      {"close, then commit", {R"("op":"exec","sql":"SELECT 1")", R"("op":"close")", R"("op":"commit")"}},
      {"close, then rollback", {R"("op":"exec","sql":"SELECT 1")", R"("op":"close")", R"("op":"rollback")"}},
      {"close, then exec", {R"("op":"exec","sql":"SELECT 1")", R"("op":"close")", R"("op":"exec","sql":"SELECT 2")"}},
  };
  constexpr int kRounds = 250;
  constexpr int kNames = 4;
  for (const Race& race : races) {
    int id = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Each name's requests go out one by one, so the worker may end between any two of them.
      std::vector<std::vector<int>> sent(kNames);
      for (const std::string& op : race.ops) {
        for (int n = 0; n < kNames; ++n) {
          sent[n].push_back(++id);
          ASSERT_TRUE(fake.sendAsync("{\"id\":" + std::to_string(id) + ",\"c\":\"r" + std::to_string(n) + "\"," + op + "}"));
        }
      }
      std::vector<std::vector<int>> got(kNames);
      for (std::size_t k = 0; k < race.ops.size() * kNames; ++k) {
        auto m = fake.nextMessage();
        ASSERT_TRUE(m) << race.name << ": an answer never came";
        const int answered = std::stoi(m->substr(6));
        got[(answered - 1) % kNames].push_back(answered);
      }
      for (int n = 0; n < kNames; ++n) ASSERT_EQ(got[n], sent[n]) << race.name << ", round " << round;
    }
  }
}

constexpr const char* kLongSelect =
    R"~("sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 4000000000) SELECT count(*) FROM c")~";

TEST_F(RelayTest, LongSelectHoldsUpNothingAndTheEndOfTheConnectionStopsIt) {
  connect();
  ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v)")~");
  ask("2", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  ASSERT_TRUE(fake.send(std::string(R"~({"id":"long","op":"exec","c":"a",)~") + kLongSelect + "}"));
  ASSERT_TRUE(fake.send(R"~({"id":"queued","op":"exec","c":"a","sql":"INSERT INTO t VALUES(2)"})~"));
  EXPECT_TRUE(ask("3", R"~("op":"status")~").starts_with(R"~({"id":3,"ok":true,"version")~"));
  EXPECT_EQ(ask("4", R"~("op":"exec","c":"b","sql":"SELECT 4")~"),
            R"~({"id":4,"ok":true,"cols":["4"],"rows":[[4]],"n":-1,"last":null})~");

  ASSERT_TRUE(fake.vanish());
  ASSERT_TRUE(fake.waitConnections(2));  // the server comes back after its back-off
  ASSERT_TRUE(fake.nextHello());
  // The long SELECT was interrupted, its transaction rolled back, the queued insert never ran:
  // the table is empty and writable at once.
  EXPECT_EQ(ask("5", R"~("op":"exec","c":"c","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":5,"ok":true,"cols":["count(*)"],"rows":[[0]],"n":-1,"last":null})~");
  EXPECT_EQ(ask("6", R"~("op":"exec","c":"c","sql":"INSERT INTO t VALUES(3)","begin":true)~"),
            R"~({"id":6,"ok":true,"cols":null,"rows":[],"n":1,"last":1})~");
}

// A session made by hand on an App that isn't started.
class SessionTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = App::newApp(dir.str(), 0, "", &console, quick());
    ASSERT_TRUE(made) << made.error().text();
    app = std::move(made).value();
  }

  TempDir dir;
  CaptureWriter console;
  std::unique_ptr<App> app;
};

// A worker lets go of its session, and with it of the connection the session answers on, before
// it is counted out: once the count is zero, the connector's owner may take down the network
// runtime that connection lives on (it did, and a worker ending a moment late destroyed a
// connection on a runtime that was gone).
TEST_F(SessionTasks, LetGoOfTheSessionBeforeTheyAreCountedOut) {
  WaitGroup wg;
  auto connection = std::make_shared<int>(0);  // what the answers go to
  const std::weak_ptr<int> watched = connection;
  std::promise<void> letGo;  // the test holds the session no more
  std::shared_future<void> testLetGo = letGo.get_future().share();
  std::promise<bool> goneAtZero;
  auto s = relay::session::newSession(
      *app,
      [connection = std::move(connection), &wg, testLetGo, watched, &goneAtZero](std::string, Budget::Hold) {
        // On the worker, counted in `wg` until it ends.
        testLetGo.wait();
        wg.onZero([watched, &goneAtZero] { goneAtZero.set_value(watched.expired()); });
        return Error();
      },
      wg);
  s->handle(R"~({"id":1,"op":"exec","c":"a","sql":"SELECT 1"})~");
  s->readerWaits();
  s.reset();
  letGo.set_value();
  auto gone = goneAtZero.get_future();
  ASSERT_EQ(gone.wait_for(1min), std::future_status::ready);
  EXPECT_TRUE(gone.get()) << "the worker still held the session when it was counted out";
  wg.wait();
}

// A welcome whose task comes round only after its connection has ended changes nothing: the
// connector has set the state and the cause of that end already (a late welcome used to set the
// link to "connected" again while it was offline).
TEST_F(SessionTasks, AWelcomeTakenAfterTheEndChangesNothing) {
  // Every short task's thread waits, so the welcome's task waits in the queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WaitGroup busy;
  for (int i = 0; i < 4; ++i) {
    busy.add();
    app->goShort([released, &busy] {
      busy.done();
      released.wait();
    });
  }
  busy.wait();

  WaitGroup wg;
  auto s = relay::session::newSession(*app, [](std::string, Budget::Hold) { return Error(); }, wg);
  const std::weak_ptr<relay::session> watched = s;
  s->handle(R"~({"t":"welcome","clinic":"Late Clinic"})~");
  s->close();
  app->setState("offline");
  app->setLastError("", relay::cause::lost);
  s.reset();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return watched.expired(); }));  // the welcome's task is over

  const auto link = app->linkState();
  EXPECT_EQ(link.state, "offline");
  EXPECT_EQ(link.cause, "lost");
  EXPECT_FALSE(console.has("connected to Velnor"));
  EXPECT_EQ(app->config().ClinicName, "");
  wg.wait();
}

// On an idle server the longest text the engine makes whose answer fits is answered (one of
// 58 MiB was refused "busy": the engine holds a value it makes twice, and the request's bound
// counted it once), and one byte more is too large an answer, not a busy server.
TEST_F(SessionTasks, TheLongestTextThatFitsIsAnsweredAndOneByteMoreIsTooLarge) {
  ASSERT_FALSE(app->store->create());
  WaitGroup wg;
  std::mutex mu;
  std::vector<std::string> answers;
  auto s = relay::session::newSession(
      *app,
      [&](std::string answer, Budget::Hold) {
        std::lock_guard lk(mu);
        answers.push_back(std::move(answer));
        return Error();
      },
      wg);
  auto ask = [&](std::size_t length) {
    const std::size_t before = answers.size();
    s->handle(R"~({"id":0,"op":"exec","c":"a","sql":"SELECT printf('%.*c', ?, 'x') AS \"\"","p":[)~" +
              std::to_string(length) + "]}");
    s->readerWaits();  // the batch ends: its worker starts
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return answers.size() > before;
    }, 2min));
    std::lock_guard lk(mu);
    return answers.size() > before ? std::move(answers.back()) : std::string();
  };
  const std::string head = R"~({"id":0,"ok":true,"cols":[""],"rows":[[")~";
  const std::string tail = R"~("]],"n":-1,"last":null})~";
  const std::string fits = ask(limits::kLargestText);
  EXPECT_EQ(fits.size(), head.size() + limits::kLargestText + tail.size()) << fits.substr(0, 200);
  EXPECT_TRUE(fits.starts_with(head + "xxxx")) << fits.substr(0, 200);
  EXPECT_TRUE(fits.ends_with("xxxx" + tail));
  EXPECT_EQ(head.size() + limits::kLargestText + 2, limits::maxAnswer) << "the answer is at its limit";
  EXPECT_EQ(ask(limits::kLargestText + 1), R"~({"id":0,"ok":false,"err":"operational","msg":"answer too large"})~");
  EXPECT_EQ(ask(58 << 20).substr(0, head.size()), head);
  s->close();
  wg.wait();
}

// A throw on a worker (here from the answer's way out) is said, and the logical connection's next
// requests are still run: before, the worker was gone with its queue marked as running, so they
// waited for ever, and so did the session's end.
TEST_F(SessionTasks, AThrowOnAWorkerIsSaidAndTheNextRequestsRunAllTheSame) {
  ASSERT_FALSE(app->store->create());
  WaitGroup wg;
  std::mutex mu;
  std::vector<std::string> answers;
  auto s = relay::session::newSession(
      *app,
      [&](std::string answer, Budget::Hold) {
        std::lock_guard lk(mu);
        answers.push_back(std::move(answer));
        if (answers.size() == 1) throw std::runtime_error("the way out broke");
        return Error();
      },
      wg);
  s->handle(R"~({"id":1,"op":"exec","c":"a","sql":"SELECT 1 AS x"})~");
  s->handle(R"~({"id":2,"op":"exec","c":"a","sql":"SELECT 2 AS x"})~");
  s->readerWaits();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return answers.size() == 2;
  }));
  EXPECT_TRUE(eventually([&] { return console.has("a request failed: the way out broke"); }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], R"~({"id":2,"ok":true,"cols":["x"],"rows":[[2]],"n":-1,"last":null})~");
  }
  s->close();
  wg.wait();
}

TEST_F(RelayTest, StatusIsAnsweredAtOnceWhileBackupsWait) {
  connect();
  std::vector<std::string> ids;
  {
    auto held = app->store->hold();  // every backup waits for the store meanwhile
    for (int i = 1; i <= 6; ++i) {
      ids.push_back("\"b" + std::to_string(i) + "\"");
      ASSERT_TRUE(fake.send("{\"id\":" + ids.back() + ",\"op\":\"backup\"}"));
    }
    EXPECT_TRUE(ask("\"s\"", R"~("op":"status")~").starts_with(R"~({"id":"s","ok":true,"version")~"));
  }
  for (const auto& id : ids) {
    const auto got = fake.waitAnswer(id, 2min);
    ASSERT_TRUE(got) << id;
    EXPECT_TRUE(got->starts_with("{\"id\":" + id + ",\"ok\":true,\"bytes\":")) << *got;
  }
}

// At the bound, a close sent before an open makes room for it, though the close hasn't run yet:
// the connections are counted in the order of the requests (closes and opens sent together got
// "too many logical connections are open" while never more than the bound were open).
TEST_F(RelayTest, AtTheBoundClosesSentBeforeOpensMakeRoomForThem) {
  connect();
  const std::size_t bound = app->connectionBound();
  int id = 0;
  auto openAll = [&](const std::string& prefix) {
    std::vector<int> ids;
    for (std::size_t i = 0; i < bound; ++i) {
      ids.push_back(++id);
      ASSERT_TRUE(fake.sendAsync("{\"id\":" + std::to_string(id) + R"~(,"op":"exec","sql":"SELECT 1","c":")~" + prefix +
                                 std::to_string(i) + "\"}"));
    }
    for (const int n : ids) {
      const auto got = fake.waitAnswer(std::to_string(n));
      ASSERT_TRUE(got) << n;
      ASSERT_EQ(*got, "{\"id\":" + std::to_string(n) + R"~(,"ok":true,"cols":["1"],"rows":[[1]],"n":-1,"last":null})~");
    }
  };
  openAll("a");
  for (int round = 0; round < 4; ++round) {
    const std::string open = round % 2 ? "a" : "b", closed = round % 2 ? "b" : "a";
    for (std::size_t i = 0; i < bound; ++i) {
      ASSERT_TRUE(fake.sendAsync("{\"id\":\"x" + std::to_string(++id) + R"~(","op":"close","c":")~" + closed +
                                 std::to_string(i) + "\"}"));
    }
    openAll(open);  // sent behind the closes, before any of them is answered
  }
  EXPECT_EQ(ask("\"over\"", R"~("op":"exec","c":"over","sql":"SELECT 1")~"),
            R"~({"id":"over","ok":false,"err":"busy","msg":"too many logical connections are open ()~" +
                std::to_string(bound) + R"~(): close one and try again"})~");
  EXPECT_EQ(ask("\"again\"", R"~("op":"exec","c":"a0","sql":"SELECT 2")~"),
            R"~({"id":"again","ok":true,"cols":["2"],"rows":[[2]],"n":-1,"last":null})~");
}

// Every pool's threads end after their idle time; the tasks after a quiet spell still run (the
// bounded ones were queued behind threads that had ended, and never ran).
TEST_F(RelayTest, EveryKindOfTaskRunsAfterThePoolsWereIdle) {
  Settings s = quick();
  s.taskIdle = 1ms;
  connect(s);
  for (int round = 0; round < 3; ++round) {
    const std::string r = std::to_string(round);
    ASSERT_TRUE(eventually([&] { return app->poolThreads() == 0; })) << "round " << round;
    EXPECT_TRUE(ask("\"s" + r + "\"", R"~("op":"status")~").starts_with("{\"id\":\"s" + r + "\",\"ok\":true,\"version\""));
    EXPECT_TRUE(ask("\"b" + r + "\"", R"~("op":"backup")~").starts_with("{\"id\":\"b" + r + "\",\"ok\":true,\"bytes\":"));
    EXPECT_EQ(ask("\"e" + r + "\"", R"~("op":"exec","c":"a","sql":"SELECT 1")~"),
              "{\"id\":\"e" + r + "\",\"ok\":true,\"cols\":[\"1\"],\"rows\":[[1]],\"n\":-1,\"last\":null}");
  }
}

// A stop doesn't wait for the backups the web application asked for: the one under way is cut
// short and those waiting their turn are dropped, so none is made (all of them were, one after
// the other, after "stopping").
TEST_F(RelayTest, TheStopCutsTheBackupUnderWayShortAndDropsTheWaitingOnes) {
  connect();
  constexpr int kBackups = 4;
  std::thread stopping;
  {
    auto held = app->store->hold();  // the first backup waits for the store, the others for it
    for (int i = 0; i < kBackups; ++i) ASSERT_TRUE(fake.send("{\"id\":" + std::to_string(i) + ",\"op\":\"backup\"}"));
    ask("\"s\"", R"~("op":"status")~");  // answered after the backups were taken in
    stopping = std::thread([&] { app->shutdown(); });
    ASSERT_TRUE(eventually([&] { return app->stop->fired(); }));
  }
  stopping.join();
  EXPECT_EQ(console.count("a backup Velnor asked for was dropped: the server is stopping") +
                console.count("): cut short: the server is stopping"),
            kBackups)
      << console.text();
  EXPECT_TRUE(app->store->backups().empty());
  EXPECT_EQ(console.messages().back(), "stopped");
  app.reset();
}

TEST_F(RelayTest, IdleConnectionIsClosedAndRolledBack) {
  Settings s = quick();
  s.idleAfter = 30ms;
  connect(s);
  ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v)")~");
  ask("2", R"~("op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)","begin":true)~");
  ASSERT_TRUE(console.waitFor("closed 1 unused connection(s) with a transaction still open (rolled back)"));
  EXPECT_EQ(ask("3", R"~("op":"exec","c":"a","sql":"SELECT count(*) FROM t")~"),
            R"~({"id":3,"ok":true,"cols":["count(*)"],"rows":[[0]],"n":-1,"last":null})~");
}

TEST_F(RelayTest, UnlinkKeepsOrWipesTheDatabase) {
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe);
    TempDir other;
    FakeApp f;
    CaptureWriter log;
    Config c;
    c.Server = f.serverUrl();
    c.LinkToken = "tok";
    c.Connect = f.wsUrl();
    c.DBClinicID = "clinic-1";
    ASSERT_FALSE(saveConfig(other.str(), c));
    auto made = App::newApp(other.str(), 0, "", &log, quick());
    ASSERT_TRUE(made);
    auto& a = *made;
    ASSERT_FALSE(a->start());
    ASSERT_TRUE(f.nextHello());
    ASSERT_TRUE(f.send(std::string(R"~({"id":1,"op":"unlink","wipe":)~") + (wipe ? "true" : "false") + "}"));
    EXPECT_EQ(f.waitAnswer("1"), R"~({"id":1,"ok":true})~");
    auto end = f.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 1000);
    EXPECT_EQ(end->reason, "unlinked");
    const std::string finalLine = wipe ? "the database was deleted; backups are kept in " : "unlinked by Velnor (wipe: false)";
    ASSERT_TRUE(log.waitFor(finalLine));
    ASSERT_TRUE(eventually([&] { return !a->config().linked(); })) << log.text();
    auto saved = loadConfig(other.str());
    EXPECT_FALSE(saved->linked());
    EXPECT_FALSE(saved->UnlinkedAt.empty());
    EXPECT_EQ(saved->UnlinkedBy, "velnor");
    EXPECT_EQ(saved->DBClinicID, wipe ? "" : "clinic-1");
    // "wiped" only once the files are gone.
    EXPECT_TRUE(eventually([&] { return loadConfig(other.str())->UnlinkedRecords == (wipe ? "wiped" : "kept"); }));
    if (wipe) {
      EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(other / "records.db"); }));
    } else {
      EXPECT_TRUE(std::filesystem::exists(other / "records.db"));
    }
    a->shutdown();
    EXPECT_EQ(f.connections(), 1);
  }
}

TEST_F(RelayTest, Close4401ForgetsTheLinkAndStops) {
  connect();
  ASSERT_TRUE(fake.closeWith(4401, "unknown link"));
  ASSERT_TRUE(console.waitFor(
      "Velnor no longer knows this server's link (4401): not linked; the database is kept as it is"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(app->connMu);
    return app->conn && app->conn->done->fired();
  }));
  EXPECT_EQ(app->linkState().state, "offline");
  auto saved = loadConfig(dir.str());
  EXPECT_TRUE(saved->LinkToken.empty());
  EXPECT_TRUE(saved->Connect.empty());
  EXPECT_FALSE(saved->UnlinkedAt.empty());
  EXPECT_EQ(saved->UnlinkedBy, "velnor_forgot");
  EXPECT_EQ(saved->UnlinkedRecords, "kept");
  EXPECT_EQ(saved->ClinicName, "Test Clinic");
  EXPECT_EQ(fake.attempts(), 1);
}

TEST_F(RelayTest, Close4409WaitsThenStartsTheSeriesAgain) {
  connect();
  fake.answerHandshake(401);
  ASSERT_TRUE(fake.closeWith(4409, "taken over"));
  ASSERT_TRUE(console.waitFor("another connection with this link took over (4409): trying again in 30ms"));
  ASSERT_TRUE(console.waitFor("not connected (the app answered HTTP 401): trying again in 20ms"));
  EXPECT_EQ(app->linkState().lastError, "Can't reach Velnor.");
  EXPECT_EQ(app->linkState().cause, "link_refused");
}

TEST_F(RelayTest, RefusedHandshakesKeepTheLinkAndBackOff) {
  Settings s = quick();
  s.repeatLogAfter = 0ns;  // log every attempt, to see the whole series of waits
  fake.answerHandshake(302);
  start(s);
  ASSERT_TRUE(fake.waitAttempts(6));
  ASSERT_TRUE(console.waitFor("trying again in 160ms\n"));
  std::vector<std::string> waits;
  for (const auto& m : console.messages()) {
    if (m.starts_with("not connected (the app answered HTTP 302): trying again in ")) waits.push_back(m.substr(59));
  }
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 5),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "160ms"}));
  EXPECT_TRUE(app->config().linked());
  EXPECT_EQ(app->linkState().lastError, "Can't reach Velnor.");
  EXPECT_EQ(app->linkState().cause, "unreachable");  // a redirect is no answer of Velnor's
}

// Spread, each wait is drawn between half the rule's value and the whole, and logged as drawn.
TEST_F(RelayTest, SpreadRedialsWaitBetweenHalfTheRulesValueAndTheWhole) {
  Settings s = quick();
  s.spreadRedials = true;
  s.repeatLogAfter = 0ns;
  s.backoffMin = 100ms;
  s.backoffMax = 100ms;  // every wait by the rule is 100ms
  fake.answerHandshake(302);
  start(s);
  ASSERT_TRUE(fake.waitAttempts(9));
  app->shutdown();
  std::set<std::string> waits;
  for (const auto& m : console.messages()) {
    const std::string_view head = "not connected (the app answered HTTP 302): trying again in ";
    if (!m.starts_with(head)) continue;
    const std::string w = m.substr(head.size());
    ASSERT_TRUE(w.ends_with("ms")) << m;
    const int ms = std::stoi(w);
    EXPECT_GE(ms, 50) << m;
    EXPECT_LE(ms, 100) << m;
    waits.insert(w);
  }
  ASSERT_GE(waits.size(), 1u);
  // Eight draws of 51 values all alike would be a chance of one in 10^13: the waits are drawn.
  EXPECT_GT(waits.size(), 1u) << "every clinic would come back at the same instant";
}

TEST_F(RelayTest, RetriesKeepTheTimeTheConnectionWasLost) {
  fake.answerHandshake(401);
  const auto beforeStart = Clock::now();
  start();
  ASSERT_TRUE(fake.waitAttempts(2));
  const auto trying = app->linkState().since;
  EXPECT_GE(trying, beforeStart);
  ASSERT_TRUE(fake.waitAttempts(5));
  EXPECT_EQ(app->linkState().since, trying) << "never connected: since the server started trying";

  fake.answerHandshake(101);
  ASSERT_TRUE(eventually([&] { return app->linkState().state == "connected"; }));
  fake.answerHandshake(401);
  const auto beforeLoss = Clock::now();
  const int dialled = fake.attempts();
  ASSERT_TRUE(fake.closeWith(1000, "bye"));
  ASSERT_TRUE(fake.waitAttempts(dialled + 1));
  const auto lost = app->linkState().since;
  EXPECT_GE(lost, beforeLoss);
  ASSERT_TRUE(fake.waitAttempts(dialled + 4));
  EXPECT_EQ(app->linkState().since, lost) << "since the connection was lost";
}

TEST_F(RelayTest, EachRefusalAndSilenceHasItsCause) {
  const std::pair<int, const char*> answers[] = {{401, "link_refused"}, {403, "link_refused"},
                                                 {500, "app_trouble"}, {503, "app_trouble"}};
  fake.answerHandshake(answers[0].first);  // before the first dial, which would otherwise connect
  start();
  for (const auto& [status, cause] : answers) {
    fake.answerHandshake(status);
    ASSERT_TRUE(console.waitFor("not connected (the app answered HTTP " + std::to_string(status) + ")"));
    ASSERT_TRUE(eventually([&, cause = cause] { return app->linkState().cause == cause; })) << status;
    EXPECT_EQ(app->linkState().lastError, "Can't reach Velnor.");
  }
  // A peer that takes the connection and never welcomes: no problem text, and a cause all the same.
  fake.setAutoWelcome(false);
  fake.answerHandshake(101);
  ASSERT_TRUE(fake.nextHello());
  ASSERT_TRUE(eventually([&] { return app->linkState().cause == "no_welcome"; }));
  EXPECT_EQ(app->linkState().lastError, "");
  EXPECT_EQ(app->linkState().state, "connecting");
  ASSERT_TRUE(fake.sendWelcome());
  ASSERT_TRUE(eventually([&] { return app->linkState().state == "connected"; }));
  EXPECT_EQ(app->linkState().cause, "");
}

TEST_F(RelayTest, NothingListeningIsUnreachable) {
  int port;
  {
    FakeApp gone;  // a port that was just free again
    port = gone.port();
  }
  const std::string at = "127.0.0.1:" + std::to_string(port);
  startAt("http://" + at, "ws://" + at + "/ws", quick());
  ASSERT_TRUE(console.waitFor("not connected (can't reach " + at + ": "));
  EXPECT_EQ(app->linkState().lastError, "Can't reach Velnor.");
  EXPECT_EQ(app->linkState().cause, "unreachable");
}

TEST_F(RelayTest, SameReasonIsLoggedOnceInTenMinutesAndANewOneAtOnce) {
  fake.answerHandshake(401);
  start();
  ASSERT_TRUE(fake.waitAttempts(4));
  fake.answerHandshake(403);
  ASSERT_TRUE(console.waitFor("not connected (the app answered HTTP 403)"));
  int same = 0;
  for (const auto& m : console.messages()) same += m.starts_with("not connected (the app answered HTTP 401)");
  EXPECT_EQ(same, 1);
}

TEST_F(RelayTest, ShortConnectionContinuesTheSeries) {
  Settings s = quick();
  s.repeatLogAfter = 0ns;
  s.stableAfter = 1h;
  s.dialTimeout = 1h;
  fake.answerHandshake(401);
  start(s);
  ASSERT_TRUE(console.waitFor("trying again in 40ms\n"));  // two failed dials: 20ms, 40ms
  fake.answerHandshake(101);
  ASSERT_TRUE(fake.nextHello());
  // The next dial, 80ms on, waits unanswered, so what the loss left stays to be read.
  fake.answerHandshake(0);
  ASSERT_TRUE(fake.closeWith(1000, "bye"));
  const std::string loss = lossLine(console);
  // However many dials were refused before one was answered (two at least), the waits go on doubling.
  EXPECT_TRUE(loss.ends_with("trying again in 80ms") || loss.ends_with("trying again in 160ms")) << loss;
  EXPECT_EQ(app->linkState().lastError, "");  // it had connected
  EXPECT_EQ(app->linkState().cause, "lost");
}

TEST_F(RelayTest, StableConnectionStartsTheSeriesAgain) {
  Settings s = quick();
  s.repeatLogAfter = 0ns;
  s.stableAfter = 1ns;  // every connection that opened counts as long enough
  fake.answerHandshake(401);
  start(s);
  ASSERT_TRUE(console.waitFor("trying again in 40ms\n"));
  fake.answerHandshake(101);
  ASSERT_TRUE(fake.nextHello());
  ASSERT_TRUE(fake.closeWith(1001, "going away"));
  const std::string loss = lossLine(console);
  EXPECT_TRUE(loss.ends_with("trying again in 20ms")) << loss;
}

TEST_F(RelayTest, UnansweredPingDropsTheConnection) {
  Settings s = quick();
  s.pingEvery = 20ms;
  s.pingTimeout = 50ms;
  connect(s);
  fake.setAnswerPings(false);
  ASSERT_TRUE(fake.send(R"~({"id":1,"op":"status"})~"));  // the stand-in stops reading after this
  ASSERT_TRUE(console.waitFor("no answer to a ping in 50ms: dropping the connection"));
  fake.setAnswerPings(true);
  ASSERT_TRUE(fake.waitConnections(2));
}

TEST_F(RelayTest, BinaryIsDroppedAndOversizeEndsWith1009) {
  // A read limit of 1 MiB in place of 64 MiB: what is past it doesn't depend on how long the
  // sockets take to carry 64 MiB (under Wine on a busy machine, longer than the wait below).
  Settings s = quick();
  s.readLimit = 1 << 20;
  connect(s);
  ASSERT_TRUE(fake.sendBinary("\x01\x02"));
  EXPECT_EQ(ask("1", R"~("op":"exec","c":"a","sql":"SELECT 1")~"),
            R"~({"id":1,"ok":true,"cols":["1"],"rows":[[1]],"n":-1,"last":null})~");
  // Not waited for: the server closes at the frame's head and may hang up before all of it
  // could pass, however fast the sockets are.
  ASSERT_TRUE(fake.sendAsync(std::string((1 << 20) + 1, ' ')));
  auto end = fake.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1009);
  ASSERT_TRUE(fake.waitConnections(2));
}

// Requests that come in one write with what follows them are run all the same: the workers a
// message needs start when the reader next waits, whatever it then waits for.
struct BatchCase {
  const char* name;
  std::string bytes;             // after the hello, in one write
  std::vector<std::string> ids;  // the answers that must come
};

class RelayBatchTest : public RelayTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(RelayBatchTest, EveryRequestReadTogetherIsAnswered) {
  std::promise<std::vector<std::string>> answered;
  test::RawPeer peer([&](test::RawPeer& p) {
    if (!p.nextOf(0x1)) return;  // the hello
    p.send(GetParam().bytes);
    std::vector<std::string> ids;
    while (ids.size() < GetParam().ids.size()) {
      auto m = p.nextOf(0x1);
      if (!m) break;
      const auto at = m->payload.find("\"id\":");
      ids.push_back(m->payload.substr(at + 5, m->payload.find(',', at) - at - 5));
    }
    answered.set_value(std::move(ids));
    p.drain();
  });
  startAt(peer.serverUrl(), peer.url(), quick());
  auto got = answered.get_future();
  const bool done = got.wait_for(60s) == std::future_status::ready;
  if (!done) peer.stop();
  app->shutdown();
  ASSERT_TRUE(done) << "a request read with others was never run";
  auto ids = got.get();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, GetParam().ids);
}

std::string request(int id, const std::string& c, const std::string& sql, const std::string& param = {}) {
  std::string r = "{\"id\":" + std::to_string(id) + ",\"op\":\"exec\",\"c\":\"" + c + "\",\"sql\":\"" + sql + "\"";
  if (!param.empty()) r += ",\"p\":[\"" + param + "\"]";
  return r + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RelayBatchTest,
    ::testing::Values(
        // The first passes the backlog's bound, which holds the reader before it reads on.
        BatchCase{"largeThenSmall",
                  test::frame(0x81, request(1, "a", "SELECT length(?)", std::string(17 << 20, 'x'))) +
                      test::frame(0x81, request(2, "b", "SELECT 2")),
                  {"1", "2"}},
        // A binary message is read and dropped: nothing follows the text one.
        BatchCase{"textThenBinary", test::frame(0x81, request(3, "a", "SELECT 3")) + test::frame(0x82, "\x01\x02"),
                  {"3"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A long statement with more than the backlog's bound of requests behind it: the reader is held
// and can't read the pongs, which doesn't count against the peer. The statement here waits for the
// write lock of a transaction left open on another logical connection, until the idle check
// rolls that back.
TEST_F(RelayTest, LongStatementWithTheBacklogFullBehindItKeepsTheConnection) {
  Settings s = quick();
  s.pingEvery = 20ms;
  s.pingTimeout = 2s;  // ample for the reads before the reader is held, on any build
  s.idleAfter = 6s;    // the statement outlasts several pong waits
  connect(s);
  ask("1", R"~("op":"exec","c":"x","sql":"CREATE TABLE t(v)")~");
  ask("2", R"~("op":"exec","c":"x","sql":"INSERT INTO t VALUES(0)","begin":true)~");
  ASSERT_TRUE(fake.sendAsync(R"~({"id":3,"op":"exec","c":"a","sql":"INSERT INTO t VALUES(1)"})~"));
  constexpr int kBehind = 18;  // of 1 MiB each: past the bound of 16 MiB
  const std::string big(1 << 20, 'b');
  for (int i = 0; i < kBehind; ++i) {
    ASSERT_TRUE(fake.sendAsync("{\"id\":" + std::to_string(10 + i) +
                               R"~(,"op":"exec","c":"a","sql":"SELECT length(?)","p":[")~" + big + "\"]}"));
  }
  auto three = fake.waitAnswer("3");
  ASSERT_TRUE(three) << console.text();
  EXPECT_EQ(*three, R"~({"id":3,"ok":true,"cols":null,"rows":[],"n":1,"last":1})~");
  for (int i = 0; i < kBehind; ++i) {
    auto a = fake.waitAnswer(std::to_string(10 + i));
    ASSERT_TRUE(a) << "request " << i << " behind the statement was lost";
    EXPECT_NE(a->find(R"~("rows":[[1048576]])~"), std::string::npos) << *a;
  }
  EXPECT_FALSE(console.has("no answer to a ping"));
  EXPECT_EQ(fake.connections(), 1);
}

// A server that stops says so to the web application: 1001, going away.
class RelayStopTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayStopTest, StoppingClosesWith1001) {
  std::promise<void> helloed;
  std::promise<std::pair<int, bool>> seen;
  test::RawPeer peer(
      [&](test::RawPeer& p) {
        if (!p.nextOf(0x1)) return;
        helloed.set_value();
        auto close = p.nextOf(0x8);
        if (!close) return seen.set_value({0, false});
        p.send(test::frame(0x88, close->payload.substr(0, 2)));
        seen.set_value({close->closeCode(), p.hangUp()});
      },
      [](const std::string& key) { return test::RawPeer::accepting(key); }, GetParam() ? &testCa() : nullptr);
  startAt(peer.serverUrl(), peer.url(), quick());
  ASSERT_EQ(helloed.get_future().wait_for(20s), std::future_status::ready);
  app->shutdown();
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const auto [code, clean] = got.get();
  EXPECT_EQ(code, 1001);
  EXPECT_TRUE(clean);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayStopTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "tls" : "plain"; });

TEST_F(RelayTest, MessagesDroppedUnreadAreLoggedOnceASecondWithACountOfTheRest) {
  Settings s = quick();
  s.droppedLogEvery = std::chrono::hours(1);
  connect(s);
  constexpr int kBad = 30;
  for (int k = 0; k < kBad; ++k) {
    ASSERT_TRUE(fake.send(k % 2 ? "not json" : R"~({"op":"exec","c":"a","sql":"SELECT 1"})~"));
  }
  // Read in order: once this is answered, every message before it has been handled.
  EXPECT_NE(ask("1", R"~("op":"exec","c":"a","sql":"SELECT 1")~").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(console.waitFor("a message from the app had no id (op \"exec\")"));
  const std::string left = fmt::format(
      "{} more message(s) from the app that weren't understood or had no id were left out of the log", kBad - 1);
  EXPECT_FALSE(console.has(left));
  ASSERT_TRUE(fake.closeWith(1000, "bye"));
  ASSERT_TRUE(console.waitFor(left));
  EXPECT_EQ(console.count("a message from the app"), 1);
}

TEST_F(RelayTest, InvalidByteIsReplacedAndAnsweredWithoutEndingTheConnection) {
  connect();
  EXPECT_EQ(ask("1", R"~("op":"exec","c":"a","sql":"CREATE TABLE t(v TEXT)","begin":true)~"),
            R"~({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})~");
  EXPECT_EQ(ask("2", "\"op\":\"exec\",\"c\":\"a\",\"sql\":\"SELECT ?\",\"p\":[\"a\xff" "b\"]"),
            "{\"id\":2,\"ok\":true,\"cols\":[\"?\"],\"rows\":[[\"a\xEF\xBF\xBD" "b\"]],\"n\":-1,\"last\":null}");
  EXPECT_EQ(ask("3", R"~("op":"rollback","c":"a")~"), R"~({"id":3,"ok":true})~")
      << "the transaction opened before the bad byte is still there";
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(RelayTest, TokenChangeSwitchesConnectorsQuietly) {
  connect();
  Config c = app->config();
  c.LinkToken = "tok2";
  otherWrite(c);
  ASSERT_TRUE(fake.waitConnections(2));
  ASSERT_TRUE(eventually([&] { return fake.lastHandshake()->header("Authorization") == "Bearer tok2"; }));
  ASSERT_TRUE(console.waitFor("config.json changed: linked to Test Clinic"));
  EXPECT_FALSE(console.has("not connected"));
}

TEST_F(RelayTest, TLSIsVerified) {
  FakeApp::Options good;
  good.tls = true;
  good.ca = &testCa();
  FakeApp secure(good);
  start(quick(), &secure);
  ASSERT_TRUE(secure.nextHello());
  app->shutdown();
  app.reset();

  FakeApp::Options bad = good;
  bad.wrongName = true;
  FakeApp wrong(bad);
  TempDir other;
  Config c;
  c.Server = wrong.serverUrl();
  c.LinkToken = "tok";
  c.Connect = wrong.wsUrl();
  ASSERT_FALSE(saveConfig(other.str(), c));
  CaptureWriter log;
  auto made = App::newApp(other.str(), 0, "", &log, quick());
  ASSERT_TRUE(made);
  ASSERT_FALSE((*made)->start());
  ASSERT_TRUE(log.waitFor("not connected (can't reach 127.0.0.1:" + std::to_string(wrong.port()) + ": "));
  EXPECT_EQ((*made)->linkState().lastError, "Can't reach Velnor.");
  EXPECT_EQ((*made)->linkState().cause, "certificate");
  EXPECT_EQ(wrong.connections(), 0);
  (*made)->shutdown();
}

// The stop ends the connection (with the close code of a server going away) and its work, and
// nothing dials again.
TEST_F(RelayTest, ShutdownStopsTheConnectorAndItsWork) {
  connect();
  ASSERT_TRUE(fake.send(std::string(R"~({"id":"long","op":"exec","c":"a",)~") + kLongSelect + "}"));
  app->shutdown();
  const auto end = fake.waitEnd();
  ASSERT_TRUE(end) << "the connection outlived the stop";
  EXPECT_EQ(app->linkState().state, "offline");
  {
    std::lock_guard lk(app->connMu);
    EXPECT_EQ(app->conn, nullptr);
  }
  EXPECT_EQ(fake.connections(), 1);
  app.reset();
  EXPECT_EQ(fake.connections(), 1) << "dialled again after the stop";
}

TEST_F(RelayTest, ShutdownDuringALongBackOffIsPrompt) {
  Settings s = quick();
  s.backoffMin = 1h;
  fake.answerHandshake(401);
  start(s);
  ASSERT_TRUE(console.waitFor("trying again in 1h0m0s"));
  app->shutdown();  // returns without waiting for the hour
  app.reset();
  EXPECT_TRUE(console.has("stopped"));
}

TEST_F(RelayTest, DialBeyondItsLimitIsAnAttemptThatCouldNotReach) {
  test::SilentPeer peer;  // the handshake is never answered
  Settings s = quick();
  s.dialTimeout = 50ms;
  startAt(peer.serverUrl(), peer.url(), s);
  ASSERT_TRUE(console.waitFor("not connected (can't reach 127.0.0.1:" + std::to_string(peer.port()) +
                              ": the dial timed out after 50ms): trying again in 20ms"));
  EXPECT_EQ(app->linkState().lastError, "Can't reach Velnor.");
  EXPECT_EQ(app->linkState().cause, "timeout");
}

TEST_F(RelayTest, ShutdownDuringASlowDialIsPrompt) {
  test::SilentPeer peer;
  Settings s = quick();
  s.dialTimeout = 1h;
  startAt(peer.serverUrl(), peer.url(), s);
  ASSERT_TRUE(eventually([&] { return app->linkState().state == "connecting"; }));
  auto stopping = std::async(std::launch::async, [&] { app->shutdown(); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the dial held the shutdown up";
  app.reset();
  EXPECT_TRUE(console.has("stopped"));
  EXPECT_FALSE(console.has("not connected")) << "a stop is not a lost connection";
}

TEST_F(RelayTest, UnsafeAddressIsNotDialled) {
  Config c;
  c.Server = "https://relay.example";
  c.LinkToken = "tok";
  c.Connect = fake.wsUrl();  // ws:// to loopback, for a server that isn't loopback
  ASSERT_FALSE(saveConfig(dir.str(), c));
  auto made = App::newApp(dir.str(), 0, "", &console, quick());
  ASSERT_TRUE(made);
  app = std::move(made).value();
  ASSERT_FALSE(app->start());
  EXPECT_TRUE(console.has("not connecting: the saved WebSocket address isn't wss:// on Velnor's own host; link again"));
  app->syncConnector();
  int lines = 0;
  for (const auto& m : console.messages()) lines += m.starts_with("not connecting:");
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(app->linkState().state, "offline");
  EXPECT_EQ(app->linkState().cause, "unsafe_address");
  EXPECT_EQ(fake.attempts(), 0);
}

TEST(Addresses, DialCauses) {
  using relay::dialCause;
  auto status = [](int s) { return Error::of(net::ws::HandshakeStatus{s}, "answered"); };
  auto fault = [](net::dialFault f) { return wrap(Error::of(f, "lookup x: y"), "dial"); };  // found through wrapping
  EXPECT_EQ(dialCause(status(401)), "link_refused");
  EXPECT_EQ(dialCause(status(403)), "link_refused");
  EXPECT_EQ(dialCause(status(500)), "app_trouble");
  EXPECT_EQ(dialCause(status(599)), "app_trouble");
  EXPECT_EQ(dialCause(status(404)), "unreachable");
  EXPECT_EQ(dialCause(status(302)), "unreachable");
  EXPECT_EQ(dialCause(fault(net::dialFault::notFound)), "not_found");
  EXPECT_EQ(dialCause(fault(net::dialFault::noNetwork)), "no_network");
  EXPECT_EQ(dialCause(fault(net::dialFault::timeout)), "timeout");
  EXPECT_EQ(dialCause(fault(net::dialFault::certificate)), "certificate");
  EXPECT_EQ(dialCause(fault(net::dialFault::tls)), "unreachable");
  EXPECT_EQ(dialCause(fault(net::dialFault::connect)), "unreachable");
  EXPECT_EQ(dialCause(Error("anything else")), "unreachable");
}

TEST(Addresses, HostsAndShortErrors) {
  EXPECT_EQ(relay::hostOf("wss://relay.example:8443/ws?x=1"), "relay.example:8443");
  EXPECT_EQ(relay::hostOf("ws://127.0.0.1:8000"), "127.0.0.1:8000");
  EXPECT_EQ(relay::shortNetErr(Error("failed to dial: lookup relay.example: no such host")), "no such host");
  EXPECT_EQ(relay::shortNetErr(Error("plain")), "plain");
  EXPECT_EQ(relay::shortNetErr(Error("ends in: ")), "ends in: ");
}

}  // namespace
}  // namespace velnor
