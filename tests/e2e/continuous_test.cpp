// The real binary's continuous copy: every commit reaches the copy folder, a kill -9 loses none
// that was copied, a kill at each step of writing it leaves nothing a restore would use
// half-written, and `restore --at` brings back the records of a moment.
#include <signal.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crashpoint.h"
#include "config/config.h"
#include "platform/clock.h"
#include "store/segment.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/records.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::Process;
using test::TempDir;
using test::upTo;

#ifdef _WIN32
constexpr int kKillNow = 9;  // Windows has no SIGKILL: any other signal ends the child at once
#else
constexpr int kKillNow = SIGKILL;
#endif

// "YYYY-MM-DD HH:MM:SS" of a moment, local time, as restore --at takes it.
std::string moment(std::chrono::system_clock::time_point t) {
  const auto lt = platform::toLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

class Continuous : public test::ServerFixture {
 protected:
  Continuous() {
    fs::create_directories(share_);
    Config c;
    c.Server = fake_.serverUrl();
    c.LinkToken = "continuous";
    c.Connect = fake_.wsUrl();
    c.ClinicID = "c-1";
    c.DBClinicID = "c-1";
    c.BackupCopyFolder = share_.string();
    EXPECT_FALSE(saveConfig(data_.string(), c));
  }
  // The rows of pets in the newest state the copy folder holds.
  std::vector<std::int64_t> copied() {
    const auto gens = store::listGenerations(share_.string());
    if (gens.empty()) return {};
    const fs::path out = dir_ / "copied.db";
    if (!store::rebuild(gens.back(), store::rebuildTarget{store::toMicros(Clock::now()), std::nullopt}, out.string())) {
      return {};
    }
    return test::recordsIn(out);
  }
  int restoreAt(const std::string& at, std::unique_ptr<Process>& p, const std::map<std::string, std::string>& env = {},
                const std::string& answers = "y\n") {
    p = std::make_unique<Process>(VELNOR_SERVER_BIN,
                                  std::vector<std::string>{"restore", "--data", data_.string(), "--port",
                                                           std::to_string(noPage_), "--at", at},
                                  env, answers);
    return p->wait().value_or(-1);
  }

  fs::path share_ = dir_ / "share";
};

// Rows committed in steps; the server killed at once after the last; the records restored to
// each step's moment and to the last hold exactly the rows committed by then.
TEST_F(Continuous, RestoreAtBringsBackEachMomentAndTheLastAfterAKill) {
  auto server = start();
  ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"), std::string::npos);
  std::vector<std::pair<int, std::chrono::system_clock::time_point>> steps;
  for (int step = 1; step <= 3; ++step) {
    insert((step - 1) * 100 + 1, step * 100);
    ASSERT_TRUE(test::eventually([&] { return copied() == upTo(step * 100); })) << server->out();
    // The moments are given in whole seconds: the one after this step's commit, which the next
    // step begins after.
    const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
    steps.emplace_back(step * 100, at);
    ASSERT_TRUE(test::eventually([&] { return Clock::now() > at; }));
  }
  insert(301, 350);
  ASSERT_TRUE(test::eventually([&] { return copied() == upTo(350); })) << server->out();
  server->signal(kKillNow);
  (void)server->wait();

  Process status(VELNOR_SERVER_BIN, {"status", "--data", data_.string(), "--port", std::to_string(noPage_)});
  EXPECT_EQ(status.wait(), 1);
  EXPECT_NE(status.out().find("\nContinuous:   nothing is copied while the server is stopped; the copy in " +
                              share_.string() + " can restore any moment from "),
            std::string::npos)
      << status.out();
  Process listing(VELNOR_SERVER_BIN, {"restore", "--data", data_.string(), "--port", std::to_string(noPage_)});
  ASSERT_EQ(listing.wait(), 0) << listing.err();
  EXPECT_NE(listing.out().find("\nThe continuous copy in " + share_.string() + " can restore any moment from "),
            std::string::npos)
      << listing.out();

  // Each restore sets the records in use aside under a name of the second it runs in.
  auto nextSecond = [] {
    const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
    ASSERT_TRUE(test::eventually([&] { return std::chrono::floor<std::chrono::seconds>(Clock::now()) > now; }));
  };
  for (const auto& [rows, at] : steps) {
    nextSecond();
    std::unique_ptr<Process> r;
    ASSERT_EQ(restoreAt(moment(at), r), 0) << r->out() << r->err();
    EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(rows)) << moment(at);
    EXPECT_NE(r->out().find("Records restored from the continuous copy in " + share_.string() + " as of "),
              std::string::npos)
        << r->out();
  }
  nextSecond();
  std::unique_ptr<Process> last;
  ASSERT_EQ(restoreAt(moment(Clock::now() + std::chrono::seconds(1)), last), 0) << last->out() << last->err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(350));

  // Outside what the copy holds, and not a moment at all.
  std::unique_ptr<Process> early;
  EXPECT_EQ(restoreAt("2001-01-01 00:00:00", early), 1);
  EXPECT_NE(early->err().find(" doesn't reach 2001-01-01 00:00:00: it can restore any moment from "), std::string::npos)
      << early->err();
  std::unique_ptr<Process> bad;
  EXPECT_EQ(restoreAt("yesterday", bad), 2);
  EXPECT_EQ(bad->err(), "\"yesterday\" isn't a moment: give it as \"YYYY-MM-DD HH:MM:SS\", in this computer's time.\n");
}

// The server killed at each step of writing the copy: what the folder holds afterwards is whole,
// every segment a restore uses checks, and the next start goes on with a new generation.
class ContinuousKilled : public Continuous, public ::testing::WithParamInterface<std::string> {};

TEST_P(ContinuousKilled, LeavesNothingHalfWritten) {
  const std::string step = GetParam();
  {
    auto server = std::make_unique<Process>(
        VELNOR_SERVER_BIN, std::vector<std::string>{"run", "--data", data_.string(), "--port", "0"},
        std::map<std::string, std::string>{{"VELNOR_TEST_CRASH_AT", step}});
    if (step != "snapshot-written") {
      ASSERT_TRUE(fake_.nextHello()) << server->out() << server->err();
      ASSERT_TRUE(server->waitForOut("connected to Velnor")) << server->out();
      const std::string id = std::to_string(++id_);
      ASSERT_TRUE(fake_.send("{\"id\":" + id + R"~(,"op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)"})~"));
    }
    EXPECT_EQ(server->wait(), kCrashPointExit) << server->out();
  }
  for (const auto& g : store::listGenerations(share_.string())) {
    EXPECT_EQ(g.problem, "") << g.name;
    const fs::path out = dir_ / "check.db";
    auto made = store::rebuild(g, store::rebuildTarget{store::toMicros(Clock::now()), std::nullopt}, out.string());
    EXPECT_TRUE(made) << made.error().text();
  }
  auto server = start();
  (void)ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE IF NOT EXISTS pets(n INTEGER)")~");
  insert(1, 20);
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->err();
  EXPECT_EQ(copied(), upTo(20)) << server->out();
  std::unique_ptr<Process> r;
  ASSERT_EQ(restoreAt(moment(Clock::now() + std::chrono::seconds(1)), r), 0) << r->out() << r->err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(20));
}

INSTANTIATE_TEST_SUITE_P(Steps, ContinuousKilled,
                         ::testing::Values("snapshot-written", "segment-written", "segment-renamed"),
                         [](const auto& test) {
                           std::string n = test.param;
                           std::erase(n, '-');
                           return n;
                         });

// The copy says whose records it holds: restoring another clinic's asks a second time.
TEST_F(Continuous, RestoreAtAsksAgainForAnotherClinicsRecords) {
  {
    auto server = start();
    ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"),
              std::string::npos);
    insert(1, 10);
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }
  auto cfg = loadConfig(data_.string());
  ASSERT_TRUE(cfg);
  cfg->ClinicID = cfg->DBClinicID = "c-2";  // linked to another clinic since
  cfg->ClinicName = "Harbour Vets";
  ASSERT_FALSE(saveConfig(data_.string(), *cfg));
  const std::string at = moment(Clock::now() + std::chrono::seconds(1));
  std::unique_ptr<Process> refused;
  EXPECT_EQ(restoreAt(at, refused, {}, "y\nn\n"), 1);
  EXPECT_NE(refused->out().find("These are the records of another clinic (clinic c-1), not of Harbour Vets. Bring "
                                "that clinic's records back on this computer all the same? [y/N] "),
            std::string::npos)
      << refused->out();
  EXPECT_EQ(refused->err(), "Not restored.\n");
  EXPECT_FALSE(fs::exists(data_ / "previous"));
  std::unique_ptr<Process> agreed;
  ASSERT_EQ(restoreAt(at, agreed, {}, "y\ny\n"), 0) << agreed->out() << agreed->err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(10));
}

// Killed while restore --at puts the rebuilt records in place, the next start finds either the
// records as they were or the restored ones, whole.
TEST_F(Continuous, AKillDuringRestoreAtLeavesTheRecordsWhole) {
  {
    auto server = start();
    ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"),
              std::string::npos);
    insert(1, 30);
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }
  for (const std::string step : {"restore-rebuilt", "records-set-aside", "restore-copied", "restore-placed"}) {
    SCOPED_TRACE(step);
    // Each start begins a generation of its own; the records set aside are named by the second.
    const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
    ASSERT_TRUE(test::eventually([&] { return std::chrono::floor<std::chrono::seconds>(Clock::now()) > now; }));
    const std::string at = moment(Clock::now() + std::chrono::seconds(1));
    std::unique_ptr<Process> r;
    EXPECT_EQ(restoreAt(at, r, {{"VELNOR_TEST_CRASH_AT", step}}), kCrashPointExit) << r->out() << r->err();
    auto server = start();
    EXPECT_NE(ask(R"~("op":"exec","c":"m","sql":"SELECT count(*) FROM pets")~").find("\"rows\":[[30]]"),
              std::string::npos);
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->err();
  }
}

#ifndef _WIN32
// A copy folder whose writes hang in the system (here each write of the copy waits on a pipe until
// the test writes to it, as a write to a share that stopped answering waits): the records are
// served meanwhile, a generation starts once the folder answers, restore --at works over it, and a
// server whose copy still hangs at the stop ends all the same, saying what wasn't copied.
TEST_F(Continuous, AShareThatHangsHoldsBackNeitherTheCopyOnceItAnswersNorTheStop) {
  const fs::path pipe = dir_ / "hang";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int held = ::open(pipe.c_str(), O_RDWR);  // reads of it block until this writes
  ASSERT_GE(held, 0);
  auto hangingPart = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(share_ / "continuous", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") return true;
    }
    return false;
  };
  auto server = start({{"VELNOR_TEST_COPY_BLOCK", pipe.string()}});
  ASSERT_NE(ask(R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(n INTEGER)")~").find("\"ok\":true"), std::string::npos);
  insert(1, 50);
  ASSERT_TRUE(test::eventually(hangingPart)) << "a write hangs\n" << server->out();
  insert(51, 80);
  // The folder answers: each look lets the writes waiting then go on.
  ASSERT_EQ(::fcntl(held, F_SETFL, O_NONBLOCK), 0);  // a full pipe waits for nobody
  ASSERT_TRUE(test::eventually([&] {
    (void)!::write(held, "a", 1);
    return copied() == upTo(80);
  })) << server->out();
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->err();
  const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
  ASSERT_TRUE(test::eventually([&] { return Clock::now() > at; }));
  std::unique_ptr<Process> r;
  ASSERT_EQ(restoreAt(moment(at), r), 0) << r->out() << r->err();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(80));

  const fs::path still = dir_ / "still";  // nobody writes to this one
  ASSERT_EQ(::mkfifo(still.c_str(), 0600), 0);
  const int stillHeld = ::open(still.c_str(), O_RDWR);
  ASSERT_GE(stillHeld, 0);
  server = start({{"VELNOR_TEST_COPY_BLOCK", still.string()}});
  insert(81, 90);
  ASSERT_TRUE(test::eventually(hangingPart)) << "its snapshot's write hangs\n" << server->out();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
  EXPECT_NE(server->out().find("continuous copy to " + share_.string() + ": the commits "), std::string::npos)
      << server->out();
  EXPECT_NE(server->out().find(" weren't copied there ("), std::string::npos) << server->out();
  EXPECT_EQ(test::recordsIn(data_ / "records.db"), upTo(90));
  ::close(stillHeld);
  ::close(held);
}
#endif

}  // namespace
}  // namespace velnor
