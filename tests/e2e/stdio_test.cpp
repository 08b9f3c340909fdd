// The real binary started with its standard streams closed or going nowhere, as a careless
// script or service wrapper may start it (POSIX: descriptors and signals).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/eventually.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::TempDir;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the process's descriptor `fd` is open on ("" when it isn't open).
std::string openOn(int pid, int fd) {
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

TEST(Stdio, AClosedStandardStreamIsNeverTakenByTheLog) {
  for (const std::string closing : {"<&-", ">&-", "2>&-"}) {
    TempDir dir;
    const fs::path data = dir / "data", log = data / "velnor-server.log";
    // The shell closes the stream and then becomes the server.
    Process server("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + closing, VELNOR_SERVER_BIN, "run", "--data",
                               data.string(), "--port", "0"});
    ASSERT_TRUE(test::eventually([&] { return test::readFile(log).find(" page at http://127.0.0.1:") != std::string::npos; }))
        << closing << ": " << test::readFile(log) << server.err();
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_FALSE(openOn(server.pid(), fd).starts_with(data.string())) << closing << ": descriptor " << fd;
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << closing << ": " << server.err();
    const std::string text = test::readFile(log);
    for (const char* line : {" starting; data folder ", " page at http://127.0.0.1:", " stopping\n", " stopped\n"}) {
      EXPECT_EQ(count(text, line), 1u) << closing << ": " << line << "\n" << text;
    }
  }
}

TEST(Stdio, AnOutputPipeNobodyReadsDoesntEndTheRun) {
  TempDir dir;
  const fs::path data = dir / "data";
  Process server(VELNOR_SERVER_BIN, {"run", "--data", data.string(), "--port", "0"});
  ASSERT_TRUE(server.waitForOut(" page at http://127.0.0.1:")) << server.out() << server.err();
  server.closeOut();
  // Every line from here on meets the closed pipe: "stopping" first, and the run goes on to its end.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
  const std::string log = test::readFile(data / "velnor-server.log");
  EXPECT_NE(log.find(" stopping\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
}

}  // namespace
}  // namespace velnor
