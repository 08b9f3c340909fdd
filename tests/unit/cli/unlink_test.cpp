// The unlink dialogue in-process, with piped answers and a stand-in for the running server's page.
#include "cli/unlink.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <deque>

#include "base/text.h"
#include "config/config.h"
#include "platform/install.h"
#include "support/capture.h"
#include "support/fakecloud.h"
#include "support/tempdir.h"

namespace velnor::cli {
namespace {

using namespace std::chrono_literals;
using test::CaptureWriter;
using test::TempDir;
using velnor::test::Asked;
using velnor::test::FakeApp;
using velnor::test::jsonReply;

class UnlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled by position, so the values must follow the order of Config's fields.
    linked_ = Config{"https://app.velnor.example", "lt", "wss://app.velnor.example/ws", "c-1", "Harbour Vets",
                     "2026-01-01T00:00:00Z", "", "c-1"};
    ASSERT_FALSE(saveConfig(dir_.str(), linked_));
    // The running server's page reports the link as its config.json has it.
    page_.onHttp([this](const Asked& a) {
      if (a.target != "/status.json") return jsonReply(404, "{}");
      const bool stillLinked = loadConfig(dir_.str())->linked();
      return jsonReply(200, boost::json::serialize(boost::json::object{{"linked", stillLinked}, {"data_dir", dir_.str()}}));
    });
  }

  Error run(std::deque<std::string> answers, int port) {
    auto next = [&](const std::string& prompt) -> Result<std::string> {
      (void)out_.Write(prompt);
      // Running out of answers stands for closed input, which differs from an empty answer, {""},
      // where Enter alone was pressed.
      if (answers.empty()) return Error("EOF");
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    return unlinkInteractive(next, out_, dir_.str(), port, 1ms);
  }

  std::string prompt() const {
    return "Unlink this computer from Harbour Vets? Its records stay in " + dir_.str() + ". [y/N]: ";
  }

  TempDir dir_;
  CaptureWriter out_;
  FakeApp page_;
  Config linked_;
};

TEST_F(UnlinkTest, YesForgetsTheLinkAsVelnorsOwnEndDoesAndTheRunningServerLetsItGo) {
  const auto before = Clock::now() - 1s;
  const Error err = run({"Y"}, page_.port());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out_.text(), prompt() + "\nUnlinked from Harbour Vets. Its records stay in " + dir_.str() +
                             ".\nThe Velnor Server here has let the link go.\n");
  Config c = *loadConfig(dir_.str());
  EXPECT_FALSE(c.linked());
  // The bound is cut to whole seconds: started at 10.4, before is 9.4 and the bound 9, so a stamp
  // of 10 passes. A stamp that can't be parsed becomes the epoch and fails.
  EXPECT_GE(parseRFC3339UTC(c.UnlinkedAt).value_or(Clock::time_point{}), std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_EQ(c.UnlinkedBy, "this_computer");
  EXPECT_EQ(c.UnlinkedRecords, "kept");
  // Everything but the link itself stays: linking to the same clinic again keeps its records in place.
  c.LinkToken = linked_.LinkToken;
  c.Connect = linked_.Connect;
  // With the link put back and the unlink marks cleared, the config must equal the saved one, so a
  // change to another field shows up here.
  c.UnlinkedAt = c.UnlinkedBy = c.UnlinkedRecords = "";
  EXPECT_EQ(c, linked_);
}

TEST_F(UnlinkTest, AnythingButYesChangesNothing) {
  const std::string file = test::readFile(dir_ / "config.json");
  // An empty line, a plain no and closed input: each must leave the file byte for byte as it was.
  for (auto answers : {std::deque<std::string>{""}, std::deque<std::string>{"n"}, std::deque<std::string>{}}) {
    EXPECT_EQ(run(answers, page_.port()).text(), "Not unlinked.");
    EXPECT_EQ(test::readFile(dir_ / "config.json"), file);
  }
}

TEST_F(UnlinkTest, NothingToUnlinkOrNoServerInstalled) {
  // Replaces the linked config from SetUp.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{}));
  EXPECT_EQ(run({"y"}, page_.port()).text(), "This computer isn't linked to a clinic.");
  const std::string missing = (dir_ / "nope").string();
  auto none = [](const std::string&) -> Result<std::string> { return Error("EOF"); };
  // Called directly because run() always passes dir_. The expected advice depends on whether this
  // platform can install the service.
  EXPECT_EQ(unlinkInteractive(none, out_, missing, page_.port(), 1ms).text(),
            platform::canInstall()
                ? "Velnor Server isn't installed on this computer (there's no " + missing + "). Install it first."
                : "Velnor Server has no data folder " + missing + " yet: run velnor-server run with the same --data "
                  "once to make it, or give --data the folder the server uses.");
  // out_ has gathered both calls, so this shows that neither reached the prompt.
  EXPECT_EQ(out_.text(), "") << "asked nothing";
}

TEST_F(UnlinkTest, WithoutARunningServerItSaysSo) {
  int gonePort;
  {
    // Destroyed at the end of the block, which leaves a port number with no page behind it.
    FakeApp gone;
    gonePort = gone.port();
  }
  // A missing server is not an error: the link is still removed from config.json, and only the
  // closing message differs.
  ASSERT_FALSE(run({"yes"}, gonePort));
  EXPECT_TRUE(out_.text().ends_with("\nThe Velnor Server service isn't running.\n")) << out_.text();
  EXPECT_FALSE(loadConfig(dir_.str())->linked());
}

}  // namespace
}  // namespace velnor::cli
