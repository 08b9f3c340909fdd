/*
 * Feeds tables of argument lists to parseFlags and compares what comes back: a value holding port,
 * server and data folder, or an error whose sentence is checked word for word. Accepted spellings,
 * collected words, refusals and the cleaning of folder paths are tested apart. The calls share no
 * state, so rows can be added in any order.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velnor::cli {
namespace {

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string server;
  };
  // One dash or two, and a value attached with = or given as the next argument, mean the same.
  // Without its flag the port is 8760 and the server is empty. Slashes at the end of an address
  // go, however many, while the path before them stays.
  const Case cases[] = {
      {{"-port", "9000"}, 9000, ""},
      {{"--port", "9000"}, 9000, ""},
      {{"-port=9000"}, 9000, ""},
      {{"--port=9000"}, 9000, ""},
      {{"--port", "0"}, 0, ""},
      {{"--port", "65535"}, 65535, ""},
      {{"--port", "+80"}, 80, ""},
      {{"--server", "https://relay.example///"}, 8760, "https://relay.example"},
      {{"-server=https://relay.example/x/"}, 8760, "https://relay.example/x"},
      {{}, 8760, ""},
  };
  for (const auto& c : cases) {
    auto f = parseFlags("run", c.args);
    ASSERT_TRUE(f) << c.args[0];
    EXPECT_EQ(f->port, c.port);
    EXPECT_EQ(f->server, c.server);
  }
}

TEST(Flags, WordsAmongTheFlagsAreCollectedWhenTheCommandTakesThem) {
  std::vector<std::string> words;
  // 9000 is taken as the value of --port, so the first word is the file name. The -- ends the
  // flags and is itself dropped, which is why -y comes back as a word.
  auto f = parseFlags("restore", {"--port", "9000", "records-2026-01-02.db", "--server=https://x", "--", "-y"}, &words);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->port, 9000);
  EXPECT_EQ(f->server, "https://x");
  EXPECT_EQ(words, (std::vector<std::string>{"records-2026-01-02.db", "-y"}));
  EXPECT_FALSE(parseFlags("restore", {"records-2026-01-02.db"})) << "without words a word is left over";
}

TEST(Flags, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when only the failure matters
  };
  // Errors name the flag with one dash however it was typed. A number too large for the range is
  // told apart from text that is no number: 18446744073709551617 is 2^64 + 1, which would wrap to
  // port 1 in unsigned 64-bit arithmetic.
  const Case cases[] = {
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"--port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "80x"}, "invalid value \"80x\" for flag -port: parse error"},
      {{"--port", "+-80"}, "invalid value \"+-80\" for flag -port: parse error"},
      {{"--port", "99999"}, "invalid value \"99999\" for flag -port: value out of range (0 to 65535)"},
      {{"--port", "65536"}, "invalid value \"65536\" for flag -port: value out of range (0 to 65535)"},
      {{"--port=-5"}, "invalid value \"-5\" for flag -port: value out of range (0 to 65535)"},
      {{"--port", "-1"}, "invalid value \"-1\" for flag -port: value out of range (0 to 65535)"},
      {{"--port", "18446744073709551617"},
       "invalid value \"18446744073709551617\" for flag -port: value out of range (0 to 65535)"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"status"}, "unexpected \"status\" (see velnor-server help)"},
      {{"--", "--port", "9000"}, "unexpected \"--port\" (see velnor-server help)"},
      {{"--port", "9000", "extra words"}, "unexpected \"extra words\" (see velnor-server help)"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags("run", c.args);
    ASSERT_FALSE(f) << c.args[0];
    if (!c.error.empty()) {
      EXPECT_EQ(f.error().text(), c.error);
    }
  }
}

TEST(Flags, DataIsMadeAbsoluteAndClean) {
  // The dot goes, where/.. cancels out and the last slash is cut, which leaves some/data under the
  // current folder.
  auto f = parseFlags("run", {"--data", "some/./where/../data/"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, (std::filesystem::current_path() / "some" / "data").string());
#ifdef _WIN32
  // The long-path forms are the usual paths, not folders under the current drive.
  const std::pair<const char*, const char*> cases[] = {{"C:\\x\\\\y\\", "C:\\x\\y"},
                                                       {"C:\\", "C:\\"},
                                                       {"\\\\?\\C:\\Velnor Data\\x\\..", "C:\\Velnor Data"},
                                                       {"//?/C:/Velnor Data", "C:\\Velnor Data"},
                                                       {"\\\\.\\D:\\data", "D:\\data"},
                                                       {"\\\\?\\UNC\\host\\share\\data", "\\\\host\\share\\data"},
                                                       {"\\\\?\\unc\\host\\share", "\\\\host\\share"},
                                                       {"\\\\host\\share\\a\\..\\data\\", "\\\\host\\share\\data"}};
#else
  // The root keeps its one slash, since cutting it would leave an empty path.
  const std::pair<const char*, const char*> cases[] = {{"/x//y/", "/x/y"}, {"/", "/"}};
#endif
  for (const auto& [given, made] : cases) {
    auto g = parseFlags("run", {std::string("-data=") + given});
    ASSERT_TRUE(g) << given;
    EXPECT_EQ(g->data, made);
  }
  // An empty folder is the current one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--data="}, {"--data", ""}, {"-data", ""}}) {
    // An empty argument after --data counts as a value, unlike a flag with nothing after it.
    auto g = parseFlags("run", args);
    ASSERT_TRUE(g) << args[0];
    EXPECT_EQ(g->data, std::filesystem::current_path().string()) << args[0];
  }
}

}  // namespace
}  // namespace velnor::cli
