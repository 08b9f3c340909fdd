// The frame layer under the stand-in's WebSocket stream: whether a whole message is already
// buffered, whatever way the bytes are cut into reads; and what it holds back of what the stream
// writes.
#include "support/ws_frames.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <vector>

namespace velnor::test {
namespace {

// One frame as a client sends it (masked, with a zero mask so the payload reads as it is).
std::string frame(unsigned op, bool fin, std::size_t len, bool masked = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | op);
  const char mask = masked ? static_cast<char>(0x80) : 0;
  if (len < 126) {
    f += static_cast<char>(mask | static_cast<char>(len));
  } else if (len < 65536) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
  } else {
    f += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  if (masked) f += std::string(4, '\0');
  return f + std::string(len, 'p');
}

// Feeds `bytes` in reads of `step` bytes; gives wholeMessageWaiting after each read.
std::vector<bool> feed(WsFrameWatch& w, std::string& bytes, std::size_t step) {
  std::vector<bool> after;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    w.see(reinterpret_cast<unsigned char*>(bytes.data() + at), n);
    after.push_back(w.wholeMessageWaiting());
  }
  return after;
}

TEST(WsFrameWatch, KnowsAWholeMessageIsWaitingOnlyOnceItsLastFrameHasCome) {
  // A text message in two frames with a ping between them, then a binary one of 300 bytes and a
  // text one of 70000: every length form, cut into reads of every size from one byte.
  const std::string first = frame(1, false, 5) + frame(9, true, 4) + frame(0, true, 3);
  const std::string second = frame(2, true, 300);
  const std::string third = frame(1, true, 70000);
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1536}, std::size_t{1} << 20}) {
    WsFrameWatch w;
    w.start();
    std::string bytes = first;
    auto after = feed(w, bytes, step);
    EXPECT_TRUE(after.back()) << step;
    for (std::size_t k = 0; k + 1 < after.size(); ++k) EXPECT_FALSE(after[k]) << "read " << k << " of " << step;
    std::string rest = second;
    feed(w, rest, step);
    w.take();
    EXPECT_TRUE(w.wholeMessageWaiting()) << "the binary one is whole";
    std::string begun = third.substr(0, 100);
    feed(w, begun, step);
    // A frame cut short says nothing of the messages before it: never "waiting" for a message
    // that may not be whole, so a reader never holds back work for it.
    EXPECT_FALSE(w.wholeMessageWaiting()) << "the third has only begun";
    w.take();  // the binary one
    std::string tail = third.substr(100);
    feed(w, tail, step);
    EXPECT_TRUE(w.wholeMessageWaiting());
    w.take();
    EXPECT_FALSE(w.wholeMessageWaiting());
  }
}

TEST(WsFrameWatch, ServerSideSeesNothingBeforeItStarts) {
  // Bytes of HTTP requests (a body that looks like a frame included) are not frames.
  std::string http = "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\n" + frame(1, true, 1);
  WsFrameWatch w;
  feed(w, http, 5);
  EXPECT_FALSE(w.wholeMessageWaiting());
  w.start();
  std::string f = frame(1, true, 2);
  feed(w, f, 3);
  EXPECT_TRUE(w.wholeMessageWaiting());
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The opcodes of the unmasked frames (short ones, as a server writes them) in `bytes`.
std::vector<unsigned> opcodes(std::string_view bytes) {
  std::vector<unsigned> ops;
  for (std::size_t at = 0; at + 2 <= bytes.size();) {
    ops.push_back(static_cast<unsigned char>(bytes[at]) & 0x0Fu);
    at += 2 + (static_cast<unsigned char>(bytes[at + 1]) & 0x7Fu);
  }
  return ops;
}

// A server's WebSocket stream over the layer, open, with its peer's raw end: what the stream
// writes is the peer's input, and what the test appends to the stream's input is the peer's.
class WsFrameLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lowest().connect(peer_);
    lowest().append(
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    error_code ec = boost::asio::error::would_block;
    ws_.async_accept([&](error_code e) { ec = e; });
    run();
    ASSERT_FALSE(ec) << ec.message();
    peer_.clear();  // the 101
  }

  beast::test::stream& lowest() { return ws_.next_layer().next_layer(); }
  void run() {
    ioc_.run();
    ioc_.restart();
  }

  boost::asio::io_context ioc_;
  websocket::stream<WsFrameLayer<beast::test::stream>> ws_{ioc_};
  beast::test::stream peer_{ioc_};
};

// A message held because the next one follows at once, then a ping and the peer's close before
// that next one is written: the pong and the close's answer must still reach the peer, with the
// message before them, although the stream's close then goes below the layer.
TEST_F(WsFrameLayerTest, AHoldCoversOnlyTheNextWrite) {
  ws_.text(true);
  ws_.next_layer().hold(true);
  bool wrote = false;
  ws_.async_write(boost::asio::buffer(std::string_view("first")), [&](error_code ec, std::size_t) { wrote = !ec; });
  run();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(peer_.str(), "") << "the held message waits for the next write";

  lowest().append(frame(9, true, 0) + std::string("\x88\x82\0\0\0\0\x03\xe8", 8));  // a ping; a close with 1000
  beast::flat_buffer buf;
  error_code readErr;
  ws_.async_read(buf, [&](error_code ec, std::size_t) { readErr = ec; });
  run();
  EXPECT_EQ(readErr, websocket::error::closed);
  EXPECT_EQ(opcodes(peer_.str()), (std::vector<unsigned>{1, 10, 8})) << "the message, the pong, the close's answer";
}

TEST_F(WsFrameLayerTest, AControlFrameIsNeverHeld) {
  ws_.next_layer().hold(true);
  bool pinged = false;
  ws_.async_ping({}, [&](error_code ec) { pinged = !ec; });
  run();
  ASSERT_TRUE(pinged);
  EXPECT_EQ(opcodes(peer_.str()), (std::vector<unsigned>{9}));
}

}  // namespace
}  // namespace velnor::test
