// The real binary linked to the stand-in web application over TLS on loopback: hello, welcome,
// requests answered byte for byte, and an orderly stop while connected. The data folder's name has
// a letter beyond ASCII; on Windows it is the folder in ProgramData a clinic would use, and the
// test CA is trusted through the machine's root store instead of SSL_CERT_FILE.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/config.h"
#include "platform/fs.h"
#include "support/fakeapp.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/rootstore.h"
#include "support/tempdir.h"
#include "support/testca.h"
#include "support/target.h"

namespace velnor {
namespace {

using test::Process;
using test::TempDir;
using test::FakeApp;
using test::TestCa;
using test::testCa;

// Removes a folder made outside the test's temporary one, at the start and at the end.
struct FolderGuard {
  explicit FolderGuard(std::string p) : path(std::move(p)) { clear(); }
  ~FolderGuard() { clear(); }
  void clear() const {
    std::error_code ec;
    std::filesystem::remove_all(platform::u8Path(path), ec);
  }
  std::string path;
};

TEST(Relay, ServesTheWebApplicationEndToEnd) {
  const TestCa& ca = testCa();
  FakeApp::Options o;
  o.tls = true;
  o.ca = &ca;
  o.token = "link-token-1";
  o.clinic = "Harbour & Hills";
  FakeApp fake(o);
  TempDir dir;
#ifdef _WIN32
  FolderGuard data("C:\\ProgramData\\Velnor Test \xc3\xbc");
  test::RootStoreEntry root(ca, dir);
  ASSERT_TRUE(root.imported());
  const std::map<std::string, std::string> env;
#else
  FolderGuard data((dir / "Velnor Test \xc3\xbc").string());
  const std::map<std::string, std::string> env{{"SSL_CERT_FILE", ca.caFile().string()}};
#endif
  ASSERT_FALSE(platform::makeDirs(data.path));
  Config c;
  c.Server = fake.serverUrl("localhost");
  c.LinkToken = "link-token-1";
  c.Connect = fake.wsUrl("localhost");
  ASSERT_FALSE(saveConfig(data.path, c));

  Process server(VELNOR_SERVER_BIN, {"run", "--data", data.path, "--port", "0"}, env);
  auto hello = fake.nextHello();
  ASSERT_TRUE(hello) << server.out() << server.err();
  EXPECT_TRUE(hello->starts_with(R"~({"t":"hello","version":"1.0.4","name":")~")) << *hello;
  EXPECT_NE(hello->find(R"~(","platform":")~" + std::string(test::kTargetPlatform) + R"~(","sqlite":"3.54.1","db_bytes":)~"),
            std::string::npos)
      << *hello;
  auto hs = fake.lastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->header("Authorization"), "Bearer link-token-1");
  EXPECT_EQ(hs->header("User-Agent"), test::expectedUserAgent());
  ASSERT_TRUE(server.waitForOut("connected to Velnor (Harbour & Hills)\n")) << server.out();
  // Windows refuses a read for the moment the server replaces the file: such a try doesn't count.
  ASSERT_TRUE(test::eventually([&] {
    auto saved = loadConfig(data.path);
    return saved && saved->ClinicName == "Harbour & Hills";
  }));

  const std::pair<std::string, std::string> exchange[] = {
      {R"~({"id":1,"op":"exec","c":"m","sql":"CREATE TABLE pets(id INTEGER PRIMARY KEY, name TEXT, w REAL, pic BLOB)"})~",
       R"~({"id":1,"ok":true,"cols":null,"rows":[],"n":-1,"last":null})~"},
      {R"~({"id":2,"op":"many","c":"m","sql":"INSERT INTO pets(name, w, pic) VALUES(?,?,?)","begin":true,"ps":[["Rex",12.5,{"$b":"AAE="}],["Mo\"x",3,null]]})~",
       R"~({"id":2,"ok":true,"n":2})~"},
      {R"~({"id":3,"op":"commit","c":"m"})~", R"~({"id":3,"ok":true})~"},
      {R"~({"id":"q","op":"exec","c":"r","sql":"SELECT id, name, w, pic FROM pets ORDER BY id"})~",
       R"~({"id":"q","ok":true,"cols":["id","name","w","pic"],"rows":[[1,"Rex",12.5,{"$b":"AAE="}],[2,"Mo\"x",3.0,null]],"n":-1,"last":null})~"},
      {R"~({"id":4,"op":"exec","c":"m","sql":"DELETE FROM pets WHERE id = ?","p":[2],"begin":true})~",
       R"~({"id":4,"ok":true,"cols":null,"rows":[],"n":1,"last":null})~"},
      {R"~({"id":5,"op":"rollback","c":"m"})~", R"~({"id":5,"ok":true})~"},
      {R"~({"id":6,"op":"close","c":"m"})~", R"~({"id":6,"ok":true})~"},
      {R"~({"id":7,"op":"exec","c":"m","sql":"SELECT count(*) FROM pets"})~",
       R"~({"id":7,"ok":true,"cols":["count(*)"],"rows":[[2]],"n":-1,"last":null})~"},
      {R"~({"id":8,"op":"exec","c":"m","sql":"VACUUM"})~",
       R"~({"id":8,"ok":false,"err":"programming","msg":"VACUUM is not allowed on a clinic server"})~"},
  };
  for (const auto& [request, answer] : exchange) {
    ASSERT_TRUE(fake.send(request));
    const std::string id = request.substr(6, request.find(',') - 6);
    EXPECT_EQ(fake.waitAnswer(id), answer) << request;
  }

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_NE(server.out().find(" stopped\n"), std::string::npos);
  EXPECT_NE(server.out().find(" exec refused: \"VACUUM is not allowed on a clinic server\"\n"), std::string::npos);
  EXPECT_EQ(server.out().find("not connected"), std::string::npos) << server.out();
  const std::string log = test::readFile(platform::u8Path(data.path) / "velnor-server.log");
  EXPECT_NE(log.find(" starting; data folder " + data.path + "\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
}

}  // namespace
}  // namespace velnor
