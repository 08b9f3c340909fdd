// The HTTP client helper against the stand-in's HTTP answers on loopback.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/io.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/testca.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;
using velnor::test::Asked;
using velnor::test::FakeApp;
using velnor::test::HttpReply;
using velnor::test::testCa;

// A ceiling for exchanges that should succeed. A passing test doesn't sit it out, so it can be
// generous for a slow machine.
constexpr auto kWait = 20s;

class HttpClientTest : public ::testing::Test {
 protected:
  // The options keep the address of what testCa() returns, so that object has to live as long as
  // the FakeApp built from them.
  static FakeApp::Options tls(bool wrongName = false) {
    FakeApp::Options o;
    o.tls = true;
    o.ca = &testCa();
    o.wrongName = wrongName;
    return o;
  }

  IoRuntime io_{2};
};

HttpReply json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

TEST_F(HttpClientTest, GetCarriesTheCallersHeadersAndReturnsTheAnswer) {
  FakeApp app;
  app.onHttp([](const Asked&) { return json(200, R"({"version":"1.0.4"})"); });
  auto r = httpRequest(io_, "GET", app.serverUrl() + "/status.json", {{"User-Agent", "tester/1"}, {"Accept", "application/json"}},
                       "", kWait);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"1.0.4"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_FALSE(r->truncated);

  const auto asked = app.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/status.json");
  EXPECT_EQ(asked[0].header("User-Agent"), "tester/1");
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
  EXPECT_EQ(asked[0].header("Host"), "127.0.0.1:" + std::to_string(app.port()));
}

TEST_F(HttpClientTest, PostSendsItsBodyOverTls) {
  FakeApp app(tls());
  // The body that arrived is echoed back, so comparing r->body below checks the upload as well as
  // the download.
  app.onHttp([](const Asked& a) { return json(201, a.body); });
  auto r = httpRequest(io_, "POST", app.serverUrl("localhost") + "/api/auth/login?x=1",
                       {{"Content-Type", "application/json"}}, R"({"email":"a@b.c"})", kWait);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"email":"a@b.c"})");
  const auto asked = app.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/auth/login?x=1");
  EXPECT_EQ(asked[0].header("Content-Length"), "17");
}

TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
  FakeApp app(tls(/*wrongName=*/true));
  auto r = httpRequest(io_, "GET", app.serverUrl("localhost") + "/", {}, "", kWait);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  FakeApp app;
  app.onHttp([&](const Asked&) {
    HttpReply r;
    r.status = 302;
    r.headers.emplace_back("Location", app.serverUrl() + "/elsewhere");
    return r;
  });
  auto r = httpRequest(io_, "POST", app.serverUrl() + "/api/link/create", {}, "{}", kWait);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), app.serverUrl() + "/elsewhere");
  // A followed redirect would show here as a second request, for /elsewhere.
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].target, "/api/link/create");
}

// The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores, as GoogleTest requires.
struct StallCase {
  const char* name;
  HttpReply::Stall stall;
};

class HttpLimitTest : public HttpClientTest, public ::testing::WithParamInterface<StallCase> {};

// In one case nothing of the answer comes, in the other the body stops partway. Both must end with
// the same error, so a header that arrived in time doesn't lift the limit from the body.
TEST_P(HttpLimitTest, OneLimitCoversTheWholeExchange) {
  FakeApp app;
  app.onHttp([](const Asked&) {
    // The body has to be long enough for midBody to have something to cut.
    HttpReply r = json(200, std::string(4096, 'x'));
    r.stall = GetParam().stall;
    return r;
  });
  const auto limit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = httpRequest(io_, "GET", app.serverUrl() + "/status.json", {}, "", limit);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("timed out after 300ms"), std::string::npos) << r.error().text();
  // The lower bound shows that the call really waited. The upper one, 20.3 seconds, catches a hang
  // without failing on a busy machine.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + kWait);
}

INSTANTIATE_TEST_SUITE_P(Stalls, HttpLimitTest,
                         ::testing::Values(StallCase{"noAnswer", HttpReply::Stall::beforeAnswer},
                                           StallCase{"bodyCut", HttpReply::Stall::midBody}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, StopEndsAnExchangeThatWouldWaitLong) {
  FakeApp app;
  app.onHttp([](const Asked&) {
    HttpReply r = json(200, "{}");
    r.stall = HttpReply::Stall::beforeAnswer;
    return r;
  });
  StopSignal stop;
  // The stop fires once the request has come, so the call is surely waiting on the answer.
  std::thread stopper([&] {
    if (test::eventually([&] { return !app.requests().empty(); })) stop.fire();
  });
  // With a limit of one hour, an early return can come only from the stop and not from a timeout.
  auto r = httpRequest(io_, "GET", app.serverUrl() + "/status.json", {}, "", 1h, kDefaultMaxBody, &stop);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the request was cancelled");
  // Stopped before it starts, it doesn't wait either.
  auto again = httpRequest(io_, "GET", app.serverUrl() + "/status.json", {}, "", 1h, kDefaultMaxBody, &stop);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "the request was cancelled");
}

TEST_F(HttpClientTest, BodyIsReadUpToTheCapAndMarkedTruncatedBeyond) {
  FakeApp app;
  app.onHttp([](const Asked&) { return json(200, std::string(200000, 'y')); });
  // The cap equals the body's length, 200000, which still counts as whole. Truncation begins with
  // the first byte beyond the cap.
  auto exact = httpRequest(io_, "GET", app.serverUrl() + "/", {}, "", kWait, 200000);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 200000u);
  EXPECT_FALSE(exact->truncated);

  auto cut = httpRequest(io_, "GET", app.serverUrl() + "/", {}, "", kWait, 1000);
  // Reaching the cap is a success with a partial body, not an error, so callers have to look at
  // truncated.
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  EXPECT_EQ(cut->body, std::string(1000, 'y'));
  EXPECT_TRUE(cut->truncated);
}

TEST_F(HttpClientTest, RefusesWhatCantBeSent) {
  FakeApp app;
  EXPECT_FALSE(httpRequest(io_, "GET", "ftp://127.0.0.1/", {}, "", kWait).ok());
  EXPECT_FALSE(httpRequest(io_, "GET", "http://u:p@127.0.0.1/", {}, "", kWait).ok());
  // Sent as it is, the line break would end the X-Bad field and start a second one of the caller's
  // making.
  EXPECT_FALSE(httpRequest(io_, "GET", app.serverUrl() + "/", {{"X-Bad", "a\r\nInjected: yes"}}, "", kWait).ok());
  EXPECT_TRUE(app.requests().empty());
}

}  // namespace
}  // namespace velnor::net
