// The WebSocket connection against a peer that writes its bytes by hand: handshake answers and
// frames that a conforming web application never sends, and what the connection puts on the wire.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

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
#include "relay/websocket.h"
#include "support/blockingws.h"
#include "support/rawpeer.h"

namespace velnor::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velnor::test::BlockingWs;
using velnor::test::frame;
using velnor::test::RawPeer;
using velnor::test::Sent;

// Bounds the waits on the peer's promises, so a frame that doesn't arrive fails the test instead
// of hanging it.
constexpr auto kPeerWait = 20s;

// The peer and the connection are locals of each test body, so they go out of scope before the
// runtime and the stop signal held here.
class WsFramesTest : public ::testing::Test {
 protected:
  // The low default limit lets a fault case pass it with short frames: two fragments of 600 bytes
  // make 1200.
  Result<std::shared_ptr<BlockingWs>> dial(const RawPeer& peer, std::size_t readLimit = 1024) {
    return BlockingWs::dial(io_, peer.url(), {{"Authorization", "Bearer t"}}, kPeerWait, readLimit, stop_);
  }

  net::IoRuntime io_{1};
  StopSignal stop_;
};

// The answer is a function and not a fixed string because a correct accept value has to be
// computed from the key in the client's own request.
struct AnswerCase {
  const char* name;
  std::function<std::string(const std::string& key)> answer;
  const char* why;  // the end of the dial's error
};

class WsHandshakeAnswerTest : public WsFramesTest, public ::testing::WithParamInterface<AnswerCase> {};

// The error is checked at both ends because the port, which the table can't know, stands between
// them.
TEST_P(WsHandshakeAnswerTest, AnAnswerThatDoesntAcceptTheKeyAsAskedFailsTheDial) {
  RawPeer peer([](RawPeer& p) { p.drain(); }, GetParam().answer);
  auto c = dial(peer);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().text().starts_with("websocket handshake with 127.0.0.1:")) << c.error().text();
  EXPECT_TRUE(c.error().text().ends_with(GetParam().why)) << c.error().text();
}

// The wrongAccept case answers for a fixed key, whatever the client sent. The last argument names
// each test after its case, so the names must be unique and made of characters googletest allows.
INSTANTIATE_TEST_SUITE_P(
    Answers, WsHandshakeAnswerTest,
    ::testing::Values(
        AnswerCase{"wrongAccept",
                   [](const std::string&) { return RawPeer::accepting("dGhlIHNhbXBsZSBub25jZQ=="); },
                   ": the answer's Sec-WebSocket-Accept doesn't match the key"},
        AnswerCase{"noUpgrade",
                   [](const std::string& key) {
                     // The accept value is right and just the Upgrade header is left out, so the
                     // failure can't be blamed on the key.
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
                     // The handshake is otherwise valid. Going on would leave the peer free to
                     // send compressed frames that the client never agreed to read.
                     return RawPeer::accepting(key, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
                   },
                   ": the answer takes up an extension or a subprotocol that wasn't offered"},
        AnswerCase{"notHttp", [](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The bytes after the 101 may arrive in the same read as the headers, so the client must keep them
// for its frame reader. 0x81 is a whole text message, 0x01 opens a fragmented one, 0x00 continues
// it and 0x80 ends it, giving sec + o + nd. The ping, 0x89, may come between fragments and must
// not disturb the joining.
TEST_F(WsFramesTest, FramesInTheAnswersReadAreTakenAndFragmentsJoinAroundAPing) {
  std::promise<Sent> pong;
  RawPeer peer(
      [&](RawPeer& p) {
        // The promise is set even when no pong came, with a default Sent, so the checks below fail
        // at once instead of waiting out the time limit.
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
    // A missing frame is stored as a default Sent, so it shows up as a wrong payload below and not
    // as a shorter list.
    for (int i = 0; i < 3; ++i) all.push_back(p.next().value_or(Sent{}));
    sent.set_value(std::move(all));
    p.drain();
  });
  auto c = dial(peer, 1 << 20);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto conn = *c;
  // At 102400 bytes the payload is over 65535, so its frame also needs the 64-bit length field.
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
  // Neighbouring frames are compared, which catches a key kept from one frame to the next.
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

// The peer sends the faulty bytes, then waits for the client's close frame and hands its status to
// the test. Both sides are checked: the error that read returns and the code on the wire, where 0
// means that no close frame came.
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
  // wsClosed is for a proper close by the peer; here the client itself gave up, and callers must
  // be able to tell the two apart.
  EXPECT_EQ(errorAs<wsClosed>(got.error()), nullptr);
  auto sent = code.get_future();
  ASSERT_EQ(sent.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_EQ(sent.get(), tc.code);
  EXPECT_EQ(peer.failure(), "");
}

const unsigned char kKey[4] = {1, 2, 3, 4};

// The first byte holds the FIN bit, three reserved bits and the opcode. 0xC1 sets a reserved bit
// on a text frame, 0x83 uses the undefined opcode 3, and 0x09 is a ping without FIN, though
// control frames may not be fragmented. A close status takes two bytes, so one byte can't be
// valid. In the last case each fragment is under 1024 bytes but the joined 1200 are not, so the
// limit applies to the message; that gives 1009, too big, instead of 1002, protocol error.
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

// 1005 is reserved for reporting a close that carried no status and must not go on the wire. The
// client therefore reports it through wsClosed but can't echo it in its answer.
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
  const auto* closed = errorAs<wsClosed>(got.error());
  ASSERT_NE(closed, nullptr) << got.error().text();
  EXPECT_EQ(closed->code, 1005);
  auto sent = answer.get_future();
  ASSERT_EQ(sent.wait_for(kPeerWait), std::future_status::ready);
  const Sent s = sent.get();
  EXPECT_EQ(s.opcode, net::ws::close);
  EXPECT_EQ(s.payload, "");
}

}  // namespace
}  // namespace velnor::relay
