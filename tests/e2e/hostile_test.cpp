// The real binary under requests made to exhaust it: each one must be answered as it should and
// leave the server's peak memory within three answer limits of what it held idle. The peak is the
// kernel's own high-water mark of the child's resident memory (reset before each request), so
// nothing here depends on timing. The answers are checked on every build, the memory only where
// Linux's /proc tells it and no sanitizer's own bookkeeping swamps it (elsewhere the peaks read 0).
// And a flood of idle page connections under a low descriptor limit, which must leave the page,
// the backups and the logical connections working.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <regex>
#include <string>

#include "base/limits.h"
#include "config/config.h"
#include "net/http_client.h"
#include "net/io.h"
#include "page/status.h"
#include "platform/limits.h"
#include "sqlite/sqlite.h"
#include "store/policy.h"
#include "support/controltext.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using test::Process;
using test::TempDir;
using test::FakeApp;
using test::pagePort;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr bool kMeasurable = false;
#else
constexpr bool kMeasurable = true;
#endif

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kCeiling = 3 * static_cast<std::int64_t>(store::maxAnswer);

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::int64_t procBytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Starts the high-water mark of the process's resident memory afresh from what it holds now;
// false when this kernel can't.
bool resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.close();
  return out.good();
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Server = fake.serverUrl();
    cfg.LinkToken = "hostile";
    cfg.Connect = fake.wsUrl();
    ASSERT_FALSE(saveConfig(dir.str(), cfg));
    server = std::make_unique<Process>(VELNOR_SERVER_BIN,
                                       std::vector<std::string>{"run", "--data", dir.str(), "--port", "0"});
    ASSERT_TRUE(fake.nextHello()) << server->out() << server->err();
    ASSERT_TRUE(server->waitForOut("connected to Velnor")) << server->out();
    // Every logical connection used below is opened before the idle figure is taken.
    for (const char* c : {"h", "i", "j"}) {
      ASSERT_EQ(ask(std::string(R"({"id":"w","op":"exec","c":")") + c + R"(","sql":"SELECT 1"})", "\"w\""),
                R"({"id":"w","ok":true,"cols":["1"],"rows":[[1]],"n":-1,"last":null})");
    }
    measured = kMeasurable && resetPeak(server->pid());
    if (!measured) {
      std::cout << "memory is not measured on this build or kernel; only the answers are checked\n";
      return;
    }
    idle = procBytes(server->pid(), "VmRSS");
    ASSERT_GT(idle, 0);
    std::cout << "idle resident memory: " << idle / kMiB << " MiB\n";
  }

  // Starts the peak afresh from what the server holds now.
  void restartPeak() {
    if (measured) resetPeak(server->pid());
  }
  // The peak above the idle figure since the last restart; 0 when memory is not measured.
  std::int64_t peak() const { return measured ? procBytes(server->pid(), "VmHWM") - idle : 0; }

  // Large messages take their time to go out on a busy machine: as long as an answer may take.
  static constexpr std::chrono::minutes kLargeWait{2};

  std::string ask(std::string message, std::string_view id) {
    EXPECT_TRUE(fake.send(std::move(message), kLargeWait));
    return fake.waitAnswer(id, std::chrono::minutes(2)).value_or("(no answer)");
  }

  // Runs `requests` (each answered as `answers` says, by id 1, 2, ...) and gives the peak memory
  // above the idle figure they took together.
  std::int64_t peakOf(const std::vector<std::string>& requests, const std::vector<std::string>& answers) {
    restartPeak();
    const auto start = std::chrono::steady_clock::now();  // reported, never tested
    for (const auto& r : requests) EXPECT_TRUE(fake.send(r, kLargeWait));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const auto got = fake.waitAnswer(id, std::chrono::minutes(2)).value_or("(no answer)");
      EXPECT_EQ(got.substr(0, std::min(got.size(), std::size_t{400})), answers[i]);
    }
    std::cout << "answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count()
              << " ms; ";
    return peak();
  }

  static std::string exec(int id, const std::string& c, const std::string& sql) {
    return "{\"id\":" + std::to_string(id) + ",\"op\":\"exec\",\"c\":\"" + c + "\",\"sql\":\"" + sql + "\"}";
  }
  static std::string failed(int id, const std::string& cls, const std::string& msg) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"err\":\"" + cls + "\",\"msg\":\"" + msg + "\"}";
  }

  FakeApp fake;
  TempDir dir;
  std::unique_ptr<Process> server;
  bool measured = false;
  std::int64_t idle = 0;
};

void report(const char* what, std::int64_t above) {
  std::cout << "peak above idle, " << what << ": " << above / kMiB << " MiB (ceiling " << kCeiling / kMiB << " MiB)\n";
}

TEST_F(Hostile, ValuesTooLongToAnswerAreNeverBuilt) {
  const std::string tooBig = failed(1, "operational", "string or blob too big");
  const std::pair<const char*, std::string> cases[] = {
      {"randomblob", "SELECT randomblob(900000000)"},
      {"three randomblobs in one row", "SELECT randomblob(900000000), randomblob(900000000), randomblob(900000000)"},
      {"zeroblob", "SELECT zeroblob(999999999)"},
      {"printf", "SELECT printf('%.*c', 999999999, 'x')"},
  };
  for (const auto& [what, sql] : cases) {
    const auto above = peakOf({exec(1, "h", sql)}, {tooBig});
    report(what, above);
    EXPECT_LE(above, kCeiling) << what;
  }
}

TEST_F(Hostile, ThreeInARowAndThreeAtOnce) {
  std::vector<std::string> requests, answers;
  for (int i = 1; i <= 3; ++i) {
    requests.push_back(exec(i, "h", "SELECT randomblob(900000000)"));
    answers.push_back(failed(i, "operational", "string or blob too big"));
  }
  const auto inARow = peakOf(requests, answers);
  report("three randomblobs in a row on one connection", inARow);
  EXPECT_LE(inARow, kCeiling);
  requests.clear();
  answers.clear();
  const char* conns[] = {"h", "i", "j"};
  for (int i = 1; i <= 3; ++i) {
    requests.push_back(exec(i, conns[i - 1], "SELECT randomblob(900000000)"));
    answers.push_back(failed(i, "operational", "string or blob too big"));
  }
  const auto above = peakOf(requests, answers);
  report("three randomblobs at once", above);
  EXPECT_LE(above, 3 * kCeiling);
}

TEST_F(Hostile, ARowOfValuesThatEachFitButNotTogether) {
  // Each value is within the length limit; together they can't be answered, and past the
  // engine's memory limit they can't even be made.
  const auto two = peakOf({exec(1, "h", "SELECT randomblob(40000000), randomblob(40000000)")},
                          {failed(1, "operational", "answer too large")});
  report("a row of two 40 MB blobs", two);
  EXPECT_LE(two, kCeiling);
  // The first nearly fills the answer; with the second the engine holds nearly all it may.
  const auto full = peakOf({exec(1, "h", "SELECT randomblob(47000000), randomblob(50000000)")},
                           {failed(1, "operational", "answer too large")});
  report("a row of a 47 MB and a 50 MB blob", full);
  EXPECT_LE(full, kCeiling);
  std::string sql = "SELECT randomblob(40000000)";
  for (int i = 1; i < 10; ++i) sql += ", randomblob(40000000)";
  const auto ten = peakOf({exec(1, "h", sql)}, {failed(1, "operational", sqlite::kOverRequestMemory)});
  report("a row of ten 40 MB blobs", ten);
  EXPECT_LE(ten, kCeiling);
}

TEST_F(Hostile, MillionsOfParametersAreCountedBeforeTheyAreDecoded) {
  // Ten million parameters (a 20 MB message) for a statement that takes one: built, they would
  // take about a gigabyte.
  const std::size_t n = 10'000'000;
  std::string m = R"({"id":1,"op":"exec","c":"h","sql":"SELECT ?","p":[)";
  m.reserve(m.size() + 2 * n + 8);
  for (std::size_t i = 0; i < n; ++i) m += i ? ",1" : "1";
  m += "]}";
  auto above = peakOf({m}, {failed(1, "programming",
                                    "Incorrect number of bindings supplied. The current statement uses 1, and there "
                                    "are 10000000 supplied.")});
  report("exec with 10 million parameters", above);
  EXPECT_LE(above, kCeiling);

  // A many of millions of lists is read as compactly.
  m = R"({"id":2,"op":"many","c":"h","sql":"SELECT ?","ps":[)";
  for (std::size_t i = 0; i < n / 2; ++i) m += i ? ",[]" : "[]";
  m += "]}";
  restartPeak();
  ASSERT_TRUE(fake.send(m, kLargeWait));
  EXPECT_EQ(fake.waitAnswer("2", std::chrono::minutes(2)),
            failed(2, "programming",
                   "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."));
  above = peak();
  report("many with 5 million lists", above);
  EXPECT_LE(above, kCeiling);
}

TEST_F(Hostile, AnAnswerNearTheLimit) {
  // 47 MB of zeros are 62.7 MB of base64: nearly the whole answer limit.
  restartPeak();
  ASSERT_TRUE(fake.send(exec(1, "h", "SELECT zeroblob(47000000) AS v")));
  const auto got = fake.waitAnswer("1", std::chrono::minutes(2));
  ASSERT_TRUE(got);
  const std::string head = R"({"id":1,"ok":true,"cols":["v"],"rows":[[{"$b":")";
  EXPECT_EQ(got->size(), head.size() + 62666668 + std::string_view(R"("}]],"n":-1,"last":null})").size());
  EXPECT_TRUE(got->starts_with(head + "AAAA")) << got->substr(0, 300);
  const auto above = peak();
  report("an answer of 62.7 MB", above);
  EXPECT_LE(above, kCeiling);
}

TEST_F(Hostile, TheLargestTextThatCanBeStoredAndAnswered) {
  const std::string text(40 * kMiB, 'x');
  const auto above = peakOf(
      {R"~({"id":1,"op":"exec","c":"h","sql":"SELECT length(?)","p":[")~" + text + "\"]}"},
      {R"~({"id":1,"ok":true,"cols":["length(?)"],"rows":[[41943040]],"n":-1,"last":null})~"});
  report("a 40 MiB text parameter", above);
  EXPECT_LE(above, kCeiling);
}

TEST_F(Hostile, AFloodBehindAWaitingStatementIsReadOnlyAsItRuns) {
  // The test holds the write lock, so the first insert waits for it (well within the busy time-out
  // of 20 s) and everything sent after it queues on its logical connection.
  ASSERT_TRUE(ask(exec(1, "h", "CREATE TABLE flood(v)"), "1").starts_with(R"({"id":1,"ok":true)"));
  auto db = sqlite::Conn::Open((dir / "records.db").string());
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_FALSE((*db)->Exec("BEGIN IMMEDIATE"));
  restartPeak();
  auto insert = [](int id, bool begin) {
    return "{\"id\":" + std::to_string(id) + R"~(,"op":"exec","c":"h","sql":"INSERT INTO flood VALUES(?)","p":[")~" +
           std::string(64 * 1024, 'f') + "\"]" + (begin ? ",\"begin\":true}" : "}");
  };
  ASSERT_TRUE(fake.send(insert(2, true)));
  // 128 MiB of requests: a server that read them all while none can run would hold every one.
  constexpr int kLast = 2 + 2048;
  int id = 3;
  bool stalled = false;
  for (; id <= kLast; ++id) {
    if (!fake.send(insert(id, false), std::chrono::seconds(2))) {
      stalled = true;  // this one is still on its way and goes out once the server reads again
      break;
    }
  }
  EXPECT_TRUE(stalled) << "the server read all " << kLast - 2 << " requests while none of them could run";
  if (stalled) std::cout << "the server stopped reading at request " << id << "\n";
  ASSERT_FALSE((*db)->Exec("COMMIT"));
  for (++id; id <= kLast; ++id) ASSERT_TRUE(fake.sendAsync(insert(id, false)));
  // On a machine slow enough that the flood outlasted the busy time-out, the first insert gave up
  // waiting for the lock; what is tested is that the rest were read only as they ran.
  const auto first = fake.waitAnswer("2", std::chrono::minutes(2)).value_or("(no answer)");
  const bool firstWaitedInVain = first == R"({"id":2,"ok":false,"err":"busy","msg":"database is locked"})";
  if (!firstWaitedInVain) {
    ASSERT_EQ(first, R"({"id":2,"ok":true,"cols":null,"rows":[],"n":1,"last":1})");
  }
  for (int k = 3; k <= kLast; ++k) {
    const auto got = fake.waitAnswer(std::to_string(k), std::chrono::minutes(2)).value_or("(no answer)");
    ASSERT_EQ(got, "{\"id\":" + std::to_string(k) + R"(,"ok":true,"cols":null,"rows":[],"n":1,"last":)" +
                       std::to_string(firstWaitedInVain ? k - 2 : k - 1) + "}");
  }
  ASSERT_FALSE((*db)->Close());
  const auto above = peak();
  report("128 MiB of requests behind a waiting one", above);
  EXPECT_LE(above, 64 * kMiB);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "soft hard" of the process's limit of open descriptors, from /proc/<pid>/limits.
std::string openFileLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

// Sends `request` on `sock` and reads one answer (head and Content-Length body); what came within
// `limit`, so that a server that never answers ends the test instead of holding it.
std::string exchange(asio::io_context& ctx, tcp::socket& sock, const std::string& request,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(request), ec);
  if (ec) return "";
  auto complete = [](const std::string& s) {
    const auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = s.find("Content-Length: ");
    return cl == std::string::npos || cl > end || s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
  };
  std::string got;
  std::array<char, 4096> chunk;
  std::function<void()> next = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
      got.append(chunk.data(), n);
      if (!e && !complete(got)) next();
    });
  };
  next();
  ctx.restart();
  ctx.run_for(limit);
  if (!ctx.stopped()) {
    sock.cancel();
    ctx.restart();
    ctx.run();
  }
  return got;
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOneAtStart) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit of open descriptors";
#endif
  TempDir dir;
  Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"}, {}, "", {256, 4096});
  ASSERT_NE(pagePort(server), 0) << server.out() << server.err();
  EXPECT_EQ(openFileLimits(server.pid()), "4096 4096");
}

TEST(Descriptors, IdlePageConnectionsLeaveThePageTheBackupsAndTheDatabaseWorking) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit of open descriptors";
#endif
  FakeApp fake;
  TempDir dir;
  Config cfg;
  cfg.Server = fake.serverUrl();
  cfg.LinkToken = "flood";
  cfg.Connect = fake.wsUrl();
  ASSERT_FALSE(saveConfig(dir.str(), cfg));
  // Soft and hard alike, so raising the limit at start can't help.
  Process server(VELNOR_SERVER_BIN, {"run", "--data", dir.str(), "--port", "0"}, {}, "", {1024, 1024});
  ASSERT_TRUE(fake.nextHello()) << server.out() << server.err();
  const int port = pagePort(server);
  ASSERT_NE(port, 0) << server.out();
  ASSERT_EQ(openFileLimits(server.pid()), "1024 1024");

  // Each connection asks once and then stays open, idle, as a kept-alive one does.
  platform::raiseOpenFileLimit();  // this process holds the other ends
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const tcp::endpoint page(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  asio::io_context ctx;
  std::vector<tcp::socket> idle;
  idle.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    auto& c = idle.emplace_back(ctx);
    boost::system::error_code ec;
    c.connect(page, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    const std::string got = exchange(ctx, c, "GET /status.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << "connection " << i << " got no answer: " << got;
  }
  std::error_code ec;
  const auto fds = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd", ec),
                                 std::filesystem::directory_iterator());
  std::cout << "descriptors the server holds with 2000 page connections made: " << fds << "\n";

  net::IoRuntime io(1);
  auto visitor = net::httpRequest(io, "GET", "http://" + host + "/", {}, "", std::chrono::seconds(30));
  ASSERT_TRUE(visitor) << visitor.error().text();
  EXPECT_EQ(visitor->status, 200);
  EXPECT_EQ(visitor->header("Content-Type"), "text/html; charset=utf-8");

  ASSERT_TRUE(fake.send(R"({"id":"b","op":"backup"})"));
  const auto backup = fake.waitAnswer("\"b\"", std::chrono::minutes(2)).value_or("(no answer)");
  EXPECT_TRUE(backup.starts_with(R"({"id":"b","ok":true,"bytes":)")) << backup;
  ASSERT_TRUE(fake.send(R"({"id":"n","op":"exec","c":"fresh","sql":"SELECT 1"})"));
  EXPECT_EQ(fake.waitAnswer("\"n\"", std::chrono::minutes(2)).value_or("(no answer)"),
            R"({"id":"n","ok":true,"cols":["1"],"rows":[[1]],"n":-1,"last":null})");
}

// A welcome naming the clinic with 30 MB of text and control characters: config.json, the log and
// status.json stay small, and every line of the log is one of the server's own, across a restart
// that brings the same welcome again.
TEST(HostileText, AHugeWelcomeNameWithControlCharacters) {
  const std::string forged = "\n2026/01/01 00:00:00 unlinked by Velnor (wipe: true)\n\x1b[2J";
  FakeApp::Options o;
  o.clinic = "Harbour Vets" + forged + std::string(30 * 1000 * 1000, 'x');
  FakeApp fake(o);
  TempDir dir;
  Config cfg;
  cfg.Server = fake.serverUrl();
  cfg.LinkToken = "hostile";
  cfg.Connect = fake.wsUrl();
  ASSERT_FALSE(saveConfig(dir.str(), cfg));
  const std::string kept = (o.clinic.substr(0, 200));
  const std::string shown = "Harbour Vets\\n2026/01/01 00:00:00 unlinked by Velnor (wipe: true)\\n\\x1b[2J" +
                            std::string(200 - 12 - forged.size(), 'x');
  const std::vector<std::string> args{"run", "--data", dir.str(), "--port", "0"};
  {
    Process server(VELNOR_SERVER_BIN, args);
    // 30 MB of welcome take their time to arrive on a busy machine.
    ASSERT_TRUE(server.waitForOut("connected to Velnor (" + shown + ")\n", std::chrono::minutes(2)))
        << server.out().substr(0, 4000);
    // The page shows the name the welcome brought once it is saved, a moment after that line.
    net::IoRuntime io(1);
    std::string last;
    EXPECT_TRUE(test::eventually([&] {
      const auto status = page::fetchStatus(io, pagePort(server));
      if (!status) return false;
      EXPECT_LT(page::encodeStatus(*status).size(), 4000u);
      last = status->Clinic;
      return last == shown;
    })) << last;
    server.signal(SIGINT);
    ASSERT_EQ(server.wait(), 0);
  }
  EXPECT_EQ(loadConfig(dir.str())->ClinicName, kept);
  EXPECT_LT(std::filesystem::file_size(dir / "config.json"), 1000u);
  {
    Process again(VELNOR_SERVER_BIN, args);
    ASSERT_TRUE(again.waitForOut(" linked to " + shown + "\n")) << again.out().substr(0, 4000);
    ASSERT_TRUE(again.waitForOut("connected to Velnor (", std::chrono::minutes(2))) << again.out().substr(0, 4000);
    again.signal(SIGINT);
    ASSERT_EQ(again.wait(), 0);
  }
  const std::string log = test::readFile(dir / "velnor-server.log");
  EXPECT_LT(log.size(), 8000u);
  EXPECT_TRUE(test::onlyWholeLines(log)) << log;
  std::istringstream lines(log);
  int cut = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << line;
    EXPECT_FALSE(line.substr(20).starts_with("unlinked by Velnor")) << line;
    cut += line.ends_with(" the clinic's name was cut to 200 characters");
  }
  EXPECT_EQ(cut, 1) << log;
}

TEST_F(Hostile, LargeAnswersToAPeerThatDoesntReadStayWithinTheLedger) {
  ASSERT_TRUE(ask(exec(1, "h", "CREATE TABLE big(v)"), "1").starts_with(R"({"id":1,"ok":true)"));
  ASSERT_TRUE(ask(exec(2, "h", "INSERT INTO big VALUES(zeroblob(45000000))"), "2").starts_with(R"({"id":2,"ok":true)"));
  restartPeak();
  constexpr std::size_t kAnswers = 40;
  fake.setReading(false);
  for (std::size_t i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(fake.sendAsync(exec(static_cast<int>(100 + i), "r" + std::to_string(i), "SELECT v FROM big")));
  }
  // Those the ledger can't hold while the peer doesn't read are refused meanwhile.
  const std::size_t held = limits::kAppMemory / 60000000;
  ASSERT_TRUE(test::eventually([&] {
    const std::string out = server->out();
    std::size_t n = 0;
    for (auto at = out.find("exec: busy error"); at != std::string::npos; at = out.find("exec: busy error", at + 1)) ++n;
    return n >= kAnswers - held;
  }, std::chrono::minutes(2)));
  fake.setReading(true);
  for (std::size_t i = 0; i < kAnswers; ++i) ASSERT_TRUE(fake.waitAnswer(std::to_string(100 + i), std::chrono::minutes(2)));
  const auto above = peak();
  std::cout << "peak above idle, " << kAnswers << " answers of 60 MB to a peer that doesn't read: " << above / kMiB
            << " MiB (ledger " << limits::kAppMemory / kMiB << " MiB)\n";
  EXPECT_LE(above, static_cast<std::int64_t>(limits::kAppMemory));
}

}  // namespace
}  // namespace velnor
