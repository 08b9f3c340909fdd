// The link dialogue in-process, with piped answers, against the stand-in over TLS and a stand-in
// for the running server's page.
#include "cli/link.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <filesystem>

#include "config/config.h"
#include "base/text.h"
#include "platform/folderlock.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "support/capture.h"
#include "support/controltext.h"
#include "support/fakecloud.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace velnor::cli {
namespace {

using namespace std::chrono_literals;
using test::CaptureWriter;
using test::TempDir;
using velnor::test::Asked;
using velnor::test::FakeAccount;
using velnor::test::FakeApp;
using velnor::test::FakeCloud;
using velnor::test::HttpReply;
using velnor::test::jsonReply;

class LinkTest : public ::testing::Test {
 protected:
  static FakeApp::Options tls() {
    FakeApp::Options o;
    o.tls = true;
    o.ca = &velnor::test::testCa();
    return o;
  }
  // The spaces are part of the password. The tests check that it is sent exactly so, although the
  // email and the code are trimmed.
  void SetUp() override { account_.password = "  two words  "; }

  // The running server's page answers /status.json with this state (none: no server is running),
  // for this data folder unless `dataDir` names another.
  void serverRunning(std::string state, std::string server = "", std::string dataDir = "") {
    if (dataDir.empty()) dataDir = dir_.str();
    // Each call replaces the page and its request list, and pagePort_ moves with it.
    page_ = std::make_unique<FakeApp>();
    // Captured by value, because the page answers long after this function has returned.
    page_->onHttp([state, server, dataDir](const Asked& a) {
      if (a.target != "/status.json") return jsonReply(404, "{}");
      return jsonReply(200, boost::json::serialize(
                                boost::json::object{{"state", state}, {"data_dir", dataDir}, {"server", server}}));
    });
    pagePort_ = page_->port();
  }

  // Runs the dialogue with these answers, one per prompt.
  Error run(std::deque<std::string> answers, std::string serverOption = "use the stand-in") {
    // An empty option has a meaning of its own, that no --server was given, so the default needs a
    // different marker.
    if (serverOption == "use the stand-in") serverOption = fake_.serverUrl("localhost");
    // Serves both as the reader of plain lines and as the reader of the password, from one queue
    // in the order of the prompts. Prompts go to the transcript but answers don't, which is why
    // "Email: Password: " stands on one line there. When the queue is empty it fails as an ended
    // input does.
    auto next = [&](const std::string& prompt) -> Result<std::string> {
      (void)out_.Write(prompt);
      if (answers.empty()) return Error("EOF");
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    // Added at the time of the run, so that changes a test made to the account's code, name or
    // existing link take effect.
    cloud_.addAccount(account_);
    // The short pause keeps the twenty polls of a server that doesn't connect from slowing the
    // tests.
    return linkInteractive(next, out_, next, dir_.str(), pagePort_, serverOption, 1ms);
  }

  std::string intro() const {
    return "Link this computer to your clinic in Velnor (" + fake_.serverUrl("localhost") +
           ").\nSign in with your clinic admin account.\n\nEmail: Password: ";
  }
  // Reads config.json again, so it tells what was saved and not what the dialogue reported.
  bool linked() const { return loadConfig(dir_.str())->linked(); }
  // Counts the calls to the web application so far. A test compares it with 0 or with an earlier
  // count to show that a refusal came before anything was sent.
  std::size_t apiRequests() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.target.starts_with("/api/");
    return n;
  }

  TempDir dir_;
  CaptureWriter out_;
  // Must stand before cloud_, which is built on it; members are made in this order and destroyed
  // in reverse.
  FakeApp fake_{tls()};
  FakeCloud cloud_{fake_};
  FakeAccount account_;
  std::unique_ptr<FakeApp> page_;
  // The server is gone when the initializer returns, so until serverRunning is called the dialogue
  // finds no page.
  int pagePort_ = [] {
    FakeApp gone;  // a port where no server answers
    return gone.port();
  }();
};


TEST_F(LinkTest, LinksWithoutACodeAndTellsTheServiceIsntRunning) {
  const Error err = run({account_.email, account_.password});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out_.text(), intro() + "\nLinked to Harbour Vets.\n"
                                   "The Velnor Server service isn't running: it will connect when it starts.\n");
  const Config c = *loadConfig(dir_.str());
  EXPECT_TRUE(c.linked());
  EXPECT_EQ(c.Server, fake_.serverUrl("localhost"));
  EXPECT_EQ(c.DBClinicID, "c-1");
  // The sign-in is needed only to make the link, so its token must be signed out afterwards, on
  // success as on failure.
  EXPECT_TRUE(cloud_.waitAllSignedOut());
  // The first request is the sign-in, and the body shows the password's outer spaces intact.
  EXPECT_EQ(fake_.requests()[0].body, R"({"email":"admin@clinic.example","password":"  two words  "})");
  for (const auto& s : cloud_.secretsIssued()) EXPECT_FALSE(out_.has(s));
}

// The test of whether the data folder can be written makes a file there: a link planted at its
// name by someone who can write the folder makes nothing where it points.
TEST_F(LinkTest, TheWriteProbeFollowsNoLink) {
  // The target doesn't exist, so a probe that followed the link would create it, and the check
  // below would find it.
  const auto theirs = dir_ / "theirs";
  if (!test::plantSymlink(theirs, dir_ / ".link-check")) GTEST_SKIP() << "no symbolic links can be made here";
  // An empty email ends the dialogue right behind the probe, and this error proves that the probe
  // itself had succeeded.
  EXPECT_EQ(run({""}).text(), "No email given.");  // past the probe
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(theirs)));
  // symlink_status looks at the name itself. A check that followed links would report a dangling
  // link as missing even if it had been left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / ".link-check")));
}

TEST_F(LinkTest, CodesAreTriedThreeTimes) {
  // With a code set, the account's sign-in asks for a second step after the password.
  account_.code = "777";
  struct Case {
    const char* name;
    std::deque<std::string> codes;
    bool linked;
    int refusals;
  };
  // The third row types no code, which ends the dialogue with a sentence of its own. The spaces in
  // " 777 " are removed before it is sent.
  const std::vector<Case> cases = {
      {"third code right", {"1", "2", " 777 "}, true, 2},
      {"three codes wrong", {"1", "2", "3"}, false, 3},
      {"no code typed", {}, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A link left by the row before would make the next run refuse at once as already linked.
    std::filesystem::remove(dir_ / "config.json");
    out_.clear();
    std::deque<std::string> answers{account_.email, account_.password};
    answers.insert(answers.end(), tc.codes.begin(), tc.codes.end());
    const Error err = run(answers);
    EXPECT_EQ(err.text(), tc.linked ? "" : tc.codes.empty() ? "No code given." : "Not linked.");
    EXPECT_EQ(linked(), tc.linked);
    // A refused code adds the prompt and the sentence. For "third code right" that makes two pairs
    // and then a bare prompt for the code that works; three wrong codes give three pairs and no
    // further prompt.
    std::string want = intro();
    for (int i = 0; i < tc.refusals; ++i) want += "Code from your authenticator app: That code isn't right.\n";
    if (tc.linked || tc.codes.empty()) want += "Code from your authenticator app: ";
    EXPECT_TRUE(out_.text().starts_with(want)) << out_.text();
  }
}

TEST_F(LinkTest, PasswordsAreTriedThreeTimes) {
  const std::string refusal = "Wrong email or password.\n";
  struct Case {
    const char* name;
    std::deque<std::string> passwords;
    std::string error;  // empty: linked
    int refusals;
  };
  // In the last row the input ends after one refusal, and the error is that refusal itself, not
  // the end of input. Three refusals end with "Not linked.", as their sentences were already
  // printed.
  const std::vector<Case> cases = {
      {"third password right", {"a", "b", account_.password}, "", 2},
      {"three passwords wrong", {"a", "b", "c"}, "Not linked.", 3},
      {"no second password typed", {"a"}, "Wrong email or password.", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(dir_ / "config.json");
    out_.clear();
    std::deque<std::string> answers{account_.email};
    answers.insert(answers.end(), tc.passwords.begin(), tc.passwords.end());
    EXPECT_EQ(run(answers).text(), tc.error);
    EXPECT_EQ(linked(), tc.error.empty());
    std::string want = intro();
    // The intro already ends with the first password prompt, so a new prompt follows the first and
    // second refusal but not the third.
    for (int i = 0; i < tc.refusals; ++i) want += refusal + (i < 2 ? "Password: " : "");
    if (tc.error.empty()) want += "\nLinked to Harbour Vets.\n";
    EXPECT_TRUE(out_.text().starts_with(want)) << out_.text();
    EXPECT_EQ(out_.text().starts_with(want + "Password: "), false) << "no fourth try";
  }
}

// A refusal that says the sign-in is over ends the code step at once, saying how to start again.
TEST_F(LinkTest, AnExpiredCodeSaysHowToStartAgain) {
  account_.code = "777";
  // Also a 401, which for other sentences leads to another prompt; here the sentence itself ends
  // the step.
  cloud_.force("/api/auth/login/code", jsonReply(401, R"({"detail":"That code has expired."})"));
  // The right code is still waiting in the queue, so a further try would link and fail the test.
  EXPECT_EQ(run({account_.email, account_.password, "1", "777"}).text(),
            "Not linked. To start again, run velnor-server link.");
  EXPECT_EQ(out_.text(), intro() + "Code from your authenticator app: That code has expired.\n");
  EXPECT_FALSE(linked());
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

// The code has a narrow no-break space in front and a no-break space behind. Its literal is split
// before 777 because a hex escape takes in all hex digits that follow, and the sevens would become
// part of it.
TEST_F(LinkTest, PastedWhiteSpaceAroundTheEmailAndCodeIsRemoved) {
  account_.code = "777";
  // A no-break space and an ideographic space, as copied from a web page or a message.
  const Error err = run({"\xC2\xA0" + account_.email + "\xE3\x80\x80", account_.password, "\xE2\x80\xAF" "777\xC2\xA0"});
  ASSERT_FALSE(err) << err.text() << out_.text();
  EXPECT_TRUE(linked());
}

TEST_F(LinkTest, ACodeRefusedOtherThanWith401EndsAtOnce) {
  account_.code = "777";
  // With a status other than 401 the dialogue shows the sentence once and stops, though the right
  // code is next in the queue.
  cloud_.force("/api/auth/login/code", jsonReply(400, R"({"detail":"Bad code format."})"));
  EXPECT_EQ(run({account_.email, account_.password, "x", "777"}).text(), "Not linked.");
  EXPECT_EQ(out_.text(), intro() + "Code from your authenticator app: Bad code format.\n");
  EXPECT_FALSE(linked());
}

TEST_F(LinkTest, ReplaceQuestion) {
  account_.linkedTo = "RECEPTION-PC";
  // Enter alone takes the default, which is no, and leaves both the clinic's link and this folder
  // as they were.
  EXPECT_EQ(run({account_.email, account_.password, ""}).text(), "Not linked.");
  EXPECT_EQ(out_.text(), intro() + "\nYour clinic is already linked to RECEPTION-PC.\n"
                                   "Make this computer the clinic's server instead? [y/N]: ");
  EXPECT_TRUE(cloud_.waitAllSignedOut()) << "declining signs the token out";
  EXPECT_FALSE(linked());

  // The whole word counts as well as the letter y, in either case.
  EXPECT_FALSE(run({account_.email, account_.password, "Yes"}));
  EXPECT_TRUE(linked());
  EXPECT_NE(cloud_.linkedTo(account_.email), "RECEPTION-PC");
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

// The computer that holds the clinic's link is this one (by a link this data folder has lost, or
// made for another one): said so, however its name is spelled, and asked whether to replace it.
TEST_F(LinkTest, TheClinicLinkedToThisComputer) {
  const std::string here = platform::hostName();
  ASSERT_FALSE(here.empty());
  // The link's name is set in lower case so that it can differ from the host name just in
  // spelling. It must still be recognised, and it is printed as the web application spells it.
  account_.linkedTo = lowerASCII(here);
  EXPECT_EQ(run({account_.email, account_.password, ""}).text(), "Not linked.");
  EXPECT_EQ(out_.text(), intro() + "\nYour clinic is already linked to this computer (" + lowerASCII(here) +
                             "), by a link this data folder doesn't hold.\nReplace that link with this one? [y/N]: ");
  EXPECT_FALSE(linked());
  EXPECT_FALSE(run({account_.email, account_.password, "y"}));
  EXPECT_TRUE(linked());
}

TEST_F(LinkTest, WaitsForTheRunningServer) {
  serverRunning("connected");
  ASSERT_FALSE(run({account_.email, account_.password}));
  EXPECT_TRUE(out_.text().ends_with("\nLinked to Harbour Vets.\nConnected.\n")) << out_.text();

  std::filesystem::remove(dir_ / "config.json");
  out_.clear();
  // This state doesn't change, so the wait uses up its polls. The link is made all the same, and
  // the run returns no error.
  serverRunning("connecting");
  ASSERT_FALSE(run({account_.email, account_.password}));
  EXPECT_TRUE(out_.text().ends_with("Not connected yet: see http://127.0.0.1:" + std::to_string(pagePort_) +
                                    " on this computer.\n"))
      << out_.text();
  int polls = 0;
  // Only requests to the second page are counted, because serverRunning replaced the first one
  // along with its list.
  for (const auto& r : page_->requests()) polls += r.target == "/status.json";
  EXPECT_EQ(polls, 21) << "one check before signing in and twenty polls";
}

// The wait asks this folder's lock and page: another folder's server answering on the port is
// not this one, and a server that holds the lock runs even while its page can't answer.
TEST_F(LinkTest, WaitsOnlyForThisFoldersServer) {
  TempDir elsewhere;
  // The page says connected, but for a different folder, so the dialogue must not report that as
  // its own connection.
  serverRunning("connected", "", elsewhere.str());
  ASSERT_FALSE(run({account_.email, account_.password}));
  EXPECT_TRUE(out_.text().ends_with(
      "\nLinked to Harbour Vets.\nThe Velnor Server service isn't running: it will connect when it starts.\n"))
      << out_.text();

  std::filesystem::remove(dir_ / "config.json");
  out_.clear();
  // From here nothing answers on the port, and the lock taken next is the one sign of a running
  // server. It changes the closing sentence from "isn't running" to "Not connected yet".
  page_.reset();
  auto service = platform::FolderLock::take(dir_.str(), "1.0.4");
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_FALSE(run({account_.email, account_.password}));
  EXPECT_TRUE(out_.text().ends_with("\nLinked to Harbour Vets.\nNot connected yet: see http://127.0.0.1:" +
                                    std::to_string(pagePort_) + " on this computer.\n"))
      << out_.text();
}

TEST_F(LinkTest, AClinicWithoutANameAndRecordsOfAnotherClinic) {
  account_.clinicName = "";
  // There is no link token, so the folder may be linked, but it remembers the clinic "old". The
  // account's clinic is a different one, and the records must not be mixed.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{"", "", "", "old", "", "", "", "old"}));
  test::writeFile(dir_ / "records.db", "");
  ASSERT_FALSE(run({account_.email, account_.password}));
  // Just the beginning of the name is compared, since more follows after the old clinic's id.
  const std::string previous = (dir_ / "previous" / "records-old-").string();
  EXPECT_TRUE(out_.has("\nLinked to your clinic.\nThe records of the clinic this computer was linked to before were moved to " +
                       previous))
      << out_.text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "records.db")) << "the command leaves making a new one to the service";
}

// Every failure says its sentence and leaves config.json as it was.
TEST_F(LinkTest, FailuresChangeNothing) {
  const std::string before = R"({"server":"https://relay.example"})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::deque<std::string> answers;
    std::string server;  // the --server option
    std::string text;
    bool asksWebApp;
  };
  const std::string fakeURL = fake_.serverUrl("localhost");
  // The rows go roughly by how far the dialogue gets: the option, the answers, the sign-in, then
  // making the link. An answer that is no JSON, one of 2 MiB (2 << 20 bytes), a token with a line
  // break and an address with a space get the same sentence. In the last two rows no answers are
  // needed, because the running server's different address ends the dialogue before the email is
  // asked for.
  const std::vector<Case> cases = {
      {"unusable --server", [] {}, {}, "http://relay.example", "Velnor's address must start with https:// (not \"http://relay.example\").",
       false},
      {"no e-mail", [] {}, {""}, fakeURL, "No email given.", false},
      {"no password", [] {}, {"a@b.c"}, fakeURL, "EOF", false},
      {"wrong password", [] {}, {"admin@clinic.example", "wrong"}, fakeURL, "Wrong email or password.", true},
      {"not JSON", [this] { cloud_.force("/api/auth/login", velnor::test::textReply(200, "<html>")); },
       {"a@b.c", "pw"}, fakeURL, "Velnor's answer wasn't understood.", true},
      {"oversized", [this] { cloud_.force("/api/auth/login", velnor::test::oversizeReply(2 << 20)); },
       {"a@b.c", "pw"}, fakeURL, "Velnor's answer wasn't understood.", true},
      {"link refused", [this] { cloud_.force("/api/link/create", jsonReply(422, R"({"detail":[1]})")); },
       {"admin@clinic.example", "correct horse"}, fakeURL, "Velnor didn't accept that (HTTP 422).", true},
      {"a link token with a line break",
       [this] {
         cloud_.force("/api/link/create",
                      jsonReply(200, R"({"link_token":"lt\r\nX: 1","connect":")" + fake_.wsUrl("localhost") + R"("})"));
       },
       {"admin@clinic.example", "correct horse"}, fakeURL, "Velnor's answer wasn't understood.", true},
      {"an address with a space",
       [this] {
         cloud_.force("/api/link/create", jsonReply(200, R"({"link_token":"lt","connect":")" +
                                                             fake_.wsUrl("localhost") + R"( x"})"));
       },
       {"admin@clinic.example", "correct horse"}, fakeURL, "Velnor's answer wasn't understood.", true},
      {"unreachable", [] {}, {"a@b.c", "pw"}, "https://localhost:" + std::to_string(pagePort_),
       "Can't reach Velnor. Check this computer's internet connection.",
       false},
      {"running server uses another address",
       [this] { serverRunning("connected", "https://relay.example"); },
       {},
       "",
       "The Velnor Server here uses \"https://relay.example\", not https://relay.example/: give --server to link it.",
       false},
      {"running server uses another address, its folder spelled otherwise",
       [this] { serverRunning("connected", "https://relay.example", dir_.str() + "/."); },
       {},
       "",
       "The Velnor Server here uses \"https://relay.example\", not https://relay.example/: give --server to link it.",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    account_ = FakeAccount{};
    page_.reset();
    // Rows without --server get a config.json whose address ends in a slash. The running server
    // names the same one without it, and that difference is enough to be told apart and refused.
    test::writeFile(dir_ / "config.json", tc.server.empty() ? R"({"server":"https://relay.example/"})" : before);
    const std::string file = test::readFile(dir_ / "config.json");
    const auto asked = apiRequests();
    tc.arrange();
    EXPECT_EQ(run(tc.answers, tc.server).text(), tc.text);
    EXPECT_EQ(test::readFile(dir_ / "config.json"), file);
    // Failures found in the option, the typed answers or the running server must send nothing, nor
    // can an address where nobody listens be counted here.
    EXPECT_EQ(apiRequests() > asked, tc.asksWebApp);
    EXPECT_TRUE(cloud_.waitAllSignedOut());
  }
}

// What the web application sends reaches the console with its control characters escaped: a
// refused code's sentence, the computer that holds the link, a refusal, the clinic's name.
TEST_F(LinkTest, TextFromTheWebApplicationIsEscapedOnTheConsole) {
  for (const auto& c : test::controlCases()) {
    if (!c.utf8) continue;  // JSON text carries UTF-8 only
    SCOPED_TRACE(quote(c.raw));
    std::filesystem::remove(dir_ / "config.json");
    out_.clear();
    account_ = FakeAccount{};
    account_.code = "123456";
    // The same raw text is used as clinic name, linked computer and refusal sentence, so one case
    // covers each way into the console.
    account_.clinicName = c.raw;
    account_.linkedTo = c.raw;
    // A forced answer is used up by one request. In the first run "0" meets this refusal, "123456"
    // is then accepted, and the link request meets the 403.
    cloud_.force("/api/auth/login/code",
                 jsonReply(401, boost::json::serialize(boost::json::object{{"detail", c.raw}})));
    cloud_.force("/api/link/create", jsonReply(403, boost::json::serialize(boost::json::object{{"detail", c.raw}})));
    // The refusal of the link comes back as the error, which must be escaped like the printed
    // text.
    EXPECT_EQ(run({account_.email, account_.password, "0", "123456"}).text(), c.escaped);
    EXPECT_EQ(out_.text(), intro() + "Code from your authenticator app: " + c.escaped +
                               "\nCode from your authenticator app: ");
    // Both forced answers are spent now, so this run gets through; y answers the question about
    // the computer already linked.
    EXPECT_FALSE(run({account_.email, account_.password, "123456", "y"}));
    EXPECT_TRUE(out_.has("\nYour clinic is already linked to " + c.escaped + ".\n")) << out_.text();
    EXPECT_TRUE(out_.has("\nLinked to " + c.escaped + ".\n")) << out_.text();
    // Here the name comes from the saved config.json and not from an answer, and has to be escaped
    // again.
    EXPECT_TRUE(run({}).text().starts_with("This computer is already linked to " + c.escaped + ". To link it"));
    EXPECT_TRUE(test::onlyWholeLines(out_.text())) << out_.text();
  }
}

// A data folder this console can't write: the folder and the system's words, and how to run it
// with more rights only when it hasn't them.
TEST_F(LinkTest, AFolderThatCantBeWrittenIsNamedWithItsCause) {
  const auto probe = dir_ / ".link-check";
  std::filesystem::create_directory(probe);  // in the probe's way, for any account
  // The same creation is tried here, so the system's own words can be compared without writing
  // them into the test.
  const Error cause = platform::OwnFile::create(probe.string()).error();
  ASSERT_TRUE(cause);
  const std::string said = "Can't write into the data folder " + dir_.str() + " (" + cause.text() + ").";
  // The second argument says whether the process is elevated. With it true the hint about more
  // rights is left out, since rights aren't what is missing.
  EXPECT_EQ(configToChange(dir_.str(), true).error().text(), said);
  EXPECT_EQ(configToChange(dir_.str(), false).error().text(), said + " " + platform::elevationHint());
  // The dialogue asks the system for its real rights, so the expected text depends on how the
  // tests are run.
  EXPECT_EQ(run({}).text(), platform::isElevated() ? said : said + " " + platform::elevationHint());
  EXPECT_EQ(apiRequests(), 0u);
}

TEST_F(LinkTest, RefusesWithoutADataFolderOrWhenLinked) {
  const std::string missing = (dir_ / "nope").string();
  // Fails for any prompt, so getting the sentence below and not "EOF" shows that the missing
  // folder is noticed before anything is asked.
  auto none = [](const std::string&) -> Result<std::string> { return Error("EOF"); };
  EXPECT_EQ(linkInteractive(none, out_, none, missing, pagePort_, "", 1ms).text(),
            platform::canInstall()
                ? "Velnor Server isn't installed on this computer (there's no " + missing + "). Install it first."
                : "Velnor Server has no data folder " + missing + " yet: run velnor-server run with the same --data "
                  "once to make it, or give --data the folder the server uses.");
  // A token and an address make the folder count as linked. No clinic name is stored, hence "a
  // clinic" in the sentence.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{"", "lt", "wss://x/ws", "", "", "", "", ""}));
  EXPECT_EQ(run({}).text(), "This computer is already linked to a clinic. To link it to another clinic, choose "
                            "\"Link to another clinic\" on http://127.0.0.1:" + std::to_string(pagePort_) +
                            ", or run velnor-server unlink and then velnor-server link.");
  // The refusal leaves no probe file behind in a folder that a linked server is using.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".link-check"));
  EXPECT_EQ(apiRequests(), 0u);
}

}  // namespace
}  // namespace velnor::cli
