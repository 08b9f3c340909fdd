// The web application's client against the stand-in over TLS on loopback.
#include "link/cloud.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "base/version.h"
#include "net/io.h"
#include "support/fakecloud.h"
#include "support/testca.h"

namespace velnor::link {
namespace {

using namespace std::chrono_literals;
using velnor::test::FakeAccount;
using velnor::test::FakeApp;
using velnor::test::FakeCloud;
using velnor::test::HttpReply;
using velnor::test::jsonReply;

class CloudTest : public ::testing::Test {
 protected:
  static FakeApp::Options tls(bool wrongName = false) {
    FakeApp::Options o;
    o.tls = true;
    o.ca = &velnor::test::testCa();
    o.wrongName = wrongName;
    return o;
  }
  // Goes by the name localhost because both the certificate check and the check of the link's
  // address compare host names. The limit is a parameter so that the timeout case can wait 300 ms
  // instead of the client's usual limit.
  appClient client(const FakeApp& app, std::chrono::nanoseconds limit = kRequestLimit) {
    return appClient(app.serverUrl("localhost"), io_, limit);
  }

  // Declared before the servers: members are destroyed in reverse order, so the runtime is
  // released by the fixture last.
  std::shared_ptr<net::IoRuntime> io_ = std::make_shared<net::IoRuntime>(2);
  FakeApp app_{tls()};
  // Built on app_, so it has to stay below it in the class.
  FakeCloud cloud_{app_};
};


// Gives -1 for an error that carries no apiError, such as one from the network, so the comparison
// fails with a readable number instead of following a null pointer.
int statusOf(const Error& e) {
  const auto* a = errorAs<apiError>(e);
  return a ? a->Status : -1;
}

TEST_F(CloudTest, LoginSendsTheAgreedRequestAndGetsATokenOrATicket) {
  FakeAccount plain;
  cloud_.addAccount(plain);
  FakeAccount twoFactor;
  twoFactor.email = "boss@clinic.example";
  twoFactor.code = "123456";
  cloud_.addAccount(twoFactor);
  const appClient c = client(app_);

  auto token = c.login(plain.email, plain.password);
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_TRUE(token->ticket.empty());
  // Comparing the whole list shows two things at once: exactly one token was issued, and it is the
  // one the client returned.
  EXPECT_EQ(std::vector<std::string>{token->token}, cloud_.liveTokens());

  auto ticket = c.login(twoFactor.email, twoFactor.password);
  ASSERT_TRUE(ticket.ok()) << ticket.error().text();
  EXPECT_FALSE(ticket->ticket.empty());
  // An account with a second factor gets no token at this point; the ticket is only good for the
  // code step.
  EXPECT_TRUE(ticket->token.empty());

  const auto asked = app_.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].target, "/api/auth/login");
  // The body is compared as text, so the order of the keys and the lack of spaces are part of what
  // is checked.
  EXPECT_EQ(asked[0].body, R"({"email":"admin@clinic.example","password":"correct horse"})");
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
  EXPECT_EQ(asked[0].header("User-Agent"), std::string(userAgent()));
  // Nobody is signed in yet, so the header must be missing altogether, not merely empty.
  EXPECT_EQ(asked[0].header("Authorization"), std::nullopt);
}

TEST_F(CloudTest, WrongPasswordIsTheWebApplicationsSentence) {
  cloud_.addAccount(FakeAccount{});
  auto r = client(app_).login("admin@clinic.example", "wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusOf(r.error()), 401);
  EXPECT_EQ(errAnswerText(r.error()), "Wrong email or password.");
  // For a refusal, the error's own text and the text chosen for a person are the same sentence,
  // taken from the answer's detail.
  EXPECT_EQ(r.error().text(), "Wrong email or password.");
}

// One row of the table. A status of 0 marks a success, and then only ticket and token are
// compared; with any other status only status and text are.
struct LoginCase {
  const char* name;
  HttpReply reply;
  std::string ticket, token;  // on success
  int status;                 // on failure
  std::string text;
};

TEST_F(CloudTest, LoginAnswersTable) {
  const std::string notUnderstood(kNotUnderstood);
  const std::string trouble = "Velnor had a problem; try again in a few minutes.";
  // The rows that aren't understood expect status 200, because the HTTP exchange itself went well
  // and only the content was refused. Refusals show their detail when it is non-empty text, and
  // otherwise a sentence with the status; 5xx answers get the fixed sentence even when a detail
  // came along.
  const std::vector<LoginCase> cases = {
      {"ticket", jsonReply(200, R"({"needs_code":true,"ticket":"tk"})"), "tk", "", 0, ""},
      {"code needed but only a token", jsonReply(200, R"({"needs_code":true,"ticket":"","token":"st"})"), "", "st", 0, ""},
      {"names in another case", jsonReply(200, R"({"Needs_Code":true,"TICKET":"tk"})"), "tk", "", 0, ""},
      {"no token", jsonReply(200, R"({"needs_code":false})"), "", "", 200, notUnderstood},
      {"wrong type", jsonReply(200, R"({"needs_code":"yes","token":"st"})"), "", "", 200, notUnderstood},
      {"not JSON", velnor::test::textReply(200, "<html>hello</html>"), "", "", 200, notUnderstood},
      {"a list", jsonReply(200, R"(["st"])"), "", "", 200, notUnderstood},
      {"over 1 MiB", velnor::test::oversizeReply(kMaxAnswer + 1), "", "", 200, notUnderstood},
      {"detail text", jsonReply(401, R"({"detail":"No such account."})"), "", "", 401, "No such account."},
      {"detail list", jsonReply(422, R"({"detail":[{"loc":"email"}]})"), "", "", 422, "Velnor didn't accept that (HTTP 422)."},
      {"empty detail", jsonReply(400, R"({"detail":""})"), "", "", 400, "Velnor didn't accept that (HTTP 400)."},
      {"201 counts as a refusal", jsonReply(201, R"({"token":"st"})"), "", "", 201, "Velnor didn't accept that (HTTP 201)."},
      {"201 with detail", jsonReply(201, R"({"detail":"Later."})"), "", "", 201, "Later."},
      // Velnor's own trouble is never the person's fault, whatever it says.
      {"server error not JSON", velnor::test::textReply(500, "Internal Server Error"), "", "", 500, trouble},
      {"bad gateway", velnor::test::textReply(502, "Bad Gateway"), "", "", 502, trouble},
      {"unavailable with a detail", jsonReply(503, R"({"detail":"Service Unavailable"})"), "", "", 503, trouble},
      {"another refusal keeps its detail", jsonReply(429, R"({"detail":"Too many sign-ins; wait a minute."})"), "",
       "", 429, "Too many sign-ins; wait a minute."},
      {"redirect", velnor::test::redirectReply(app_.serverUrl("localhost") + "/api/auth/login2"), "", "", 302,
       "Velnor didn't accept that (HTTP 302)."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The list of requests grows through the whole table, so each row counts from where it began.
    const auto before = app_.requests().size();
    cloud_.force("/api/auth/login", tc.reply);
    auto r = client(app_).login("a@b.c", "pw");
    if (tc.status == 0) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->ticket, tc.ticket);
      EXPECT_EQ(r->token, tc.token);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(statusOf(r.error()), tc.status);
      EXPECT_EQ(r.error().text(), tc.text);
    }
    EXPECT_EQ(app_.requests().size(), before + 1) << "exactly one request; a redirect is not followed";
  }
}

TEST_F(CloudTest, CodeIsSentTrimmedAndTurnsTheTicketIntoAToken) {
  FakeAccount acc;
  // The space inside the code is deliberate: trimming may touch the ends only, so \" \\t12 34
  // \\n\" has to arrive as \"12 34\".
  acc.code = "12 34";
  cloud_.addAccount(acc);
  const appClient c = client(app_);
  auto t = c.login(acc.email, acc.password);
  ASSERT_TRUE(t.ok()) << t.error().text();

  // A wrong code doesn't use up the ticket: the next call succeeds with the same one.
  auto wrong = c.loginCode(t->ticket, "999");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(statusOf(wrong.error()), 401);
  EXPECT_EQ(wrong.error().text(), "That code isn't right.");

  auto token = c.loginCode(t->ticket, " \t12 34 \n");
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_FALSE(token->empty());
  EXPECT_EQ(app_.requests().back().body, R"({"code":"12 34","ticket":")" + t->ticket + R"("})");

  // An empty token in a 200 answer is as useless as none. The reply is forced, so the made-up
  // ticket in the next call doesn't matter.
  cloud_.force("/api/auth/login/code", jsonReply(200, R"({"token":""})"));
  auto empty = c.loginCode("tk", "1");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), kNotUnderstood);
}

TEST_F(CloudTest, CreateLinkSendsTheComputerAndReadsTheLink) {
  cloud_.addAccount(FakeAccount{});
  const appClient c = client(app_);
  auto t = c.login("admin@clinic.example", "correct horse");
  ASSERT_TRUE(t.ok()) << t.error().text();

  // Result and error come back side by side; the error converts to true when the call failed.
  auto [res, err] = c.createLink(t->token, "front-desk", false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(res.LinkToken.empty());
  EXPECT_EQ(res.Connect, app_.wsUrl("localhost"));
  EXPECT_EQ(res.clinicID(), "c-1");
  EXPECT_EQ(res.Clinic.Name, "Harbour Vets");

  const auto asked = app_.requests().back();
  EXPECT_EQ(asked.target, "/api/link/create");
  EXPECT_EQ(asked.header("Authorization"), "Bearer " + t->token);
  // The version is written out here, so this expectation has to change whenever the program's
  // version does.
  EXPECT_EQ(asked.body, R"({"name":"front-desk","platform":")" + std::string(kPlatform) +
                            R"(","replace":false,"version":"1.0.4"})");
}

TEST_F(CloudTest, ConflictAndRefusedLinksTable) {
  const std::string server = app_.serverUrl("localhost");
  struct Case {
    const char* name;
    HttpReply reply;
    int status;
    std::string text;
    // Empty when the refusal is no conflict; otherwise the name of the computer that holds the
    // link.
    std::optional<std::string> holder;
  };
  const std::string wss = app_.wsUrl("localhost");
  // Only a 409 counts as a conflict: the 401 row also carries linked_to, yet expects no holder. A
  // 409 that names nobody falls back to \"another computer\", so callers always have something to
  // show for a conflict.
  const std::vector<Case> cases = {
      {"conflict naming the computer", jsonReply(409, R"({"detail":"Linked elsewhere.","linked_to":"RECEPTION-PC"})"), 409,
       "Linked elsewhere.", "RECEPTION-PC"},
      {"conflict without a name", jsonReply(409, R"({"detail":"Linked elsewhere."})"), 409, "Linked elsewhere.",
       "another computer"},
      {"signed out", jsonReply(401, R"({"detail":"Sign in first.","linked_to":"X"})"), 401, "Sign in first.", std::nullopt},
      {"no link token", jsonReply(200, R"({"link_token":"","connect":")" + wss + R"("})"), 200,
       std::string(kNotUnderstood), std::nullopt},
      {"clinic not an object", jsonReply(200, R"({"link_token":"lt","connect":")" + wss + R"(","clinic":7})"), 200,
       std::string(kNotUnderstood), std::nullopt},
      {"another host", jsonReply(200, R"({"link_token":"lt","connect":"wss://elsewhere.example/ws"})"), 200,
       "Velnor gave an address to connect to that isn't secure.", std::nullopt},
      {"plain ws", jsonReply(200, R"({"link_token":"lt","connect":"http://localhost/ws"})"), 200,
       "Velnor gave an address to connect to that isn't secure.", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cloud_.force("/api/link/create", tc.reply);
    auto [res, err] = client(app_).createLink("st", "pc", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(statusOf(err), tc.status);
    EXPECT_EQ(errAnswerText(err), tc.text);
    // The error is wrapped first because callers add context to it; the conflict must still be
    // found underneath.
    EXPECT_EQ(isConflict(wrap(err, "can't link")), tc.holder);
  }
  // The typed error decides, not the text, so a plain error that happens to read 409 is no
  // conflict.
  EXPECT_EQ(isConflict(Error("409")), std::nullopt);
}

// A link that no connection could ever use is not taken: a token that can't go into the
// Authorization header as it is, or an address that can't be dialled.
TEST_F(CloudTest, UnusableTokensAndAddressesAreNotUnderstood) {
  const std::string wss = app_.wsUrl("localhost");
  // Has no path, so the rows below can append one or spoil the port. Appending \"0000\" to port
  // 40123, for example, gives 401230000, far above the highest port, 65535.
  const std::string host = "wss://localhost:" + std::to_string(app_.port());
  // Going through the serializer escapes the control characters, so the answer is valid JSON and
  // the client meets the raw bytes only after parsing. Pasted in by hand, they would make it fail
  // as bad JSON instead.
  auto answer = [](const std::string& token, const std::string& connect) {
    return jsonReply(200, boost::json::serialize(boost::json::object{
                              {"link_token", token}, {"connect", connect}, {"clinic", {{"id", 1}, {"name", "H"}}}}));
  };
  // The row with a zero byte gives its length of 3 explicitly, since a string built from the bare
  // literal would end after the first letter. The others cover line breaks, escape and delete
  // characters, blanks, a non-ASCII letter, and faults in the address's path, host or port.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"lt\r\nX-Evil: 1", wss}, {"lt\n", wss}, {"lt\r", wss}, {std::string("l\0t", 3), wss}, {"l\x01t", wss},
      {"l\x1bt", wss}, {"l\x7ft", wss}, {"l t", wss}, {"l\tt", wss}, {"lt ", wss}, {"l\xC3\xA9t", wss},
      {"lt", wss + "\r\nX-Evil: 1"}, {"lt", host + "/w s"}, {"lt", "wss://local host/ws"}, {"lt", wss + "\x1b"},
      {"lt", host + "0000/ws"}, {"lt", "wss://localhost:0/ws"}, {"lt", "wss://localhost:x/ws"},
  };
  for (const auto& [token, connect] : bad) {
    SCOPED_TRACE(quote(token) + " " + quote(connect));
    cloud_.force("/api/link/create", answer(token, connect));
    auto [res, err] = client(app_).createLink("st", "pc", false);
    EXPECT_EQ(errAnswerText(err), kNotUnderstood);
    // The answer was a proper 200, so the error keeps that status although the link was refused.
    EXPECT_EQ(statusOf(err), 200);
  }
  // The opposite check, that the rules aren't too strict: punctuation usual in tokens passes, and
  // so does a query. The last address has no port while the server's has one, so only the host
  // name needs to match.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"lt-0123456789abcdef", wss}, {"a.b_c~d+e/f=", host + "/ws?x=1"}, {"lt", "wss://localhost/ws"},
  };
  for (const auto& [token, connect] : good) {
    cloud_.force("/api/link/create", answer(token, connect));
    auto [res, err] = client(app_).createLink("st", "pc", false);
    EXPECT_FALSE(err) << err.text() << " " << quote(token) << " " << quote(connect);
  }
}

// Names and sentences from the web application: names kept to 200 characters, a sentence's control
// characters escaped before anyone shows it.
TEST_F(CloudTest, NamesAreBoundedAndSentencesEscaped) {
  const std::string wss = app_.wsUrl("localhost");
  // The character at the limit takes four bytes, so the kept name is 200 characters but 203 bytes
  // long. A cut that counted bytes would split it and leave broken UTF-8. With some 900,000 bytes
  // in all, the answer stays below the 1 MiB limit, so it is the name that gets cut and not the
  // answer that gets refused.
  const std::string huge = std::string(199, 'x') + "\xF0\x9F\x90\xBE" + std::string(900 * 1000, 'y');
  const std::string kept = std::string(199, 'x') + "\xF0\x9F\x90\xBE";
  cloud_.force("/api/link/create",
               jsonReply(200, boost::json::serialize(boost::json::object{
                                  {"link_token", "lt"}, {"connect", wss}, {"clinic", {{"id", 1}, {"name", huge}}}})));
  auto [res, err] = client(app_).createLink("st", "pc", false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.Clinic.Name, kept);
  // Tells the caller that something was dropped, which can't be seen from the name itself.
  EXPECT_TRUE(res.Clinic.NameCut);

  cloud_.force("/api/link/create",
               jsonReply(409, boost::json::serialize(boost::json::object{{"detail", "Linked\r\n\x1b[2Jelsewhere."},
                                                                         {"linked_to", huge}})));
  std::tie(res, err) = client(app_).createLink("st", "pc", false);
  // The holder's name in a conflict is cut at the same place as the clinic's name.
  EXPECT_EQ(isConflict(err), kept);
  // The line break and the escape character come out as visible backslash sequences, while the
  // printable rest stays as it was.
  EXPECT_EQ(errAnswerText(err), "Linked\\r\\n\\x1b[2Jelsewhere.");
  EXPECT_EQ(err.text(), "Linked\\r\\n\\x1b[2Jelsewhere.");

  // Thirty megabytes of name are more than an answer may be: not understood, and not kept.
  cloud_.force("/api/link/create",
               jsonReply(200, boost::json::serialize(boost::json::object{
                                  {"link_token", "lt"}, {"connect", wss},
                                  {"clinic", {{"id", 1}, {"name", std::string(30 * 1000 * 1000, 'z')}}}})));
  std::tie(res, err) = client(app_).createLink("st", "pc", false);
  EXPECT_EQ(errAnswerText(err), kNotUnderstood);
  EXPECT_EQ(res.Clinic.Name, "");
}

TEST(ClinicID, TextFormsOfTheIdentifier) {
  // Numbers become decimal text without an exponent, and fractions are rounded: 42.6 gives 43 and
  // 1e3 gives 1000. The number 42 and the text \"42\" therefore name the same clinic, while null
  // and a missing id both give the empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":42})", "42"},   {R"({"id":"c-42"})", "c-42"}, {R"({"id":42.6})", "43"},
      {R"({"id":1e3})", "1000"}, {R"({"id":null})", ""},      {R"({})", ""},
      {R"({"id":true})", "true"}, {R"({"id":"42"})", "42"},
  };
  for (const auto& [in, want] : cases) {
    const auto v = boost::json::parse(in).as_object();
    linkResult r;
    // Without an id the field keeps its initial value, which is how the row with the empty object
    // is tested.
    if (auto it = v.find("id"); it != v.end()) r.Clinic.ID = it->value();
    EXPECT_EQ(r.clinicID(), want) << in;
  }
}

TEST_F(CloudTest, LogoutSendsTheTokenAndNothingWithoutOne) {
  const appClient c = client(app_);
  c.logout("");
  // Checked before the second call, because after it the list would no longer be empty.
  EXPECT_TRUE(app_.requests().empty());
  c.logout("st-1");
  const auto asked = app_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/auth/logout");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer st-1");
  EXPECT_EQ(asked[0].body, "{}");
}

// No answer says its cause in the connection line's words, and the log's words name the cause and
// the network's own text.
TEST_F(CloudTest, NoAnswerSaysItsCauseAsTheConnectionLineDoes) {
  FakeApp wrongName(tls(true));
  int closedPort;
  {
    FakeApp gone;
    // Remembers the port of a server that is gone at the end of this block, which gives a valid
    // port number with nobody listening on it.
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    // A function rather than a finished result, so that each sign-in runs inside the loop, under
    // its own trace, and the slow reply is set up just before the call that needs it.
    std::function<Result<appClient::loginAnswer>()> signIn;
    std::string sentence;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a certificate for another name",
       [&] { return appClient(wrongName.serverUrl("localhost"), io_).login("a@b.c", "pw"); },
       "Velnor's certificate can't be trusted. Check this computer's date and time.", "certificate"},
      {"accepted and never answered",
       [&] {
         cloud_.force("/api/auth/login", velnor::test::slowReply());
         return client(app_, 300ms).login("a@b.c", "pw");
       },
       "Velnor didn't answer in time. Check this computer's internet connection.", "timeout"},
      {"a port nobody listens on",
       [&] { return appClient("http://127.0.0.1:" + std::to_string(closedPort), io_).login("a@b.c", "pw"); },
       "Can't reach Velnor. Check this computer's internet connection.", "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.signIn();
    ASSERT_FALSE(r.ok());
    // No HTTP answer arrived in these cases, so the error must hold a netError and not an apiError
    // with a status.
    const auto* ne = errorAs<netError>(r.error());
    ASSERT_NE(ne, nullptr) << r.error().text();
    EXPECT_EQ(r.error().text(), c.sentence);
    EXPECT_EQ(errAnswerText(r.error()), c.sentence);
    // The log gets the short cause followed by the network's own words, which vary by platform;
    // that is why they are read from the error instead of being written out.
    EXPECT_EQ(errLogText(r.error()), c.cause + ": " + ne->err.text());
    EXPECT_FALSE(ne->err.text().empty());
    EXPECT_EQ(errLogText(r.error()).find("pw"), std::string::npos);
  }
  EXPECT_TRUE(wrongName.requests().empty()) << "no request goes to a server with the wrong name";
}

// Plain http passes only for this computer itself, by name or by IPv4 or IPv6 loopback address.
// The scheme may be in capitals, but user names, a missing host and missing slashes are refused.
TEST(CheckServer, AcceptsHttpsAndLoopbackHttpOnly) {
  for (const char* ok : {"https://relay.example", "http://127.0.0.1:8000", "http://localhost", "https://relay.example/base",
                         "HTTPS://relay.example", "http://[::1]:9"}) {
    EXPECT_FALSE(checkServer(ok)) << ok;
  }
  for (const char* bad : {"http://relay.example", "ftp://relay.example", "https://", "https://user@relay.example",
                          "https://user:pw@relay.example", "relay.example", "", "https:relay.example"}) {
    EXPECT_EQ(checkServer(bad).text(), "Velnor's address must start with https:// (not " + quote(bad) + ").") << bad;
  }
}

TEST(ErrAnswerText, PicksTheSentenceForAPerson) {
  // The context added by the wrapper is left out: a person sees only the sentence the web
  // application sent.
  EXPECT_EQ(errAnswerText(wrap(Error::of(apiError{401, "Nope.", "", "Nope."}, "Nope."), "can't sign in")), "Nope.");
  // An inner error that is neither a timeout nor a certificate problem ends in the general
  // sentence about not reaching the server.
  EXPECT_EQ(errAnswerText(wrap(Error::of(netError{"relay.example:8443", Error("refused")}, "x"), "y")),
            "Can't reach Velnor. Check this computer's internet connection.");
  EXPECT_EQ(errAnswerText(Error("something else")), "something else");
}

}  // namespace
}  // namespace velnor::link
