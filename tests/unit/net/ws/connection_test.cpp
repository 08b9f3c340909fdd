// The WebSocket transport against the stand-in web application, both on loopback.
#include "net/ws/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/io.h"
#include "support/blockingws.h"
#include "support/capture.h"
#include "support/fakeapp.h"
#include "support/gatedtransport.h"
#include "support/silentpeer.h"
#include "support/testca.h"
#include "support/target.h"

namespace velnor::net::ws::over_socket {
namespace {

using namespace std::chrono_literals;
using velnor::test::BlockingWs;
using velnor::test::FakeApp;
using velnor::test::SilentPeer;
using velnor::test::TransportGate;
using velnor::test::testCa;

constexpr std::size_t kReadLimit = 64 * 1024;
constexpr auto kWait = 20s;  // generous bound for anything that should happen at once

const Headers kHeaders = {
    {"Authorization", "Bearer tok-123"},
    {"X-Velnor-Server", "1.0.4"},
    {"User-Agent", test::expectedUserAgent()},
};

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kWait) == std::future_status::ready;
}

class WsTest : public ::testing::Test {
 protected:
  static FakeApp::Options plain() {
    FakeApp::Options o;
    o.autoWelcome = false;
    return o;
  }
  static FakeApp::Options tls(bool wrongName = false) {
    FakeApp::Options o = plain();
    o.tls = true;
    o.ca = &testCa();
    o.wrongName = wrongName;
    return o;
  }

  Result<std::shared_ptr<BlockingWs>> dial(const std::string& url, std::size_t readLimit = kReadLimit,
                                           std::chrono::nanoseconds limit = kWait,
                                           std::shared_ptr<TransportGate> gate = nullptr) {
    Connection::WrapTransport wrap;
    if (gate) wrap = [gate](std::unique_ptr<net::Transport> t) { return gate->wrap(std::move(t)); };
    return BlockingWs::dial(io_, url, kHeaders, limit, readLimit, stop_, wrap);
  }

  // Dials the stand-in and waits until it holds the connection; its transport behind `gate`.
  std::shared_ptr<BlockingWs> connect(FakeApp& app, std::size_t readLimit = kReadLimit,
                                      std::shared_ptr<TransportGate> gate = nullptr) {
    auto c = dial(app.wsUrl(), readLimit, kWait, std::move(gate));
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }

  net::IoRuntime io_{2};
  StopSignal stop_;
};

struct DialCase {
  const char* name;
  bool tls;
  const char* host;
};

class WsDialTest : public WsTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(WsDialTest, HandshakeCarriesTheHeadersAndTextGoesBothWays) {
  const DialCase& tc = GetParam();
  FakeApp app(tc.tls ? tls() : plain());
  auto c = dial(app.wsUrl(tc.host));
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;

  auto hs = app.lastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->target, "/ws");
  EXPECT_EQ(hs->header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(hs->header("X-Velnor-Server"), "1.0.4");
  EXPECT_EQ(hs->header("User-Agent"), test::expectedUserAgent());
  EXPECT_EQ(hs->header("Host"), std::string(tc.host) + ":" + std::to_string(app.port()));
  EXPECT_FALSE(hs->header("Sec-WebSocket-Extensions")) << "no compression is offered";
  EXPECT_FALSE(hs->header("Sec-WebSocket-Protocol")) << "no subprotocol is asked for";

  ASSERT_FALSE(conn->send(R"({"t":"hello","version":"1.0.4"})"));
  EXPECT_EQ(app.nextHello(), R"({"t":"hello","version":"1.0.4"})");
  ASSERT_TRUE(app.send(R"({"id":1,"op":"status"})"));
  auto got = conn->read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, R"({"id":1,"op":"status"})");
  ASSERT_FALSE(conn->send(R"({"id":1,"ok":true})"));
  EXPECT_EQ(app.waitAnswer("1"), R"({"id":1,"ok":true})");
}

INSTANTIATE_TEST_SUITE_P(Transports, WsDialTest,
                         ::testing::Values(DialCase{"plain", false, "127.0.0.1"},
                                           DialCase{"tlsByName", true, "localhost"},
                                           DialCase{"tlsByAddress", true, "127.0.0.1"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WsTest, DialsAnIPv6Loopback) {
  FakeApp::Options o = tls();
  o.listen = "::1";
  std::unique_ptr<FakeApp> app;
  try {
    app = std::make_unique<FakeApp>(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto c = dial(app->wsUrl("[::1]"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(app->lastHandshake()->header("Host"), "[::1]:" + std::to_string(app->port()));
}

TEST_F(WsTest, CertificateForAnotherNameIsRefused) {
  FakeApp app(tls(/*wrongName=*/true));
  auto c = dial(app.wsUrl("localhost"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(errorAs<HandshakeStatus>(c.error()), nullptr);
  EXPECT_NE(c.error().text().find("certificate verify failed"), std::string::npos) << c.error().text();
  EXPECT_TRUE(app.requests().empty()) << "nothing is sent to a peer that failed verification";
}

TEST_F(WsTest, PlainServerIsNotTakenForTls) {
  FakeApp app(plain());
  auto c = dial("wss://127.0.0.1:" + std::to_string(app.port()) + "/ws");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(errorAs<HandshakeStatus>(c.error()), nullptr);
}

struct StatusCase {
  const char* name;
  int status;         // what the stand-in answers the handshake with; 0 for a wrong token
};

class WsStatusTest : public WsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(WsStatusTest, AnswerOtherThan101FailsWithItsStatusAndIsNotFollowed) {
  FakeApp app(plain());
  int want = GetParam().status;
  if (want == 0) {
    app.setToken("another-token");
    want = 401;
  } else {
    app.answerHandshake(want);
  }
  auto c = dial(app.wsUrl());
  ASSERT_FALSE(c.ok());
  const auto* st = errorAs<HandshakeStatus>(c.error());
  ASSERT_NE(st, nullptr) << c.error().text();
  EXPECT_EQ(st->status, want);
  const auto asked = app.requests();
  ASSERT_EQ(asked.size(), 1u) << "a redirect is never followed";
  EXPECT_EQ(asked[0].target, "/ws");
}

INSTANTIATE_TEST_SUITE_P(Statuses, WsStatusTest,
                         ::testing::Values(StatusCase{"unauthorized", 401}, StatusCase{"forbidden", 403},
                                           StatusCase{"redirect", 302}, StatusCase{"permanentRedirect", 308},
                                           StatusCase{"wrongToken", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WsTest, UnusableAddressesFailBeforeAnyConnection) {
  for (const char* url : {"http://127.0.0.1/ws", "ws://user@127.0.0.1/ws", "ws:///ws", "no address"}) {
    auto c = dial(url);
    EXPECT_FALSE(c.ok()) << url;
  }
}

TEST_F(WsTest, RefusedConnectionNamesTheCauseLast) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = probe.local_endpoint().port();
  probe.close();
  auto c = dial("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_FALSE(c.ok());
  const std::string& text = c.error().text();
  EXPECT_EQ(text.substr(text.rfind(": ") + 2), "Connection refused") << text;
}

TEST_F(WsTest, DialGivesUpAtItsLimit) {
  SilentPeer peer;
  const auto limit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = dial(peer.url(), kReadLimit, limit);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "the dial timed out after 300ms");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + kWait);
}

TEST_F(WsTest, StopSignalCutsTheDialShort) {
  SilentPeer peer;
  auto pending = std::async(std::launch::async, [&] { return dial(peer.url(), kReadLimit, 1h); });
  stop_.fire();
  ASSERT_TRUE(ready(pending));
  auto c = pending.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "the dial was cancelled");
}

TEST_F(WsTest, BinaryMessagesAreDroppedAndTheConnectionStays) {
  FakeApp app(plain());
  auto conn = connect(app);
  ASSERT_TRUE(app.sendBinary(std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(app.send("after the binary one"));
  auto got = conn->read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "after the binary one");
  ASSERT_FALSE(conn->send("still up"));
  EXPECT_EQ(app.nextHello(), "still up");
}

TEST_F(WsTest, MessageAtTheReadLimitPassesAndOneBeyondCloses1009) {
  FakeApp app(plain());
  auto conn = connect(app, 1024);
  ASSERT_TRUE(app.send(std::string(1024, 'a')));
  auto fits = conn->read();
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->size(), 1024u);

  ASSERT_TRUE(app.send(std::string(1025, 'b')));
  auto over = conn->read();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(errorAs<Closed>(over.error()), nullptr) << "the limit is ours, not the peer's close";
  auto end = app.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1009);
}

TEST_F(WsTest, PingResolvesWhenThePongArrives) {
  FakeApp app(plain());
  auto conn = connect(app);
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });  // pongs arrive through it
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(conn->ping(kWait)) << "ping " << i;
  conn->closeNow();
  ASSERT_TRUE(ready(reader));
}

TEST_F(WsTest, PingWithoutPongFailsWithinItsWait) {
  FakeApp app(plain());
  auto conn = connect(app);
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });
  app.setAnswerPings(false);
  ASSERT_FALSE(conn->send("last words the stand-in reads"));
  ASSERT_TRUE(app.nextHello());
  const auto wait = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  Error err = conn->ping(wait);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.text(), "no pong within 300ms");
  EXPECT_GE(took, wait);
  EXPECT_LT(took, wait + kWait);
  conn->closeNow();
  ASSERT_TRUE(ready(reader));
}

class WsCloseTest : public WsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WsCloseTest, CloseHandshakeDeliversCodeAndReason) {
  const bool readerWaiting = GetParam();
  FakeApp app(plain());
  auto conn = connect(app);
  std::future<Result<std::string>> reader;
  if (readerWaiting) reader = std::async(std::launch::async, [&] { return conn->read(); });
  EXPECT_FALSE(conn->close(1000, "unlinked"));
  auto end = app.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1000);
  EXPECT_EQ(end->reason, "unlinked");
  if (readerWaiting) {
    ASSERT_TRUE(ready(reader));
    EXPECT_FALSE(reader.get().ok());
  }
  EXPECT_TRUE(conn->send("too late")) << "nothing goes out after the close";
}

INSTANTIATE_TEST_SUITE_P(Reader, WsCloseTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "whileReading" : "idle"; });

class WsPeerCloseTest : public WsTest, public ::testing::WithParamInterface<int> {};

TEST_P(WsPeerCloseTest, PeersCloseFrameEndsTheReadWithItsCode) {
  const int code = GetParam();
  FakeApp app(plain());
  auto conn = connect(app);
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });
  ASSERT_TRUE(app.closeWith(code, "because"));
  ASSERT_TRUE(ready(reader));
  auto got = reader.get();
  ASSERT_FALSE(got.ok());
  const auto* closed = errorAs<Closed>(got.error());
  ASSERT_NE(closed, nullptr) << got.error().text();
  EXPECT_EQ(closed->code, code);
  EXPECT_EQ(closed->reason, "because");
  auto end = app.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, code) << "the close frame was answered";
  EXPECT_FALSE(conn->read().ok()) << "an ended connection fails at once";
}

INSTANTIATE_TEST_SUITE_P(Codes, WsPeerCloseTest, ::testing::Values(4401, 4409, 1000, 1001));

TEST_F(WsTest, VanishedPeerEndsTheReadWithoutACode) {
  FakeApp app(plain());
  auto conn = connect(app);
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });
  ASSERT_TRUE(app.vanish());
  ASSERT_TRUE(ready(reader));
  auto got = reader.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorAs<Closed>(got.error()), nullptr) << got.error().text();
}

TEST_F(WsTest, CloseNowWakesABlockedReadAndPing) {
  FakeApp app(plain());
  auto conn = connect(app);
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });
  app.setAnswerPings(false);
  ASSERT_FALSE(conn->send("go deaf"));
  ASSERT_TRUE(app.nextHello());
  auto pinger = std::async(std::launch::async, [&] { return conn->ping(1h); });
  conn->closeNow();
  ASSERT_TRUE(ready(reader));
  ASSERT_TRUE(ready(pinger));
  EXPECT_FALSE(reader.get().ok());
  EXPECT_TRUE(pinger.get());
  auto end = app.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, -1) << "no close frame was sent";
}

TEST_F(WsTest, StandInFollowsAReconnectionAndWelcomesEachHello) {
  FakeApp::Options o = plain();
  o.autoWelcome = true;
  o.clinic = "Clinic \"North\"";
  FakeApp app(o);
  auto first = connect(app);
  ASSERT_FALSE(first->send("hello 1"));
  auto welcome = first->read();
  ASSERT_TRUE(welcome.ok()) << welcome.error().text();
  EXPECT_EQ(*welcome, R"({"t":"welcome","clinic":"Clinic \"North\""})");
  first->closeNow();
  auto end = app.waitEnd();
  ASSERT_TRUE(end);

  auto second = connect(app);
  ASSERT_FALSE(second->send("hello 2"));
  EXPECT_EQ(app.nextHello(), "hello 1");
  EXPECT_EQ(app.nextHello(), "hello 2");
  ASSERT_TRUE(second->read().ok());  // its own welcome
  ASSERT_TRUE(app.send("for the second"));
  auto got = second->read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "for the second");
  EXPECT_EQ(app.attempts(), 2);
}

// What thread t sends as its i-th message: long enough to need several writes, and telling by
// itself whether it arrived whole.
std::string message(int t, int i) {
  const std::size_t size = 1 + (static_cast<std::size_t>(t) * 7919 + static_cast<std::size_t>(i) * 104729) % 60000;
  std::string m = "t" + std::to_string(t) + "-" + std::to_string(i) + ":";
  m.append(size, static_cast<char>('a' + (t + i) % 26));
  return m;
}

TEST_F(WsTest, ConcurrentSendsArriveWholeWithPingsBetween) {
  FakeApp app(plain());
  auto conn = connect(app, 1 << 20);
  ASSERT_FALSE(conn->send("hello first"));
  ASSERT_TRUE(app.nextHello());
  auto reader = std::async(std::launch::async, [&] { return conn->read(); });

  constexpr int kThreads = 8, kEach = 30;
  std::atomic<bool> sending{true};
  std::thread pinger([&] {
    while (sending) EXPECT_FALSE(conn->ping(kWait));
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(conn->send(message(t, i)));
    });
  }
  for (auto& s : senders) s.join();
  sending = false;
  pinger.join();

  std::multiset<std::string> want, got;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert(message(t, i));
  }
  for (std::size_t n = 0; n < want.size(); ++n) {
    auto m = app.nextMessage();
    ASSERT_TRUE(m) << "message " << n << " never came";
    got.insert(std::move(*m));
  }
  EXPECT_TRUE(got == want) << "a message arrived cut or mixed with another";
  conn->closeNow();
  ASSERT_TRUE(ready(reader));
}

TEST_F(WsTest, TextWithAnInvalidByteArrivesAsItIs) {
  FakeApp app(plain());
  auto conn = connect(app);
  const std::string bad = "{\"id\":1,\"sql\":\"SELECT '\xff'\"}";
  ASSERT_TRUE(app.send(bad));
  auto got = conn->read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, bad) << "the bytes are the request reader's to judge";
  ASSERT_TRUE(app.send("and the connection stays"));
  auto next = conn->read();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(*next, "and the connection stays");
}

// A started connection and what it reported, for the tests of the driven face.
struct Reported {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> end;

  Driven how() {
    Driven h;
    h.onEnd = [this](const Error& why) {
      // Notified under the lock: the waiting test may destroy this as soon as it sees the end.
      std::lock_guard lk(mu);
      end = why;
      cv.notify_all();
    };
    return h;
  }
  std::optional<Error> waitEnd() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kWait, [&] { return end.has_value(); });
    return end;
  }
};

// The i-th answer of the flood: its number first, then padding to a fixed size.
std::string floodAnswer(int i) {
  std::string a = "{\"id\":" + std::to_string(i) + ",\"ok\":true,\"pad\":\"";
  a.append(4096 - a.size() - 2, 'p');
  return a + "\"}";
}

// The close handshake has two limits of 5 s, not one span: what is queued and our close frame
// have 5 s to go out, then the peer 5 s to answer. Each runs out here, and the error says which.
struct CloseLimitCase {
  const char* name;
  bool holdWrites;  // else the reads: the peer's answer never reaches the connection
  const char* why;
};

class WsCloseLimitTest : public WsTest, public ::testing::WithParamInterface<CloseLimitCase> {};

TEST_P(WsCloseLimitTest, EachHalfOfTheCloseHandshakeHasItsOwnLimit) {
  FakeApp app(plain());
  auto gate = TransportGate::make();
  auto conn = connect(app, kReadLimit, gate);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  if (GetParam().holdWrites) {
    gate->holdWrites(true);
    ASSERT_FALSE(conn->send("an answer that can't go out"));
  } else {
    gate->holdReads(true);
  }
  Error err = conn->close(1000, "bye");
  EXPECT_EQ(err.text(), GetParam().why);
  gate->holdWrites(false);
  gate->holdReads(false);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, WsCloseLimitTest,
    ::testing::Values(CloseLimitCase{"sending", true, "the close handshake took longer than 5s"},
                      CloseLimitCase{"answer", false, "the peer didn't answer the close frame within 5s"}),
    [](const auto& p) { return std::string(p.param.name); });

// The peer closes while a long answer can't go out (it has stopped reading): its close is
// answered once the message in flight is done, and the connection isn't dropped under it first.
TEST_F(WsTest, PeersCloseIsAnsweredAfterAStalledWriteFinishes) {
  FakeApp app(plain());
  auto gate = TransportGate::make();
  auto conn = connect(app, kReadLimit, gate);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  Reported d;
  conn->start(d.how());
  gate->holdWrites(true);
  const std::string answer(1 << 20, 'a');
  ASSERT_FALSE(conn->post(answer));
  // The stand-in's close waits for our answer: it is taken at the end.
  auto closing = std::async(std::launch::async, [&] { return app.closeWith(1001, "going away"); });
  // Longer than the peer's time to hang up: the stalled write, not the peer, holds the answer back.
  // (What is shown is an absence, so time has to pass.)
  const auto until = std::chrono::steady_clock::now() + 6s;
  test::eventually([&] { return std::chrono::steady_clock::now() >= until; }, 10s);
  {
    std::lock_guard lk(d.mu);
    ASSERT_FALSE(d.end) << d.end->text();
  }
  gate->holdWrites(false);
  ASSERT_TRUE(ready(closing));
  EXPECT_TRUE(closing.get());
  auto peer = app.waitEnd();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->code, 1001) << "the peer's close was answered";
  auto end = d.waitEnd();
  ASSERT_TRUE(end);
  const auto* closed = errorAs<Closed>(*end);
  ASSERT_NE(closed, nullptr) << end->text();
  EXPECT_EQ(closed->code, 1001);
}

TEST_F(WsTest, PeerThatSendsWithoutReadingIsReadNoFurtherUntilItReadsAgain) {
  FakeApp app(plain());
  auto gate = TransportGate::make();
  auto conn = connect(app, kReadLimit, gate);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  // A peer that doesn't read takes no answer: none of the writes completes until it reads again.
  gate->holdWrites(true);

  constexpr int kRequests = 10000;
  constexpr std::size_t kBound = 256 * 1024;
  Reported d;
  Driven how = d.how();
  how.queueBound = kBound;
  std::atomic<int> answered{0};
  how.onMessage = [&, c = conn.get()](std::string_view msg) {
    EXPECT_FALSE(c->post(floodAnswer(std::stoi(std::string(msg)))));
    ++answered;
  };
  conn->start(std::move(how));
  // Not waited for: the requests the connection leaves unread wait in the stand-in, whatever the
  // sockets' buffers hold.
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(app.sendAsync(std::to_string(i))) << i;

  // 40 MB of answers can't all be waiting: the reader stops with the queue at its bound.
  ASSERT_TRUE(test::eventually([&] { return conn->queueStats().readerPaused; }));
  const auto held = conn->queueStats();
  EXPECT_LT(answered.load(), kRequests) << "requests stay unread while the answers wait";
  EXPECT_LE(held.peakBytes, kBound + floodAnswer(kRequests).size());

  gate->holdWrites(false);
  for (int i = 0; i < kRequests; ++i) {
    auto m = app.nextMessage();
    ASSERT_TRUE(m) << "answer " << i << " never came";
    ASSERT_EQ(*m, floodAnswer(i)) << "answers come whole and in order";
  }
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_LE(conn->queueStats().peakBytes, kBound + floodAnswer(kRequests).size());
  {
    std::lock_guard lk(d.mu);
    EXPECT_FALSE(d.end) << d.end->text();
  }
  conn->closeNow();
  ASSERT_TRUE(d.waitEnd());
}

TEST_F(WsTest, ReceiverThatHoldsTheReaderBackGetsNothingUntilItResumesIt) {
  FakeApp app(plain());
  auto conn = connect(app);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  Reported d;
  Driven how = d.how();
  std::atomic<bool> hold{true};
  std::mutex mu;
  std::vector<std::string> got;
  how.holdReading = [&] { return hold.load(); };
  how.onMessage = [&](std::string_view msg) {
    std::lock_guard lk(mu);
    got.emplace_back(msg);
  };
  conn->start(std::move(how));
  ASSERT_TRUE(test::eventually([&] { return conn->queueStats().readerPaused; }));
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(app.send(m));
  conn->resumeReading();  // still held: the reader looks again and goes on waiting
  ASSERT_TRUE(test::eventually([&] { return conn->queueStats().pauses >= 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got.empty()) << "a held reader reads nothing";
  }

  hold = false;
  conn->resumeReading();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  }
  EXPECT_FALSE(conn->queueStats().readerPaused);
  conn->closeNow();
  ASSERT_TRUE(d.waitEnd());
}

// Requests still waiting to run hold the reader back, so a pong can't be read: the pong wait
// doesn't run while it is held (a long statement with requests behind it keeps its connection),
// and starts whole once reading goes on.
TEST_F(WsTest, HeldReaderRunsNoPongWaitAndAWholeOneOnceItReadsAgain) {
  FakeApp app(plain());
  auto conn = connect(app);
  app.setAnswerPings(false);
  ASSERT_FALSE(conn->send("last words the stand-in reads"));
  ASSERT_TRUE(app.nextHello());
  Reported d;
  Driven how = d.how();
  std::atomic<bool> hold{true};
  how.holdReading = [&] { return hold.load(); };
  how.pingEvery = 50ms;
  how.pingWait = 200ms;
  conn->start(std::move(how));
  ASSERT_TRUE(test::eventually([&] { return conn->queueStats().readerPaused; }));
  // Many pong waits' worth with the reader held: no end. (What is shown is an absence, so time
  // has to pass; the outcome doesn't depend on how fast anything runs.)
  const auto heldUntil = std::chrono::steady_clock::now() + 10 * 200ms;
  test::eventually([&] { return std::chrono::steady_clock::now() >= heldUntil; });
  {
    std::lock_guard lk(d.mu);
    ASSERT_FALSE(d.end) << d.end->text();
  }
  const auto resumed = std::chrono::steady_clock::now();
  hold = false;
  conn->resumeReading();
  auto end = d.waitEnd();
  ASSERT_TRUE(end) << "a silent peer was kept once reading went on";
  EXPECT_EQ(end->text(), "no pong within 200ms");
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 200ms) << "the wait didn't start whole";
}

// A ping queued behind a write that doesn't complete (a long answer to a slow peer) hasn't reached
// the peer: no pong wait runs meanwhile (the write's own limit watches it), and a whole one runs
// once the write is done.
TEST_F(WsTest, APingBehindAStalledWriteRunsNoPongWaitUntilItIsOut) {
  FakeApp app(plain());
  auto gate = TransportGate::make();
  auto conn = connect(app, kReadLimit, gate);
  app.setAnswerPings(false);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  gate->holdWrites(true);
  Reported d;
  Driven how = d.how();
  how.pingEvery = 50ms;
  how.pingWait = 200ms;
  how.writeLimit = 5min;
  conn->start(std::move(how));
  ASSERT_FALSE(conn->post("an answer the peer takes slowly"));
  // Many pong waits' worth behind the stalled write: no end. (What is shown is an absence, so
  // time has to pass; the outcome doesn't depend on how fast anything runs.)
  const auto heldUntil = std::chrono::steady_clock::now() + 10 * 200ms;
  test::eventually([&] { return std::chrono::steady_clock::now() >= heldUntil; });
  {
    std::lock_guard lk(d.mu);
    ASSERT_FALSE(d.end) << d.end->text();
  }
  const auto released = std::chrono::steady_clock::now();
  gate->holdWrites(false);
  auto end = d.waitEnd();
  ASSERT_TRUE(end) << "a silent peer was kept once the ping was out";
  EXPECT_EQ(end->text(), "no pong within 200ms");
  EXPECT_GE(std::chrono::steady_clock::now() - released, 200ms) << "the wait didn't start whole";
}

TEST_F(WsTest, LateWriteEndsAStartedConnectionAndSaysSo) {
  FakeApp app(plain());
  auto gate = TransportGate::make();
  auto conn = connect(app, kReadLimit, gate);
  ASSERT_FALSE(conn->send("hello"));
  ASSERT_TRUE(app.nextHello());
  // The next write never completes, as against a peer whose buffers are full.
  gate->holdWrites(true);
  Reported d;
  Driven how = d.how();
  how.writeLimit = 200ms;
  conn->start(std::move(how));
  ASSERT_FALSE(conn->post("never written"));
  auto end = d.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->text(), "a write timed out after 200ms");
  EXPECT_TRUE(conn->post("after the end")) << "an ended connection takes nothing more";
  auto peer = app.waitEnd();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->code, -1);
}

// Reading stops when the receiver fails (a thread that can't start, memory that can't be had):
// the connection ends there and then, saying why, instead of lingering unread.
TEST_F(WsTest, ReceiverThatThrowsEndsTheConnectionWithTheExceptionsText) {
  FakeApp app(plain());
  auto conn = connect(app);
  Reported d;
  Driven how = d.how();
  how.onMessage = [](std::string_view) { throw std::runtime_error("no thread for the worker"); };
  conn->start(std::move(how));
  // Not waited for: the connection may end, and its socket be reset, before the stand-in hears
  // that its write went out.
  ASSERT_TRUE(app.sendAsync("a request"));
  auto end = d.waitEnd();
  ASSERT_TRUE(end) << "the connection went on without its reader";
  EXPECT_EQ(end->text(), "the connection failed: no thread for the worker");
  auto peer = app.waitEnd();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->code, -1);
}

// A throw from onEnd comes when the connection has already ended: the network thread reports it
// and goes on, and the next connection on it works.
TEST_F(WsTest, AnEndCallbackThatThrowsIsReportedAndTheNetworkThreadGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  net::IoRuntime io(1, [&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  FakeApp app(plain());
  auto first = BlockingWs::dial(io, app.wsUrl(), kHeaders, kWait, kReadLimit, stop_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  Driven how;
  how.onEnd = [](const Error&) { throw std::runtime_error("the end's callback broke"); };
  (*first)->start(std::move(how));
  (*first)->closeNow();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return !lines.empty(); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"a network handler failed: the end's callback broke"}));
  }
  auto second = BlockingWs::dial(io, app.wsUrl(), kHeaders, kWait, kReadLimit, stop_);
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_TRUE(app.waitConnections(2));
  ASSERT_TRUE(app.send("still served"));
  auto got = (*second)->read();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "still served");
}

// The callbacks may hold what holds the connection (the session holds its send): they go once it
// has ended, whether onEnd returns or throws.
TEST_F(WsTest, AnEndCallbackThatThrowsStillLetsGoOfTheCallbacks) {
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  net::IoRuntime io(1, [&](std::string_view) {
    std::lock_guard lk(mu);
    reported = true;
    cv.notify_all();
  });
  FakeApp app(plain());
  auto conn = BlockingWs::dial(io, app.wsUrl(), kHeaders, kWait, kReadLimit, stop_);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Driven how;
  how.onMessage = [held](std::string_view) {};
  how.onEnd = [](const Error&) { throw std::runtime_error("the end's callback broke"); };
  held.reset();
  (*conn)->start(std::move(how));
  (*conn)->closeNow();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return reported; }));
  }
  EXPECT_TRUE(watch.expired()) << "the ended connection still holds its callbacks";
}

TEST_F(WsTest, PeersCloseFrameEndsAStartedConnectionWithItsCode) {
  FakeApp app(plain());
  auto conn = connect(app);
  Reported d;
  std::vector<std::string> got;  // only touched on the strand, read after the end
  Driven how = d.how();
  how.onMessage = [&](std::string_view msg) { got.emplace_back(msg); };
  conn->start(std::move(how));
  ASSERT_TRUE(app.send("one"));
  ASSERT_TRUE(app.send("two"));
  ASSERT_TRUE(app.closeWith(4409, "taken over"));
  auto end = d.waitEnd();
  ASSERT_TRUE(end);
  const auto* closed = errorAs<Closed>(*end);
  ASSERT_NE(closed, nullptr) << end->text();
  EXPECT_EQ(closed->code, 4409);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace velnor::net::ws::over_socket
