/*
 * Builds masked frames for one write at a time. Control frames are masked into controls_ on
 * arrival, while messages stay plain in queue_ until next() frames them. next() swaps controls_
 * into out_ and marks the front flying_ entries; written() releases just those. Another next()
 * before written() would overwrite out_ while the pieces still point into it.
 */
#include "net/ws/send_queue.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "net/ws_codec.h"

namespace velnor::net::ws {

const unsigned char* SendQueue::nextKey() {
  // 256 random bytes serve 64 keys; the pointer returned holds its key only until a later refill.
  if (keyAt_ == sizeof keys_) {
    random_(keys_, sizeof keys_);
    keyAt_ = 0;
  }
  const unsigned char* k = keys_ + keyAt_;
  keyAt_ += 4;
  return k;
}

void SendQueue::appendFrame(std::string& out, unsigned char opcode, std::string_view payload) {
  unsigned char head[kMaxHead];
  const unsigned char* key = nextKey();
  out.append(reinterpret_cast<const char*>(head), writeHead(head, opcode, payload.size(), key));
  const std::size_t at = out.size();
  out.append(payload);
  mask(out.data() + at, payload.size(), key);
}

void SendQueue::message(std::string text, Budget::Hold room) {
  messageBytes_ += text.size();
  queue_.push_back({std::move(text), std::move(room), false});
}

void SendQueue::control(unsigned char opcode, std::string_view payload) {
  const std::size_t before = controls_.size();
  appendFrame(controls_, opcode, payload);
  controlBytes_ += controls_.size() - before;
  // Qualified because plain close would name the member function here.
  if (opcode == ws::close) replyQueued_ = true;
}

void SendQueue::close(int code, std::string_view reason) { queue_.push_back({closePayload(code, reason), {}, true}); }

SendQueue::Write SendQueue::next(bool messages) {
  Write w;
  writing_ = true;
  w.reply = std::exchange(replyQueued_, false);
  out_.clear();
  out_.swap(controls_);
  controlsFlying_ = out_.size();
  flying_ = 0;
  if (messages) {
    for (Entry& e : queue_) {
      if (e.close) {
        // Behind gathered messages the close frame waits for the next write; control frames may
        // still precede it.
        if (flying_ == 0) {
          appendFrame(out_, ws::close, e.text);
          flying_ = 1;
          w.close = true;
        }
        break;
      }
      if (e.text.size() < kCopyBelow) {
        // The first message passes even when control frames fill out_. With 16,000-byte messages
        // (16,008 framed), 16 fit and the 17th waits.
        if (flying_ > 0 && out_.size() + e.text.size() > kGatherBytes) break;
        appendFrame(out_, text, e.text);
        ++flying_;
        continue;
      }
      if (flying_ > 0) break;  // a long message goes in a write of its own, from where it lies
      unsigned char head[kMaxHead];
      const unsigned char* key = nextKey();
      out_.append(reinterpret_cast<const char*>(head), writeHead(head, text, e.text.size(), key));
      // The entry itself is now masked, so it must not be framed again; later push_backs on the
      // deque leave it in place.
      mask(e.text.data(), e.text.size(), key);
      flying_ = 1;
      w.piece[0] = out_;
      w.piece[1] = e.text;
      w.pieces = 2;
      return w;
    }
  }
  w.piece[0] = out_;
  w.pieces = out_.empty() ? 0 : 1;
  return w;
}

void SendQueue::written() {
  writing_ = false;
  controlBytes_ -= std::exchange(controlsFlying_, 0);
  for (; flying_ > 0; --flying_) {
    // close() never counted its payload, so none is subtracted.
    messageBytes_ -= queue_.front().close ? 0 : queue_.front().text.size();
    queue_.pop_front();
  }
}

void SendQueue::dropQueued() {
  while (queue_.size() > flying_) {
    if (!queue_.back().close) messageBytes_ -= queue_.back().text.size();
    queue_.pop_back();
  }
  controlBytes_ -= controls_.size();
  controls_.clear();
  replyQueued_ = false;
}

void WriteDeadline::started(Clock::time_point now, std::chrono::nanoseconds limit) {
  limit_ = limit;
  writeBy_ = now + std::chrono::duration_cast<Clock::duration>(limit);
}

void WriteDeadline::closeQueued(Clock::time_point now) {
  closeBy_ = now + std::chrono::duration_cast<Clock::duration>(closeLimit_);
}

std::string WriteDeadline::lateWhy() const {
  // Compares deadlines, not the time now: a write due at 10 s with a close due at 8 s blames the
  // close. Ask before closeWritten() resets closeBy_.
  return closeBy_ <= writeBy_ ? fmt::format("the close handshake took longer than {}", formatDuration(closeLimit_))
                              : fmt::format("a write timed out after {}", formatDuration(limit_));
}

}  // namespace velnor::net::ws
