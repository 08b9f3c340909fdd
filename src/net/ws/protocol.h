// The close and ping rules of a WebSocket client (RFC 6455 sections 5.5 and 7), without I/O: the
// connection's phase as one explicit state, events in, what to do out. The driver does the reads,
// the writes and the timers, and asks here what each event means.
//
// Phases: dialing, then open (messages both ways); closing (our close frame is queued behind the
// messages queued before it: nothing more is taken or handed on); closeSent (our frame is out:
// the peer's answer is awaited, its pings still answered, its messages dropped); closeReceived
// (the peer's close frame came: it is answered ahead of whatever is queued, which is dropped,
// unless our own frame was on its way already: that one is the answer); closed (both frames have passed: the peer's end of stream is awaited); ended (the socket is
// closed).
//
// - closeAsked() (close(), or a stop's 1001): queueClose from open; otherwise refused with why.
// - fault() (the frame reader's): queueClose with the fault's code from open; nothing while ours
//   is queued (the end waits for it, with the fault as why); endNow once a close frame is out.
// - closeWriting(): the write that holds our close frame has begun.
// - closeWritten(): drain after a fault (the peer's answer isn't waited for); else awaitAnswer;
//   nothing once the peer's frame came while ours was on its way (closed: ours answered it).
// - peerClose(): replyClose with the peer's status unless our frame is out or on its way (a
//   second close frame must not follow ours); drain once ours is out.
// - replyWritten(): drain. drain: read and drop until the peer's end of stream, then shut down.
// - ended(): ended, from any phase; final.
//
// Our pings: pingSent() gives the payload of the next ping, which takes the place of the one
// before; pongAnswers() says whether a pong answers the last ping sent (once). The pong wait runs
// only once the ping is out and while the reader reads: a ping queued behind a long write hasn't
// reached the peer (that write has a limit of its own), and a held reader can't see a pong.
// pingWritten() says when the ping went out, readerHeld() and readerResumed() when the reader
// stops and goes on, and pongStillDue() says, when a wait of `wait` has run out, until when it
// goes on (ping not out yet, or reader held now: a whole wait from now; ping out or reader resumed
// within the wait: a whole wait from the later of the two) or that it has really run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::net::ws {

// In the connection's end Error when the peer's close frame ended it. A frame without a status
// carries 1005, the code RFC 6455 reserves for that.
struct Closed {
  int code;
  std::string reason;
};

class Protocol {
 public:
  enum class Phase { dialing, open, closing, closeSent, closeReceived, closed, ended };
  using Clock = std::chrono::steady_clock;
  enum class Do { nothing, queueClose, replyClose, awaitAnswer, drain, endNow };
  struct Step {
    Do what = Do::nothing;
    int code = 0;        // queueClose, replyClose: the frame's status (1005: none in the frame)
    std::string reason;  // queueClose
    bool operator==(const Step&) const = default;
  };

  Phase phase() const { return phase_; }
  void opened();
  Step closeAsked(int code, std::string reason);
  Step fault(int code, std::string why);
  void closeWriting() { ourCloseGoing_ = phase_ == Phase::closing; }
  Step closeWritten();
  Step peerClose(int code, std::string reason);
  Step replyWritten();
  void ended() { phase_ = Phase::ended; }
  bool isEnded() const { return phase_ == Phase::ended; }

  std::string pingSent();
  // The number of the last ping sent; pingWritten() says that the write holding ping `number`
  // has completed (a later ping's number makes it say nothing).
  std::uint64_t lastPing() const { return pings_; }
  void pingWritten(std::uint64_t number, Clock::time_point now);
  bool pongAnswers(std::string_view payload);
  void readerHeld() { held_ = true; }
  void readerResumed(Clock::time_point now) {
    held_ = false;
    resumedAt_ = now;
  }
  bool readerIsHeld() const { return held_; }
  std::optional<Clock::time_point> pongStillDue(Clock::time_point now, std::chrono::nanoseconds wait) const;

  // Why closeAsked() is refused now; empty when it isn't.
  std::string refusal() const;
  // Messages may still be queued (post), written, handed on; pings answered; pings sent.
  bool takesMessages() const { return phase_ == Phase::open; }
  bool writesMessages() const { return phase_ == Phase::open || phase_ == Phase::closing; }
  // Only while open: an answer to a message taken once our close is queued could never be sent,
  // and the peer could not tell whether the statement ran.
  bool deliversMessages() const { return phase_ == Phase::open; }
  bool answersPings() const { return phase_ == Phase::open || phase_ == Phase::closing || phase_ == Phase::closeSent; }
  bool mayPing() const { return phase_ == Phase::open; }
  // Whether a close frame (ours or our answer) is queued or out.
  bool closeFrameGoing() const { return phase_ != Phase::dialing && phase_ != Phase::open && phase_ != Phase::closing; }
  // The peer's close frame, once it came.
  const std::optional<Closed>& peer() const { return peer_; }
  // The fault that is closing the connection, if one is.
  const std::optional<std::string>& fault() const { return fault_; }
  // Whether the handshake a close() asked for completed: the peer's frame came and no fault.
  bool closeCompleted() const { return peer_.has_value() && !fault_; }

 private:
  Phase phase_ = Phase::dialing;
  std::optional<Closed> peer_;
  std::optional<std::string> fault_;
  bool ourCloseGoing_ = false;  // the write that holds our close frame has begun
  std::uint64_t pings_ = 0;
  std::string pingPayload_;  // of the last ping sent, while its pong hasn't come
  std::uint64_t pingWritten_ = 0;  // the number of the last ping whose write completed
  Clock::time_point pingWrittenAt_;
  bool held_ = false;
  Clock::time_point resumedAt_;
};

}  // namespace velnor::net::ws
