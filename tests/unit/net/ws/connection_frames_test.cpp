// The WebSocket connection against a peer that writes its bytes by hand: handshake answers and
// frames that a conforming web application never sends, and what the connection puts on the wire.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/io.h"
#include "net/ws_codec.h"
#include "net/ws/connection.h"
#include "support/blockingws.h"
#include "support/eventually.h"
#include "support/rawpeer.h"
#include "support/testca.h"

namespace velnor::net::ws::over_socket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velnor::test::BlockingWs;
using velnor::test::frame;
using velnor::test::RawPeer;
using velnor::test::Sent;

constexpr auto kPeerWait = 20s;

class WsFramesTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<BlockingWs>> dial(const RawPeer& peer, std::size_t readLimit = 1024) {
    return BlockingWs::dial(io_, peer.url(), {{"Authorization", "Bearer t"}}, kPeerWait, readLimit, stop_);
  }

  net::IoRuntime io_{1};
  StopSignal stop_;
};

struct AnswerCase {
  const char* name;
  std::function<std::string(const std::string& key)> answer;
  const char* why;  // the end of the dial's error
};

class WsHandshakeAnswerTest : public WsFramesTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WsHandshakeAnswerTest, AnAnswerThatDoesntAcceptTheKeyAsAskedFailsTheDial) {
  RawPeer peer([](RawPeer& p) { p.drain(); }, GetParam().answer);
  auto c = dial(peer);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().text().starts_with("websocket handshake with 127.0.0.1:")) << c.error().text();
  EXPECT_TRUE(c.error().text().ends_with(GetParam().why)) << c.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WsHandshakeAnswerTest,
    ::testing::Values(
        AnswerCase{"wrongAccept",
                   [](const std::string&) { return RawPeer::accepting("dGhlIHNhbXBsZSBub25jZQ=="); },
                   ": the answer's Sec-WebSocket-Accept doesn't match the key"},
        AnswerCase{"noUpgrade",
                   [](const std::string& key) {
                     return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                            net::ws::acceptKey(key) + "\r\n\r\n";
                   },
                   ": the answer doesn't upgrade to WebSocket"},
        AnswerCase{"noConnectionUpgrade",
                   [](const std::string& key) {
                     return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                            net::ws::acceptKey(key) + "\r\n\r\n";
                   },
                   ": the answer's Connection header doesn't say upgrade"},
        AnswerCase{"unofferedExtension",
                   [](const std::string& key) {
                     return RawPeer::accepting(key, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
                   },
                   ": the answer takes up an extension or a subprotocol that wasn't offered"},
        AnswerCase{"notHttp", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WsFramesTest, FramesInTheAnswersReadAreTakenAndFragmentsJoinAroundAPing) {
  std::promise<Sent> pong;
  RawPeer peer(
      [&](RawPeer& p) {
        auto got = p.nextOf(net::ws::pong);
        pong.set_value(got.value_or(Sent{}));
        p.drain();
      },
      [](const std::string& key) {
        // The first message comes with the 101, the second in three fragments around a ping.
        return RawPeer::accepting(key) + frame(0x81, "first") + frame(0x01, "sec") + frame(0x89, "are you there") +
               frame(0x00, "o") + frame(0x80, "nd");
      });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  for (const char* want : {"first", "second"}) {
    auto got = conn->read();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  auto answered = pong.get_future();
  ASSERT_EQ(answered.wait_for(kPeerWait), std::future_status::ready);
  const Sent p = answered.get();
  EXPECT_EQ(p.opcode, net::ws::pong);
  EXPECT_TRUE(p.masked);
  EXPECT_EQ(p.payload, "are you there");
  conn->closeNow();
  EXPECT_EQ(peer.failure(), "");
}

TEST_F(WsFramesTest, WhatTheClientSendsIsMaskedUnderAFreshKeyEachFrame) {
  std::promise<std::vector<Sent>> sent;
  RawPeer peer([&](RawPeer& p) {
    std::vector<Sent> all;
    for (int i = 0; i < 3; ++i) all.push_back(p.next().value_or(Sent{}));
    sent.set_value(std::move(all));
    p.drain();
  });
  auto c = dial(peer, 1 << 20);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  const std::string large(100 * 1024, 'x');  // masked where it lies, not copied
  ASSERT_FALSE(conn->send("one"));
  ASSERT_FALSE(conn->send(large));
  ASSERT_FALSE(conn->send("three"));
  auto got = sent.get_future();
  ASSERT_EQ(got.wait_for(kPeerWait), std::future_status::ready);
  const auto frames = got.get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "one");
  EXPECT_EQ(frames[1].payload, large);
  EXPECT_EQ(frames[2].payload, "three");
  for (const auto& f : frames) {
    EXPECT_EQ(f.opcode, net::ws::text);
    EXPECT_TRUE(f.masked);
  }
  EXPECT_NE(std::memcmp(frames[0].key, frames[1].key, 4), 0);
  EXPECT_NE(std::memcmp(frames[1].key, frames[2].key, 4), 0);
  conn->closeNow();
}

struct FaultCase {
  const char* name;
  std::string frames;  // what the peer sends after the handshake
  int code;            // the status of the client's close frame
  const char* why;     // how the read ends
};

class WsPeerFaultTest : public WsFramesTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WsPeerFaultTest, AFrameThePeerMayNotSendEndsTheConnectionWithOurCloseFrame) {
  const FaultCase& tc = GetParam();
  std::promise<int> code;
  RawPeer peer([&](RawPeer& p) {
    p.send(tc.frames);
    auto got = p.nextOf(net::ws::close);
    code.set_value(got ? got->closeCode() : 0);  // then it hangs up, as a server does
  });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  auto got = conn->read();
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(got.error().text(), tc.why);
  EXPECT_EQ(errorAs<Closed>(got.error()), nullptr);
  auto sent = code.get_future();
  ASSERT_EQ(sent.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_EQ(sent.get(), tc.code);
  EXPECT_EQ(peer.failure(), "");
}

const unsigned char kKey[4] = {1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Faults, WsPeerFaultTest,
    ::testing::Values(
        FaultCase{"masked", frame(0x81, "hi", kKey), 1002, "read: the peer masked a frame"},
        FaultCase{"reservedBit", frame(0xC1, "hi"), 1002, "read: the peer sent a malformed frame"},
        FaultCase{"unknownOpcode", frame(0x83, "hi"), 1002, "read: the peer sent a malformed frame"},
        FaultCase{"fragmentedPing", frame(0x09, "hi"), 1002, "read: the peer sent a malformed frame"},
        FaultCase{"continuationAlone", frame(0x80, "hi"), 1002, "read: a continuation frame came outside a message"},
        FaultCase{"messageInsideAnother", frame(0x01, "a") + frame(0x81, "b"), 1002,
                  "read: a new message began inside another"},
        FaultCase{"closeCodeNotSendable", frame(0x88, net::ws::closePayload(1005)), 1002,
                  "read: the peer closed with code 1005, which isn't one"},
        FaultCase{"oneByteClose", frame(0x88, "x"), 1002, "read: the peer's close frame was malformed"},
        FaultCase{"fragmentsPastTheLimit", frame(0x01, std::string(600, 'a')) + frame(0x80, std::string(600, 'b')), 1009,
                  "read: a message was longer than the read limit of 1024 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WsFramesTest, APeersCloseWithoutAStatusIsAnsweredWithoutOne) {
  std::promise<Sent> answer;
  RawPeer peer([&](RawPeer& p) {
    p.send(frame(0x88, ""));
    answer.set_value(p.nextOf(net::ws::close).value_or(Sent{}));  // then it hangs up, as a server does
  });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto got = (*c)->read();
  ASSERT_FALSE(got.ok());
  const auto* closed = errorAs<Closed>(got.error());
  ASSERT_NE(closed, nullptr) << got.error().text();
  EXPECT_EQ(closed->code, 1005);
  auto sent = answer.get_future();
  ASSERT_EQ(sent.wait_for(kPeerWait), std::future_status::ready);
  const Sent s = sent.get();
  EXPECT_EQ(s.opcode, net::ws::close);
  EXPECT_EQ(s.payload, "");
}

// The close handshake as the peer sees it: whatever we close for, and while the peer still
// sends, our close frame reaches it with its code, and the connection ends cleanly (over TLS with
// our close_notify), never reset under it.
struct CloseCodeCase {
  const char* name;
  std::string frames;  // what the peer sends, in one write; empty: the client goes away
  int code;
};

class WsCloseCodeTest : public WsFramesTest, public ::testing::WithParamInterface<std::tuple<CloseCodeCase, bool>> {};

TEST_P(WsCloseCodeTest, ThePeerGetsOurCloseFrameAndAnEndThatIsntAReset) {
  const auto& [tc, tls] = GetParam();
  std::promise<std::pair<int, bool>> seen;  // our code, and whether the end was clean
  // What the peer goes on sending after the fault: more than a socket's buffers hold.
  const std::string more = frame(0x81, std::string(1 << 20, 'm'));
  RawPeer peer(
      [&](RawPeer& p) {
        if (!tc.frames.empty()) {
          std::string burst = tc.frames;
          for (int i = 0; i < 4; ++i) burst += more;
          p.send(burst);
        }
        auto got = p.nextOf(net::ws::close);
        if (!got) return seen.set_value({0, false});
        p.send(frame(0x88, got->payload.substr(0, 2)));
        seen.set_value({got->closeCode(), p.hangUp()});
      },
      [](const std::string& key) { return RawPeer::accepting(key); }, tls ? &test::testCa() : nullptr);
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  std::future<Result<std::string>> reader = std::async(std::launch::async, [&] { return conn->read(); });
  if (tc.frames.empty()) conn->goAway(kPeerWait);
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(kPeerWait), std::future_status::ready);
  const auto [code, clean] = result.get();
  EXPECT_EQ(code, tc.code);
  EXPECT_TRUE(clean) << "the connection was reset or ended without a close_notify";
  EXPECT_EQ(peer.failure(), "");
  ASSERT_EQ(reader.wait_for(kPeerWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WsCloseCodeTest,
    ::testing::Combine(::testing::Values(CloseCodeCase{"badFrame", frame(0xC1, "hi"), 1002},
                                         CloseCodeCase{"tooLong", frame(0x81, std::string(2048, 'a')), 1009},
                                         CloseCodeCase{"goingAway", "", 1001}),
                       ::testing::Bool()),
    [](const auto& p) { return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Tls" : "Plain"); });

// A fault of the peer's ends the connection after the answers already queued: one that tells of
// a commit must not be lost.
TEST_F(WsFramesTest, AFaultSendsTheAnswersQueuedBeforeTheCloseFrame) {
  std::promise<void> posted;
  std::promise<std::vector<Sent>> seen;
  RawPeer peer([&](RawPeer& p) {
    posted.get_future().wait();
    p.send(frame(0xC1, "bad"));
    std::vector<Sent> all;
    for (auto s = p.next(); s; s = p.next()) {
      all.push_back(std::move(*s));
      if (all.back().opcode == net::ws::close) break;
    }
    if (!all.empty() && all.back().opcode == net::ws::close) p.send(frame(0x88, all.back().payload.substr(0, 2)));
    seen.set_value(std::move(all));
    p.hangUp();
  });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  // More than the sockets hold while the peer doesn't read: most of it is still queued.
  constexpr int kAnswers = 4;
  for (int i = 0; i < kAnswers; ++i) ASSERT_FALSE(conn->send(std::to_string(i) + std::string(4 << 20, 'a')));
  posted.set_value();
  auto got = conn->read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read: the peer sent a malformed frame");
  EXPECT_TRUE(conn->send("after the fault")) << "nothing more is taken";
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(kPeerWait), std::future_status::ready);
  const auto frames = result.get();
  ASSERT_EQ(frames.size(), kAnswers + 1u);
  for (int i = 0; i < kAnswers; ++i) {
    EXPECT_EQ(frames[i].opcode, net::ws::text);
    EXPECT_EQ(frames[i].payload.substr(0, 1), std::to_string(i));
  }
  EXPECT_EQ(frames.back().closeCode(), 1002);
  EXPECT_EQ(peer.failure(), "");
}

// Our close frame is out, the peer's not yet: its pings are still answered, and what it sends
// meanwhile (the rest of a fragmented message) is dropped.
TEST_F(WsFramesTest, AfterOurCloseFrameAPingIsAnsweredAndAMessageDropped) {
  std::promise<std::vector<Sent>> seen;
  RawPeer peer([&](RawPeer& p) {
    p.send(frame(0x01, "par"));
    auto close = p.nextOf(net::ws::close);
    std::vector<Sent> after;
    if (close) {
      p.send(frame(0x80, "t") + frame(0x89, "still there?"));
      if (auto pong = p.next()) after.push_back(std::move(*pong));
      p.send(frame(0x88, close->payload.substr(0, 2)));
    }
    seen.set_value(std::move(after));
    p.hangUp();
  });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  std::vector<std::string> messages;
  Driven how;
  std::promise<Error> ended;
  how.onMessage = [&](std::string_view m) { messages.emplace_back(m); };
  how.onEnd = [&](const Error& why) { ended.set_value(why); };
  conn->start(std::move(how));
  EXPECT_FALSE(conn->close(1000, "bye"));
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(kPeerWait), std::future_status::ready);
  const auto after = result.get();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].opcode, net::ws::pong);
  EXPECT_EQ(after[0].payload, "still there?");
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(kPeerWait), std::future_status::ready);
  const Error why = end.get();
  ASSERT_NE(errorAs<Closed>(why), nullptr) << why.text();
  EXPECT_TRUE(messages.empty()) << "a message finished after our close frame was taken";
  EXPECT_EQ(peer.failure(), "");
}

// A peer that pings without reading the pongs: they count against the write queue's bound like
// answers, so the reader stops there instead of growing the queue without end.
TEST_F(WsFramesTest, PingFloodFromAPeerThatDoesntReadStopsTheReaderAtTheBound) {
  std::atomic<bool> flooding{true};
  RawPeer peer([&](RawPeer& p) {
    std::string burst;
    for (int i = 0; i < 512; ++i) burst += frame(0x89, std::string(125, 'p'));
    // At most 64 MiB, never reading; a write cut short by the end of the connection ends it.
    for (int i = 0; flooding && i < 1024; ++i) {
      try {
        p.send(burst);
      } catch (const std::exception&) {
        return;
      }
    }
  });
  auto c = dial(peer);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  constexpr std::size_t kBound = 64 * 1024;
  Driven how;
  how.queueBound = kBound;
  conn->start(std::move(how));
  const bool paused = test::eventually([&] { return conn->queueStats().readerPaused; });
  const auto held = conn->queueStats();
  flooding = false;
  conn->closeNow();
  ASSERT_TRUE(paused) << "the pongs grew to " << conn->queueStats().queuedBytes << " bytes";
  EXPECT_LE(held.peakBytes, kBound + net::ws::kMaxHead + net::ws::kMaxControlPayload);
  EXPECT_EQ(peer.failure(), "");
}

}  // namespace
}  // namespace velnor::net::ws::over_socket
