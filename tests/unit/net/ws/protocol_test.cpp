// The close and ping rules as a table: each case a sequence of events, the step each gives, and
// the phase and what the connection may do at the end.
#include "net/ws/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor::net::ws {
namespace {

using Do = Protocol::Do;
using Phase = Protocol::Phase;
using Step = Protocol::Step;

struct Event {
  const char* name;
  std::function<Step(Protocol&)> run;
  Step want;
};

Event asked(int code, Step want) {
  return {"closeAsked", [code](Protocol& p) { return p.closeAsked(code, "bye"); }, std::move(want)};
}
Event fault(int code, Step want) {
  return {"fault", [code](Protocol& p) { return p.fault(code, "read: the peer sent a malformed frame"); }, std::move(want)};
}
Event written(Step want) { return {"closeWritten", [](Protocol& p) { return p.closeWritten(); }, std::move(want)}; }
Event peer(int code, Step want) {
  return {"peerClose", [code](Protocol& p) { return p.peerClose(code, "going"); }, std::move(want)};
}
Event replied(Step want) { return {"replyWritten", [](Protocol& p) { return p.replyWritten(); }, std::move(want)}; }
Event writing() {
  return {"closeWriting", [](Protocol& p) {
            p.closeWriting();
            return Step{};
          },
          Step{}};
}

const Step none{};
const Step awaitAnswer{Do::awaitAnswer, 0, {}};
const Step drain{Do::drain, 0, {}};
const Step endNow{Do::endNow, 0, {}};
Step queueClose(int code, std::string reason = {}) { return {Do::queueClose, code, std::move(reason)}; }
Step replyClose(int code) { return {Do::replyClose, code, {}}; }

struct Case {
  const char* name;
  std::vector<Event> events;
  Phase phase;  // at the end
  bool takes, writes, delivers, pongs, completed;
  std::string refusal;
};

class ProtocolTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProtocolTest, EachEventGivesItsStepAndTheConnectionMayDoWhatItsPhaseAllows) {
  const Case& tc = GetParam();
  Protocol p;
  p.opened();
  for (std::size_t i = 0; i < tc.events.size(); ++i) {
    const Step got = tc.events[i].run(p);
    EXPECT_EQ(static_cast<int>(got.what), static_cast<int>(tc.events[i].want.what)) << i << " " << tc.events[i].name;
    EXPECT_EQ(got.code, tc.events[i].want.code) << i << " " << tc.events[i].name;
    EXPECT_EQ(got.reason, tc.events[i].want.reason) << i << " " << tc.events[i].name;
  }
  EXPECT_EQ(static_cast<int>(p.phase()), static_cast<int>(tc.phase));
  EXPECT_EQ(p.takesMessages(), tc.takes) << "post()";
  EXPECT_EQ(p.writesMessages(), tc.writes) << "messages written";
  EXPECT_EQ(p.deliversMessages(), tc.delivers) << "messages handed on";
  EXPECT_EQ(p.answersPings(), tc.pongs) << "pings answered";
  EXPECT_EQ(p.closeCompleted(), tc.completed) << "close() succeeds";
  EXPECT_EQ(p.refusal(), tc.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolTest,
    ::testing::Values(
        Case{"open", {}, Phase::open, true, true, true, true, false, ""},
        // Ours behind the queue, its answer, then the drain.
        Case{"ourClose", {asked(1000, queueClose(1000, "bye")), written(awaitAnswer), peer(1000, drain)},
             Phase::closed, false, false, false, false, true, "the connection has ended"},
        // Ping after our close frame, before the peer's: still answered; its messages dropped.
        Case{"pingAfterOurClose", {asked(1000, queueClose(1000, "bye")), written(awaitAnswer)}, Phase::closeSent, false,
             false, false, true, false, "the connection is already closing"},
        // Both close at once: the peer's frame comes while ours waits behind a long write.
        Case{"simultaneous", {asked(1000, queueClose(1000, "bye")), peer(1001, replyClose(1001)), replied(drain)},
             Phase::closed, false, false, false, false, true, "the connection has ended"},
        // Both close at once, ours already on its way: ours is the answer, and no second one follows.
        Case{"simultaneousWhileOursIsOnItsWay",
             {asked(1000, queueClose(1000, "bye")), writing(), peer(1001, none), written(none)}, Phase::closed, false,
             false, false, false, true, "the connection has ended"},
        // The peer closes while a long answer is being written: answered ahead of what is queued.
        Case{"peerCloseBehindALongWrite", {peer(1001, replyClose(1001))}, Phase::closeReceived, false, false, false,
             false, true, "the peer is closing the connection"},
        // A fault while answers are queued: they go out, then our frame, then the drain.
        Case{"faultWithAnswersQueued", {fault(1002, queueClose(1002)), written(drain)}, Phase::closeSent, false, false,
             false, true, false, "the connection is already closing"},
        Case{"faultWhileOurCloseIsQueued", {asked(1000, queueClose(1000, "bye")), fault(1009, none), written(drain)},
             Phase::closeSent, false, false, false, true, false, "the connection is already closing"},
        Case{"faultAfterOurCloseFrame", {asked(1000, queueClose(1000, "bye")), written(awaitAnswer), fault(1002, endNow)},
             Phase::closeSent, false, false, false, true, false, "the connection is already closing"},
        // Asked twice, or after the peer's: nothing more.
        Case{"askedTwice", {asked(1000, queueClose(1000, "bye")), asked(1001, none)}, Phase::closing, false, true, false,
             true, false, "the connection is already closing"},
        Case{"askedAfterThePeers", {peer(4409, replyClose(4409)), asked(1000, none)}, Phase::closeReceived, false, false,
             false, false, true, "the peer is closing the connection"},
        // A close during a fragmented message: what comes after our frame isn't handed on.
        Case{"closeDuringAFragmentedMessage", {asked(1000, queueClose(1000, "bye")), written(awaitAnswer)},
             Phase::closeSent, false, false, false, true, false, "the connection is already closing"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Protocol, TheEndIsFinal) {
  Protocol p;
  p.opened();
  p.ended();
  EXPECT_EQ(p.closeAsked(1000, "").what, Do::nothing);
  EXPECT_EQ(p.fault(1002, "x").what, Do::nothing);
  EXPECT_EQ(p.peerClose(1000, "").what, Do::nothing);
  EXPECT_FALSE(p.takesMessages());
  EXPECT_FALSE(p.answersPings());
  EXPECT_EQ(p.refusal(), "the connection has ended");
}

TEST(Protocol, TheFaultAndThePeersCloseAreKept) {
  Protocol p;
  p.opened();
  p.fault(1007, "read: the peer's close reason isn't UTF-8");
  ASSERT_TRUE(p.fault());
  EXPECT_EQ(*p.fault(), "read: the peer's close reason isn't UTF-8");
  p.closeWritten();
  Protocol q;
  q.opened();
  q.peerClose(4401, "unknown link");
  ASSERT_TRUE(q.peer());
  EXPECT_EQ(q.peer()->code, 4401);
  EXPECT_EQ(q.peer()->reason, "unknown link");
}

TEST(Protocol, APongAnswersOnlyTheLastPingSentAndOnlyOnce) {
  Protocol p;
  p.opened();
  const std::string first = p.pingSent();
  const std::string second = p.pingSent();
  EXPECT_NE(first, second);
  EXPECT_FALSE(p.pongAnswers(first)) << "a late pong never answers a later ping";
  EXPECT_FALSE(p.pongAnswers("unasked"));
  EXPECT_TRUE(p.pongAnswers(second));
  EXPECT_FALSE(p.pongAnswers(second)) << "a repeated pong";
}

// The pong wait runs only while the reader reads: held, it starts whole from now; resumed within
// the wait, it starts whole from then; only a wait the reader spent reading runs out.
TEST(Protocol, ThePongWaitRunsOnlyWhileTheReaderReads) {
  using namespace std::chrono_literals;
  const auto t0 = Protocol::Clock::time_point() + 1h;
  const auto wait = 60s;
  Protocol p;
  p.opened();
  EXPECT_EQ(p.pongStillDue(t0, wait), std::nullopt) << "never held: the wait has run out";
  p.readerHeld();
  EXPECT_TRUE(p.readerIsHeld());
  EXPECT_EQ(p.pongStillDue(t0 + 150s, wait), t0 + 210s) << "held through a long statement";
  p.readerResumed(t0 + 150s);
  EXPECT_FALSE(p.readerIsHeld());
  EXPECT_EQ(p.pongStillDue(t0 + 180s, wait), t0 + 210s) << "a whole wait from when reading went on";
  EXPECT_EQ(p.pongStillDue(t0 + 210s, wait), std::nullopt) << "read for a whole wait without a pong";
}

// A ping queued behind a long write hasn't reached the peer: its pong wait starts whole once the
// write that holds it is done (a later ping's write says nothing of this one).
TEST(Protocol, ThePongWaitRunsFromTheWriteOfThePing) {
  using namespace std::chrono_literals;
  const auto t0 = Protocol::Clock::time_point() + 1h;
  const auto wait = 60s;
  Protocol p;
  p.opened();
  p.pingSent();
  const std::uint64_t first = p.lastPing();
  EXPECT_EQ(p.pongStillDue(t0 + 100s, wait), t0 + 160s) << "still behind a long write";
  p.pingWritten(first, t0 + 100s);
  EXPECT_EQ(p.pongStillDue(t0 + 130s, wait), t0 + 160s) << "a whole wait from the ping's write";
  EXPECT_EQ(p.pongStillDue(t0 + 160s, wait), std::nullopt) << "out for a whole wait without a pong";
  p.pingSent();
  p.pingWritten(first, t0 + 170s);
  EXPECT_EQ(p.pongStillDue(t0 + 300s, wait), t0 + 360s) << "the earlier ping's write isn't this one's";
  p.pingWritten(p.lastPing(), t0 + 300s);
  p.readerHeld();
  p.readerResumed(t0 + 320s);
  EXPECT_EQ(p.pongStillDue(t0 + 360s, wait), t0 + 380s) << "and a whole wait from when reading went on, if later";
}

}  // namespace
}  // namespace velnor::net::ws
