// The real binary's files in its data folder: who may read them, and what survives a kill at any
// moment or a disk that runs out of room.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "base/crashpoint.h"
#include "config/config.h"
#include "platform/clock.h"
#include "sqlite/sqlite.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::TempDir;
using test::FakeApp;

// A data folder made beforehand by someone else, readable by everyone, linked to the stand-in.
struct Linked {
  explicit Linked(FakeApp& fake) {
    ::mkdir(data.c_str(), 0755);
    ::chmod(data.c_str(), 0755);  // whatever the umask
    Config c;
    c.Server = fake.serverUrl();
    c.LinkToken = "files";
    c.Connect = fake.wsUrl();
    EXPECT_FALSE(saveConfig(data, c));
  }
  TempDir dir;
  std::string data = (dir.path() / "data").string();
};

std::map<std::string, unsigned> modes(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) out[e.path().lexically_relative(root).string()] = st.st_mode & 07777;
  }
  return out;
}

TEST(DataFolder, EveryFileTheServerMakesIsTheOwnersAlone) {
  FakeApp fake;
  Linked linked(fake);
  Process server(VELNOR_SERVER_BIN, {"run", "--data", linked.data, "--port", "0"});
  ASSERT_TRUE(fake.nextHello()) << server.out() << server.err();
  ASSERT_TRUE(server.waitForOut("connected to Velnor")) << server.out();
  const std::pair<std::string, std::string> exchange[] = {
      {R"~({"id":1,"op":"exec","c":"m","sql":"CREATE TABLE pets(name TEXT)"})~",
       R"~({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})~"},
      {R"~({"id":2,"op":"exec","c":"m","sql":"INSERT INTO pets VALUES ('Rex')","begin":true})~",
       R"~({"id":2,"ok":true,"cols":null,"rows":[],"n":1,"last":1})~"},
      {R"~({"id":3,"op":"commit","c":"m"})~", R"~({"id":3,"ok":true})~"},
  };
  for (const auto& [request, answer] : exchange) {
    ASSERT_TRUE(fake.send(request));
    EXPECT_EQ(fake.waitAnswer(request.substr(6, 1)), answer);
  }
  ASSERT_TRUE(fake.send(R"~({"id":4,"op":"backup"})~"));
  const auto backup = fake.waitAnswer("4");
  ASSERT_TRUE(backup && backup->starts_with(R"~({"id":4,"ok":true,"bytes":)~")) << backup.value_or("");

  // While it runs (the log, the database with its -wal and -shm) and after it has stopped.
  for (const bool running : {true, false}) {
    if (!running) {
      server.signal(SIGINT);
      ASSERT_EQ(server.wait(), 0) << server.err();
    }
    const auto found = modes(linked.data);
    for (const char* name : {"records.db", "config.json", "backups"}) EXPECT_TRUE(found.count(name)) << name;
    if (running) {
      EXPECT_TRUE(found.count("records.db-wal"));
      EXPECT_TRUE(found.count("records.db-shm"));
    }
    for (const auto& [name, mode] : found) {
      const bool folder = fs::is_directory(fs::path(linked.data) / name);
      EXPECT_EQ(mode, folder ? 0700u : 0600u) << name << (running ? " while running" : " after the stop");
    }
  }
}

// The server started on the linked folder, connected to the stand-in.
std::unique_ptr<Process> start(FakeApp& fake, const std::string& data, const std::map<std::string, std::string>& env = {}) {
  auto p = std::make_unique<Process>(VELNOR_SERVER_BIN, std::vector<std::string>{"run", "--data", data, "--port", "0"}, env);
  EXPECT_TRUE(fake.nextHello()) << p->out() << p->err();
  EXPECT_TRUE(p->waitForOut("connected to Velnor")) << p->out();
  return p;
}

// The answer to one request whose id is a number.
std::string ask(FakeApp& fake, int id, const std::string& body) {
  EXPECT_TRUE(fake.send("{\"id\":" + std::to_string(id) + "," + body + "}"));
  return fake.waitAnswer(std::to_string(id), std::chrono::minutes(1)).value_or("(no answer)");
}

// The result of one statement on a file, read by the test itself: the first column of the first
// row as text, or the error.
std::string query(const fs::path& db, const std::string& sql) {
  auto c = sqlite::Conn::Open(db.string());
  if (!c) return c.error().text();
  auto st = c.value()->Prepare(sql);
  if (!st) return st.error().text();
  auto row = st->Step();
  if (!row) return row.error().text();
  return row.value() ? st->Text(0) : "no row";
}

bool isBackupName(const std::string& name) {
  return name.size() == 21 && name.starts_with("records-") && name.ends_with(".db");
}

// Every file with a backup's final name is a whole database holding the clinic's table.
void expectWholeBackups(const fs::path& backups, const std::string& when) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(backups, ec)) {
    const std::string name = e.path().filename().string();
    if (!isBackupName(name)) continue;
    EXPECT_EQ(query(e.path(), "PRAGMA integrity_check"), "ok") << name << " " << when;
    EXPECT_NE(query(e.path(), "SELECT count(*) FROM pets"), "no such table: pets") << name << " " << when;
  }
}

void expectLinkedConfig(const std::string& data, const std::string& when) {
  auto c = loadConfig(data);
  ASSERT_TRUE(c) << c.error().text() << " " << when;
  EXPECT_TRUE(c->linked()) << when;
  EXPECT_EQ(c->LinkToken, "files") << when;
}

// The temporary files of a save, a backup or a restore in the data folder, named as they lie.
std::string leftBehind(const std::string& data) {
  std::string left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    if (e.path().extension() == ".new" || e.path().extension() == ".part") left += " " + e.path().filename().string();
  }
  for (const auto& e : fs::directory_iterator(fs::path(data) / "backups", ec)) {
    const auto ext = e.path().extension();
    if (ext == ".part" || ext == ".part-journal") left += " backups/" + e.path().filename().string();
  }
  return left;
}

// A save of config.json killed once its new content is written, before it is put in place: the
// old file stands, and the next start removes the new one.
TEST(DataFolder, AStartRemovesTheSaveAKillCutShort) {
  TempDir dir;
  const std::string data = (dir.path() / "data").string();
  fs::create_directories(data);
  Config c;
  c.LinkToken = "kept";
  ASSERT_FALSE(saveConfig(data, c));
  const std::string before = test::readFile(fs::path(data) / "config.json");
  Process set(VELNOR_SERVER_BIN, {"backup-copy", "--create", "--data", data, (dir.path() / "share").string()},
              {{"VELNOR_TEST_CRASH_AT", "new-file-written"}});
  EXPECT_EQ(set.wait(), kCrashPointExit) << set.out() << set.err();
  EXPECT_EQ(leftBehind(data), " config.json.new");
  EXPECT_EQ(test::readFile(fs::path(data) / "config.json"), before);

  Process run(VELNOR_SERVER_BIN, {"run", "--data", data, "--port", "0"});
  ASSERT_TRUE(run.waitForOut(" page at http://127.0.0.1:")) << run.out() << run.err();
  EXPECT_EQ(leftBehind(data), "");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(test::readFile(fs::path(data) / "config.json"), before);
}

TEST(DataFolder, KilledWhileSavingTheConfigurationOrABackupLosesNothing) {
  FakeApp fake;
  Linked linked(fake);
  const fs::path backups = fs::path(linked.data) / "backups";
  std::mt19937 random(20261220);  // fixed, so every run kills at the same points
  constexpr int kRounds = 12;

  auto server = start(fake, linked.data);
  int id = 0;
  ASSERT_EQ(ask(fake, ++id, R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(round INTEGER, pad BLOB)")~"),
            "{\"id\":1,\"ok\":true,\"cols\":null,\"rows\":[],\"n\":-1,\"last\":null}");
  // Enough data that a backup takes a while to write.
  ASSERT_NE(ask(fake, ++id,
                R"~("op":"exec","c":"m","sql":"WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 1000) INSERT INTO pets SELECT -1, randomblob(8000) FROM c")~")
                .find("\"n\":1000,"),
            std::string::npos);

  int rows = 0;  // rows of the rounds, each answered before its kill
  for (int round = 0; round < kRounds; ++round) {
    const std::string when = "in round " + std::to_string(round);
    const auto answer = ask(fake, ++id, R"~("op":"exec","c":"m","sql":"INSERT INTO pets(round) VALUES (?)","p":[)~" +
                                            std::to_string(round) + "]");
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    ++rows;
    if (round % 2 == 0) {
      // Saves of config.json, one per new clinic name; the kill follows the last at once.
      const int saves = std::uniform_int_distribution<int>(1, 8)(random);
      for (int k = 0; k < saves; ++k) fake.sendWelcome("Clinic " + std::to_string(round) + "-" + std::to_string(k));
    } else {
      // Some whole backups, then one more that is killed as soon as it shows (or when it ends).
      const int whole = std::uniform_int_distribution<int>(0, 2)(random);
      for (int k = 0; k < whole; ++k) {
        ASSERT_NE(ask(fake, ++id, R"~("op":"backup")~").find("\"ok\":true"), std::string::npos) << when;
      }
      ASSERT_TRUE(fake.send("{\"id\":" + std::to_string(++id) + ",\"op\":\"backup\"}"));
      const std::string last = std::to_string(id);
      EXPECT_TRUE(test::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(backups, ec)) {
          if (e.path().extension() == ".part") return true;
        }
        return fake.waitAnswer(last, std::chrono::nanoseconds(0)).has_value();
      }, std::chrono::minutes(1))) << when;
    }
    server->signal(SIGKILL);
    server->wait();
    // What the kill interrupted, for the reader of the test's output.
    const std::string left = leftBehind(linked.data);
    std::cout << "killed " << when << ", left behind:" << (left.empty() ? " nothing" : left) << "\n";

    expectLinkedConfig(linked.data, when);
    expectWholeBackups(backups, when);
    server = start(fake, linked.data);
    // The listing the web application sees names only whole backups.
    const auto status = ask(fake, ++id, R"~("op":"status")~");
    EXPECT_EQ(status.find(".part"), std::string::npos) << status;
  }
  ++id;
  EXPECT_EQ(ask(fake, id, R"~("op":"exec","c":"m","sql":"SELECT count(*) FROM pets WHERE round >= 0")~"),
            "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"cols\":[\"count(*)\"],\"rows\":[[" + std::to_string(rows) +
                "]],\"n\":-1,\"last\":null}");
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(query(fs::path(linked.data) / "records.db", "PRAGMA integrity_check"), "ok");
}

// The day's backup name, for today and tomorrow (a test that runs across midnight).
std::vector<std::string> backupNamesNearNow() {
  std::vector<std::string> out;
  for (const auto when : {std::chrono::system_clock::now(), std::chrono::system_clock::now() + std::chrono::hours(24)}) {
    const auto lt = platform::toLocal(when);
    out.push_back(fmt::format("records-{:04}-{:02}-{:02}.db", lt.year, lt.month, lt.day));
  }
  return out;
}

// Every temporary file the server writes in its data folder, planted beforehand by someone who can
// write there as a link to a file of theirs (or to where they would like one made): nothing is
// written through the link, the link token goes nowhere else, and what is put in place is the
// server's own regular file.
TEST(DataFolder, LinksPlantedAtEveryTemporaryNameCatchNothing) {
  enum Victim { kHoldingText, kEmpty, kMissing };
  const char* victims[] = {"a file with text", "an empty file", "no file"};
  // The names in use are the day's: today's and tomorrow's are planted, in case midnight passes.
  const std::vector<std::vector<std::string>> temporaries = {
      {"config.json.new"},
      {"backups/" + backupNamesNearNow()[0] + ".part", "backups/" + backupNamesNearNow()[1] + ".part"},
      {"backups/" + backupNamesNearNow()[0] + ".part-journal", "backups/" + backupNamesNearNow()[1] + ".part-journal"},
  };
  for (const auto& names : temporaries) {
    for (const Victim victim : {kHoldingText, kEmpty, kMissing}) {
      SCOPED_TRACE(names[0] + " planted as a link to " + victims[victim]);
      FakeApp fake;
      Linked linked(fake);
      const fs::path data(linked.data);
      const fs::path theirs = linked.dir.path() / "theirs";
      fs::create_directories(theirs);
      fs::create_directories(data / "backups");
      std::vector<std::pair<fs::path, fs::path>> planted;  // the temporary name, where its link points
      for (const auto& name : names) {
        const fs::path target = theirs / fs::path(name).filename();
        if (victim != kMissing) test::writeFile(target, victim == kHoldingText ? "theirs" : "");
        ASSERT_TRUE(test::plantSymlink(target, data / name));
        planted.emplace_back(data / name, target);
      }

      auto server = start(fake, linked.data);
      ASSERT_TRUE(fake.sendWelcome("Renamed Clinic"));
      EXPECT_TRUE(test::eventually([&] {
        auto c = loadConfig(linked.data);
        return c && c->ClinicName == "Renamed Clinic";
      })) << server->out();
      EXPECT_NE(ask(fake, 1, R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(name TEXT)")~").find("\"ok\":true"),
                std::string::npos);
      const auto made = ask(fake, 2, R"~("op":"backup")~");
      EXPECT_NE(made.find("\"ok\":true"), std::string::npos) << made;
      server->signal(SIGINT);
      ASSERT_EQ(server->wait(), 0) << server->err();

      for (const auto& [name, target] : planted) {
        const std::string day = name.filename().string().substr(0, 21);
        if (!day.starts_with("records-") || made.find(day) != std::string::npos) {
          EXPECT_FALSE(fs::is_symlink(name)) << name << " is left";
        }
        if (victim == kMissing) {
          EXPECT_FALSE(fs::exists(target)) << target << " was made through " << name;
        } else {
          EXPECT_EQ(test::readFile(target), victim == kHoldingText ? "theirs" : "") << target << " through " << name;
        }
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "config.json")));
      EXPECT_EQ(loadConfig(linked.data)->LinkToken, "files");
      std::error_code ec;
      int backups = 0;
      for (const auto& e : fs::directory_iterator(data / "backups", ec)) {
        if (!isBackupName(e.path().filename().string())) continue;
        ++backups;
        EXPECT_TRUE(fs::is_regular_file(e.symlink_status())) << e.path();
      }
      EXPECT_EQ(backups, 1);
      expectWholeBackups(data / "backups", "after the planted links");
    }
  }
}

// Sets the limit on the size of any file the process writes; RLIM_INFINITY lifts it.
void limitFileSize(int pid, rlim_t bytes) {
  rlimit lim{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &lim), 0);
  lim.rlim_cur = bytes;  // the hard limit stays, so the soft one can be lifted again
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0);
}

TEST(DataFolder, ABackupThatFindsNoRoomFailsAndHarmsNothing) {
  FakeApp fake;
  Linked linked(fake);
  const fs::path data(linked.data);
  // A write refused for size must fail the call, not end the process (as a full disk would);
  // the child keeps the ignored signal across exec.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  auto server = start(fake, linked.data);
  ::sigaction(SIGXFSZ, &old, nullptr);

  int id = 0;
  ASSERT_NE(ask(fake, ++id, R"~("op":"exec","c":"m","sql":"CREATE TABLE pets(name TEXT, pad BLOB)")~").find("\"ok\":true"),
            std::string::npos);
  ASSERT_NE(ask(fake, ++id, R"~("op":"exec","c":"m","sql":"WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 100) INSERT INTO pets SELECT 'before', randomblob(1000) FROM c")~")
                .find("\"n\":100,"),
            std::string::npos);

  // From here no file may grow past the log's present size: the disk is full.
  const auto logSize = fs::file_size(data / "velnor-server.log");
  ASSERT_LT(logSize, 4096u);  // smaller than the backup's first page
  limitFileSize(server->pid(), logSize);
  const auto failed = ask(fake, ++id, R"~("op":"backup")~");
  EXPECT_TRUE(failed.starts_with("{\"id\":3,\"ok\":false,\"err\":\"operational\",\"msg\":")) << failed;
  std::cout << "the backup's answer with the disk full: " << failed << "\n";
  EXPECT_FALSE(fs::exists(data / "backups" / "records-0000-00-00.db"));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "backups", ec)) {
    ADD_FAILURE() << "left in backups: " << e.path().filename();
  }
  // More work fails or not as the log's room allows; the database and the configuration stay whole.
  (void)ask(fake, ++id, R"~("op":"exec","c":"m","sql":"INSERT INTO pets(name) VALUES ('during')")~");
  fake.sendWelcome("A Clinic With A Much Longer Name Than The Log Has Room For, To Be Saved");
  (void)ask(fake, ++id, R"~("op":"exec","c":"m","sql":"VACUUM")~");
  EXPECT_EQ(query(data / "records.db", "PRAGMA integrity_check"), "ok");
  expectLinkedConfig(linked.data, "while the disk is full");

  // Room again: the log goes on, and the backup is made.
  limitFileSize(server->pid(), RLIM_INFINITY);
  ++id;
  EXPECT_EQ(ask(fake, id, R"~("op":"exec","c":"m","sql":"vacuum")~"),
            "{\"id\":" + std::to_string(id) +
                R"~(,"ok":false,"err":"programming","msg":"VACUUM is not allowed on a clinic server"})~");
  EXPECT_TRUE(test::eventually([&] {
    return test::readFile(data / "velnor-server.log").find(" exec refused: \"VACUUM is not allowed") != std::string::npos;
  })) << test::readFile(data / "velnor-server.log");
  const auto made = ask(fake, ++id, R"~("op":"backup")~");
  EXPECT_NE(made.find("\"ok\":true"), std::string::npos) << made;
  expectWholeBackups(data / "backups", "after room came back");
  EXPECT_EQ(query(data / "records.db", "SELECT count(*) FROM pets WHERE name = 'before'"), "100");
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
  expectLinkedConfig(linked.data, "after the stop");
  EXPECT_EQ(query(data / "records.db", "PRAGMA integrity_check"), "ok");
}

TEST(DataFolder, AFolderAnOlderVersionLeftOpenIsMadePrivateAtStart) {
  TempDir dir;
  const fs::path data = dir / "data", outside = dir / "outside.txt";
  const auto made = [&](const fs::path& p, unsigned mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; };
  for (const char* folder : {"", "backups", "previous"}) {
    fs::create_directories(data / folder);
    made(data / folder, 0755);
  }
  ASSERT_EQ(query(data / "records.db", "CREATE TABLE pets(name TEXT)"), "no row");
  ASSERT_FALSE(saveConfig(data.string(), Config{}));
  test::writeFile(data / "velnor-server.log", "2026/01/02 03:04:05 stopped\n");
  test::writeFile(data / "backups" / "records-2026-01-02.db", "x");
  test::writeFile(data / "previous" / "records-c1-2026-01-02-030405.db", "x");
  test::writeFile(outside, "not the server's");
  made(outside, 0644);
  fs::create_symlink(outside, data / "velnor-server.log.3");
  for (const char* file : {"records.db", "config.json", "velnor-server.log", "backups/records-2026-01-02.db",
                           "previous/records-c1-2026-01-02-030405.db"}) {
    made(data / file, 0644);
  }

  const std::string line = " made the data folder private: 5 files and 3 folders were open to other users\n";
  for (int run = 0; run < 2; ++run) {
    Process server(VELNOR_SERVER_BIN, {"run", "--data", data.string(), "--port", "0"});
    ASSERT_TRUE(server.waitForOut(" page at http://127.0.0.1:")) << server.out() << server.err();
    EXPECT_EQ(server.out().find(line) != std::string::npos, run == 0) << server.out();
    server.signal(SIGINT);
    ASSERT_EQ(server.wait(), 0) << server.err();
  }
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& [name, mode] : modes(data)) {
    if (name == "velnor-server.log.3") continue;  // the link itself
    EXPECT_EQ(mode, fs::is_directory(data / name) ? 0700u : 0600u) << name;
  }
  EXPECT_TRUE(fs::is_symlink(data / "velnor-server.log.3"));
  EXPECT_EQ(modes(dir.path())["outside.txt"], 0644u);
}

TEST(DataFolder, TheLogGoesOnWithAWholeLineWhenRoomComesBack) {
  FakeApp fake;
  Linked linked(fake);
  const fs::path log = fs::path(linked.data) / "velnor-server.log";
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  auto server = start(fake, linked.data);
  ::sigaction(SIGXFSZ, &old, nullptr);

  int id = 0;
  ASSERT_NE(ask(fake, ++id, R"~("op":"exec","c":"m","sql":"SELECT 1")~").find("\"ok\":true"), std::string::npos);
  // Room for the start of one more line only. Then more than the log's 5 MiB limit in lines that
  // can't be written, each shorter than a stream buffer would be.
  const auto before = fs::file_size(log);
  limitFileSize(server->pid(), before + 10);
  const std::string refused = R"~("op":"exec","c":"m","sql":"PRAGMA )~" + std::string(2000, 'x') + "\"";
  for (std::int64_t lost = 0; lost <= 5242880; lost += 2000) {
    const auto a = ask(fake, ++id, refused);
    ASSERT_NE(a.find(R"~("ok":false,"err":"programming")~"), std::string::npos) << a << server->out();
    (void)server->out();  // keeps the console's pipe from filling
  }
  limitFileSize(server->pid(), RLIM_INFINITY);
  EXPECT_NE(ask(fake, ++id, R"~("op":"exec","c":"m","sql":"vacuum")~").find("VACUUM is not allowed"), std::string::npos);
  const std::regex back(R"~(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d exec refused: "VACUUM is not allowed on a clinic server"\n)~");
  EXPECT_TRUE(test::eventually([&] { return std::regex_search(test::readFile(log), back); }))
      << test::readFile(log).substr(before);
  // The start of the first line that found no room stands on a line of its own, and nothing was
  // rotated for lines that never reached the file.
  EXPECT_EQ(test::readFile(log).substr(before, 11), test::readFile(log).substr(before, 10) + "\n");
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0) << server->err();
}

}  // namespace
}  // namespace velnor
