/*
 * A state machine: each event is weighed against the current phase, may move it, and returns the
 * one step the driver must take. An empty Step means there is nothing to do, which is also how
 * late or repeated events fall away. The ping half works apart from the phases, by comparing the
 * number of the last ping sent with that of the last one written.
 */
#include "net/ws/protocol.h"

#include <algorithm>
#include <utility>

namespace velnor::net::ws {

void Protocol::opened() {
  // Only from dialing, so that a connection ended meanwhile isn't brought back to life.
  if (phase_ == Phase::dialing) phase_ = Phase::open;
}

std::string Protocol::refusal() const {
  switch (phase_) {
    case Phase::open:
      return {};
    case Phase::closing:
    case Phase::closeSent:
      return "the connection is already closing";
    case Phase::closeReceived:
      return "the peer is closing the connection";
    case Phase::dialing:
    case Phase::closed:
    case Phase::ended:
      break;
  }
  return "the connection has ended";
}

Protocol::Step Protocol::closeAsked(int code, std::string reason) {
  // A refused call looks like any empty step. refusal() has to be asked beforehand, since after a
  // successful call it reports a closing connection too.
  if (phase_ != Phase::open) return {};
  phase_ = Phase::closing;
  return {Do::queueClose, code, std::move(reason)};
}

Protocol::Step Protocol::fault(int code, std::string why) {
  if (phase_ == Phase::closed || phase_ == Phase::ended) return {};
  // The first fault is kept. It is noted even while a requested close is queued, which makes
  // closeWritten() drain instead of awaiting an answer.
  if (!fault_) fault_ = std::move(why);
  switch (phase_) {
    case Phase::open:
      phase_ = Phase::closing;
      return {Do::queueClose, code, {}};
    case Phase::closing:  // ours goes out behind what is queued; the end follows it
      return {};
    default:
      return {Do::endNow, 0, {}};
  }
}

Protocol::Step Protocol::closeWritten() {
  if (phase_ == Phase::closeReceived && ourCloseGoing_) {  // it answered the peer's, which came meanwhile
    phase_ = Phase::closed;
    return {};
  }
  if (phase_ != Phase::closing) return {};
  phase_ = Phase::closeSent;
  return {fault_ ? Do::drain : Do::awaitAnswer, 0, {}};
}

Protocol::Step Protocol::peerClose(int code, std::string reason) {
  if (phase_ == Phase::closed || phase_ == Phase::ended || phase_ == Phase::closeReceived || phase_ == Phase::dialing) {
    return {};
  }
  peer_ = Closed{code, std::move(reason)};
  if (phase_ == Phase::closeSent) {
    phase_ = Phase::closed;
    return {Do::drain, 0, {}};
  }
  // Must be read before the phase changes on the next line. If our frame is still queued but its
  // write hasn't begun, this is false and a reply is asked for.
  const bool answered = phase_ == Phase::closing && ourCloseGoing_;  // by our frame, on its way
  phase_ = Phase::closeReceived;  // answered ahead of what is queued, which is dropped
  if (answered) return {};
  return {Do::replyClose, code, {}};
}

Protocol::Step Protocol::replyWritten() {
  if (phase_ != Phase::closeReceived) return {};
  phase_ = Phase::closed;
  return {Do::drain, 0, {}};
}

std::string Protocol::pingSent() {
  pingPayload_ = "velnor-" + std::to_string(++pings_);
  return pingPayload_;
}

bool Protocol::pongAnswers(std::string_view payload) {
  // Without the check for empty, an unsolicited pong with no payload would match when no ping is
  // outstanding.
  if (pingPayload_.empty() || payload != pingPayload_) return false;
  pingPayload_.clear();
  return true;
}

std::optional<Protocol::Clock::time_point> Protocol::pongStillDue(Clock::time_point now,
                                                                  std::chrono::nanoseconds wait) const {
  const auto whole = std::chrono::duration_cast<Clock::duration>(wait);
  if (held_ || pingWritten_ != pings_) return now + whole;
  // With a wait of 10 s, a ping written at 3 s and a reader resumed at 8 s, a check at 12 s gives
  // 18 s; a check at 18 s finds the wait used up.
  const auto from = std::max(resumedAt_, pingWrittenAt_);
  if (from + whole > now) return from + whole;
  return std::nullopt;
}

void Protocol::pingWritten(std::uint64_t number, Clock::time_point now) {
  // A repeated report must not move the start of the wait forward.
  if (number != pings_ || number == pingWritten_) return;
  pingWritten_ = number;
  pingWrittenAt_ = now;
}

}  // namespace velnor::net::ws
