// The outgoing queue without a socket: what each write holds, read back by a server's frame
// reader (masked frames, unmasked again), and what it counts.
#include "net/ws/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/ws/frame_reader.h"
#include "net/ws_codec.h"

namespace velnor::net::ws {
namespace {

// Keys that differ from one frame to the next, and say where they came from.
SendQueue::Random counting() {
  // The counter sits in the lambda and runs on from one fill to the next: 37, 74, 111, 148 and so
  // on, modulo 256. Keys that follow each other start 4 * 37 = 148 apart, so neighbours differ,
  // but the bytes repeat after 256, that is after 64 keys. A test may therefore compare
  // neighbours, not all pairs.
  return [n = 0](unsigned char* out, std::size_t size) mutable {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(++n * 37);
  };
}

struct Frame {
  Event::Kind kind;
  int code;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The frames of one write, read as a server reads them; the write is then over.
std::vector<Frame> take(SendQueue& q, bool messages, bool* close = nullptr) {
  // next() starts the write and written() ends it; the pieces are joined into a copy in between,
  // so the frames are read from bytes the queue no longer has a hand in.
  const SendQueue::Write w = q.next(messages);
  if (close) *close = w.close;
  std::string bytes;
  for (std::size_t i = 0; i < w.pieces; ++i) bytes.append(w.piece[i]);
  q.written();
  FrameReader r(1 << 30, /*masked=*/true);
  std::vector<Frame> frames;
  for (;;) {
    const Event e = r.read(bytes.data(), bytes.size());
    EXPECT_NE(e.kind, Event::Kind::fault) << e.payload;
    // The way out is "more" with nothing left over. Bytes that remain here belong to a frame that
    // the write cut short.
    if (e.kind == Event::Kind::more || e.kind == Event::Kind::fault) {
      EXPECT_EQ(bytes.size(), 0u) << "a write ended inside a frame";
      return frames;
    }
    // The payload is copied before the erase shifts the remaining bytes to the front of the
    // buffer.
    frames.push_back({e.kind, e.code, std::string(e.payload)});
    bytes.erase(0, e.used);
  }
}

using K = Event::Kind;

TEST(SendQueue, ControlFramesGoFirstThenShortMessagesTogetherInOrder) {
  SendQueue q(counting());
  q.message("one");
  q.message("two");
  q.control(pong, "p");
  EXPECT_EQ(q.unwritten(), 6u + (2 + 4 + 1)) << "two messages' bytes and the pong's frame (head, key, payload)";
  EXPECT_EQ(take(q, true), (std::vector<Frame>{{K::pong, 0, "p"}, {K::text, 0, "one"}, {K::text, 0, "two"}}));
  EXPECT_EQ(q.unwritten(), 0u);
  EXPECT_FALSE(q.hasMessages());
  EXPECT_FALSE(q.hasControls());
}

TEST(SendQueue, ALongMessageGoesAloneFromWhereItLiesAndShortOnesUpToTheGatheringLimit) {
  SendQueue q(counting());
  // The two lengths lie on either side of the limit: a message of exactly kCopyBelow bytes goes
  // alone, one a byte shorter is gathered with others.
  const std::string longOne(SendQueue::kCopyBelow, 'L');
  const std::string shortOne(SendQueue::kCopyBelow - 1, 's');
  q.message("first");
  q.message(longOne);
  for (int i = 0; i < 20; ++i) q.message(shortOne);  // 20 x 16 KiB: more than one write takes
  // The long message ends the gathering. The short ones behind it must not overtake it, so "first"
  // goes out by itself.
  EXPECT_EQ(take(q, true), (std::vector<Frame>{{K::text, 0, "first"}}));
  const SendQueue::Write w = q.next(true);
  EXPECT_EQ(w.pieces, 2u) << "the long message is written where it lies";
  // The second piece is exactly as long as the message, so the frame's head and key are in the
  // first.
  EXPECT_EQ(w.piece[1].size(), longOne.size());
  q.written();
  std::size_t shorts = 0, writes = 0;
  // The short messages are all alike, so this loop proves their number and text, not their order.
  while (q.hasMessages()) {
    const auto frames = take(q, true);
    ++writes;
    for (const auto& f : frames) EXPECT_EQ(f, (Frame{K::text, 0, shortOne}));
    shorts += frames.size();
  }
  EXPECT_EQ(shorts, 20u);
  EXPECT_GE(writes, 2u) << "short messages past the gathering limit wait for the next write";
  EXPECT_EQ(q.unwritten(), 0u);
}

TEST(SendQueue, TheCloseFrameGoesBehindWhatWasQueuedAndAlone) {
  SendQueue q(counting());
  q.message("before");
  q.close(1002, "");
  // Queued behind the close frame, so it must turn up in neither of the two writes below.
  q.message("after");
  // Starts as true, so the false expected after the first write can't be a leftover.
  bool close = true;
  EXPECT_EQ(take(q, true, &close), (std::vector<Frame>{{K::text, 0, "before"}}));
  EXPECT_FALSE(close);
  EXPECT_EQ(take(q, true, &close), (std::vector<Frame>{{K::close, 1002, ""}}));
  EXPECT_TRUE(close);
}

TEST(SendQueue, WithoutMessagesOnlyControlFramesGo) {
  SendQueue q(counting());
  q.message("held");
  // Queued with control(), a close frame overtakes the message; queued with close(), as in the
  // test above, it waits behind it.
  q.control(close, closePayload(1000));
  EXPECT_EQ(take(q, false), (std::vector<Frame>{{K::close, 1000, ""}}));
  EXPECT_TRUE(q.hasMessages());
  q.dropQueued();
  EXPECT_FALSE(q.hasMessages());
  EXPECT_EQ(q.unwritten(), 0u);
}

TEST(SendQueue, EachFrameHasAKeyOfItsOwn) {
  SendQueue q(counting());
  for (int i = 0; i < 100; ++i) q.message("m");  // past one fill of the keys
  const SendQueue::Write w = q.next(true);
  // The hundred short messages are expected in the first piece; the count of keys below fails if
  // some are elsewhere.
  std::string bytes(w.piece[0]);
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < bytes.size();) {
    Head h;
    ASSERT_EQ(readHead(reinterpret_cast<const unsigned char*>(bytes.data() + at), bytes.size() - at, h), HeadRead::ok);
    ASSERT_TRUE(h.masked);
    keys.emplace_back(reinterpret_cast<const char*>(h.key), 4);
    // Each frame here is 2 bytes of head, 4 of key and 1 of payload, so the walk goes 0, 7, 14 and
    // ends at 700.
    at += h.size + h.length;
  }
  ASSERT_EQ(keys.size(), 100u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[i - 1]) << i;
}

// The writer tells our answer to the peer's close frame from our own close frame by the write
// that holds it, and a write is under way from next() to written() whichever it holds.
TEST(SendQueue, AWriteSaysWhetherItHoldsOurAnswerToThePeersClose) {
  SendQueue q(counting());
  q.message("answer");
  q.control(ping, "p");
  SendQueue::Write w = q.next(true);
  EXPECT_TRUE(q.writing());
  EXPECT_FALSE(w.reply);
  EXPECT_FALSE(w.close);
  q.written();
  EXPECT_FALSE(q.writing());
  // An answer to the peer goes in through control() and shows as reply; close stays false, as that
  // flag is for a frame queued with close().
  q.control(close, closePayload(1001));
  q.control(pong, "after");
  w = q.next(false);
  EXPECT_TRUE(w.reply);
  EXPECT_FALSE(w.close);
  q.written();
  q.control(pong, "later");
  EXPECT_FALSE(q.next(false).reply) << "only the write that held it";
  q.written();
}

TEST(Inbox, OnlyThePutThatFindsItEmptyCallsTheTakerAndTakeKeepsTheOrder) {
  Inbox in;
  // True tells the poster that it has to call the taker; false means an earlier poster already has
  // that duty.
  EXPECT_TRUE(in.put("a", {}));
  EXPECT_FALSE(in.put("b", {}));
  std::vector<std::string> got;
  in.take([&](Inbox::Posted& p) { got.push_back(std::move(p.text)); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(in.put("c", {})) << "empty again after the take";
  got.clear();
  in.take([&](Inbox::Posted& p) { got.push_back(std::move(p.text)); });
  EXPECT_EQ(got, (std::vector<std::string>{"c"}));
}

TEST(Inbox, PostersOnManyThreadsLoseNothingAndEachBatchCallsOnce) {
  Inbox in;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> calls{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (in.put(std::to_string(t) + ":" + std::to_string(i), {})) ++calls;
      }
    });
  }
  // Filled by drain() alone, which runs on this thread, so it needs no lock.
  std::vector<std::vector<int>> seen(kThreads);
  int takes = 0;
  auto drain = [&] {
    ++takes;
    in.take([&](Inbox::Posted& p) {
      const auto colon = p.text.find(':');
      seen[std::stoi(p.text.substr(0, colon))].push_back(std::stoi(p.text.substr(colon + 1)));
    });
  };
  // These takes race with the posters and may find nothing. The one after the joins collects what
  // is left, so the counts below are final.
  for (int k = 0; k < 100; ++k) drain();
  for (auto& p : posters) p.join();
  drain();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i) << "one poster's messages in its order";
  }
  // A put returns true once per filling of an empty inbox, and it takes a take to empty it again:
  // with 101 takes there can be at most 101 calls.
  EXPECT_LE(calls.load(), takes) << "a put that found messages waiting called no one";
}

TEST(WriteDeadline, AWriteIsDueAtItsLimitOrAtTheCloseFramesQueuedBehindItWhicheverComesFirst) {
  using namespace std::chrono_literals;
  // A fixed moment instead of the current time, so the due times can be compared exactly.
  const auto t0 = WriteDeadline::Clock::time_point() + 1h;
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds closeQueuedAfter;  // negative: no close frame queued
    std::chrono::nanoseconds due;               // after t0
    const char* why;
  };
  // Due is the earlier of start plus limit and close queued plus 5 s. In the second case that is
  // 10 + 5 = 15 s against 300 s, in the third 2 s against 1 + 5 = 6 s, and the reason given
  // follows the one that won.
  const Case cases[] = {
      {"a write alone", 300s, -1s, 300s, "a write timed out after 5m0s"},
      {"a close behind a long write", 300s, 10s, 15s, "the close handshake took longer than 5s"},
      {"a close behind a short write", 2s, 1s, 2s, "a write timed out after 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDeadline d(5s);
    d.started(t0, c.limit);
    if (c.closeQueuedAfter >= 0s) d.closeQueued(t0 + c.closeQueuedAfter);
    EXPECT_EQ(d.due(), t0 + c.due);
    EXPECT_EQ(d.lateWhy(), c.why);
  }
  WriteDeadline d(5s);
  d.started(t0, 300s);
  d.closeQueued(t0);
  // Without this call the close queued at t0 would still make the next write due at t0 + 5 s; with
  // it, the write's own limit counts, 1 + 300 s.
  d.closeWritten();
  d.started(t0 + 1s, 300s);
  EXPECT_EQ(d.due(), t0 + 301s) << "once our close frame is out, the teardown's own timer watches";
}

}  // namespace
}  // namespace velnor::net::ws
