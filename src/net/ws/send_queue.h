// The outgoing half of a WebSocket client, without I/O: the messages queued (each with the booking
// of its bytes), the control frames that go ahead of them, our close frame behind them, and what
// the write under way holds. Every frame is masked under a fresh key (RFC 6455 section 5.3).
//
// Contract:
// - message(), control() and close() queue. A control frame goes out with the next write, ahead of
//   the messages; the close frame goes out behind the messages queued before it, and nothing after.
// - next() makes the next write, one or two pieces: the control frames waiting, then, when
//   `messages`, the front of the queue: short messages (under kCopyBelow) copied, masked, together
//   up to kGatherBytes; or one long message, masked where it lies (its head with the rest of the
//   write, its payload the second piece); or the close frame alone. The pieces are valid until
//   written(). A write is under way from next() to written() (writing()). The write says whether
//   it holds our close frame (`close`) or our answer to the peer's (`reply`, a close control frame).
// - written() ends the write under way: its messages go, with their bookings.
// - dropQueued() drops what isn't in the write under way.
// - unwritten() counts the bytes of the messages and control frames queued or under way.
// Used on one thread (the connection's strand).
//
// Beside it: Inbox, where messages posted from other threads meet before that thread takes them,
// and WriteDeadline, when the write under way must be done.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"

namespace velnor::net::ws {

class SendQueue {
 public:
  static constexpr std::size_t kCopyBelow = 16 * 1024;
  static constexpr std::size_t kGatherBytes = 256 * 1024;
  // Fills n bytes with unpredictable ones, for the masking keys.
  using Random = std::function<void(unsigned char*, std::size_t)>;

  struct Write {
    std::string_view piece[2];
    std::size_t pieces = 0;
    bool close = false;  // it holds our close frame
    bool reply = false;  // it holds our answer to the peer's close frame
  };

  explicit SendQueue(Random random) : random_(std::move(random)) {}

  void message(std::string text, Budget::Hold room = {});
  void control(unsigned char opcode, std::string_view payload);
  void close(int code, std::string_view reason);

  bool hasControls() const { return !controls_.empty(); }
  bool hasMessages() const { return queue_.size() > flying_; }
  Write next(bool messages);
  void written();
  bool writing() const { return writing_; }
  void dropQueued();
  std::size_t unwritten() const { return messageBytes_ + controlBytes_; }

 private:
  struct Entry {
    std::string text;  // a close frame's payload when `close`
    Budget::Hold room;
    bool close = false;
  };

  const unsigned char* nextKey();
  void appendFrame(std::string& out, unsigned char opcode, std::string_view payload);

  Random random_;
  std::deque<Entry> queue_;  // the first flying_ are in the write under way
  std::size_t flying_ = 0;
  std::size_t messageBytes_ = 0;    // of the messages in queue_
  std::string controls_;            // control frames waiting, masked
  std::size_t controlBytes_ = 0;    // of those and of the ones in the write under way
  std::size_t controlsFlying_ = 0;  // of the ones in the write under way
  bool replyQueued_ = false;        // controls_ holds our answer to the peer's close frame
  bool writing_ = false;
  std::string out_;                 // the write under way: control frames and short messages, masked
  unsigned char keys_[256] = {};
  std::size_t keyAt_ = sizeof keys_;
};

// Messages posted from other threads, meeting before the connection's thread takes them: only the
// put() that finds the inbox empty has to have that thread called (it returns true), so busy
// posters don't each queue a call. take() hands what is there over, in the order it was put.
// Any thread may put(); one takes.
class Inbox {
 public:
  struct Posted {
    std::string text;
    Budget::Hold room;
  };

  bool put(std::string text, Budget::Hold room) {
    std::lock_guard lk(mu_);
    const bool first = in_.empty();
    in_.push_back({std::move(text), std::move(room)});
    return first;
  }

  // Calls each(Posted&) for every message put since the last take(), outside the lock.
  template <class Each>
  void take(Each each) {
    {
      std::lock_guard lk(mu_);
      std::swap(in_, taken_);
    }
    for (auto& p : taken_) each(p);
    taken_.clear();  // kept for its capacity
  }

 private:
  std::mutex mu_;
  std::vector<Posted> in_;
  std::vector<Posted> taken_;  // the taker's side of the swap
};

// When the write under way must be done: its own limit from its start, or, once our close frame
// is queued behind it, the close frame's limit from then, whichever comes first. lateWhy() says
// which one a write that passed due() broke.
class WriteDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteDeadline(std::chrono::nanoseconds closeLimit) : closeLimit_(closeLimit) {}

  void started(Clock::time_point now, std::chrono::nanoseconds limit);
  void closeQueued(Clock::time_point now);
  // Our close frame is out: from here the close handshake's own guard watches.
  void closeWritten() { closeBy_ = Clock::time_point::max(); }
  Clock::time_point due() const { return std::min(writeBy_, closeBy_); }
  std::string lateWhy() const;

 private:
  std::chrono::nanoseconds closeLimit_;
  std::chrono::nanoseconds limit_{0};  // of the write under way
  Clock::time_point writeBy_ = Clock::time_point::max();
  Clock::time_point closeBy_ = Clock::time_point::max();
};

}  // namespace velnor::net::ws
