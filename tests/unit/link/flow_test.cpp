// The page's sign-in flow in a running server, against the stand-in over TLS; and applying a link.
#include "link/flow.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>

#include "core/app.h"
#include "link/cloud.h"
#include "page/status.h"
#include "support/capture.h"
#include "support/controltext.h"
#include "support/fakecloud.h"
#include "support/tempdir.h"
#include "support/testca.h"
#include "support/target.h"

namespace velnor::link {
namespace {

using namespace std::chrono_literals;
using test::CaptureWriter;
using test::TempDir;
using velnor::test::FakeAccount;
using velnor::test::FakeApp;
using velnor::test::FakeCloud;
using velnor::test::jsonReply;

constexpr std::string_view kTooLong = "Sign in again: that took too long.";

class FlowTest : public ::testing::Test {
 protected:
  static FakeApp::Options tls() {
    FakeApp::Options o;
    o.tls = true;
    o.ca = &velnor::test::testCa();
    // The welcome names the clinic the account links, so it changes nothing in config.json while
    // a test compares the saved file with the server's copy.
    o.clinic = "Harbour Vets";
    return o;
  }

  void TearDown() override {
    for (auto& a : apps_) a->shutdown();
  }

  // A started server whose command line names the stand-in (with a trailing "/" to be trimmed).
  App& start(Settings s = Settings(), std::string serverFlag = "") {
    // The default ends in a slash on purpose; the saved address is later compared with one that
    // has none.
    if (serverFlag.empty()) serverFlag = fake_.serverUrl("localhost") + "/";
    s.configPoll = 10ms;
    auto a = App::newApp(dir_.str(), 0, serverFlag, &console_, std::move(s));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't be
    // used in a function that returns one.
    EXPECT_TRUE(a) << a.error().text();
    // Stored before start() is called, so TearDown shuts the server down even when starting it
    // failed.
    apps_.push_back(std::move(a).value());
    EXPECT_FALSE(apps_.back()->start());
    // The list holds pointers, so this reference stays valid when another server is added.
    return *apps_.back();
  }

  // Shuts the server down here rather than at the end of the test.
  void stop(App& app) {
    for (auto it = apps_.begin(); it != apps_.end(); ++it) {
      if (it->get() == &app) {
        app.shutdown();
        // Destroys the server, so the caller's reference is dead from here on. The iterator is
        // invalid as well, which is why the function returns at once.
        apps_.erase(it);
        return;
      }
    }
  }

  TempDir dir_;
  CaptureWriter console_;
  FakeApp fake_{tls()};
  FakeCloud cloud_{fake_};
  std::vector<std::unique_ptr<App>> apps_;
};


TEST_F(FlowTest, SignInWithoutCodeLinksAndConnects) {
  FakeAccount acc;
  cloud_.addAccount(acc);
  App& app = start();

  const flowAnswer a = app.flowLogin("  admin@clinic.example\t", "correct horse");
  EXPECT_EQ(a.Error, "");
  EXPECT_EQ(a.Step, "done");
  EXPECT_EQ(a.Clinic, "Harbour Vets");
  EXPECT_TRUE(cloud_.waitAllSignedOut()) << "the sign-in token is signed out once the link is made";

  // Read back from the disk, not from the server; the comparison with app.config() further down
  // then shows that both copies agree.
  const Config c = *loadConfig(dir_.str());
  EXPECT_EQ(c.Server, fake_.serverUrl("localhost"));
  EXPECT_EQ(c.Connect, fake_.wsUrl("localhost"));
  EXPECT_FALSE(c.LinkToken.empty());
  EXPECT_EQ(c.ClinicID, "c-1");
  // Says whose records are in records.db. It is kept apart from ClinicID because it decides at the
  // next link whether the records may stay.
  EXPECT_EQ(c.DBClinicID, "c-1");
  EXPECT_EQ(c.ClinicName, "Harbour Vets");
  EXPECT_TRUE(std::regex_match(c.LinkedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << c.LinkedAt;
  EXPECT_EQ(c.UnlinkedAt, "");
  EXPECT_EQ(app.config(), c);
  if (test::kPosixModes) {
    // The file holds the link token, so only its owner may read or write it, mode 0600.
    EXPECT_EQ((std::filesystem::status(dir_ / "config.json").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  ASSERT_TRUE(fake_.waitConnections(1)) << "the connector starts with the new link";
  // The connection uses the lasting link token, not the sign-in token, which has been signed out
  // by now.
  EXPECT_EQ(fake_.lastHandshake()->header("Authorization"), "Bearer " + c.LinkToken);
  EXPECT_TRUE(console_.waitFor("connected to Velnor"));
  EXPECT_TRUE(console_.has("linked to Harbour Vets"));
  // Nobody owned the records before this first link, so they stay in place.
  EXPECT_FALSE(console_.has("moved to"));

  // Nothing secret reaches the log.
  for (const auto& secret : cloud_.secretsIssued()) EXPECT_FALSE(console_.has(secret)) << secret;
  EXPECT_FALSE(console_.has(acc.password));
}

TEST_F(FlowTest, CodeStepTakesAnotherTryAfterAWrongCode) {
  FakeAccount acc;
  acc.code = "246810";
  // An unnamed clinic must still link; the log then says \"a clinic\" and the page gets an empty
  // name.
  acc.clinicName = "";
  cloud_.addAccount(acc);
  App& app = start();

  EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "code");
  const flowAnswer wrong = app.flowCode("111111");
  EXPECT_EQ(wrong.Error, "That code isn't right.");
  // An answer with an error names no step, yet the code step is still waiting, as the next call
  // shows.
  EXPECT_EQ(wrong.Step, "");
  const flowAnswer right = app.flowCode(" 246810 ");
  EXPECT_EQ(right.Error, "");
  EXPECT_EQ(right.Step, "done");
  EXPECT_EQ(right.Clinic, "");
  EXPECT_TRUE(console_.has("linked to a clinic"));
  EXPECT_TRUE(app.config().linked());
}

TEST_F(FlowTest, PastedWhiteSpaceAroundTheEmailAndCodeIsRemoved) {
  FakeAccount acc;
  acc.code = "246810";
  cloud_.addAccount(acc);
  App& app = start();
  // A no-break space, a byte-order mark and a thin no-break space, as copied from a web page.
  EXPECT_EQ(app.flowLogin("\xC2\xA0" + acc.email + "\xEF\xBB\xBF", acc.password).Step, "code");
  // These characters take several bytes each, so trimming that knows only ASCII blanks would send
  // them along with the code.
  const flowAnswer done = app.flowCode("\xE2\x80\xAF" + acc.code + "\xC2\xA0");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Step, "done");
}

TEST_F(FlowTest, WaitingStepsExpire) {
  FakeAccount acc;
  acc.code = "1";
  acc.linkedTo = "RECEPTION-PC";
  cloud_.addAccount(acc);
  Settings s;
  // Short enough for the waiting steps to run out within the test.
  s.flowExpiry = 50ms;
  App& app = start(s);

  // The replace step holds a token: its expiry signs it out.
  FakeAccount other;
  other.email = "other@clinic.example";
  other.linkedTo = "RECEPTION-PC";
  cloud_.addAccount(other);
  EXPECT_EQ(app.flowLogin(other.email, other.password).Step, "replace");
  // Nothing is called in between: the expiry alone has to send the sign-out.
  EXPECT_TRUE(cloud_.waitAllSignedOut());
  // The same sentence answers any step for which nothing is waiting, whether it expired, was
  // cancelled or never began.
  EXPECT_EQ(app.flowReplace().Error, kTooLong);

  // The code step forgets its ticket.
  EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "code");
  // Polling with \"0\" can't disturb the test. The right code is \"1\", so until the expiry each
  // try is merely refused and the step goes on waiting; after it the answer changes to the
  // expected sentence.
  EXPECT_TRUE(test::eventually([&] { return app.flowCode("0").Error == kTooLong; }));
  EXPECT_FALSE(app.config().linked());
}

TEST_F(FlowTest, ReplaceAnotherComputerOrCancel) {
  FakeAccount acc;
  acc.linkedTo = "RECEPTION-PC";
  cloud_.addAccount(acc);
  App& app = start();

  const flowAnswer asked = app.flowLogin(acc.email, acc.password);
  EXPECT_EQ(asked.Step, "replace");
  EXPECT_EQ(asked.LinkedTo, "RECEPTION-PC");
  app.flowCancel();
  EXPECT_TRUE(cloud_.waitAllSignedOut()) << "cancel signs the waiting token out";
  // After a cancel neither of the two later steps may find anything to continue.
  EXPECT_EQ(app.flowReplace().Error, kTooLong);
  EXPECT_EQ(app.flowCode("1").Error, kTooLong);

  // A new sign-in abandons a waiting one and signs its token out.
  EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "replace");
  // Taken while only the first sign-in's token is alive, to tell it from the second one's.
  const auto first = cloud_.liveTokens();
  EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "replace");
  // The abandoned token may be signed out a little after flowLogin returns, so this waits until
  // one token is left and it isn't the first.
  EXPECT_TRUE(test::eventually([&] {
    const auto live = cloud_.liveTokens();
    return live.size() == 1 && live != first;
  }));

  const flowAnswer done = app.flowReplace();
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Step, "done");
  EXPECT_EQ(cloud_.linkedTo(acc.email), app.computer);
  EXPECT_TRUE(cloud_.waitAllSignedOut());
  const auto last = fake_.requests();
  EXPECT_NE(last.back().target, "/api/link/create");  // the sign-out comes after the link
}

TEST_F(FlowTest, ACancelCutsAWaitingStepShortAndLinksNothing) {
  cloud_.addAccount(FakeAccount{});
  Settings s;
  s.apiTimeout = 1h;  // only the cancel can end the wait
  App& app = start(s);
  // The two requests differ in what a cancel leaves behind: during the password request there is
  // no token yet, during the link request there is one that has to be signed out.
  for (const char* path : {"/api/auth/login", "/api/link/create"}) {
    SCOPED_TRACE(path);
    // Only requests after this point are searched, so those of the earlier round can't end the
    // wait too soon.
    const auto asked = fake_.requests().size();
    cloud_.force(path, test::slowReply());
    // flowLogin blocks until its request ends, so it needs a thread of its own while this one
    // cancels.
    auto login = std::async(std::launch::async, [&] { return app.flowLogin("admin@clinic.example", "correct horse"); });
    ASSERT_TRUE(test::eventually([&] {
      const auto r = fake_.requests();
      return std::any_of(r.begin() + static_cast<std::ptrdiff_t>(asked), r.end(),
                         [&](const test::Asked& a) { return a.target == path; });
    }));
    app.flowCancel();
    ASSERT_EQ(login.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(login.get().Error, "Cancelled.");
    EXPECT_FALSE(app.config().linked());
    EXPECT_TRUE(cloud_.waitAllSignedOut()) << "a sign-in token made before the cancel is signed out";
    EXPECT_EQ(app.flowReplace().Error, kTooLong) << "nothing waits any more";
  }
}

TEST_F(FlowTest, StoppingSignsOutASignInHeldAtTheReplaceStep) {
  FakeAccount acc;
  acc.linkedTo = "RECEPTION-PC";
  cloud_.addAccount(acc);
  App& app = start();
  ASSERT_EQ(app.flowLogin(acc.email, acc.password).Step, "replace");
  // Makes sure there is a token to lose; otherwise the empty list after the stop would prove
  // nothing.
  ASSERT_EQ(cloud_.liveTokens().size(), 1u);
  stop(app);
  // Compared at once, without waiting, because the sign-out has to be finished when shutdown
  // returns.
  EXPECT_EQ(cloud_.liveTokens(), std::vector<std::string>{}) << "signed out before the server stopped";
}

TEST_F(FlowTest, ASignOutLeftUnansweredHoldsTheStopOnlyBriefly) {
  FakeAccount acc;
  acc.linkedTo = "RECEPTION-PC";
  cloud_.addAccount(acc);
  App& app = start();
  ASSERT_EQ(app.flowLogin(acc.email, acc.password).Step, "replace");
  cloud_.force("/api/auth/logout", velnor::test::slowReply(), 5);
  const auto began = std::chrono::steady_clock::now();
  stop(app);
  // Far below the 30 s of a request to the web application, and with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  int logouts = 0;
  for (const auto& r : fake_.requests()) logouts += r.target == "/api/auth/logout";
  EXPECT_EQ(logouts, 1) << "the sign-out was sent";
}

TEST_F(FlowTest, LoginWhileLinkedAsksNothing) {
  // The fields go by position: server, link token, connect address, clinic id, clinic name, linked
  // at, unlinked at, and the id of the clinic that owns records.db.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{"", "lt", "wss://x/ws", "", "Harbour Vets", "", "", ""}));
  App& app = start();
  EXPECT_EQ(app.flowLogin("a@b.c", "pw").Error, "This computer is already linked to Harbour Vets.");
  (void)app.updateConfig([](Config& c) { c.ClinicName.clear(); });
  EXPECT_EQ(app.flowLogin("a@b.c", "pw").Error, "This computer is already linked to a clinic.");
  // Only the sign-in calls live under /api/; other requests would not count against the rule.
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.target.starts_with("/api/")) << r.target;
}

TEST_F(FlowTest, LinkToAnotherClinicReplacesTheLinkAndMovesTheRecordsAside) {
  FakeAccount other;
  other.email = "admin@other.example";
  // The id is given as JSON text, so the inner quotes make it a string; without them it could only
  // be a number or another bare JSON value.
  other.clinicID = "\"c-2\"";
  other.clinicName = "Other Clinic";
  other.linkedTo = "RECEPTION";
  cloud_.addAccount(other);
  // Linked to c-1, whose records are here; the stand-in takes any token.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{fake_.serverUrl("localhost"), "lt-old", fake_.wsUrl("localhost"), "c-1",
                                             "Harbour Vets", "2026-01-01T00:00:00Z", "", "c-1"}));
  App& app = start();
  // Waits for the old link's connection first, so that the second connection further down must
  // come from the new link.
  ASSERT_TRUE(fake_.waitConnections(1));
  ASSERT_TRUE(app.store->exists());

  // The same sign-in, through the clinic's other computer, ending in the replace step.
  EXPECT_EQ(app.flowLogin(other.email, other.password, true).Step, "replace");
  // The old link stays in force until this step succeeds, and only then are link, owner and
  // records changed together.
  const flowAnswer done = app.flowReplace();
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Step, "done");
  const Config c = app.config();
  EXPECT_TRUE(c.linked());
  EXPECT_NE(c.LinkToken, "lt-old");
  EXPECT_EQ(c.ClinicID, "c-2");
  EXPECT_EQ(c.DBClinicID, "c-2");
  EXPECT_EQ(c.ClinicName, "Other Clinic");
  EXPECT_TRUE(console_.has("the link to Harbour Vets ends here: this computer is linked to another clinic"));
  // The empty last part adds a separator at the end, so the text checked is the folder followed by
  // whatever name the moved records got.
  EXPECT_TRUE(console_.has("records.db held another clinic's records: moved to " + (dir_ / "previous" / "").string()));
  // The page and the status command say where they went, from config.json.
  EXPECT_EQ(std::filesystem::path(c.PreviousRecords).parent_path(), dir_ / "previous");
  EXPECT_TRUE(std::filesystem::exists(c.PreviousRecords));
  EXPECT_EQ(app.pageStatus().PreviousRecords, c.PreviousRecords);
  // Looks at the raw text of the file, since reading it through loadConfig wouldn't show under
  // which key the path is stored.
  EXPECT_NE(test::readFile(dir_ / "config.json").find("\"previous_records\""), std::string::npos);
  EXPECT_TRUE(app.store->exists()) << "a fresh database for the new clinic";
  // The connector switches to the new link.
  ASSERT_TRUE(fake_.waitConnections(2));
  // The number of connections doesn't tell which link was used, so the token of the latest
  // handshake is checked too.
  ASSERT_TRUE(test::eventually([&] { return fake_.lastHandshake()->header("Authorization") == "Bearer " + c.LinkToken; }));
  EXPECT_TRUE(cloud_.waitAllSignedOut());
  // Without asking for it, a linked computer still isn't linked again.
  EXPECT_EQ(app.flowLogin(other.email, other.password).Error, "This computer is already linked to Other Clinic.");
}

TEST_F(FlowTest, LinkedInTheMeantimeSignsOutAndSaysSo) {
  FakeAccount acc;
  acc.code = "1";
  cloud_.addAccount(acc);
  App& app = start();
  EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "code");
  // The link command in another process linked the computer meanwhile.
  (void)app.updateConfig([](Config& c) {
    c.LinkToken = "lt-other";
    c.Connect = "wss://elsewhere.example/ws";
  });
  // The code is accepted and a token issued, but the link that appeared meanwhile wins. The token
  // is then of no use and is signed out, and the other link's token stays in the settings.
  EXPECT_EQ(app.flowCode("1").Error, "This computer is already linked.");
  EXPECT_TRUE(cloud_.waitAllSignedOut());
  EXPECT_EQ(app.config().LinkToken, "lt-other");
}

// A sign-in that gets no answer says why as the connection line would, and logs its cause once.
TEST_F(FlowTest, NoAnswerSaysItsCauseAndIsLoggedOnce) {
  FakeApp::Options o = tls();
  o.wrongName = true;
  FakeApp wrongName(o);
  App& app = start(Settings(), wrongName.serverUrl("localhost"));
  EXPECT_EQ(app.flowLogin("admin@clinic.example", "correct horse").Error,
            "Velnor's certificate can't be trusted. Check this computer's date and time.");
  // The part after the cause is the network's own text, so any non-empty rest of the line is
  // accepted.
  const std::regex line(" sign-in failed at the password step: certificate: [^\n]+\n");
  const std::string log = console_.text();
  // Counts all matches in the log, so a failure reported twice fails the test just as a missing
  // one does.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1) << log;
  EXPECT_FALSE(console_.has("correct horse"));
}

// Not linked while config.json can't be read, the sign-in links all the same: the file is kept
// beside, and the records kept here, whose clinic it named, are moved aside instead of joined.
TEST_F(FlowTest, LinkingWhileTheSettingsFileCantBeReadSetsItAside) {
  cloud_.addAccount(FakeAccount{});
  const std::string broken = "{\n  \"link_token\": \"lt\"\n  \"connect\": \"wss://x/ws\"\n}\n";
  {
    // The first run only creates records.db. It is stopped before the settings are overwritten, so
    // the second server finds both the records and the broken file when it starts.
    App& first = start();
    ASSERT_TRUE(first.store->exists());
    stop(first);
  }
  test::writeFile(dir_ / "config.json", broken);
  App& app = start();
  ASSERT_NE(app.configProblem(), "");
  const flowAnswer done = app.flowLogin("admin@clinic.example", "correct horse");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Step, "done");
  // Kept byte for byte, so that whatever the file said can still be read by a person.
  EXPECT_EQ(test::readFile(dir_ / "config.json.unreadable"), broken);
  EXPECT_EQ(app.configProblem(), "");
  const Config saved = *loadConfig(dir_.str());
  EXPECT_TRUE(saved.linked());
  // Nobody can tell any more whose records these were, so they are treated as another clinic's.
  EXPECT_EQ(std::filesystem::path(saved.PreviousRecords).parent_path(), dir_ / "previous");
  EXPECT_TRUE(std::filesystem::exists(saved.PreviousRecords));
  EXPECT_TRUE(console_.has("config.json couldn't be read (syntax error at line 3, column 3): kept as " +
                           (dir_ / "config.json.unreadable").string() + " for a new link\n"))
      << console_.text();
}

TEST_F(FlowTest, RefusalsAnswerTheSentence) {
  cloud_.addAccount(FakeAccount{});
  App& app = start();
  EXPECT_EQ(app.flowLogin("admin@clinic.example", "nope").Error, "Wrong email or password.");
  EXPECT_EQ(app.flowCode("1").Error, kTooLong) << "a refused sign-in leaves the flow empty";
  EXPECT_TRUE(console_.has(" sign-in failed at the password step: HTTP 401: Wrong email or password.\n"))
      << console_.text();

  // The password step succeeds here and only the link request fails, so a token exists that must
  // be signed out. With no detail in the answer, the log line ends after the status.
  cloud_.force("/api/link/create", jsonReply(500, "{}"));
  EXPECT_EQ(app.flowLogin("admin@clinic.example", "correct horse").Error,
            "Velnor had a problem; try again in a few minutes.");
  EXPECT_TRUE(console_.has(" sign-in failed at the link step: HTTP 500\n")) << console_.text();
  EXPECT_FALSE(console_.has("nope")) << "never what was typed";
  EXPECT_FALSE(console_.has("correct horse"));
  EXPECT_TRUE(cloud_.waitAllSignedOut()) << "a failed link signs the token out";
  EXPECT_FALSE(app.config().linked());
  // Failed attempts must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));

  // A link no connection could use is saved nowhere.
  for (const std::string& link : {R"({"link_token":"lt\r\n","connect":")" + fake_.wsUrl("localhost") + R"("})",
                                 R"({"link_token":"lt","connect":")" + fake_.wsUrl("localhost") + R"(\n"})"}) {
    // In these raw strings \\r and \\n are JSON escapes; they become real control characters only
    // when the client parses the answer.
    cloud_.force("/api/link/create", jsonReply(200, link));
    EXPECT_EQ(app.flowLogin("admin@clinic.example", "correct horse").Error, "Velnor's answer wasn't understood.");
    EXPECT_FALSE(app.config().linked());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
  }
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

TEST_F(FlowTest, UnusableAddressInTheConfiguration) {
  ASSERT_FALSE(saveConfig(dir_.str(), Config{"http://relay.example", "", "", "", "", "", "", ""}));
  // Creating the server works with such an address; it is refused only when somebody tries to sign
  // in. No address is given on the command line, so the saved one is used.
  auto a = App::newApp(dir_.str(), 0, "", &console_);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->flowLogin("a@b.c", "pw").Error, "Velnor's address must start with https:// (not \"http://relay.example\").");
}

// What the web application sends reaches the page's answers and the log with its control
// characters escaped: the holder of the link, a refusal's sentence, the clinic's name.
TEST_F(FlowTest, TextFromTheWebApplicationIsEscaped) {
  fake_.setAutoWelcome(false);  // the welcome's name would take the link answer's place
  for (const auto& c : test::controlCases()) {
    if (!c.utf8) continue;  // JSON text carries UTF-8 only
    SCOPED_TRACE(quote(c.raw));
    // A directory and a log for each case, so that each server begins unlinked and the log checks
    // can't match an earlier case's lines.
    TempDir dir;
    CaptureWriter log;
    auto made = App::newApp(dir.str(), 0, fake_.serverUrl("localhost"), &log);
    ASSERT_TRUE(made) << made.error().text();
    App& app = **made;
    FakeAccount acc;
    acc.clinicName = c.raw;
    acc.linkedTo = c.raw;
    cloud_.addAccount(acc);

    EXPECT_EQ(app.flowLogin(acc.email, acc.password).LinkedTo, c.escaped);
    // The first try to replace is refused, which ends the flow. A new sign-in is therefore needed
    // before the second try, which gets the normal answer and links.
    cloud_.force("/api/link/create", jsonReply(403, boost::json::serialize(boost::json::object{{"detail", c.raw}})));
    EXPECT_EQ(app.flowReplace().Error, c.escaped);
    EXPECT_EQ(app.flowLogin(acc.email, acc.password).Step, "replace");
    const flowAnswer done = app.flowReplace();
    EXPECT_EQ(done.Step, "done") << done.Error;
    EXPECT_EQ(done.Clinic, c.escaped);
    EXPECT_TRUE(log.has(" linked to " + c.escaped + "\n")) << log.text();
    EXPECT_EQ(app.flowLogin(acc.email, acc.password).Error, "This computer is already linked to " + c.escaped + ".");
    // The settings keep the name as it was sent; escaping happens only when it is shown or logged.
    // Escaping it here as well would double the backslashes on the page.
    EXPECT_EQ(app.config().ClinicName, c.raw);
    // Stopped first, so that no line is still being written when the log is checked for whole
    // lines.
    app.shutdown();
    EXPECT_TRUE(test::onlyWholeLines(log.text())) << log.text();
  }
  EXPECT_TRUE(cloud_.waitAllSignedOut());
}

// A clinic's name in the link answer is kept to its first 200 characters, and the log says so.
TEST_F(FlowTest, AHugeClinicNameInTheLinkAnswerIsCut) {
  FakeAccount acc;
  acc.clinicName = std::string(1000 * 1000, 'n');  // as long as an answer may be
  cloud_.addAccount(acc);
  // Otherwise the name in the welcome could replace the cut one while the test compares it.
  fake_.setAutoWelcome(false);
  App& app = start();
  const flowAnswer done = app.flowLogin(acc.email, acc.password);
  EXPECT_EQ(done.Step, "done") << done.Error;
  EXPECT_EQ(done.Clinic, std::string(200, 'n'));
  EXPECT_EQ(loadConfig(dir_.str())->ClinicName, std::string(200, 'n'));
  // The file stays small as well, so the long name wasn't stored in some other field.
  EXPECT_LT(std::filesystem::file_size(dir_ / "config.json"), 1000u);
  EXPECT_EQ(console_.count("the clinic's name was cut to 200 characters\n"), 1);
  EXPECT_TRUE(console_.has(" linked to " + std::string(200, 'n') + "\n"));
  EXPECT_LT(console_.text().size(), 4000u);
}

// applyLink on its own: who owns records.db decides whether it moves.
TEST(ApplyLink, RecordsMoveOnlyForAnotherClinic) {
  struct Case {
    const char* name;
    std::string owner;     // db_clinic_id before
    bool dbExists;
    std::string idJSON;    // the clinic id as sent
    bool moved;
  };
  // Records move only if there is a database, it has an owner and that owner differs from the new
  // clinic. Ids are compared as text, so the number 42 and a stored \"42\" are the same clinic.
  const std::vector<Case> cases = {
      {"first link", "", true, R"("c-1")", false},
      {"same clinic again", "c-1", true, R"("c-1")", false},
      {"number 42 is the text 42", "42", true, "42", false},
      {"another clinic", "c-1", true, R"("c-2")", true},
      {"another clinic, nothing to move", "c-1", false, R"("c-2")", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    store::Store st(dir.str(), 1000, [] { return std::chrono::system_clock::now(); });
    if (tc.dbExists) {
      ASSERT_FALSE(st.create());
    }
    Config cfg;
    cfg.DBClinicID = tc.owner;
    // Leftovers of an earlier unlinking, filled in so that the checks at the end show applyLink
    // clears them.
    cfg.UnlinkedAt = "2026-01-01T00:00:00Z";
    cfg.UnlinkedBy = "velnor";
    cfg.UnlinkedRecords = "kept";
    const auto id = boost::json::parse(tc.idJSON);
    // Changes cfg in place and returns the path the records will end up at, or an empty path when
    // they stay.
    auto moved = applyLink(st, cfg, "https://relay.example", "lt", "wss://relay.example/ws", id, "Harbour Vets");
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(!moved->empty(), tc.moved);
    if (tc.moved) {
      EXPECT_EQ(std::filesystem::path(*moved).parent_path(), dir / "previous");
      EXPECT_FALSE(std::filesystem::exists(*moved));  // until the saved link settles it
      // The second stage: cfg now names the new clinic as owner, so the records go to the path
      // promised before.
      ASSERT_TRUE(settleMove(st, cfg));
      EXPECT_TRUE(std::filesystem::exists(*moved));
      EXPECT_FALSE(st.exists());
    } else {
      EXPECT_EQ(st.exists(), tc.dbExists);
    }
    EXPECT_EQ(cfg.DBClinicID, clinicIDText(id));
    EXPECT_EQ(cfg.ClinicID, clinicIDText(id));
    EXPECT_EQ(cfg.UnlinkedAt, "");
    EXPECT_EQ(cfg.UnlinkedBy, "");
    EXPECT_EQ(cfg.UnlinkedRecords, "");
    EXPECT_TRUE(cfg.linked());
  }
}

// Linking to another clinic in place of this computer's link, when the new link wasn't saved:
// config.json still holds the old link, so its records go back to records.db.
TEST(ApplyLink, AReplacedLinkThatWasntSavedKeepsItsRecords) {
  TempDir dir;
  store::Store st(dir.str(), 1000, [] { return std::chrono::system_clock::now(); });
  ASSERT_FALSE(st.create());
  const Config saved{"https://relay.example", "lt-old", "wss://relay.example/ws", "c-1", "Harbour Vets",
                     "2026-01-01T00:00:00Z", "", "c-1"};
  ASSERT_TRUE(saved.linked());
  // A copy, so that saved keeps playing the part of the file on disk while applyLink changes next.
  Config next = saved;
  auto moved = applyLink(st, next, "https://relay.example", "lt", "wss://relay.example/ws", boost::json::value("c-2"),
                         "Other Clinic");
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  ASSERT_FALSE(moved->empty());
  // The first stage has already taken the records away from records.db, though they aren't at
  // their destination yet.
  EXPECT_FALSE(st.exists());
  // Settling with the old settings, where c-1 is still the owner, undoes the first stage. Passing
  // next here would complete the move instead.
  auto settled = settleMove(st, saved);
  ASSERT_TRUE(settled.ok()) << settled.error().text();
  EXPECT_EQ(*settled, std::vector<std::string>{});
  EXPECT_TRUE(st.exists()) << "the linked clinic's records are back";
  EXPECT_FALSE(std::filesystem::exists(*moved));
}

TEST_F(FlowTest, LinkingAnotherClinicMovesTheRecordsAside) {
  // Unlinked, as there is no token or address, but records.db still belongs to c-1; that alone is
  // enough to make the records move.
  ASSERT_FALSE(saveConfig(dir_.str(), Config{"", "", "", "c-1", "Old Clinic", "", "2026-01-01T00:00:00Z", "c-1"}));
  App& app = start();
  ASSERT_TRUE(app.store->exists());
  const auto before = test::readFile(dir_ / "config.json");
  // Links directly from values already at hand, without any sign-in step, and must handle the
  // records just as the page's flow does.
  EXPECT_FALSE(app.linkWith(fake_.serverUrl("localhost"), "lt-new", fake_.wsUrl("localhost"), boost::json::value("c-2"),
                            "New Clinic"));
  EXPECT_TRUE(console_.has("records.db held another clinic's records: moved to " + (dir_ / "previous" / "").string()));
  EXPECT_TRUE(app.store->exists()) << "a fresh database takes the old one's place";
  EXPECT_EQ(app.config().DBClinicID, "c-2");

  const auto linked = test::readFile(dir_ / "config.json");
  EXPECT_EQ(app.linkWith("https://x", "lt-3", "wss://x/ws", boost::json::value("c-3"), "").text(),
            "This computer is already linked.");
  // A refused second link must leave the file exactly as the first one wrote it.
  EXPECT_EQ(test::readFile(dir_ / "config.json"), linked);
  // Guards the comparison above: the first link did change the file.
  EXPECT_NE(before, linked);
}

}  // namespace
}  // namespace velnor::link
