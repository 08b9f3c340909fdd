// The real binary's files in its data folder: who may read them, and what survives a kill at any
// moment or a disk that runs out of room.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/config.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::TempDir;
using testing::FakeApp;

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
    if (::lstat(e.path().c_str(), &st) == 0) out[fs::relative(e.path(), root).string()] = st.st_mode & 07777;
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

}  // namespace
}  // namespace velnor
